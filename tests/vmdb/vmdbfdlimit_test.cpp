// Running out of descriptors while the database, a context's wait queue or
// a connection is made: each fails with a code and a log line that names the
// system's reason, never with a fatal check, and works again once
// descriptors are free. The limit is lowered in this process and restored.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/poll.h"
#include "support/log_capture.h"
#include "vmdb/vmdbcnx.h"
#include "vmdb/vmdbpollops.h"

namespace {

// While it lives, the process may open exactly `spare` more descriptors.
class DescriptorsExhausted {
 public:
  explicit DescriptorsExhausted(int spare) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = -1;
    if (DIR *d = opendir("/proc/self/fd")) {
      while (dirent *e = readdir(d)) highest = std::max(highest, atoi(e->d_name));
      closedir(d);
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    setrlimit(RLIMIT_NOFILE, &low);
    // The holes below the limit are taken too.
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    filled_ = errno == EMFILE;
    low.rlim_cur += static_cast<rlim_t>(spare);
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~DescriptorsExhausted() {
    for (int fd : fillers_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool filled() const { return filled_; }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
  bool filled_ = false;
};

const char kReason[] = "Too many open files";

// What one attempt gave while descriptors were short. Nothing of the test
// fixture is touched meanwhile: the sanitizers' own checks may need a
// descriptor too.
struct Attempt {
  bool filled = false;
  VmdbResult rc = 0;
  std::string log;
};

template <typename Fn>
Attempt WithSpareDescriptors(int spare, Fn &&fn) {
  Attempt a;
  LogCapture log;
  {
    DescriptorsExhausted few(spare);
    a.filled = few.filled();
    a.rc = fn();
  }
  a.log = log.Text();
  return a;
}

class DescriptorLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { Poll_Setup(0); }
  void TearDown() override {
    if (ctx_ != nullptr) VmdbCtx_Free(ctx_);
    if (db_ != nullptr) VmdbDb_Release(db_);
    Poll_Exit();
  }
  VmdbDb *db_ = nullptr;
  VmdbCtx *ctx_ = nullptr;
};

TEST_F(DescriptorLimitTest, DatabaseCreationReportsTheSystemsReason) {
  VmdbDb *db = nullptr;
  Attempt a = WithSpareDescriptors(0, [&db] { return VmdbDb_AllocOnHeap(&db); });
  ASSERT_TRUE(a.filled);
  EXPECT_EQ(VMDB_E_FAIL, a.rc);
  EXPECT_EQ(nullptr, db);
  EXPECT_NE(std::string::npos, a.log.find(kReason)) << a.log;
  ASSERT_EQ(0, VmdbDb_AllocOnHeap(&db_));
}

// A context's first wait queue on a poll-operations object takes an event
// (a pipe) and a descriptor to wait on: either may be refused.
TEST_F(DescriptorLimitTest, WaitQueueReportsTheSystemsReason) {
  ASSERT_EQ(0, VmdbDb_AllocOnHeap(&db_));
  ASSERT_EQ(0, VmdbCtx_AllocNoUser(db_, &ctx_));
  VmdbPollOps *ops = VmdbPollOps_New(POLL_CS_MAIN);
  ASSERT_NE(nullptr, ops);
  VmdbCtx *ctx = ctx_;
  for (int spare : {0, 2}) {
    Attempt a = WithSpareDescriptors(spare, [ctx, ops] { return Vmdb_SetPollOps(ctx, ops); });
    ASSERT_TRUE(a.filled);
    EXPECT_EQ(VMDB_E_FAIL, a.rc) << spare;
    EXPECT_NE(std::string::npos, a.log.find(kReason)) << spare << ": " << a.log;
  }
  // Nothing half made stays in the way: with descriptors free it works.
  ASSERT_EQ(0, Vmdb_SetPollOps(ctx_, ops));
  ops->release(ops);
}

TEST_F(DescriptorLimitTest, ConnectionReportsTheSystemsReason) {
  ASSERT_EQ(0, VmdbDb_AllocOnHeap(&db_));
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  VmdbPipeStreams *s = VmdbPipeStreams_New(static_cast<uintptr_t>(fds[0]), 0);
  ASSERT_NE(nullptr, s);
  s->ops.retain(s);
  VmdbPollOps *ops = VmdbPollOps_New(POLL_CS_MAIN_AND_NESTED);
  char node[VMDB_PATH_BUF_SIZE] = "";
  VmdbDb *db = db_;
  // The connection's locks, then its context's wait queue.
  for (int spare : {0, 2, 4}) {
    Attempt a = WithSpareDescriptors(spare, [db, s, ops, &node] {
      return VmdbCnx_Connect(db, VMDB_CNX_PUBLISHER, s, ops, node);
    });
    ASSERT_TRUE(a.filled);
    EXPECT_EQ(VMDB_E_FAIL, a.rc) << spare;
    EXPECT_NE(std::string::npos, a.log.find(kReason)) << spare << ": " << a.log;
    EXPECT_EQ(std::string::npos, a.log.find("Memory")) << a.log;
  }
  ASSERT_EQ(0, VmdbCnx_Connect(db_, VMDB_CNX_PUBLISHER, s, ops, node));
  s->ops.release(s);
  ops->release(ops);
  close(fds[1]);
}

}  // namespace
