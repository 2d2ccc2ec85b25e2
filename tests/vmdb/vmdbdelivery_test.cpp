// Update delivery when the committer runs on the loop's own thread (queued
// in-process, no wait-queue descriptor written) beside commits from another
// thread (through the descriptor): every change arrives once and in order,
// from nested passes too, and contexts freed with a wake-up queued or during
// their delivery are freed once.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/poll.h"
#include "support/vmdb_fixture.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbint.h"
#include "vmdb/vmdbpollops.h"

namespace {

void *Cookie(int n) { return reinterpret_cast<void *>(static_cast<uintptr_t>(n)); }

// The descriptor a context's wait queue is woken through.
int WakeFd(VmdbCtx *ctx) {
  VmdbDb *db = VmdbCtx_GetDb(ctx);
  auto *w = VmdbDbPtr<VmdbWQWaiter>(db, ctx->state->pollRegistration);
  return VmdbDbPtr<VmdbWQ>(db, w->queue)->waitFd;
}

bool Readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// The values of /t/name/ delivered to a recorder, in delivery order.
std::vector<std::string> NameValues(const VmdbRecorder &rec) {
  std::vector<std::string> out;
  for (const VmdbChange &c : rec.AllChanges()) {
    if (c.path == "/t/name/") out.push_back(c.value);
  }
  return out;
}

// A context with a wait queue of its own (its own poll operations in the
// given classes), recorded by rec and registered on /t/name/.
VmdbCtx *ContextOnItsOwnQueue(VmdbDb *db, VmdbRecorder *rec, PollClassSet classes) {
  VmdbCtx *ctx = nullptr;
  EXPECT_EQ(VmdbCtx_AllocNoUser(db, &ctx), 0);
  VmdbRecorder_Attach(ctx, rec);
  VmdbPollOps *ops = VmdbPollOps_New(classes);
  EXPECT_EQ(Vmdb_SetPollOps(ctx, ops), 0);
  ops->release(ops);
  EXPECT_EQ(Vmdb_RegisterCallback(ctx, "/t/name/", 3, Cookie(4)), 0);
  return ctx;
}

// Runs main-loop passes (each waiting at most 100 ms) until done() holds;
// false when it never did within a generous bound.
template <typename Done>
bool PumpUntil(Done done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Poll_Run(false, nullptr, 0, 100 * 1000);
  }
  return true;
}

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(f_.setupResult, 0);
    ASSERT_EQ(Vmdb_RegisterCallback(f_.a, "/t/name/", 3, Cookie(1)), 0);
    // One pass tells the queue which thread runs its loop.
    f_.Pump(1);
  }
  VmdbFixture f_;
};

TEST_F(DeliveryTest, LoopThreadCommitsQueueInProcessAndArriveOnceInOrder) {
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(Vmdb_Set(f_.b, "/t/name/", std::to_string(i).c_str()), 0);
    EXPECT_FALSE(Readable(WakeFd(f_.a))) << "the wait queue's descriptor was written";
    f_.Pump(1);
  }
  EXPECT_EQ(NameValues(f_.recA), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(f_.recA.doneCalls, 5);
  f_.Pump();
  EXPECT_EQ(f_.recA.deliveries.size(), 5u);
}

// Commits from the loop thread and from another thread at once: the other
// thread's wake the loop through the descriptor, and every delivery sees a
// later value than the one before it, ending with the last one committed.
TEST_F(DeliveryTest, CommitsFromAnotherThreadMixWithTheLoopsOwn) {
  constexpr int kCommits = 200;
  VmdbCtx *worker = nullptr;
  ASSERT_EQ(VmdbCtx_AllocNoUser(f_.db, &worker), 0);
  // Registered before the other thread starts: a thread that ran all its
  // commits first would leave nothing to deliver.
  ASSERT_EQ(Vmdb_RegisterCallback(f_.a, "/t/count/", 3, Cookie(2)), 0);
  std::atomic<int> committed{0};
  std::thread other([&] {
    for (int i = 1; i <= kCommits; ++i) {
      // The loop thread also commits; a stale read just means try again.
      while (Vmdb_Set(worker, "/t/count/", std::to_string(i).c_str()) != 0) {
      }
      committed = i;
    }
  });
  for (int own = 1; own <= kCommits; ++own) {
    EXPECT_EQ(Vmdb_Set(f_.b, "/t/name/", std::to_string(own).c_str()), 0);
    Poll_Run(false, nullptr, 0, 0);
  }
  bool ok = PumpUntil([&] {
    if (committed < kCommits) return false;
    for (const VmdbChange &c : f_.recA.AllChanges()) {
      if (c.path == "/t/count/" && c.value == std::to_string(kCommits)) return true;
    }
    return false;
  });
  other.join();
  ASSERT_TRUE(ok);
  ASSERT_TRUE(PumpUntil([&] {
    std::vector<std::string> names = NameValues(f_.recA);
    return !names.empty() && names.back() == std::to_string(kCommits);
  }));
  for (const char *path : {"/t/name/", "/t/count/"}) {
    int last = 0;
    for (const VmdbChange &c : f_.recA.AllChanges()) {
      if (c.path != path) continue;
      int v = std::stoi(c.value);
      EXPECT_GT(v, last) << path << " went back";
      last = v;
    }
    EXPECT_EQ(last, kCommits) << path;
  }
  VmdbCtx_Free(worker);
}

// A change committed from inside a delivery is queued while the waiters are
// being walked and still arrives: a relay of hops between two contexts.
TEST_F(DeliveryTest, ChangesCommittedInsideADeliveryArriveToo) {
  ASSERT_EQ(Vmdb_RegisterCallback(f_.b, "/t/count/", 3, Cookie(3)), 0);
  // a hears /t/name/ and answers on /t/count/; b hears /t/count/ and
  // answers on /t/name/.
  f_.recA.onUpdate = [](VmdbRecorder *rec, void *) {
    auto *ctx = static_cast<VmdbCtx *>(rec->user);
    size_t hops = rec->AllChanges().size();
    if (hops < 10) Vmdb_Set(ctx, "/t/count/", std::to_string(hops).c_str());
  };
  f_.recA.user = f_.a;
  f_.recB.onUpdate = [](VmdbRecorder *rec, void *) {
    auto *ctx = static_cast<VmdbCtx *>(rec->user);
    size_t hops = rec->AllChanges().size();
    if (hops < 10) Vmdb_Set(ctx, "/t/name/", std::to_string(hops).c_str());
  };
  f_.recB.user = f_.b;
  ASSERT_EQ(Vmdb_Set(f_.c, "/t/name/", "start"), 0);
  ASSERT_TRUE(PumpUntil([&] { return f_.recA.AllChanges().size() >= 10; }));
  f_.Pump(5);
  EXPECT_EQ(f_.recA.AllChanges().size(), 10u);
  EXPECT_EQ(f_.recB.AllChanges().size(), 9u);
  EXPECT_EQ(f_.Get("/t/count/"), "9");
}

// Commits woken in-process, one a pass, on a queue whose poll operations
// name a class that never runs beside the main one (as the bridge's main
// object does): every change arrives, and what the event loop holds after
// 10,000 of them is no more than after the first 100.
TEST_F(DeliveryTest, InProcessWakeUpsLeaveNothingBehindInTheLoop) {
  VmdbRecorder rec;
  VmdbCtx *ctx = ContextOnItsOwnQueue(f_.db, &rec, PollClassSetOf(0) | PollClassSetOf(3));
  f_.Pump(1);
  PollUsage most = {0, 0};
  for (int i = 1; i <= 10000; ++i) {
    ASSERT_EQ(Vmdb_Set(f_.b, "/t/name/", std::to_string(i).c_str()), 0);
    Poll_Run(false, nullptr, 0, 0);
    PollUsage now = Poll_GetUsage();
    if (i <= 100) {
      most.entries = std::max(most.entries, now.entries);
      most.nodes = std::max(most.nodes, now.nodes);
      continue;
    }
    // Twice the first hundred's most: recycling comes in batches.
    ASSERT_LE(now.entries, 2 * most.entries) << "after commit " << i;
    ASSERT_LE(now.nodes, 2 * most.nodes) << "after commit " << i;
  }
  std::vector<std::string> values = NameValues(rec);
  ASSERT_EQ(values.size(), 10000u);
  EXPECT_EQ(values.back(), "10000");
  VmdbCtx_Free(ctx);
}

// A pass that a commit was queued before must not wait on its descriptors:
// a commit from a timer (after the pass's main-loop callbacks) makes the
// pass's poll(2) return at once, and the next pass delivers.
std::vector<int> gPollTimeouts;
int RecordingPoll(struct pollfd *fds, nfds_t count, int timeoutMs) {
  gPollTimeouts.push_back(timeoutMs);
  return poll(fds, count, 0);
}

TEST_F(DeliveryTest, APassWithAQueuedDeliveryDoesNotWait) {
  PollPlatform platform = {nullptr, RecordingPoll};
  PollSetPlatform(&platform);
  gPollTimeouts.clear();
  Poll_AddCallback(POLL_CS_MAIN, 0, [](void *ctx) {
    Vmdb_Set(static_cast<VmdbCtx *>(ctx), "/t/name/", "from a timer");
  }, f_.b, POLL_REALTIME, 0, nullptr);
  Poll_Run(false, nullptr, 0, POLL_MAIN_LOOP_WAIT_US);
  ASSERT_FALSE(gPollTimeouts.empty());
  EXPECT_EQ(gPollTimeouts.back(), 0);
  Poll_Run(false, nullptr, 0, POLL_MAIN_LOOP_WAIT_US);
  PollSetPlatform(nullptr);
  EXPECT_EQ(NameValues(f_.recA), std::vector<std::string>{"from a timer"});
}

// A context alone on its wait queue takes the queue with it when freed,
// its queued wake-up included.
TEST_F(DeliveryTest, AContextFreedWithAWakeUpQueuedIsNotCalled) {
  VmdbRecorder rec;
  VmdbCtx *lone = ContextOnItsOwnQueue(f_.db, &rec, POLL_CS_MAIN);
  f_.Pump(1);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/name/", "x"), 0);
  VmdbCtx_Free(lone);
  f_.Pump();
  EXPECT_TRUE(rec.deliveries.empty());
  EXPECT_EQ(NameValues(f_.recA), std::vector<std::string>{"x"});
}

// Contexts sharing one queue, woken in-process by one commit: the first
// walked frees itself inside its delivery; it is freed once, after the
// walk, and the other still gets the same change in the same pass.
TEST_F(DeliveryTest, AContextFreedDuringAnInProcessWalkLeavesTheOthersTheirTurn) {
  ASSERT_EQ(Vmdb_RegisterCallback(f_.b, "/t/name/", 3, Cookie(5)), 0);
  auto freeSelf = [](VmdbRecorder *rec, void *) {
    auto **slot = static_cast<VmdbCtx **>(rec->user);
    EXPECT_EQ(VmdbCtx_Free(*slot), 0);  // deferred: the delivery frees it
    *slot = nullptr;
  };
  f_.recA.onUpdate = freeSelf;
  f_.recA.user = &f_.a;
  f_.recB.onUpdate = freeSelf;
  f_.recB.user = &f_.b;
  ASSERT_EQ(Vmdb_Set(f_.c, "/t/name/", "both"), 0);
  EXPECT_FALSE(Readable(WakeFd(f_.a)));
  f_.Pump(1);
  EXPECT_EQ(f_.a, nullptr);
  EXPECT_EQ(f_.b, nullptr);
  EXPECT_EQ(NameValues(f_.recA), std::vector<std::string>{"both"});
  EXPECT_EQ(NameValues(f_.recB), std::vector<std::string>{"both"});
  // The queue went with its last waiter; commits find nobody to wake.
  ASSERT_EQ(Vmdb_Set(f_.c, "/t/name/", "after"), 0);
  f_.Pump();
  EXPECT_EQ(f_.recA.deliveries.size(), 1u);
}

// Contexts whose poll operations also serve the nested class (as a
// synchronous call pumps it) get their changes inside the nested passes,
// whether the change was committed before the nested loop began or inside
// one of its callbacks.
class NestedDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(f_.setupResult, 0);
    n_ = ContextOnItsOwnQueue(f_.db, &rec_, POLL_CS_MAIN_AND_NESTED);
    f_.Pump(1);
  }
  void TearDown() override { VmdbCtx_Free(n_); }

  // Runs nested passes (class 1) until n has a delivery; whether it came.
  bool NestedUntilDelivered() {
    for (int i = 0; i < 3000 && rec_.deliveries.empty(); ++i) {
      Poll_Run(false, nullptr, 1, 10 * 1000);
    }
    return !rec_.deliveries.empty();
  }

  VmdbFixture f_;
  VmdbCtx *n_ = nullptr;
  VmdbRecorder rec_;
};

TEST_F(NestedDeliveryTest, ACommitBeforeTheNestedLoopIsDeliveredInIt) {
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/name/", "before"), 0);
  EXPECT_TRUE(NestedUntilDelivered());
  EXPECT_EQ(NameValues(rec_), std::vector<std::string>{"before"});
}

struct NestedCommit {
  VmdbCtx *ctx;
  bool done;
};

TEST_F(NestedDeliveryTest, ACommitInsideTheNestedLoopIsDeliveredInIt) {
  NestedCommit commit{f_.b, false};
  PollerFunction fn = [](void *data) {
    auto *c = static_cast<NestedCommit *>(data);
    if (c->done) return;
    c->done = true;
    Vmdb_Set(c->ctx, "/t/name/", "inside");
  };
  // A periodic main-loop callback of the nested class commits once; a
  // second nested pass then begins after its wake-up was queued.
  Poll_AddCallback(PollClassSetOf(1), POLL_FLAG_PERIODIC, fn, &commit, POLL_MAIN_LOOP, 0,
                   nullptr);
  EXPECT_TRUE(NestedUntilDelivered());
  EXPECT_TRUE(Poll_RemoveCallback(PollClassSetOf(1), POLL_FLAG_PERIODIC, fn, &commit,
                                  POLL_MAIN_LOOP));
  EXPECT_EQ(NameValues(rec_), std::vector<std::string>{"inside"});
  // Back in the main class, later changes arrive as before.
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/name/", "after"), 0);
  f_.Pump();
  EXPECT_EQ(NameValues(rec_), (std::vector<std::string>{"inside", "after"}));
}

// A commit on the loop's own thread inside a nested pass (as a console's
// answer read while a synchronous call waits) is queued in-process too: the
// wait queue's descriptor is not written, the pass that queued it from a
// timer does not wait on its descriptors, and the next nested pass delivers.
struct NestedTimerCommit {
  VmdbCtx *ctx;
  int wakeFd;
  bool written = true;
};

TEST_F(NestedDeliveryTest, ACommitInANestedPassIsQueuedWithoutTheDescriptor) {
  NestedTimerCommit commit{f_.b, WakeFd(n_)};
  Poll_AddCallback(PollClassSetOf(1), 0, [](void *data) {
    auto *c = static_cast<NestedTimerCommit *>(data);
    Vmdb_Set(c->ctx, "/t/name/", "nested");
    c->written = Readable(c->wakeFd);
  }, &commit, POLL_REALTIME, 0, nullptr);
  PollPlatform platform = {nullptr, RecordingPoll};
  PollSetPlatform(&platform);
  gPollTimeouts.clear();
  Poll_Run(false, nullptr, 1, POLL_MAIN_LOOP_WAIT_US);
  std::vector<int> timeouts = gPollTimeouts;
  Poll_Run(false, nullptr, 1, POLL_MAIN_LOOP_WAIT_US);
  PollSetPlatform(nullptr);
  EXPECT_FALSE(commit.written) << "the wait queue's descriptor was written";
  ASSERT_FALSE(timeouts.empty());
  EXPECT_EQ(timeouts.back(), 0);
  EXPECT_EQ(NameValues(rec_), std::vector<std::string>{"nested"});
}

}  // namespace
