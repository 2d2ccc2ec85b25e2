#include "vmdb/vmdbpollops.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/poll.h"

namespace {

void Count(void *data) { ++*static_cast<int *>(data); }

class VmdbPollOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Poll_Setup(0);
    ASSERT_EQ(0, pipe(fds_));
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
    Poll_Exit();
  }
  static void Pass(int cls) { Poll_Run(false, nullptr, cls, 0); }
  int fds_[2];
};

TEST_F(VmdbPollOpsTest, FlagsOfDirections) {
  EXPECT_EQ(1u, VmdbPollOpsFlags(0));
  EXPECT_EQ(5u, VmdbPollOpsFlags(VMDB_POLL_READ));
  EXPECT_EQ(9u, VmdbPollOpsFlags(VMDB_POLL_WRITE));
  EXPECT_EQ(13u, VmdbPollOpsFlags(VMDB_POLL_READ | VMDB_POLL_WRITE));
}

TEST_F(VmdbPollOpsTest, ReadRegistrationRunsInItsClassesUntilRemoved) {
  VmdbPollOps *ops = VmdbPollOps_New(0x80000003u);
  ASSERT_NE(nullptr, ops);
  EXPECT_EQ(1, ops->refCount);
  EXPECT_EQ(nullptr, ops->timerAdd);
  EXPECT_EQ(nullptr, ops->timerRemove);
  int hits = 0;
  ASSERT_EQ(VMDB_S_OK, ops->registerCb(ops, VMDB_POLL_READ, Count, &hits, fds_[0]));
  ASSERT_EQ(1, write(fds_[1], "x", 1));
  Pass(0);
  EXPECT_EQ(1, hits);
  // Periodic: still there on the next pass, also in class 1.
  Pass(1);
  EXPECT_EQ(2, hits);
  // Not in a class outside the set.
  Pass(2);
  EXPECT_EQ(2, hits);
  EXPECT_TRUE(ops->unregisterCb(ops, VMDB_POLL_READ, Count, &hits));
  EXPECT_FALSE(ops->unregisterCb(ops, VMDB_POLL_READ, Count, &hits));
  Pass(0);
  EXPECT_EQ(2, hits);
  ops->release(ops);
}

TEST_F(VmdbPollOpsTest, WriteRegistrationAsksForWriteReadiness) {
  VmdbPollOps *ops = VmdbPollOps_New(0x80000001u);
  int hits = 0;
  ASSERT_EQ(VMDB_S_OK, ops->registerCb(ops, VMDB_POLL_WRITE, Count, &hits, fds_[1]));
  Pass(0);
  EXPECT_EQ(1, hits);
  // The read direction is a different registration.
  EXPECT_FALSE(ops->unregisterCb(ops, VMDB_POLL_READ, Count, &hits));
  EXPECT_TRUE(ops->unregisterCb(ops, VMDB_POLL_WRITE, Count, &hits));
  ops->release(ops);
}

TEST_F(VmdbPollOpsTest, ReferenceCount) {
  VmdbPollOps *ops = VmdbPollOps_New(0x80000001u);
  EXPECT_EQ(ops, ops->retain(ops));
  EXPECT_EQ(2, ops->refCount);
  ops->release(ops);
  EXPECT_EQ(1, ops->refCount);
  ops->release(ops);  // freed here; the sanitizer sees a leak or a double free
}

// The loop callbacks without a descriptor: one at the start of every pass
// of the main class, one in the set's other classes, and one that runs once
// from the next pass of any class of the set (a nested one too).
TEST_F(VmdbPollOpsTest, LoopCallbacksRunInTheirClasses) {
  VmdbPollOps *ops = VmdbPollOps_New(0x80000003u);
  ASSERT_NE(nullptr, ops);
  int main = 0, other = 0, soon = 0;
  ASSERT_EQ(VMDB_S_OK, ops->registerLoopCb(ops, VMDB_LOOP_MAIN_PASS, Count, &main));
  ASSERT_EQ(VMDB_S_OK, ops->registerLoopCb(ops, VMDB_LOOP_OTHER_PASS, Count, &other));
  ASSERT_EQ(VMDB_S_OK, ops->registerLoopCb(ops, VMDB_LOOP_SOON, Count, &soon));
  Pass(1);
  EXPECT_EQ(0, main);
  EXPECT_EQ(1, other);
  EXPECT_EQ(1, soon);
  Pass(0);
  Pass(0);
  EXPECT_EQ(2, main);
  EXPECT_EQ(1, other);
  EXPECT_EQ(1, soon);
  EXPECT_TRUE(ops->unregisterLoopCb(ops, VMDB_LOOP_MAIN_PASS, Count, &main));
  EXPECT_FALSE(ops->unregisterLoopCb(ops, VMDB_LOOP_MAIN_PASS, Count, &main));
  EXPECT_TRUE(ops->unregisterLoopCb(ops, VMDB_LOOP_OTHER_PASS, Count, &other));
  EXPECT_FALSE(ops->unregisterLoopCb(ops, VMDB_LOOP_SOON, Count, &soon));
  Pass(0);
  Pass(1);
  EXPECT_EQ(2, main);
  EXPECT_EQ(1, other);
  ops->release(ops);

  // A set of one class has no other classes to run in.
  VmdbPollOps *single = VmdbPollOps_New(0x80000001u);
  ASSERT_EQ(VMDB_S_OK, single->registerLoopCb(single, VMDB_LOOP_OTHER_PASS, Count, &other));
  EXPECT_FALSE(single->unregisterLoopCb(single, VMDB_LOOP_OTHER_PASS, Count, &other));
  single->release(single);
}

// Work for the end of a pass: refused outside a pass of the set's classes
// (the caller then acts at once); inside one it runs once, after the
// pass's own callbacks and before its wait, also when registered twice.
struct EndOfPass {
  VmdbPollOps *ops;
  std::vector<std::string> *seen;
  VmdbResult registered = VMDB_E_FAIL;
};

void NoteEnd(void *data) { static_cast<EndOfPass *>(data)->seen->push_back("end"); }

TEST_F(VmdbPollOpsTest, BeforeWaitRunsOnceAtTheEndOfThePassOfItsClasses) {
  VmdbPollOps *ops = VmdbPollOps_New(0x80000003u);
  std::vector<std::string> seen;
  EndOfPass end{ops, &seen};
  EXPECT_NE(VMDB_S_OK, ops->registerLoopCb(ops, VMDB_LOOP_BEFORE_WAIT, NoteEnd, &end));
  PollerFunction registerTwice = [](void *data) {
    auto *e = static_cast<EndOfPass *>(data);
    e->seen->push_back("pass");
    e->registered = e->ops->registerLoopCb(e->ops, VMDB_LOOP_BEFORE_WAIT, NoteEnd, e);
    e->ops->registerLoopCb(e->ops, VMDB_LOOP_BEFORE_WAIT, NoteEnd, e);
  };
  Poll_AddCallback(PollClassSetOf(1), 0, registerTwice, &end, POLL_MAIN_LOOP, 0, nullptr);
  Poll_AddCallback(PollClassSetOf(1), 0, [](void *data) {
    static_cast<EndOfPass *>(data)->seen->push_back("timer");
  }, &end, POLL_REALTIME, 0, nullptr);
  Pass(1);
  EXPECT_EQ(VMDB_S_OK, end.registered);
  EXPECT_EQ(seen, (std::vector<std::string>{"pass", "timer", "end"}));
  Pass(1);
  EXPECT_EQ(seen.size(), 3u);
  // A pass of a class outside the set does not take it.
  Poll_AddCallback(PollClassSetOf(2), 0, registerTwice, &end, POLL_MAIN_LOOP, 0, nullptr);
  Pass(2);
  EXPECT_NE(VMDB_S_OK, end.registered);
  EXPECT_EQ(seen.size(), 4u);
  ops->release(ops);
}

}  // namespace
