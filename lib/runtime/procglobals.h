// ProcessGlobals owns the one process-wide record of module-state slots through
// which the runtime and IPC modules find their state; the main function creates
// it before any module runs. It never owns or frees what a slot points to.
#pragma once

// Slot numbers of the record; each module creates and frees its own state.
enum ProcessGlobalsSlot {
  PROCESS_GLOBALS_POLL = 0,
  PROCESS_GLOBALS_IPC = 1,
  PROCESS_GLOBALS_IPC_MSG_TABLE = 2,
  PROCESS_GLOBALS_MSG = 3,
  PROCESS_GLOBALS_MAPPED_MEM = 4,
  PROCESS_GLOBALS_MON_ACTION = 6,
  PROCESS_GLOBALS_LOG_HOOK = 7,
  PROCESS_GLOBALS_PREFERENCE = 8,
  PROCESS_GLOBALS_NUM_SLOTS = 12,
};

struct ProcessGlobals {
  void *slots[PROCESS_GLOBALS_NUM_SLOTS];
};

// Allocates a zeroed record and makes it current; allocation failure is fatal.
ProcessGlobals *ProcessGlobals_Create();
// Frees the current record and forgets it; returns 0.
int ProcessGlobals_Free();
// Makes the given record current; given none, creates one as Create does.
void ProcessGlobals_Set(ProcessGlobals *globals);
// The current record, or null before the first Create.
ProcessGlobals *ProcessGlobals_Get();
// A slot of the current record; null when no record is current.
void *ProcessGlobals_GetSlot(int slot);
// Stores into a slot of the current record, creating the record when there is
// none yet (module tests that never run the main function rely on this).
void ProcessGlobals_SetSlot(int slot, void *value);
