/*
 * Checks what configuration reads and writes do when no peer is there to answer them, and how
 * version strings compare. Reads give back their default and writes are dropped, each leaving a
 * log line with the formatted name, which LogCapture lets the tests inspect. The path getter is
 * the exception: it ends the process, so it runs in a child.
 */
#include "runtime/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/panic.h"
#include "support/log_capture.h"
#include "support/panic_observe.h"

namespace {

// Without the legacy virtual-machine peer every getter answers its default.
TEST(ConfigWithoutPeer, StringLogsAndReturnsACopyOfTheDefault) {
  LogCapture log;
  const char *dflt = "Yes";
  char *value = Config_GetString(dflt, "answer.%s", "msg.question");
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "Yes");
  // The result must be a separate allocation, since the caller frees it and the default here is a
  // literal.
  EXPECT_NE(value, dflt);
  free(value);
  EXPECT_EQ(log.Texts(),
            std::vector<std::string>{"Config_Get/Set 'answer.msg.question' without a ORK\n"});

  // A null default comes back as null, with nothing to free, and the attempt is still logged.
  EXPECT_EQ(Config_GetString(nullptr, "%s", "absent"), nullptr);
  EXPECT_TRUE(log.Contains("Config_Get/Set 'absent' without a ORK\n"));
}

TEST(ConfigWithoutPeer, BoolAndLongReturnTheirDefaults) {
  LogCapture log;
  EXPECT_TRUE(Config_GetBool(true, "filePosix.coalesce.enable"));
  EXPECT_FALSE(Config_GetBool(false, "fileIO.useFsync"));
  EXPECT_EQ(Config_GetLong(5, "filePosix.coalesce.count"), 5);
  EXPECT_EQ(Config_GetLong(-3, "numvcpus"), -3);
  EXPECT_EQ(log.Count("without a ORK"), 4u);
  EXPECT_TRUE(log.Contains("Config_Get/Set 'numvcpus' without a ORK\n"));
}

TEST(ConfigWithoutPeer, EveryOtherReadAnswersItsDefaultAndEveryWriteIsDropped) {
  LogCapture log;
  char *any = Config_GetAny("x", "a");
  EXPECT_STREQ(any, "x");
  free(any);
  EXPECT_EQ(Config_GetAsString("a"), nullptr);
  EXPECT_EQ(Config_GetTriState(-1, "a"), -1);
  EXPECT_DOUBLE_EQ(Config_GetDouble(2.5, "a"), 2.5);
  EXPECT_EQ(Config_GetStringNoDefault("a"), nullptr);
  EXPECT_FALSE(Config_GetBoolNoDefault("a"));
  EXPECT_EQ(Config_GetLongNoDefault("a"), 0);
  EXPECT_TRUE(Config_NotSet("a"));
  EXPECT_FALSE(Config_FileIsPresent());
  EXPECT_FALSE(Config_FileIsWritable());
  // The writes have nobody to go to: each logs and the process goes on.
  Config_SetString("v", "s.%d", 1);
  Config_SetAny("v", "s.%d", 2);
  Config_SetLong(1, "s.%d", 3);
  Config_SetTriState(1, "s.%d", 4);
  Config_SetBool(true, "s.%d", 5);
  Config_SetDouble(1.0, "s.%d", 6);
  Config_MarkModified("s.%d", 7);
  // Each write above used its own number, so a write that failed to log would be missed under its
  // own name, from s.1 to s.7.
  for (int i = 1; i <= 7; i++) {
    EXPECT_TRUE(log.Contains("Config_Get/Set 's." + std::to_string(i) + "' without a ORK\n"));
  }
  // The answers are those of a configured version 1: equal to "1", below "2".
  EXPECT_EQ(Config_CompareVersion("1"), 0);
  EXPECT_EQ(Config_CompareVersion("2"), -1);
  EXPECT_EQ(Config_GetBitList(6, "usb.quirks"), 6);
}

TEST(VersionCompare, Table) {
  struct Row {
    const char *a;
    const char *b;
    int expected;
  };
  // Parts compare as numbers, so 1.9 is below 1.10, and missing parts count as 0. Null, empty and
  // "abc" all count as version 1, which is why "0" is below "". Reading stops at a part that is no
  // number (3.x equals 3), a sixth part is ignored, and a part too big for an int equals
  // 2147483647.
  const Row rows[] = {
      {"7", "7.0.0", 0},         {"", "1", 0},              {"2.1", "2.0.5", 1},
      {"1.9", "1.10", -1},       {"abc", "1", 0},           {nullptr, "1.0", 0},
      {"1.2.3.4.5", "1.2.3.4.6", -1}, {"1.2.3.4.5.9", "1.2.3.4.5", 0},
      {"3.x", "3", 0},           {"3..1", "3", 0},          {"-1", "0", -1},
      {" 4", "4", 0},            {"99999999999", "2147483647", 0},
      {"0", "", -1},             {"10", "9.99", 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.a ? r.a : "<null>") + " vs " + r.b);
    EXPECT_EQ(Version_Compare(r.a, r.b), r.expected);
    // Swapping the arguments must negate the result, which also puts the null on the right-hand
    // side.
    EXPECT_EQ(Version_Compare(r.b, r.a), -r.expected);
  }
}

TEST(ConfigWithoutPeer, LongNameIsCutTo1023Characters) {
  LogCapture log;
  std::string name(1500, 'n');
  EXPECT_EQ(Config_GetLong(1, "%s", name.c_str()), 1);
  // The quotes on both sides fix the length: a name of 1022 or 1024 characters would not match.
  EXPECT_TRUE(log.Contains("'" + std::string(1023, 'n') + "' without"));
}

TEST(ConfigWithoutPeer, PathNameIsFatal) {
  ChildRun run = RunInChild([] {
    PanicObserve_Start();
    Panic_SetPostReport(false);
    Config_GetPathName("/tmp/x.log", "log.%s", "fileName");
  });
  EXPECT_TRUE(run.Exited(1)) << run.status;
  EXPECT_EQ(run.err.rfind("Config_GetPathName 'log.fileName' without a ORK\n", 0), 0u)
      << run.err;
}

}  // namespace
