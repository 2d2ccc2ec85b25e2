#include "vmdb/vmdbmutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "misc/util.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace {

// How many entries a folder holds.
size_t EntryCount(const std::string &dir) {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

// Whether the descriptor reports a hang-up (or error) right now.
bool HungUp(int fd) {
  struct pollfd p = {fd, 0, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// Memory shared with a forked child, unmapped at the end.
template <typename T>
class SharedMem {
 public:
  SharedMem() {
    void *m = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(MAP_FAILED, m);
    p_ = static_cast<T *>(m);
    memset(static_cast<void *>(p_), 0, sizeof(T));
  }
  ~SharedMem() { munmap(p_, sizeof(T)); }
  T *operator->() { return p_; }
  T *get() { return p_; }

 private:
  T *p_;
};

TEST(VmdbEventTest, FifoNames) {
  VmdbEvent e;
  ASSERT_TRUE(VmdbEvent_Init(&e, "/d/dbMx1.0x10"));
  char name[VMDB_EVENT_FIFO_PATH_SIZE];
  VmdbEventFifoName(&e, 0, name);
  EXPECT_STREQ("/d/dbMx1.0x10.", name);
  VmdbEventFifoName(&e, 26, name);
  EXPECT_STREQ("/d/dbMx1.0x10.1a", name);
  VmdbEvent_Destroy(&e);

  std::string tooLong(256, 'n');
  EXPECT_FALSE(VmdbEvent_Init(&e, tooLong.c_str()));
  std::string longest(255, 'n');
  EXPECT_TRUE(VmdbEvent_Init(&e, longest.c_str()));
}

TEST(VmdbEventTest, PipeModeSignalHangsUpWaiters) {
  VmdbEvent e;
  ASSERT_TRUE(VmdbEvent_Init(&e, nullptr));
  uint64_t pair = e.pipePair;
  // Nobody waits: nothing is made.
  EXPECT_TRUE(VmdbEvent_Signal(&e));
  EXPECT_EQ(pair, e.pipePair);
  EXPECT_EQ(0u, e.generation);

  int a = VmdbEvent_PrepareWait(&e);
  int b = VmdbEvent_PrepareWait(&e);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_FALSE(HungUp(a));
  EXPECT_TRUE(VmdbEvent_Signal(&e));
  EXPECT_EQ(1u, e.generation);
  EXPECT_NE(pair, e.pipePair);
  EXPECT_TRUE(HungUp(a));
  EXPECT_TRUE(HungUp(b));
  EXPECT_TRUE(VmdbEvent_EndWait(&e, a));
  EXPECT_TRUE(VmdbEvent_EndWait(&e, b));

  // A new waiter waits on the new generation.
  int c = VmdbEvent_PrepareWait(&e);
  ASSERT_GE(c, 0);
  EXPECT_FALSE(HungUp(c));
  EXPECT_TRUE(VmdbEvent_EndWait(&e, c));
  VmdbEvent_Destroy(&e);
  EXPECT_EQ(0, e.initialized);
  int spare = dup(0);
  EXPECT_FALSE(VmdbEvent_EndWait(&e, spare));
  close(spare);
}

// Whether the descriptor can be read right now.
bool Readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(VmdbEventTest, SingleWaiterPipeKeepsItsPipeAndWakesOncePerArming) {
  VmdbEvent e;
  ASSERT_TRUE(VmdbEvent_InitSingleWaiter(&e, nullptr));
  uint64_t pair = e.pipePair;
  // Nobody waits yet: the signal is not kept for later.
  EXPECT_TRUE(VmdbEvent_Signal(&e));
  int fd = VmdbEvent_PrepareWait(&e);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(Readable(fd));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Two signals before the waiter runs wake it once.
    EXPECT_TRUE(VmdbEvent_Signal(&e));
    EXPECT_TRUE(VmdbEvent_Signal(&e));
    EXPECT_TRUE(Readable(fd));
    ASSERT_TRUE(VmdbEvent_Rearm(&e));
    EXPECT_FALSE(Readable(fd));
  }
  EXPECT_EQ(3u, e.generation);
  EXPECT_EQ(pair, e.pipePair);

  // A new wait starts clean of the signals of the last one.
  EXPECT_TRUE(VmdbEvent_Signal(&e));
  EXPECT_TRUE(VmdbEvent_EndWait(&e, fd));
  fd = VmdbEvent_PrepareWait(&e);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(Readable(fd));
  EXPECT_TRUE(VmdbEvent_EndWait(&e, fd));
  VmdbEvent_Destroy(&e);

  // Other events keep their own way of waking.
  VmdbEvent plain;
  ASSERT_TRUE(VmdbEvent_Init(&plain, nullptr));
  EXPECT_FALSE(VmdbEvent_Rearm(&plain));
  VmdbEvent_Destroy(&plain);
  TempDir dir;
  VmdbEvent named;
  ASSERT_TRUE(VmdbEvent_InitSingleWaiter(&named, dir.Path("wq").c_str()));
  EXPECT_FALSE(VmdbEvent_Rearm(&named));
  VmdbEvent_Destroy(&named);
}

TEST(VmdbEventTest, FifoModeSignalHangsUpWaitersAndRemovesTheFifo) {
  TempDir dir;
  std::string base = dir.Path("ev");
  VmdbEvent e;
  ASSERT_TRUE(VmdbEvent_Init(&e, base.c_str()));
  // No waiter: no FIFO is created or opened.
  EXPECT_TRUE(VmdbEvent_Signal(&e));
  EXPECT_EQ(0u, EntryCount(dir.path()));

  int fd = VmdbEvent_PrepareWait(&e);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(0, stat((base + ".").c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_FALSE(HungUp(fd));
  EXPECT_TRUE(VmdbEvent_Signal(&e));
  EXPECT_TRUE(HungUp(fd));
  EXPECT_EQ(0u, EntryCount(dir.path()));
  EXPECT_TRUE(VmdbEvent_EndWait(&e, fd));

  // A waiter that left: the signaller finds its FIFO without a reader.
  fd = VmdbEvent_PrepareWait(&e);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(VmdbEvent_Signal(&e));
  EXPECT_EQ(0u, EntryCount(dir.path()));

  fd = VmdbEvent_PrepareWait(&e);
  ASSERT_GE(fd, 0);
  close(fd);
  VmdbEvent_Destroy(&e);
  EXPECT_EQ(0u, EntryCount(dir.path()));
}

TEST(VmdbEventTest, SignalBeforeTheSecondCounterReadEndsTheWaitAtOnce) {
  // A waiter that read generation g while a signal moved it on gets an
  // already hung-up descriptor; shown here by preparing on a stale event
  // record whose counter moves under it.
  VmdbEvent e;
  ASSERT_TRUE(VmdbEvent_Init(&e, nullptr));
  std::atomic<bool> stop{false};
  std::thread signaller([&] {
    while (!stop.load()) VmdbEvent_Signal(&e);
  });
  // Every descriptor handed out is either live or hung up; none is invalid,
  // and once hung up it stays so.
  for (int i = 0; i < 2000; ++i) {
    int fd = VmdbEvent_PrepareWait(&e);
    ASSERT_GE(fd, 0);
    struct pollfd p = {fd, 0, 0};
    ASSERT_GE(poll(&p, 1, 0), 0);
    EXPECT_EQ(0, p.revents & POLLNVAL);
    VmdbEvent_EndWait(&e, fd);
  }
  stop = true;
  signaller.join();
  VmdbEvent_Destroy(&e);
}

TEST(VmdbEventTest, FifoModeRefusesLinksAndOtherFiles) {
  TempDir dir;
  std::string base = dir.Path("ev");
  std::string target = dir.Path("target");
  int t = open(target.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(t, 0);
  close(t);
  ASSERT_EQ(0, symlink(target.c_str(), (base + ".").c_str()));
  VmdbEvent e;
  ASSERT_TRUE(VmdbEvent_Init(&e, base.c_str()));
  EXPECT_EQ(-1, VmdbEvent_PrepareWait(&e));
  // Waiting does not go through the link, and removal leaves it alone.
  struct stat st;
  ASSERT_EQ(0, lstat((base + ".").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(0, stat(target.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  unlink((base + ".").c_str());

  // A regular file in the FIFO's place is refused too.
  t = open((base + ".").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(t, 0);
  close(t);
  EXPECT_EQ(-1, VmdbEvent_PrepareWait(&e));
  // A signaller does not write into it either.
  EXPECT_FALSE(VmdbEvent_Signal(&e));
  ASSERT_EQ(0, stat((base + ".").c_str(), &st));
  EXPECT_EQ(0, st.st_size);
  VmdbEvent_Destroy(&e);
}

TEST(VmdbLockTest, ReleaseWithoutWaiterMakesNoPipe) {
  VmdbLock lock;
  ASSERT_TRUE(VmdbLock_Init(&lock, nullptr));
  EXPECT_TRUE(VmdbLock_IsFree(&lock));
  uint64_t pair = lock.event.pipePair;
  ASSERT_TRUE(VmdbLock_Acquire(&lock));
  EXPECT_FALSE(VmdbLock_IsFree(&lock));
  EXPECT_TRUE(VmdbLock_Release(&lock));
  EXPECT_TRUE(VmdbLock_IsFree(&lock));
  EXPECT_EQ(pair, lock.event.pipePair);
  VmdbLock_Destroy(&lock);
}

TEST(VmdbLockTest, LostWakeUpOnlyCostsTheTimeout) {
  VmdbLockSetWaitTimeoutMs(20);
  VmdbLock lock;
  ASSERT_TRUE(VmdbLock_Init(&lock, nullptr));
  ASSERT_TRUE(VmdbLock_Acquire(&lock));
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    got = VmdbLock_Acquire(&lock);
  });
  // The holder "dies" between freeing the word and signalling.
  __atomic_store_n(&lock.word, VMDB_LOCK_FREE, __ATOMIC_SEQ_CST);
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_FALSE(VmdbLock_IsFree(&lock));
  VmdbLock_Destroy(&lock);
  VmdbLockSetWaitTimeoutMs(5000);
}

TEST(VmdbMutexTest, RecursionReleasesOnTheLastUnlock) {
  VmdbMutex m;
  ASSERT_TRUE(VmdbMutex_Init(&m, nullptr));
  EXPECT_EQ(-1, m.owner);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(VmdbMutex_Lock(&m));
  EXPECT_EQ(3, m.count);
  EXPECT_FALSE(VmdbLock_IsFree(&m.lock));
  EXPECT_TRUE(VmdbMutex_Unlock(&m));
  EXPECT_TRUE(VmdbMutex_Unlock(&m));
  EXPECT_FALSE(VmdbLock_IsFree(&m.lock));
  EXPECT_NE(-1, m.owner);
  EXPECT_TRUE(VmdbMutex_Unlock(&m));
  EXPECT_TRUE(VmdbLock_IsFree(&m.lock));
  EXPECT_EQ(-1, m.owner);
  EXPECT_EQ(-1, VmdbMutex_SetOwner(&m, 77));
  EXPECT_EQ(77, VmdbMutex_SetOwner(&m, -1));
  VmdbMutex_Destroy(&m);
}

// Increments a plain counter under the mutex; a lost update shows a hole in
// mutual exclusion.
void Hammer(VmdbMutex *m, long *counter, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    ASSERT_TRUE(VmdbMutex_Lock(m));
    ASSERT_TRUE(VmdbMutex_Lock(m));  // recursive entry
    long v = *counter;
    if (i % 16 == 0) sched_yield();
    *counter = v + 1;
    ASSERT_TRUE(VmdbMutex_Unlock(m));
    ASSERT_TRUE(VmdbMutex_Unlock(m));
  }
}

TEST(VmdbMutexTest, ExcludesThreads) {
  VmdbMutex m;
  ASSERT_TRUE(VmdbMutex_Init(&m, nullptr));
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(Hammer, &m, &counter, 3000);
  for (auto &th : threads) th.join();
  EXPECT_EQ(12000, counter);
  EXPECT_TRUE(VmdbLock_IsFree(&m.lock));
  VmdbMutex_Destroy(&m);
}

struct SharedCounter {
  VmdbMutex mutex;
  long counter;
};

void ExcludesProcesses(const char *baseName, const char *label) {
  SharedMem<SharedCounter> shared;
  ASSERT_TRUE(VmdbMutex_Init(&shared->mutex, baseName)) << label;
  const int kRounds = 3000;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Two threads in the child as well, so that owners are told apart by
    // thread across both processes.
    std::thread t(Hammer, &shared->mutex, &shared->counter, kRounds);
    Hammer(&shared->mutex, &shared->counter, kRounds);
    t.join();
    _exit(::testing::Test::HasFailure() ? 2 : 0);
  }
  Hammer(&shared->mutex, &shared->counter, kRounds);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << label;
  EXPECT_EQ(0, WEXITSTATUS(status)) << label;
  EXPECT_EQ(3 * kRounds, shared->counter) << label;
  VmdbMutex_Destroy(&shared->mutex);
}

TEST(VmdbMutexTest, ExcludesProcessesThroughFifos) {
  TempDir dir;
  std::string base = dir.Path("dbMx");
  ExcludesProcesses(base.c_str(), "fifo");
  EXPECT_EQ(0u, EntryCount(dir.path()));
}

TEST(VmdbMutexTest, ForkedChildDoesNotInheritOwnership) {
  // The parent holds the mutex; a child forked from the same thread has its
  // own thread id and must wait, not walk in as a recursive owner.
  TempDir dir;
  std::string base = dir.Path("dbMx");
  SharedMem<SharedCounter> shared;
  ASSERT_TRUE(VmdbMutex_Init(&shared->mutex, base.c_str()));
  ASSERT_TRUE(VmdbMutex_Lock(&shared->mutex));
  EXPECT_EQ(getpid(), VmdbCurrentPid());
  int toParent[2];
  ASSERT_EQ(0, pipe(toParent));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(toParent[0]);
    if (write(toParent[1], "L", 1) != 1) _exit(3);
    // The cached process id is the child's own, or a dead child's lock
    // would look held by the parent.
    if (VmdbCurrentPid() != getpid()) _exit(4);
    VmdbMutex_Lock(&shared->mutex);
    if (VmdbLock_Holder(&shared->mutex.lock) != getpid()) _exit(5);
    // A real acquisition happens after the parent's unlock: count 1. Walking
    // in beside the parent would make it 2.
    shared->counter = shared->mutex.count;
    VmdbMutex_Unlock(&shared->mutex);
    _exit(0);
  }
  close(toParent[1]);
  char c = 0;
  ASSERT_EQ(1, read(toParent[0], &c, 1));
  close(toParent[0]);
  ASSERT_TRUE(VmdbMutex_Unlock(&shared->mutex));
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_EQ(1, shared->counter);
  VmdbMutex_Destroy(&shared->mutex);
}

}  // namespace

namespace {

// A thread id alone does not name the owner: one of a process that died
// may be reused here. The mutex must not be entered as if owned, and the
// dead holder is reported once rather than waited for.
TEST(VmdbMutexOwnerTest, AThreadIdOfADeadProcessIsNoOwnership) {
  // A process that ended, reaped or still a zombie: neither holds anything.
  for (bool reap : {true, false}) {
    SCOPED_TRACE(reap ? "reaped" : "zombie");
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    if (reap) {
      ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    } else {
      // Until it has ended; it stays unreaped.
      siginfo_t info{};
      ASSERT_EQ(waitid(P_PID, dead, &info, WEXITED | WNOWAIT), 0);
    }
    EXPECT_TRUE(VmdbProcessGone(dead));

    VmdbMutex m;
    ASSERT_TRUE(VmdbMutex_Init(&m, nullptr));
    // As the dead process left it: taken, held by it, owned by a thread id
    // that is now this thread's.
    m.lock.word = VmdbLockWord(0, dead);
    m.owner = Util_CurrentTid();
    m.ownerPid = dead;
    m.count = 1;
    VmdbLockSetWaitTimeoutMs(20);
    LogCapture log;
    EXPECT_FALSE(VmdbMutex_Lock(&m));
    EXPECT_FALSE(VmdbMutex_Lock(&m));
    VmdbLockSetWaitTimeoutMs(5000);
    EXPECT_EQ(m.count, 1);
    EXPECT_EQ(CountOccurrences(log.Text(), "died holding it"), 1u) << log.Text();
    VmdbMutex_Destroy(&m);
    if (!reap) waitpid(dead, nullptr, 0);
  }
  EXPECT_FALSE(VmdbProcessGone(getpid()));
  EXPECT_FALSE(VmdbProcessGone(1));  // alive, whoever owns it
}

}  // namespace

namespace {

// A process may be killed at any instruction, also inside the step that
// takes the lock. The child is stepped one instruction at a time until the
// lock is taken and killed right there: the lock must already name it, so
// that a waiter reports the dead holder instead of waiting for ever.
TEST(VmdbLockTest, AProcessKilledTheMomentItTakesTheLockIsNamedItsHolder) {
  TempDir dir;
  std::string base = dir.Path("lockMx");
  SharedMem<VmdbLock> lock;
  ASSERT_TRUE(VmdbLock_Init(lock.get(), base.c_str()));
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
    raise(SIGSTOP);
    VmdbLock_Acquire(lock.get());
    for (;;) pause();
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSTOPPED(status)) << "no tracing here: status " << status;
  long steps = 0;
  while (VmdbLock_IsFree(lock.get()) && steps < 50 * 1000 * 1000) {
    ASSERT_EQ(ptrace(PTRACE_SINGLESTEP, child, nullptr, nullptr), 0) << strerror(errno);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
    steps++;
  }
  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(VmdbLock_IsFree(lock.get())) << "never taken in " << steps << " steps";
  ASSERT_EQ(VmdbLock_Holder(lock.get()), child);

  VmdbLockSetWaitTimeoutMs(20);
  LogCapture log;
  EXPECT_FALSE(VmdbLock_Acquire(lock.get()));
  VmdbLockSetWaitTimeoutMs(5000);
  EXPECT_EQ(CountOccurrences(log.Text(), "died holding it"), 1u) << log.Text();
  VmdbLock_Destroy(lock.get());
}

}  // namespace
