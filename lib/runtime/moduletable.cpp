/*
 * Starts and stops the program's modules by walking tables of rows, each with a name, an init and
 * an exit function. An init walk runs forwards and, if it fails, undoes the rows before the
 * stopping point; an exit walk runs backwards, so modules stop in the reverse of their starting
 * order. Rows holding a marker function do no work of their own but report a progress step when
 * the walk has a progress name. Rows can be added at either end of a table, which must happen
 * before the walk that should see them.
 */
#include "runtime/moduletable.h"

#include <cstring>

#include "misc/fatal.h"
#include "runtime/channel.h"
#include "runtime/drovo.h"
#include "runtime/iopl.h"
#include "runtime/ipcseam.h"
#include "runtime/mappedmem.h"
#include "runtime/monaction.h"
#include "runtime/msg.h"
#include "runtime/poll.h"
#include "runtime/preference.h"
#include "runtime/sharedarea.h"
#include "runtime/sig.h"

namespace {

// The IPC transfer layer's row keeps its name and place without functions
// (the IPC library is started by the application itself), so a walk skips it.
ModuleTableRow moduleInitTable[MODULE_TABLE_ROOM + 1] = {
    {"Preference", nullptr, Preference_SaveAndFree},
    {"Sig", Sig_Init, nullptr},
    {"IOPL", IOPL_Start, nullptr},
    {"Drovo", Drovo_Start, Drovo_Stop},
    {"ORKfer", nullptr, nullptr},
    {nullptr, nullptr, nullptr},
};

// Row order is start order, and reversed it is stop order. The markers on both sides of Mem and
// SharedArea report a step before and after the real init.
ModuleTableRow modulePowerOnTable[MODULE_TABLE_ROOM + 1] = {
    {"Mem1", ModuleMarkerInit, nullptr},
    {"Mem", MappedMem_Start, MappedMem_Stop},
    {"Mem2", ModuleMarkerInit, nullptr},
    {"SharedArea1", ModuleMarkerInit, nullptr},
    {"SharedArea", SharedArea_Map, SharedArea_Unmap},
    {"SharedArea2", ModuleMarkerInit, nullptr},
    {"MonitorAction", MonitorAction_Attach, MonitorAction_Detach},
    {"Poll", Poll_PowerOnInit, Poll_PowerOnExit},
    {"Channel", Channel_Start, Channel_Stop},
    {nullptr, nullptr, nullptr},
};

size_t ModuleTableLength(const ModuleTableRow *table) {
  size_t n = 0;
  while (table[n].name != nullptr) {
    n++;
  }
  return n;
}

// Runs the exits of the first count rows, last one first, without reporting progress. A row
// without an init still has its exit run here.
void ModuleTableRunExits(ModuleTableRow *table, size_t count) {
  while (count > 0) {
    const ModuleTableRow &row = table[--count];
    if (row.exit != nullptr) {
      row.exit();
    }
  }
}

// A marker step answered with 0 ends the loop but leaves ok true, so the result then depends on
// ModuleProgress_End. A failing init makes the result false whatever the peer answers.
bool ModuleTableInitWalk(ModuleTableRow *table, const char *progressName) {
  if (progressName != nullptr) {
    ModuleProgress_Begin(progressName);
  }
  bool ok = true;
  size_t i = 0;
  for (; table[i].name != nullptr; i++) {
    const ModuleTableRow &row = table[i];
    if (row.init == nullptr) {
      continue;
    }
    if (row.init == ModuleMarkerInit) {
      if (progressName != nullptr && ModuleProgress_Step(progressName, row.name) == 0) {
        break;
      }
      continue;
    }
    if (!row.init()) {
      if (Msg_HasPendingText()) {
        Msg_PostF(MSG_ERROR,
                  "@&!*@*@(msg.slavewalktable.nopost)Module \"%s\" initialization failed.\n",
                  row.name);
      }
      if (progressName != nullptr) {
        ModuleProgress_Fail(progressName);
      }
      ok = false;
      break;
    }
  }
  if (progressName != nullptr) {
    // The closing step and ModuleProgress_End are sent after a failure too; that is why the call
    // stands to the left of the && below.
    ModuleProgress_Step(progressName, "SlaveEnd");
    // The peer can refuse a walk that went well, never rescue one that failed.
    ok = ModuleProgress_End(progressName) != 0 && ok;
  }
  if (ok) {
    return true;
  }
  // Row i itself is left out because its init did not succeed. If SharedArea fails in the power-on
  // table as written here, i is 4 and MappedMem_Stop is the only exit that runs. When the peer
  // refuses at the very end, i is the table length and all rows are undone.
  ModuleTableRunExits(table, i);
  return false;
}

bool ModuleTableExitWalk(ModuleTableRow *table, const char *progressName) {
  if (progressName != nullptr) {
    ModuleProgress_Begin(progressName);
  }
  // The index stays one above the row, since an unsigned counter could not go below 0 to end the
  // loop.
  for (size_t i = ModuleTableLength(table); i > 0; i--) {
    const ModuleTableRow &row = table[i - 1];
    if (row.exit == nullptr) {
      continue;
    }
    if (row.exit == ModuleMarkerExit) {
      if (progressName != nullptr && ModuleProgress_Step(progressName, row.name) == 0) {
        break;
      }
      continue;
    }
    row.exit();
  }
  if (progressName != nullptr) {
    ModuleProgress_End(progressName);
  }
  return true;
}

}  // namespace

// The init walk recognises this function by its address and does not call it.
bool ModuleMarkerInit() { return true; }

void ModuleMarkerExit() {}

bool SlaveWalkTable(ModuleTableRow *table, bool init, const char *progressName) {
  ASSERT(table != nullptr);
  return init ? ModuleTableInitWalk(table, progressName)
              : ModuleTableExitWalk(table, progressName);
}

bool ModuleTable_StartInit() { return SlaveWalkTable(moduleInitTable, true, "Init"); }

bool ModuleTable_StopInit() { return SlaveWalkTable(moduleInitTable, false, nullptr); }

bool ModuleTable_WalkPowerOn(bool init) {
  return SlaveWalkTable(modulePowerOnTable, init, init ? "PowerOn" : nullptr);
}

// The name pointer is stored as it is, so the string must outlive the table. A row added at the
// front is started first and stopped last.
void ModuleTable_AddRow(ModuleTableRow *table, size_t capacity, bool atFront, const char *name,
                        ModuleInitFn init, ModuleExitFn exit) {
  ASSERT(table != nullptr && name != nullptr);
  size_t n = ModuleTableLength(table);
  // The table holds capacity rows and its end row; one more would be
  // written past its end.
  ASSERT(n < capacity);
  ModuleTableRow row = {name, init, exit};
  if (atFront) {
    // Moving n + 1 rows takes the end row along; the ranges overlap, which memmove allows.
    memmove(&table[1], &table[0], (n + 1) * sizeof table[0]);
    table[0] = row;
  } else {
    // The new row overwrites the old end row, so a fresh one has to follow or walks would run on
    // past the table.
    table[n] = row;
    table[n + 1] = ModuleTableRow{nullptr, nullptr, nullptr};
  }
}

void ModuleTable_AddInitRow(bool atFront, const char *name, ModuleInitFn init,
                            ModuleExitFn exit) {
  ModuleTable_AddRow(moduleInitTable, MODULE_TABLE_ROOM, atFront, name, init, exit);
}

void ModuleTable_AddPowerOnRow(bool atFront, const char *name, ModuleInitFn init,
                               ModuleExitFn exit) {
  ModuleTable_AddRow(modulePowerOnTable, MODULE_TABLE_ROOM, atFront, name, init, exit);
}

ModuleTableRow *ModuleTable_InitTable() { return moduleInitTable; }

ModuleTableRow *ModuleTable_PowerOnTable() { return modulePowerOnTable; }
