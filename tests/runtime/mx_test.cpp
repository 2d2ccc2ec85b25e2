// The MX library between threads and between two processes of one group:
// a lock and semaphores shared through the group area by a forked child,
// condition wake-up order, descriptors passed into the reserved range over
// a socketpair, and messages that the receiver must refuse (numbers outside
// the range, extra descriptors, short data), each leaving no descriptor
// behind.
#include "runtime/mx.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/groupareaseam.h"
#include "runtime/poll.h"
#include "runtime/vthread.h"
#include "support/log_capture.h"
#include "support/panic_observe.h"

namespace {

int OpenFdCount() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

int WaitChild(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A message written from the wire format: two 32-bit words and any number
// of descriptors.
void SendRaw(int sock, const void *data, size_t len, const std::vector<int> &fds) {
  struct iovec iov = {const_cast<void *>(data), len};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size() + 1));
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ASSERT_GE(sendmsg(sock, &msg, 0), 0);
}

struct Shared {
  MXLock lock;
  MXSemaphore toChild;
  MXSemaphore toParent;
  uint32_t counter;
};

class MXTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MX_Start());
    shared_ = static_cast<Shared *>(GroupArea_Alloc("mxtest", sizeof(Shared)));
    ASSERT_NE(shared_, nullptr);
    memset(shared_, 0, sizeof *shared_);
  }
  void TearDown() override { MX_Stop(); }
  Shared *shared_ = nullptr;
};

TEST_F(MXTest, LockExcludesAcrossTwoProcesses) {
  MX_LockCreate(&shared_->lock, 1);
  constexpr int kRounds = 3000;
  auto work = [this] {
    for (int i = 0; i < kRounds; i++) {
      MX_LockTake(&shared_->lock);
      uint32_t v = shared_->counter;
      if (i % 64 == 0) sched_yield();
      shared_->counter = v + 1;
      MX_LockGive(&shared_->lock);
    }
  };
  pid_t pid = fork();
  if (pid == 0) {
    work();
    _exit(0);
  }
  work();
  EXPECT_EQ(WaitChild(pid), 0);
  EXPECT_EQ(shared_->counter, 2u * kRounds);
  EXPECT_EQ(shared_->lock.count, 0u);
  MX_LockDelete(&shared_->lock);
}

TEST_F(MXTest, SemaphoresAcrossTwoProcessesCountPostsBeforeAWaitOnce) {
  MX_SemCreate("toChild", 0, &shared_->toChild);
  MX_SemCreate("toParent", 0, &shared_->toParent);
  MX_SemPost(&shared_->toChild);
  MX_SemPost(&shared_->toChild);
  pid_t pid = fork();
  if (pid == 0) {
    MX_SemWait(&shared_->toChild);
    // Two posts before the wait woke it once.
    int code = MX_SemTryWait(&shared_->toChild) ? 1 : 0;
    MX_SemPost(&shared_->toParent);
    MX_SemWait(&shared_->toChild);
    _exit(code);
  }
  MX_SemWait(&shared_->toParent);
  EXPECT_FALSE(MX_SemTryWait(&shared_->toParent));
  MX_SemPost(&shared_->toChild);
  EXPECT_EQ(WaitChild(pid), 0);
  MX_SemDelete(&shared_->toChild);
  MX_SemDelete(&shared_->toParent);
}

TEST_F(MXTest, WakeAllWakesWaitersInTheOrderTheyCameAndBarrierReleasesAll) {
  MXLock lock;
  MXCondition cond;
  MX_LockCreate(&lock, 2);
  MX_CondCreate(&cond);
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int tid = 4; tid < 7; tid++) {
    MX_ThreadSlotCreate(tid);
    threads.emplace_back([&, tid] {
      VThreadSetKey(tid);
      MX_LockTake(&lock);
      MX_CondWait(&cond, &lock);
      order.push_back(tid);
      MX_LockGive(&lock);
    });
    // The next thread starts only once this one is queued.
    while (((__atomic_load_n(&cond.word, __ATOMIC_SEQ_CST) >> 24) & 0xFF) !=
           static_cast<uint32_t>(tid - 3)) {
      usleep(1000);
    }
  }
  MX_LockTake(&lock);
  MX_CondWakeAll(&cond);
  MX_CondWakeAll(&cond);  // every waiter granted already: nothing more
  MX_LockGive(&lock);
  for (auto &t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(cond.word, 0x0000FFFFu);

  MXBarrier barrier;
  MX_BarrierCreate(&barrier, 3, 3);
  std::atomic<int> passed{0};
  threads.clear();
  for (int tid = 4; tid < 6; tid++) {
    threads.emplace_back([&, tid] {
      VThreadSetKey(tid);
      MX_BarrierArrive(&barrier);
      passed++;
    });
  }
  while (((__atomic_load_n(&barrier.cond.word, __ATOMIC_SEQ_CST) >> 24) & 0xFF) != 2) usleep(1000);
  EXPECT_EQ(passed.load(), 0);
  MX_BarrierArrive(&barrier);
  for (auto &t : threads) t.join();
  EXPECT_EQ(passed.load(), 2);
  EXPECT_EQ(barrier.arrived, 0u);
  MX_LockDelete(&barrier.lock);
  MX_LockDelete(&lock);
}

TEST_F(MXTest, RecursiveLockDepthAndOwner) {
  MXRecLock rec;
  MX_RecLockCreate(&rec, 0xFFFE);
  MX_RecLockTake(&rec);
  EXPECT_TRUE(MX_RecLockTryTake(&rec));
  EXPECT_EQ(rec.depth, 2);
  EXPECT_TRUE(MX_RecLockIsMine(&rec));
  EXPECT_TRUE(MX_RecLockOwnerIs(&rec, 0));
  bool otherGot = true;
  std::thread([&] {
    VThreadSetKey(5);
    otherGot = MX_RecLockTryTake(&rec);
  }).join();
  EXPECT_FALSE(otherGot);
  MX_RecLockGive(&rec);
  MX_RecLockGive(&rec);
  EXPECT_EQ(rec.owner, -1);
  EXPECT_EQ(rec.lock.count, 0u);
  MX_RecLockDelete(&rec);
}

TEST_F(MXTest, TheFiftyFirstLockIsFatal) {
  ChildRun run = RunInChild([] {
    PanicObserve_Start();
    static MXLock locks[MX_MAX_LOCKS + 1];
    for (MXLock &l : locks) MX_LockCreate(&l, 0);
  });
  EXPECT_TRUE(run.Exited(1)) << run.err;
}

// A semaphore made while a peer is attached reaches the peer: its pipe ends
// move into the reserved range, the child receives both over the socket and
// then waits on the same numbers; deleting it has the child close them.
TEST_F(MXTest, SemaphoreDescriptorsPassedToAPeerProcess) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int ack[2];
  ASSERT_EQ(pipe(ack), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    if (!MXReceiveFD(sv[1]) || !MXReceiveFD(sv[1])) _exit(2);
    // The parent stores the numbers right after passing them.
    int first, limit;
    MXReservedRange(&first, &limit);
    for (int i = 0; i < 10000 && __atomic_load_n(&shared_->toChild.pipe.writeFd, __ATOMIC_SEQ_CST) < first; i++) {
      usleep(1000);
    }
    int rfd = shared_->toChild.pipe.readFd;
    int wfd = shared_->toChild.pipe.writeFd;
    if (!IsOpen(rfd) || !IsOpen(wfd)) {
      fprintf(stderr, "child: %d %d first %d\n", rfd, wfd, first);
      _exit(3);
    }
    if ((fcntl(rfd, F_GETFL) & O_NONBLOCK) == 0) _exit(4);
    MX_SemWait(&shared_->toChild);
    if (write(ack[1], "w", 1) != 1) _exit(7);
    if (!MXReceiveFD(sv[1]) || !MXReceiveFD(sv[1])) _exit(5);
    _exit(IsOpen(rfd) || IsOpen(wfd) ? 6 : 0);
  }
  close(sv[1]);
  MX_AddPeerSocket(sv[0]);
  MX_SemCreate("passed", 0, &shared_->toChild);
  int first, limit;
  MXReservedRange(&first, &limit);
  EXPECT_GE(shared_->toChild.pipe.readFd, first);
  EXPECT_LT(shared_->toChild.pipe.writeFd, limit);
  EXPECT_EQ(limit - first, MX_RESERVED_FDS);
  MX_SemPost(&shared_->toChild);
  char c;
  ASSERT_EQ(read(ack[0], &c, 1), 1);
  MX_SemDelete(&shared_->toChild);
  EXPECT_EQ(WaitChild(pid), 0);
  MX_RemovePeerSocket(sv[0]);
  EXPECT_FALSE(IsOpen(sv[0]));
  close(ack[0]);
  close(ack[1]);
}

TEST_F(MXTest, ReceiverRefusesWhatIsNotOneDescriptorInTheReservedRange) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int first, limit;
  MXReservedRange(&first, &limit);
  LogCapture log;
  int before = OpenFdCount();

  // Nothing there yet: not a failure.
  EXPECT_TRUE(MXReceiveFD(sv[1]));

  // Close of a number outside the range: refused, the number stays open.
  int32_t closeLow[2] = {1, p[0]};
  SendRaw(sv[0], closeLow, sizeof closeLow, {});
  EXPECT_FALSE(MXReceiveFD(sv[1]));
  EXPECT_TRUE(IsOpen(p[0]));

  // A descriptor for a number outside the range: refused and closed.
  int32_t passLow[2] = {0, 3};
  SendRaw(sv[0], passLow, sizeof passLow, {p[1]});
  EXPECT_FALSE(MXReceiveFD(sv[1]));
  EXPECT_EQ(OpenFdCount(), before);

  // Two descriptors where one is expected: both closed.
  int number = MXGetUnusedFD();
  int32_t pass[2] = {0, number};
  SendRaw(sv[0], pass, sizeof pass, {p[0], p[1]});
  EXPECT_FALSE(MXReceiveFD(sv[1]));
  EXPECT_FALSE(IsOpen(number));
  EXPECT_EQ(OpenFdCount(), before);

  // A pass without any descriptor, and a flag that is neither 0 nor 1.
  SendRaw(sv[0], pass, sizeof pass, {});
  EXPECT_FALSE(MXReceiveFD(sv[1]));
  int32_t badFlag[2] = {7, number};
  SendRaw(sv[0], badFlag, sizeof badFlag, {p[1]});
  EXPECT_FALSE(MXReceiveFD(sv[1]));
  EXPECT_EQ(OpenFdCount(), before);
  EXPECT_EQ(log.Count("recvmsg data error"), 5u);

  // Short data.
  SendRaw(sv[0], pass, 4, {p[1]});
  EXPECT_FALSE(MXReceiveFD(sv[1]));
  EXPECT_TRUE(log.Contains("MXReceiveFD: thread 0 recvmsg returned 4.\n"));
  EXPECT_EQ(OpenFdCount(), before);

  // The real thing: the pipe's write end arrives on the reserved number
  // (closed here after sending, as if it were another process's).
  ASSERT_EQ(dup2(p[1], number), number);
  MXPassFD(sv[0], number, true);
  close(number);
  ASSERT_TRUE(MXReceiveFD(sv[1]));
  ASSERT_TRUE(IsOpen(number));
  EXPECT_EQ(write(number, "x", 1), 1);
  char c = 0;
  EXPECT_EQ(read(p[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  MXPassFD(sv[0], number, false);
  ASSERT_TRUE(MXReceiveFD(sv[1]));
  EXPECT_FALSE(IsOpen(number));

  // The peer gone: end of stream.
  close(sv[0]);
  EXPECT_FALSE(MXReceiveFD(sv[1]));
  EXPECT_TRUE(log.Contains("recvmsg returned 0.\n"));
  close(sv[1]);
  close(p[0]);
  close(p[1]);
}

}  // namespace

namespace {

// A watched peer socket is read from the Poll loop; a message it must
// refuse ends the watch and closes the socket.
TEST(MXPeerWatch, RefusedMessageEndsTheWatch) {
  Poll_Setup(0);
  ASSERT_TRUE(MX_Start());
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  MX_AddPeerSocket(sv[1]);
  MX_WatchPeerSocket(sv[1]);
  int first, limit;
  MXReservedRange(&first, &limit);
  int number = MXGetUnusedFD();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(dup2(p[1], number), number);
  MXPassFD(sv[0], number, true);
  close(number);
  Poll_Run(false, nullptr, 0, 100000);
  EXPECT_TRUE(IsOpen(number));  // applied from the loop
  EXPECT_TRUE(IsOpen(sv[1]));
  int32_t bad[2] = {1, 2};
  SendRaw(sv[0], bad, sizeof bad, {});
  Poll_Run(false, nullptr, 0, 100000);
  EXPECT_FALSE(IsOpen(sv[1]));
  close(number);
  close(sv[0]);
  close(p[0]);
  close(p[1]);
  MX_Stop();
  Poll_Exit();
}

}  // namespace
