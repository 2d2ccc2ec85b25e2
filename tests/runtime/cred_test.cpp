/*
 * Checks raising the effective user to root around a call and dropping back, and the single calls
 * that change user and group ids. Tests that give up root do so in a child process, since the
 * change could not be undone for later tests. Each child reports through its exit code: 0 for
 * success, 10 and up for the step that failed.
 */
#include "runtime/cred.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/panic.h"
#include "support/panic_observe.h"

namespace {

constexpr uid_t kNobody = 65534;

class CredAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
  }
};

TEST_F(CredAsRoot, RootStaysRootAroundACall) {
  CredRaised saved = CredRaiseRoot();
  EXPECT_TRUE(saved.wasRoot);
  EXPECT_TRUE(saved.raised);
  CredDropRoot(saved);
  EXPECT_EQ(geteuid(), 0u);
}

TEST_F(CredAsRoot, SetuidStyleProcessRaisesAndDropsToRealUser) {
  ChildRun run = RunInChild([] {
    // Real and effective ids a user's, saved id root: a set-user-id program.
    if (Cred_SetResUid(kNobody, kNobody, 0) != 0) _exit(10);
    CredRaised saved = CredRaiseRoot();
    if (saved.wasRoot || !saved.raised || geteuid() != 0) _exit(11);
    CredDropRoot(saved);
    if (geteuid() != kNobody || getuid() != kNobody) _exit(12);
    _exit(0);
  });
  EXPECT_TRUE(run.Exited(0)) << run.status << run.err;
}

TEST_F(CredAsRoot, FailedRaiseOnlyLeavesTheCallUnprivileged) {
  ChildRun run = RunInChild([] {
    if (Cred_SetResUid(kNobody, kNobody, kNobody) != 0) _exit(10);
    CredRaised saved = CredRaiseRoot();
    // With no id left at root the raise fails, and the drop that follows must leave the user as it
    // was.
    if (saved.raised || geteuid() != kNobody) _exit(11);
    CredDropRoot(saved);
    if (geteuid() != kNobody) _exit(12);
    _exit(0);
  });
  EXPECT_TRUE(run.Exited(0)) << run.status << run.err;
}

TEST_F(CredAsRoot, OtherCallsChangeIdsAndReportFailure) {
  ChildRun run = RunInChild([] {
    // The group goes first, while the process is still root; after the user ids change it would be
    // refused.
    if (Cred_SetResGid(kNobody, kNobody, kNobody) != 0 || getegid() != kNobody) _exit(10);
    if (Cred_SetReUid(static_cast<uid_t>(-1), kNobody) != 0 || geteuid() != kNobody) _exit(11);
    // The real id is still 0, because -1 left it alone, and that allows the effective id to return
    // to 0.
    if (Cred_SetReUid(static_cast<uid_t>(-1), 0) != 0 || geteuid() != 0) _exit(12);
    // Called as root, this sets the real, effective and saved ids together, so there is no way
    // back.
    if (Cred_SetUid(kNobody) != 0 || getuid() != kNobody || geteuid() != kNobody) _exit(13);
    // Every id is the user's now: root is out of reach, and the call says so.
    errno = 0;
    if (Cred_SetResUid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != -1) _exit(14);
    if (errno != EPERM) _exit(15);
    if (Cred_SetGid(0) != -1) _exit(16);
    _exit(0);
  });
  EXPECT_TRUE(run.Exited(0)) << run.status << run.err;
}

}  // namespace
