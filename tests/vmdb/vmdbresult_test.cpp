/*
 * Checks the texts that Vmdb_ErrorText gives for result codes: chosen codes, with INT_MIN and
 * INT_MAX among them, must give exact strings, and a sweep from -1 down to -59 counts the codes
 * that do not get the fallback text.
 */
#include "vmdb/vmdbresult.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(VmdbResultTest, Texts) {
  struct {
    VmdbResult code;
    const char *text;
  } cases[] = {
      {0, "OK"},
      {1, "False"},
      {2, "Not found"},
      {-2, "Not found"},
      {3, "Master changed"},
      {-12, "Master changed"},
      {-7, "Memory"},
      {-16, "Invalid Path"},
      {-24, "Not in transaction"},
      {-26, "Pipe: Would block"},
      {-45, "VMDB_E_CANNOT_CONNECT_TO_PEER"},
      {-52, "VMDB_E_SUB"},
      {-59, "Incompatible config/hw version"},
      {-25, "Unrecognized VMDB error code"},
      {-53, "Unrecognized VMDB error code"},
      {-58, "Unrecognized VMDB error code"},
      {-60, "Unrecognized VMDB error code"},
      {4, "Unrecognized VMDB error code"},
      {INT_MIN, "Unrecognized VMDB error code"},
      {INT_MAX, "Unrecognized VMDB error code"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(c.text, Vmdb_ErrorText(c.code)) << c.code;
  }
}

// The count must be 52. Giving a text to a free code in the range, or taking one away, changes the
// sum below.
TEST(VmdbResultTest, EveryAssignedErrorHasItsOwnText) {
  int assigned = 0;
  for (int code = -1; code >= -59; --code) {
    if (std::string(Vmdb_ErrorText(code)) != "Unrecognized VMDB error code") ++assigned;
  }
  // -1 .. -59 less -25 and -53 .. -58.
  EXPECT_EQ(59 - 1 - 6, assigned);
}

}  // namespace
