/*
 * Everything goes through one file-level pointer: reads tolerate its being null, while a slot
 * write creates the record first.
 */
#include "runtime/procglobals.h"

#include <cstdlib>

#include "misc/fatal.h"

namespace {
ProcessGlobals *gCurrent = nullptr;
}

ProcessGlobals *ProcessGlobals_Create() {
  auto *globals = static_cast<ProcessGlobals *>(calloc(1, sizeof(ProcessGlobals)));
  VERIFY_MEM_ALLOC(globals);
  gCurrent = globals;
  return globals;
}

int ProcessGlobals_Free() {
  free(gCurrent);
  gCurrent = nullptr;
  return 0;
}

void ProcessGlobals_Set(ProcessGlobals *globals) {
  if (globals == nullptr) {
    ProcessGlobals_Create();
  } else {
    // Only the pointer changes: the previous record is not freed, and ProcessGlobals_Free later
    // passes this one to free(), so it must come from the malloc family.
    gCurrent = globals;
  }
}

ProcessGlobals *ProcessGlobals_Get() { return gCurrent; }

void *ProcessGlobals_GetSlot(int slot) {
  ASSERT(slot >= 0 && slot < PROCESS_GLOBALS_NUM_SLOTS);
  return gCurrent == nullptr ? nullptr : gCurrent->slots[slot];
}

void ProcessGlobals_SetSlot(int slot, void *value) {
  // Unnamed slot numbers below 12, such as 5, pass too.
  ASSERT(slot >= 0 && slot < PROCESS_GLOBALS_NUM_SLOTS);
  if (gCurrent == nullptr) {
    ProcessGlobals_Create();
  }
  gCurrent->slots[slot] = value;
}
