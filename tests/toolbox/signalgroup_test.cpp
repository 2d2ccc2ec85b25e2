// Signal groups: one handler for a list, the previous actions saved and put
// back, and the failure texts.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <string>

#include "toolbox/signalgroup.h"

namespace {

// The handler may only write a volatile sig_atomic_t safely, so the signal number reaches the test
// through this.
volatile sig_atomic_t gSeen = 0;
void Handler(int sig) { gSeen = sig; }

TEST(SignalGroup, InstallsBlocksTheGroupAndPutsBack) {
  const int group[] = {SIGUSR1, SIGUSR2};
  struct sigaction saved[2];
  struct sigaction before;
  // Taken before the install, so the final comparison holds whatever action the process started
  // with.
  sigaction(SIGUSR1, nullptr, &before);
  ASSERT_EQ(1, Signal_SetGroupHandler(group, saved, 2, Handler));
  struct sigaction now;
  sigaction(SIGUSR2, nullptr, &now);
  EXPECT_EQ(Handler, now.sa_handler);
  // Both signals in the mask mean that neither can interrupt the handler while it runs for the
  // other.
  EXPECT_TRUE(sigismember(&now.sa_mask, SIGUSR1));
  EXPECT_TRUE(sigismember(&now.sa_mask, SIGUSR2));
  // raise returns only after the handler has run, so gSeen can be read without waiting.
  raise(SIGUSR2);
  EXPECT_EQ(SIGUSR2, gSeen);
  ASSERT_EQ(1, Signal_ResetGroupHandler(group, saved, 2));
  sigaction(SIGUSR1, nullptr, &now);
  EXPECT_EQ(before.sa_handler, now.sa_handler);
}

TEST(SignalGroup, FailuresWriteTheirReason) {
  struct sigaction saved[2];
  // 1000 lies outside the signal range, so building the set fails with EINVAL.
  const int badNumber[] = {SIGUSR1, 1000};
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, Signal_SetGroupHandler(badNumber, saved, 2, Handler));
  EXPECT_EQ(std::string("Unable to add a signal to a signal set: ") + strerror(EINVAL) + ".\n\n",
            testing::internal::GetCapturedStderr());
  // SIGKILL is a valid set member, but sigaction refuses a handler for it.
  const int kill[] = {SIGKILL};
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, Signal_SetGroupHandler(kill, saved, 1, Handler));
  EXPECT_EQ(std::string("Unable to modify the handler of the signal 9: ") + strerror(EINVAL) + ".\n\n",
            testing::internal::GetCapturedStderr());
  // The array starts uninitialised, so it is zeroed before being passed in as saved actions.
  memset(saved, 0, sizeof saved);
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, Signal_ResetGroupHandler(kill, saved, 1));
  EXPECT_EQ(std::string("Unable to reset the handler of the signal 9: ") + strerror(EINVAL) + ".\n\n",
            testing::internal::GetCapturedStderr());
}

}  // namespace
