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
  EXPECT_NE(value, dflt);
  free(value);
  EXPECT_EQ(log.Texts(),
            std::vector<std::string>{"Config_Get/Set 'answer.msg.question' without a ORK\n"});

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

TEST(ConfigWithoutPeer, LongNameIsCutTo1023Characters) {
  LogCapture log;
  std::string name(1500, 'n');
  EXPECT_EQ(Config_GetLong(1, "%s", name.c_str()), 1);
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
