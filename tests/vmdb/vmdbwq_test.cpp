/*
 * Exercises the wait-queue pool: waiters are added, signalled and removed, and the tests check
 * which callbacks run and what is left behind. Apart from one test on the real poll loop, waiters
 * go through FakePollOps: adding one puts its queue's descriptor in the fake's list, a signal
 * makes that descriptor ready, and RunOnce polls it and calls the queue's handler, which reaches
 * the waiter's callback. Registrations, reference counts and the pool's firstQueue then show
 * whether a queue is still alive. The fake and the counters passed as callback data must outlive
 * the pool, which uses them until it is destroyed.
 */
#include "vmdb/vmdbwq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "runtime/poll.h"
#include "support/failing_alloc.h"
#include "support/tempdir.h"

namespace {

// A poll-operations object over its own poll(2) loop, recording what is
// registered so tests can see the queues' descriptors.
struct FakePollOps {
  struct Reg {
    int direction;
    VmdbPollFn fn;
    void *clientData;
    int fd;
  };
  VmdbPollOps ops;  // first member: the operations get back to the fake by cast
  std::vector<Reg> regs;
  // Starts with the reference of the test itself, so a count back at 1 means the queues have given
  // up theirs.
  int refs = 1;

  FakePollOps() {
    memset(&ops, 0, sizeof ops);
    ops.retain = [](VmdbPollOps *o) {
      Self(o)->refs++;
      return o;
    };
    // Only counts: the fake lives on the test's stack, so reaching zero frees nothing.
    ops.release = [](VmdbPollOps *o) { Self(o)->refs--; };
    ops.registerCb = [](VmdbPollOps *o, int direction, VmdbPollFn fn, void *cd, int fd) {
      Self(o)->regs.push_back({direction, fn, cd, fd});
      return VMDB_S_OK;
    };
    // The interface passes no descriptor here, so direction, function and data identify the entry.
    // The first match alone is erased, and the loop must return at once because erase invalidates
    // the iterator.
    ops.unregisterCb = [](VmdbPollOps *o, int direction, VmdbPollFn fn, void *cd) {
      auto &r = Self(o)->regs;
      for (auto it = r.begin(); it != r.end(); ++it) {
        if (it->direction == direction && it->fn == fn && it->clientData == cd) {
          r.erase(it);
          return true;
        }
      }
      return false;
    };
    ops.classSet = 0x80000001u;
  }
  static FakePollOps *Self(VmdbPollOps *o) { return reinterpret_cast<FakePollOps *>(o); }

  // One pass: polls every registered descriptor and runs the ready ones
  // that are still registered when their turn comes. Returns how many ran.
  int RunOnce(int timeoutMs) {
    // Callbacks may register and unregister while the loop below runs, so it walks a copy. The
    // copy also keeps index i meaning the same entry in snapshot and pfds.
    std::vector<Reg> snapshot = regs;
    std::vector<struct pollfd> pfds;
    for (const auto &r : snapshot) {
      short ev = 0;
      if (r.direction & VMDB_POLL_READ) ev |= POLLIN;
      if (r.direction & VMDB_POLL_WRITE) ev |= POLLOUT;
      pfds.push_back({r.fd, ev, 0});
    }
    int rc;
    // A signal such as the exit of a child can interrupt poll, which is no result; the retry
    // starts again with the full timeout.
    do {
      rc = poll(pfds.data(), pfds.size(), timeoutMs);
    } while (rc < 0 && errno == EINTR);
    int ran = 0;
    for (size_t i = 0; i < snapshot.size(); ++i) {
      // Tests for any event, not just the requested ones: poll also reports hang-ups and errors
      // unasked, and those run the callback too.
      if (pfds[i].revents == 0) continue;
      // Comparing fd as well keeps a queue that was re-armed on a different descriptor during this
      // pass from being run again for its old one.
      bool still = std::any_of(regs.begin(), regs.end(), [&](const Reg &r) {
        return r.fn == snapshot[i].fn && r.clientData == snapshot[i].clientData && r.fd == snapshot[i].fd;
      });
      if (!still) continue;
      snapshot[i].fn(snapshot[i].clientData);
      ++ran;
    }
    return ran;
  }
};

// F_GETFD fails on a closed number. A number reused by a later open would look open again, so this
// is meaningful only right after the step under test.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

struct Hit {
  int count = 0;
  // Needed only when removeOnCall is set.
  VmdbWQPool *pool = nullptr;
  VmdbWQWaiter *removeOnCall = nullptr;  // removed from inside the callback
  VmdbWQWaiter *self = nullptr;
};

void OnWake(void *data) {
  Hit *h = static_cast<Hit *>(data);
  h->count++;
  if (h->removeOnCall != nullptr) {
    EXPECT_EQ(VMDB_S_OK, VmdbWQPool_RemoveWaiter(h->pool, h->removeOnCall));
    // Cleared so that a later wake-up does not remove the same waiter a second time.
    h->removeOnCall = nullptr;
  }
}

class VmdbWQTest : public ::testing::Test {
 protected:
  void SetUp() override { VmdbAllocator_InitProcessHeap(&alloc_); }
  VmdbAllocator alloc_;
};

TEST_F(VmdbWQTest, ArgumentsAndWrongProcess) {
  VmdbWQPool *pool = nullptr;
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_Create(&alloc_, nullptr, &pool));
  FakePollOps fake;
  Hit hit;
  VmdbWQWaiter *w = nullptr;
  EXPECT_EQ(VMDB_E_POINTER, VmdbWQPool_AddWaiter(nullptr, &fake.ops, OnWake, &hit, &w));
  EXPECT_EQ(VMDB_E_POINTER, VmdbWQPool_AddWaiter(pool, nullptr, OnWake, &hit, &w));
  EXPECT_EQ(VMDB_E_POINTER, VmdbWQPool_AddWaiter(pool, &fake.ops, nullptr, &hit, &w));
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_AddWaiter(pool, &fake.ops, OnWake, &hit, &w));
  VmdbPollOps *got = nullptr;
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_GetPollOps(&alloc_, w, &got));
  EXPECT_EQ(&fake.ops, got);
  // Counted up from 1: adding the waiter made it 2, and GetPollOps hands out a reference of its
  // own, making 3. The release below takes it to 2 and destroying the pool to 1.
  EXPECT_EQ(3, fake.refs);  // the caller's, the queue's and this one
  got->release(got);
  // The waiter is still there: destroying the pool has to unregister its queue and drop the
  // queue's reference without a RemoveWaiter first.
  VmdbWQPool_Destroy(pool);
  EXPECT_EQ(1, fake.refs);
  EXPECT_TRUE(fake.regs.empty());
}

TEST_F(VmdbWQTest, QueuesPerPollOpsAndOneCallPerWakeUp) {
  VmdbWQPool *pool = nullptr;
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_Create(&alloc_, nullptr, &pool));
  FakePollOps one;
  FakePollOps two;
  Hit a, b, c;
  VmdbWQWaiter *wa, *wb, *wc;
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_AddWaiter(pool, &one.ops, OnWake, &a, &wa));
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_AddWaiter(pool, &one.ops, OnWake, &b, &wb));
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_AddWaiter(pool, &two.ops, OnWake, &c, &wc));
  // Two waiters on the same poll operations share one queue, hence one registration; the third
  // waiter, on other operations, gets a queue of its own.
  ASSERT_EQ(1u, one.regs.size());
  ASSERT_EQ(1u, two.regs.size());
  EXPECT_EQ(VMDB_POLL_READ, one.regs[0].direction);
  EXPECT_NE(one.regs[0].fd, two.regs[0].fd);
  EXPECT_EQ(wa->queue, wb->queue);
  EXPECT_NE(wa->queue, wc->queue);

  // Nothing pending: the descriptors stay quiet.
  EXPECT_EQ(0, one.RunOnce(0));
  EXPECT_EQ(VMDB_S_OK, VmdbWQPool_Signal(&alloc_, wa));
  // Signalled twice before any pass: the wake-ups merge, so the single pass below calls the waiter
  // once and a.count is 1, not 2.
  EXPECT_EQ(VMDB_S_OK, VmdbWQPool_Signal(&alloc_, wa));
  EXPECT_EQ(0, two.RunOnce(0));
  EXPECT_EQ(1, one.RunOnce(0));
  EXPECT_EQ(1, a.count);
  EXPECT_EQ(0, b.count);
  EXPECT_EQ(0, c.count);
  // Re-armed on a fresh descriptor that is quiet again.
  EXPECT_EQ(0, one.RunOnce(0));
  EXPECT_EQ(VMDB_S_OK, VmdbWQPool_Signal(&alloc_, wb));
  EXPECT_EQ(VMDB_S_OK, VmdbWQPool_Signal(&alloc_, wc));
  // Both waiters of this queue share the descriptor, but only wb was signalled, so a.count must
  // stay at 1 while b.count moves to 1.
  EXPECT_EQ(1, one.RunOnce(0));
  EXPECT_EQ(1, two.RunOnce(0));
  EXPECT_EQ(1, a.count);
  EXPECT_EQ(1, b.count);
  EXPECT_EQ(1, c.count);
  VmdbWQPool_Destroy(pool);
  EXPECT_TRUE(one.regs.empty());
  EXPECT_TRUE(two.regs.empty());
  EXPECT_EQ(1, one.refs);
}

TEST_F(VmdbWQTest, RemovingTheLastWaiterClosesTheQueue) {
  VmdbWQPool *pool = nullptr;
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_Create(&alloc_, nullptr, &pool));
  FakePollOps fake;
  Hit a, b;
  VmdbWQWaiter *wa, *wb;
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_AddWaiter(pool, &fake.ops, OnWake, &a, &wa));
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_AddWaiter(pool, &fake.ops, OnWake, &b, &wb));
  // Noted while still registered, since the registration that holds it is gone by the time the
  // descriptor is checked for closure.
  int fd = fake.regs.at(0).fd;
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_RemoveWaiter(pool, wa));
  EXPECT_EQ(1u, fake.regs.size());
  EXPECT_TRUE(IsOpen(fd));
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_RemoveWaiter(pool, wb));
  EXPECT_TRUE(fake.regs.empty());
  EXPECT_FALSE(IsOpen(fd));
  EXPECT_EQ(1, fake.refs);
  // Queues are linked by offsets into the heap, not by pointers, and 0 stands for no queue.
  EXPECT_EQ(0u, pool->header->firstQueue);
  VmdbWQPool_Destroy(pool);
}

TEST_F(VmdbWQTest, CallbacksMayRemoveWaitersDuringThePass) {
  VmdbWQPool *pool = nullptr;
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_Create(&alloc_, nullptr, &pool));
  FakePollOps fake;
  Hit a, b, c;
  VmdbWQWaiter *wa, *wb, *wc;
  // List order is newest first: c, b, a.
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_AddWaiter(pool, &fake.ops, OnWake, &a, &wa));
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_AddWaiter(pool, &fake.ops, OnWake, &b, &wb));
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_AddWaiter(pool, &fake.ops, OnWake, &c, &wc));
  // c removes b (its successor in the walk), b would run next; a removes itself.
  c.pool = b.pool = a.pool = pool;
  c.removeOnCall = wb;
  a.removeOnCall = wa;
  // Three signals, but one queue and so one ready descriptor: RunOnce reports 1 although two
  // callbacks run inside it.
  for (VmdbWQWaiter *w : {wa, wb, wc}) VmdbWQPool_Signal(&alloc_, w);
  EXPECT_EQ(1, fake.RunOnce(0));
  EXPECT_EQ(1, c.count);
  EXPECT_EQ(0, b.count);  // marked removed before its turn
  EXPECT_EQ(1, a.count);
  // Only c is left; removing it frees the queue.
  ASSERT_EQ(1u, fake.regs.size());
  EXPECT_EQ(wc, VmdbHeapPtr<VmdbWQ>(&alloc_, wc->queue)->firstWaiter);
  // With c at the head and nothing after it, both a and b have been unlinked, including a, which
  // was removed while its own callback was running.
  EXPECT_EQ(nullptr, wc->next);
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_RemoveWaiter(pool, wc));
  EXPECT_TRUE(fake.regs.empty());
  VmdbWQPool_Destroy(pool);
}

TEST_F(VmdbWQTest, LastWaiterRemovedInItsCallbackFreesTheQueueAfterThePass) {
  VmdbWQPool *pool = nullptr;
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_Create(&alloc_, nullptr, &pool));
  FakePollOps fake;
  Hit a;
  VmdbWQWaiter *wa;
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_AddWaiter(pool, &fake.ops, OnWake, &a, &wa));
  a.pool = pool;
  // The waiter removes itself while the queue is still walking its list, so the queue has to
  // survive until the callback returns. By the end of RunOnce it must be unregistered, unlinked
  // from the pool and without its reference.
  a.removeOnCall = wa;
  VmdbWQPool_Signal(&alloc_, wa);
  EXPECT_EQ(1, fake.RunOnce(0));
  EXPECT_EQ(1, a.count);
  EXPECT_TRUE(fake.regs.empty());
  EXPECT_EQ(0u, pool->header->firstQueue);
  EXPECT_EQ(1, fake.refs);
  VmdbWQPool_Destroy(pool);
}

struct Nested {
  FakePollOps *loop;
  VmdbWQWaiter *other;
  VmdbWQPool *pool;
  VmdbWQWaiter *self;
  int outer = 0;
  int inner = 0;
};

void OnNestedOuter(void *data) {
  Nested *n = static_cast<Nested *>(data);
  n->outer++;
  // Wake another waiter of the same queue and pump the loop from inside the
  // callback; remove this waiter while both runs are active.
  VmdbWQPool_Signal(&n->pool->allocator, n->other);
  // The nested pass can find the signal only if the queue is registered and can be woken while its
  // callbacks are still running. The one-second bound turns a lost wake-up into a failure instead
  // of a hang.
  EXPECT_EQ(1, n->loop->RunOnce(1000));
  EXPECT_EQ(VMDB_S_OK, VmdbWQPool_RemoveWaiter(n->pool, n->self));
}

void OnNestedInner(void *data) { static_cast<Nested *>(data)->inner++; }

TEST_F(VmdbWQTest, NestedRunsDeferRemovalToTheOutermost) {
  VmdbWQPool *pool = nullptr;
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_Create(&alloc_, nullptr, &pool));
  FakePollOps fake;
  // The waiters receive &n as their data before they exist themselves, so other and self are
  // filled in after both are added and before anything is signalled.
  Nested n{&fake, nullptr, pool, nullptr};
  VmdbWQWaiter *inner, *outer;
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_AddWaiter(pool, &fake.ops, OnNestedInner, &n, &inner));
  // Added last, so it heads the list and the inner waiter follows it. The outer walk therefore
  // still has to pass the inner waiter after the nested pass has run.
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_AddWaiter(pool, &fake.ops, OnNestedOuter, &n, &outer));
  n.other = inner;
  n.self = outer;
  VmdbWQPool_Signal(&alloc_, outer);
  EXPECT_EQ(1, fake.RunOnce(0));
  EXPECT_EQ(1, n.outer);
  // The nested pass used up the inner waiter's signal, so the outer walk, on reaching it, must not
  // call it a second time.
  EXPECT_EQ(1, n.inner);
  VmdbWQ *q = VmdbHeapPtr<VmdbWQ>(&alloc_, inner->queue);
  // Back at zero once both runs have ended; only then may the removed outer waiter be unlinked,
  // which leaves the inner one as the whole list.
  EXPECT_EQ(0, q->busy);
  EXPECT_EQ(inner, q->firstWaiter);
  EXPECT_EQ(nullptr, inner->next);
  VmdbWQPool_Destroy(pool);
}

TEST_F(VmdbWQTest, RealPollLoop) {
  Poll_Setup(0);
  VmdbPollOps *ops = VmdbPollOps_New(0x80000003u);
  VmdbWQPool *pool = nullptr;
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_Create(&alloc_, nullptr, &pool));
  Hit a;
  VmdbWQWaiter *wa;
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_AddWaiter(pool, ops, OnWake, &a, &wa));
  Poll_Run(false, nullptr, 1, 0);
  EXPECT_EQ(0, a.count);
  VmdbWQPool_Signal(&alloc_, wa);
  Poll_Run(false, nullptr, 1, 0);
  EXPECT_EQ(1, a.count);
  // No signal since the last run: the count staying at 1 shows that the earlier wake-up was
  // consumed and the descriptor is quiet.
  Poll_Run(false, nullptr, 0, 0);
  EXPECT_EQ(1, a.count);
  VmdbWQPool_Signal(&alloc_, wa);
  Poll_Run(false, nullptr, 0, 0);
  EXPECT_EQ(2, a.count);
  EXPECT_EQ(VMDB_S_OK, VmdbWQPool_RemoveWaiter(pool, wa));
  // Removing the last waiter already drops the queue's reference, before the pool is destroyed, so
  // what remains is the test's own.
  EXPECT_EQ(1, ops->refCount);
  VmdbWQPool_Destroy(pool);
  ops->release(ops);
  Poll_Exit();
}

TEST_F(VmdbWQTest, EveryAllocationFailing) {
  FailingAllocator fa;
  ForEachAllocationFailure(fa, [](const VmdbAllocator *a, long n) {
    VmdbWQPool *pool = nullptr;
    VmdbResult rc = VmdbWQPool_Create(a, "/some/dir", &pool);
    // A nonzero n is a round in which an allocation fails, and creation must report it; n of 0 is
    // the round in which everything succeeds.
    if (n != 0) {
      EXPECT_EQ(VMDB_E_MEMORY, rc);
      return;
    }
    ASSERT_EQ(VMDB_S_OK, rc);
    EXPECT_STREQ("/some/dir", VmdbHeapPtr<char>(a, pool->header->directory));
    VmdbWQPool_Destroy(pool);
  });

  VmdbWQPool *pool = nullptr;
  fa.FailAt(0);
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_Create(fa.Get(), nullptr, &pool));
  FakePollOps fake;
  Hit h;
  // Taken with the pool in place, so that a failed AddWaiter can be held to exactly this level.
  size_t before = fa.Live();
  // A first waiter makes the queue too; a failure of either leaves nothing
  // registered and nothing allocated.
  for (long n = 1; n <= 2; ++n) {
    fa.FailAt(n);
    VmdbWQWaiter *w = nullptr;
    EXPECT_EQ(VMDB_E_MEMORY, VmdbWQPool_AddWaiter(pool, &fake.ops, OnWake, &h, &w));
    EXPECT_TRUE(fake.regs.empty());
    EXPECT_EQ(1, fake.refs);
    EXPECT_EQ(before, fa.Live());
    EXPECT_EQ(0u, pool->header->firstQueue);
  }
  // A second waiter's failure leaves the queue to the first.
  fa.FailAt(0);
  VmdbWQWaiter *first = nullptr;
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_AddWaiter(pool, &fake.ops, OnWake, &h, &first));
  size_t withFirst = fa.Live();
  // The queue exists by now, so the first allocation of this call is already the waiter's; its
  // failure must not take the shared queue down.
  fa.FailAt(1);
  VmdbWQWaiter *second = nullptr;
  EXPECT_EQ(VMDB_E_MEMORY, VmdbWQPool_AddWaiter(pool, &fake.ops, OnWake, &h, &second));
  EXPECT_EQ(withFirst, fa.Live());
  EXPECT_EQ(1u, fake.regs.size());
  fa.FailAt(0);
  VmdbWQPool_Destroy(pool);
  EXPECT_EQ(0u, fa.Live());
  EXPECT_TRUE(fake.regs.empty());
}

TEST_F(VmdbWQTest, DirectoryTooLongForItsLockNames) {
  FailingAllocator fa;
  // Long enough that the names built from it do not fit. The call must refuse it without keeping
  // an allocation or setting the output pointer.
  std::string dir(250, 'd');
  VmdbWQPool *pool = nullptr;
  EXPECT_EQ(VMDB_E_INVALID_ARG, VmdbWQPool_Create(fa.Get(), dir.c_str(), &pool));
  EXPECT_EQ(nullptr, pool);
  EXPECT_EQ(0u, fa.Live());
}

// Everything a second process needs, in one shared mapping: the heap's
// lock and the heap itself.
struct SharedArea {
  // Kept in the mapping beside the heap, because both processes have to take the same lock.
  VmdbLock heapLock;
  alignas(16) unsigned char heap[64 * 1024];
};

TEST_F(VmdbWQTest, AnotherProcessSignalsThroughASharedHeap) {
  TempDir tmp;
  const std::string &dir = tmp.path();
  auto *area = static_cast<SharedArea *>(
      mmap(nullptr, sizeof(SharedArea), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, area);
  ASSERT_TRUE(VmdbLock_Init(&area->heapLock, (dir + "/heapMx").c_str()));
  VmdbAllocator shared;
  ASSERT_EQ(1, VmdbAllocator_InitShared(&shared, area->heap, sizeof area->heap, &area->heapLock));

  VmdbWQPool *pool = nullptr;
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_Create(&shared, dir.c_str(), &pool));
  FakePollOps fake;
  Hit h;
  VmdbWQWaiter *w = nullptr;
  ASSERT_EQ(VMDB_S_OK, VmdbWQPool_AddWaiter(pool, &fake.ops, OnWake, &h, &w));
  // The queue's event is named after the directory: a FIFO.
  EXPECT_EQ(0, strncmp(VmdbHeapPtr<VmdbWQ>(&shared, w->queue)->event.fifoName,
                       (dir + "/wqppollWQ").c_str(), dir.size() + 10));

  // The child inherits the mapping at the same address and a copy of the parent's memory, so pool
  // and w can be used there unchanged.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Failures are gathered as bits for the exit status, since test assertions in the child would
    // not reach the parent. A status of 5, for example, is 1 + 4: RemoveWaiter and Signal gave
    // unexpected results.
    int bad = 0;
    VmdbPollOps *ops = nullptr;
    if (VmdbWQPool_RemoveWaiter(pool, w) != VMDB_E_WRONG_PROCESS) bad |= 1;
    if (VmdbWQPool_GetPollOps(&shared, w, &ops) != VMDB_E_WRONG_PROCESS) bad |= 2;
    if (VmdbWQPool_Signal(&shared, w) != VMDB_S_OK) bad |= 4;
    // Records made by this process in the shared heap under its lock.
    void *p = shared.alloc(&shared, 100);
    shared.free(&shared, p);
    // Skips destructors and exit handlers, so the child does not delete the temporary directory
    // the parent is still using.
    _exit(bad);
  }
  // Wait for the wake-up; each pass waits at most a second, and a missed
  // wake-up fails after the bound instead of hanging.
  for (int pass = 0; pass < 30 && h.count == 0; ++pass) fake.RunOnce(1000);
  EXPECT_EQ(1, h.count);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(VMDB_S_OK, VmdbWQPool_RemoveWaiter(pool, w));
  VmdbWQPool_Destroy(pool);
  // Everything went back to the shared heap: one free block.
  auto *hdr = reinterpret_cast<VmdbSharedHeapHeader *>(area->heap);
  auto *first = reinterpret_cast<VmdbSharedHeapBlock *>(area->heap + hdr->firstFree);
  EXPECT_EQ(16u, hdr->firstFree);
  // The heap is 65536 bytes and its first block starts at 16, so a single block of 65520 proves
  // that the freed pieces were merged again.
  EXPECT_EQ(sizeof area->heap - 16, first->size);
  // The lock lies inside the mapping, so it goes first. Its name was also placed in the directory,
  // so the emptiness check has to come after this.
  VmdbLock_Destroy(&area->heapLock);
  munmap(area, sizeof(SharedArea));
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(dir, ec)) << "FIFOs left behind";
}

}  // namespace
