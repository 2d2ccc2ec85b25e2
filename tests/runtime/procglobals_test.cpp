/*
 * Checks how the current process-globals record is created, switched, freed and read through its
 * slots. The cases share that one record, so each ends by freeing it, and the last one asserts at
 * its start that none is left over.
 */
#include "runtime/procglobals.h"

#include <gtest/gtest.h>

namespace {

TEST(ProcessGlobals, CreateGivesAZeroedCurrentRecord) {
  ProcessGlobals *pg = ProcessGlobals_Create();
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(ProcessGlobals_Get(), pg);
  for (void *slot : pg->slots) EXPECT_EQ(slot, nullptr);

  int value;
  ProcessGlobals_SetSlot(PROCESS_GLOBALS_PREFERENCE, &value);
  // Reads by plain index, so renumbering the constant away from 8 fails here.
  EXPECT_EQ(pg->slots[8], &value);
  EXPECT_EQ(ProcessGlobals_GetSlot(PROCESS_GLOBALS_PREFERENCE), &value);

  EXPECT_EQ(ProcessGlobals_Free(), 0);
  EXPECT_EQ(ProcessGlobals_Get(), nullptr);
  EXPECT_EQ(ProcessGlobals_GetSlot(PROCESS_GLOBALS_PREFERENCE), nullptr);
}

TEST(ProcessGlobals, SetSwitchesRecordsAndCreatesWhenGivenNone) {
  ProcessGlobals mine = {};
  int value;
  mine.slots[PROCESS_GLOBALS_MSG] = &value;
  ProcessGlobals_Set(&mine);
  EXPECT_EQ(ProcessGlobals_GetSlot(PROCESS_GLOBALS_MSG), &value);

  // Also moves off the stack record, so the Free below gets the created one and not `mine`.
  ProcessGlobals_Set(nullptr);
  ProcessGlobals *fresh = ProcessGlobals_Get();
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, &mine);
  EXPECT_EQ(ProcessGlobals_GetSlot(PROCESS_GLOBALS_MSG), nullptr);
  ProcessGlobals_Free();
}

TEST(ProcessGlobals, SetSlotWithoutRecordCreatesOne) {
  ASSERT_EQ(ProcessGlobals_Get(), nullptr);
  int value;
  ProcessGlobals_SetSlot(PROCESS_GLOBALS_POLL, &value);
  ASSERT_NE(ProcessGlobals_Get(), nullptr);
  EXPECT_EQ(ProcessGlobals_GetSlot(PROCESS_GLOBALS_POLL), &value);
  ProcessGlobals_Free();
}

}  // namespace
