// Module tables: ordered, null-terminated lists of {name, init, exit} rows
// that a process walks to start its modules in order and stop them in
// reverse; called by a program's main function, never by the modules listed.
#pragma once

#include <cstddef>

typedef bool (*ModuleInitFn)();
typedef void (*ModuleExitFn)();

struct ModuleTableRow {
  const char *name;  // nullptr ends the table
  ModuleInitFn init;
  ModuleExitFn exit;
};

// Room of the Init and PowerOn tables, besides the end row.
constexpr size_t MODULE_TABLE_ROOM = 20;

bool ModuleMarkerInit();
void ModuleMarkerExit();

// Walks table: inits in order (undoing the started ones on a failure), or
// exits in reverse. progressName reports each step to the peer; true on
// success.
bool SlaveWalkTable(ModuleTableRow *table, bool init, const char *progressName);

bool ModuleTable_StartInit();
bool ModuleTable_StopInit();
bool ModuleTable_WalkPowerOn(bool init);

// Adds a row at the end, or at the front moving the others down; capacity is
// the table's room besides its end row. A full table is a fatal check.
void ModuleTable_AddRow(ModuleTableRow *table, size_t capacity, bool atFront, const char *name,
                        ModuleInitFn init, ModuleExitFn exit);
void ModuleTable_AddInitRow(bool atFront, const char *name, ModuleInitFn init, ModuleExitFn exit);
void ModuleTable_AddPowerOnRow(bool atFront, const char *name, ModuleInitFn init,
                               ModuleExitFn exit);

// The two base-library tables (room for MODULE_TABLE_ROOM rows and the end).
ModuleTableRow *ModuleTable_InitTable();
ModuleTableRow *ModuleTable_PowerOnTable();
