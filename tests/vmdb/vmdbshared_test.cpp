// A whole database in a shared heap, used by two processes that map the
// heap at different addresses: commits and callbacks cross between them,
// stale reads are caught, a process killed while holding a lock is
// reported instead of waited for, and the contexts of a killed process are
// reclaimed. Runs under the sanitizers like every test.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "runtime/poll.h"
#include "support/log_capture.h"
#include "support/panic_observe.h"
#include "support/tempdir.h"
#include "support/vmdb_fixture.h"
#include "vmdb/vmdbint.h"
#include "vmdb/vmdbpollops.h"

namespace {

constexpr size_t kMapSize = 4u << 20;
constexpr size_t kHeapStart = 4096;  // the heap lock and the control words before it

struct Control {
  VmdbOffset header;
};

// One process's view of the shared memory.
struct View {
  char *base = nullptr;
  VmdbAllocator alloc{};
  VmdbLock *HeapLock() const { return reinterpret_cast<VmdbLock *>(base); }
  Control *Ctl() const { return reinterpret_cast<Control *>(base + 1024); }
};

View MapView(int fd, bool layOut) {
  View v;
  void *p = mmap(nullptr, kMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return v;
  v.base = static_cast<char *>(p);
  VmdbAllocator_InitShared(&v.alloc, v.base + kHeapStart,
                           layOut ? static_cast<uint32_t>(kMapSize - kHeapStart) : 0,
                           v.HeapLock());
  return v;
}

// Forks; the child runs body and ends with its result as exit status.
pid_t Spawn(const std::function<int()> &body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

int ExitCode(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class SharedDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = memfd_create("vmdbshared", 0);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(ftruncate(fd_, kMapSize), 0);
    parent_ = MapView(fd_, false);
    ASSERT_NE(parent_.base, nullptr);
    ASSERT_TRUE(VmdbLock_Init(parent_.HeapLock(), dir_.Path("heapMx").c_str()));
    ASSERT_EQ(VmdbSharedHeap_Init(parent_.base + kHeapStart,
                                  static_cast<uint32_t>(kMapSize - kHeapStart)),
              0);
    Poll_Setup(0);
    ASSERT_EQ(VmdbDb_Alloc(&parent_.alloc, dir_.path().c_str(), &db_), 0);
    ASSERT_EQ(VmdbFixture_DeclareSchema(db_), 0);
    parent_.Ctl()->header = VmdbDb_HeaderOffset(db_);
    ASSERT_EQ(VmdbCtx_AllocNoUser(db_, &ctx_), 0);
  }

  void TearDown() override {
    if (keepDb_) return;  // a lock a dead process held is never taken again
    if (ctx_ != nullptr) VmdbCtx_Free(ctx_);
    if (db_ != nullptr) {
      EXPECT_EQ(VmdbDb_Release(db_), 0);
    }
    Poll_Exit();
    VmdbLock_Destroy(parent_.HeapLock());
    munmap(parent_.base, kMapSize);
    close(fd_);
  }

  void Subscribe() {
    VmdbRecorder_Attach(ctx_, &rec_);
    VmdbPollOps *ops = VmdbPollOps_New(POLL_CS_MAIN);
    ASSERT_EQ(Vmdb_SetPollOps(ctx_, ops), 0);
    ops->release(ops);
    ASSERT_EQ(Vmdb_RegisterCallback(ctx_, "/t/", VMDB_CB_BELOW | VMDB_CB_KEEP_CHANGES, &rec_), 0);
  }

  // Runs body in a child process on its own mapping of the heap, through a
  // handle made from the header offset; the child's exit status.
  pid_t SpawnOnOwnMapping(const std::function<int(VmdbDb *, VmdbCtx *)> &body) {
    return Spawn([this, body]() -> int {
      View mine = MapView(fd_, false);
      if (mine.base == nullptr || mine.base == parent_.base) return 90;
      VmdbDb handle{};
      VmdbDbHandleInit(&handle, &mine.alloc, nullptr, mine.Ctl()->header, 0);
      VmdbCtx *ctx = nullptr;
      if (VmdbCtx_AllocNoUser(&handle, &ctx) != 0) return 91;
      int rc = body(&handle, ctx);
      VmdbCtx_Free(ctx);
      VmdbDbHandleRelease(&handle);
      return rc;
    });
  }

  int StateCount() {
    VmdbDb_Lock(db_);
    int n = 0;
    for (VmdbCtxState *s = VmdbCtxStateFirst(db_); s != nullptr; s = VmdbCtxStateNext(db_, s)) {
      n++;
    }
    VmdbDb_Unlock(db_);
    return n;
  }

  int QueueCount() {
    VmdbWQPool pool = VmdbDbWQPool(db_);
    int n = 0;
    for (VmdbOffset o = pool.header->firstQueue; o != 0;
         o = VmdbHeapPtr<VmdbWQ>(&pool.allocator, o)->next) {
      n++;
    }
    return n;
  }

  // Bytes of the heap's blocks in use, found by walking them in order.
  uint32_t InUseBytes() {
    const char *block = parent_.base + kHeapStart;
    auto *h = reinterpret_cast<const VmdbSharedHeapHeader *>(block);
    uint32_t used = 0;
    for (uint32_t at = VMDB_SHARED_HEAP_FIRST_BLOCK; at < h->totalSize;) {
      auto *b = reinterpret_cast<const VmdbSharedHeapBlock *>(block + at);
      if (b->size == 0) break;
      if (b->next == 0 && b->prev == 0) used += b->size;
      at += b->size;
    }
    return used;
  }

  int FilesStartingWith(const std::string &prefix) {
    int n = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().compare(0, prefix.size(), prefix) == 0) n++;
    }
    return n;
  }

  std::string Get(const char *path) {
    char buf[64] = "";
    VmdbResult rc = Vmdb_Get(ctx_, path, buf, sizeof buf);
    return rc < 0 ? "<err " + std::to_string(rc) + ">" : buf;
  }

  TempDir dir_;
  int fd_ = -1;
  View parent_;
  VmdbDb *db_ = nullptr;
  VmdbCtx *ctx_ = nullptr;
  VmdbRecorder rec_;
  bool keepDb_ = false;
};

TEST_F(SharedDbTest, CommitsAndCallbacksCrossProcesses) {
  Subscribe();
  ASSERT_EQ(Vmdb_Set(ctx_, "/t/name", "from parent"), 0);
  pid_t child = SpawnOnOwnMapping([](VmdbDb *, VmdbCtx *ctx) -> int {
    char buf[64];
    if (Vmdb_Get(ctx, "/t/name", buf, sizeof buf) != 0 || strcmp(buf, "from parent") != 0) {
      return 1;
    }
    if (Vmdb_Set(ctx, "/t/count", "42") != 0) return 2;
    if (Vmdb_Set(ctx, "/t/items/#c/label", "child") != 0) return 3;
    return 0;
  });
  ASSERT_EQ(ExitCode(child), 0);
  EXPECT_EQ(Get("/t/count"), "42");
  EXPECT_EQ(Get("/t/items/#c/label"), "child");
  // The child's commits woke this process's context through its wait queue.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rec_.AllChanges().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    Poll_Run(false, nullptr, 0, 100 * 1000);
  }
  bool sawCount = false;
  for (const VmdbChange &c : rec_.AllChanges()) {
    if (c.path == "/t/count/" && c.value == "42") sawCount = true;
  }
  EXPECT_TRUE(sawCount);
}

TEST_F(SharedDbTest, AReadMadeStaleByAnotherProcessFailsTheCommit) {
  ASSERT_EQ(Vmdb_Set(ctx_, "/t/count", "1"), 0);
  char buf[16];
  ASSERT_EQ(Vmdb_TxBegin(ctx_), 0);
  ASSERT_EQ(Vmdb_Get(ctx_, "/t/count", buf, sizeof buf), 0);
  ASSERT_EQ(Vmdb_Set(ctx_, "/t/name", "based on 1"), 0);
  pid_t child = SpawnOnOwnMapping(
      [](VmdbDb *, VmdbCtx *ctx) -> int { return Vmdb_Set(ctx, "/t/count", "2") == 0 ? 0 : 1; });
  ASSERT_EQ(ExitCode(child), 0);
  LogCapture log;
  EXPECT_EQ(Vmdb_TxEnd(ctx_, 1), VMDB_E_STALE_DATA);
  EXPECT_TRUE(log.Contains("[Vmdb_Get] Stale data for path: /t/count/"));
  EXPECT_EQ(Get("/t/name"), "anon");
}

TEST_F(SharedDbTest, ContextsOfAKilledProcessAreReclaimed) {
  int states = StateCount();
  int refs = VmdbDb_Retain(db_);
  VmdbDb_Release(db_);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  int queues = QueueCount();
  pid_t child = SpawnOnOwnMapping([&](VmdbDb *handle, VmdbCtx *ctx) -> int {
    VmdbCtx *second = nullptr;
    if (VmdbCtx_AllocNoUser(handle, &second) != 0) return 1;
    if (Vmdb_RegisterCallback(ctx, "/t/", VMDB_CB_BELOW | VMDB_CB_KEEP_CHANGES, nullptr) != 0) {
      return 2;
    }
    // A wait queue of its own, with a FIFO in the directory.
    VmdbPollOps *ops = VmdbPollOps_New(POLL_CS_MAIN);
    if (Vmdb_SetPollOps(ctx, ops) != 0 || Vmdb_SetPollOps(second, ops) != 0) return 5;
    if (write(ready[1], "r", 1) != 1) return 3;
    pause();
    return 4;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(StateCount(), states + 2);
  EXPECT_EQ(QueueCount(), queues + 1);
  std::string fifoTag = "wqppollWQ" + std::to_string(child) + ".";
  EXPECT_EQ(FilesStartingWith(fifoTag), 1);
  kill(child, SIGKILL);
  EXPECT_EQ(ExitCode(child), 128 + SIGKILL);
  close(ready[0]);
  close(ready[1]);
  // The next commit drops them, with their registrations and references,
  // and the reference of the handle through which the process joined: the
  // last release here tears the database down.
  ASSERT_EQ(Vmdb_Set(ctx_, "/t/name", "after"), 0);
  EXPECT_EQ(StateCount(), states);
  EXPECT_EQ(QueueCount(), queues);
  EXPECT_EQ(FilesStartingWith(fifoTag), 0);
  EXPECT_EQ(VmdbDb_Retain(db_), refs);
  VmdbDb_Release(db_);
  EXPECT_EQ(Get("/t/name"), "after");
}

TEST_F(SharedDbTest, TheLastReleaseThroughAJoinedHandleTearsTheDatabaseDown) {
  VmdbCtx_Free(ctx_);
  ctx_ = nullptr;
  int ready[2];
  int go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t child = SpawnOnOwnMapping([&](VmdbDb *, VmdbCtx *) -> int {
    char c;
    if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) return 1;
    return 0;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // The creator lets go first; the child's context and handle hold on.
  EXPECT_GT(VmdbDb_Release(db_), 0);
  db_ = nullptr;
  uint32_t usedWithDb = InUseBytes();
  ASSERT_EQ(write(go[1], "g", 1), 1);
  EXPECT_EQ(ExitCode(child), 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  // All that stays is the creator's own handle record.
  EXPECT_LT(InUseBytes(), 256u) << "of " << usedWithDb;
}

// A process killed while it holds one of the shared locks (the database
// lock, the heap lock, the wait-queue pool's mutex) is reported once and
// the next process that needs the lock stops with the fatal check instead
// of waiting for ever or going on without it.
struct KilledHolderCase {
  const char *name;
  void (*hold)(VmdbDb *handle, const View &view);
  void (*need)(VmdbDb *db, VmdbCtx *ctx, const View &view);
};

const KilledHolderCase kKilledHolderCases[] = {
    {"database lock", [](VmdbDb *handle, const View &) { VmdbDb_Lock(handle); },
     [](VmdbDb *, VmdbCtx *ctx, const View &) { Vmdb_Set(ctx, "/t/name", "never"); }},
    {"heap lock", [](VmdbDb *, const View &view) { VmdbLock_Acquire(view.HeapLock()); },
     [](VmdbDb *, VmdbCtx *, const View &view) { view.alloc.alloc(&view.alloc, 16); }},
    {"wait-queue pool mutex",
     [](VmdbDb *handle, const View &) {
       VmdbWQPool pool = VmdbDbWQPool(handle);
       VmdbMutex_Lock(&pool.header->mutex);
     },
     [](VmdbDb *, VmdbCtx *ctx, const View &) {
       VmdbPollOps *ops = VmdbPollOps_New(POLL_CS_MAIN);
       Vmdb_SetPollOps(ctx, ops);
     }},
};

class SharedDbKilledHolderTest : public SharedDbTest,
                                 public ::testing::WithParamInterface<int> {};

TEST_P(SharedDbKilledHolderTest, IsReportedNotWaitedFor) {
  const KilledHolderCase &c = kKilledHolderCases[GetParam()];
  SCOPED_TRACE(c.name);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = SpawnOnOwnMapping([&](VmdbDb *handle, VmdbCtx *) -> int {
    View mine = MapView(fd_, false);
    c.hold(handle, mine);
    if (write(ready[1], "r", 1) != 1) return 3;
    pause();
    return 4;
  });
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  kill(child, SIGKILL);
  EXPECT_EQ(ExitCode(child), 128 + SIGKILL);
  close(ready[0]);
  close(ready[1]);
  keepDb_ = true;
  ChildRun run = RunInChild([this, &c] {
    PanicObserve_Start();
    VmdbLockSetWaitTimeoutMs(20);
    c.need(db_, ctx_, parent_);
  });
  EXPECT_TRUE(run.Exited(1)) << run.err;
  EXPECT_EQ(CountOccurrences(run.err, "died holding it"), 1u) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Locks, SharedDbKilledHolderTest, ::testing::Range(0, 3));

TEST(SharedDbSetup, ASharedHeapWithoutADirectoryIsRefused) {
  std::vector<uint64_t> block(64 * 1024 / 8);
  VmdbLock lock;
  ASSERT_TRUE(VmdbLock_Init(&lock, nullptr));
  VmdbAllocator a;
  ASSERT_EQ(VmdbAllocator_InitShared(&a, block.data(), 64 * 1024, &lock), 1);
  VmdbDb *db = reinterpret_cast<VmdbDb *>(1);
  LogCapture log;
  EXPECT_EQ(VmdbDb_Alloc(&a, nullptr, &db), VMDB_E_INVALID_ARG);
  EXPECT_EQ(db, nullptr);
  EXPECT_TRUE(log.Contains("a database in a shared heap needs a directory"));
  VmdbLock_Destroy(&lock);
}

// The whole database, schema included, keeps its 64-bit words aligned in
// a shared heap (the sanitizers stop on a misaligned access).
TEST(SharedDbSetup, EveryRecordOfASharedHeapDatabaseIsAligned) {
  TempDir dir;
  std::vector<uint64_t> block(2u * 1024 * 1024 / 8);
  VmdbLock lock;
  ASSERT_TRUE(VmdbLock_Init(&lock, dir.Path("heapMx").c_str()));
  VmdbAllocator a;
  ASSERT_EQ(VmdbAllocator_InitShared(&a, block.data(), 2u * 1024 * 1024, &lock), 1);
  VmdbDb *db = nullptr;
  ASSERT_EQ(VmdbDb_Alloc(&a, dir.path().c_str(), &db), 0);
  EXPECT_EQ(VmdbFixture_DeclareSchema(db), 0);
  for (int i = 0; i < 20; ++i) {
    void *p = a.alloc(&a, static_cast<size_t>(i) + 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << i;
    a.free(&a, p);
  }
  EXPECT_EQ(VmdbDb_Release(db), 0);
  VmdbLock_Destroy(&lock);
}

}  // namespace
