// Ending a connection whose console mounted many paths: from the console
// closing its end to the connection gone, for 5,000 to 20,000 mounts made
// by one SUBSCRIBE, beside the baseline of making those mounts (the same
// SUBSCRIBE answered), a linear piece of work of the same size. Teardown
// must grow as the mounts do: the ratio of 20,000 to 10,000 mounts is
// printed too (2 is linear).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/support/wire_codec.h"
#include "benchmain.h"
#include "runtime/poll.h"
#include "vmdbsetup.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbcnx.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A publisher of /b/items/#/v/ with one console over a socketpair, past
// the version handshake.
struct Publisher {
  VmdbDb *db = nullptr;
  int fd = -1;
  char node[VMDB_PATH_BUF_SIZE] = "";
  std::string input;

  Publisher() {
    Poll_Setup(0);
    VmdbDb_AllocOnHeap(&db);
    BenchDeclare(db, "/b/", VMDB_TYPE_NONE);
    BenchDeclare(db, "/b/items/", VMDB_TYPE_NONE);
    BenchDeclare(db, "/b/items/#/", VMDB_TYPE_NONE);
    BenchDeclare(db, "/b/items/#/v/", VMDB_TYPE_STRING);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    BenchConnect(db, VMDB_CNX_PUBLISHER, sv[0], node);
    fd = sv[1];
    // The console never blocks the loop that serves it.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    Send(wire::Msg().T("VERSION").NL().Rec({"1", "2"}).NL().Bytes());
    NextMessage();
  }
  ~Publisher() {
    if (fd >= 0) close(fd);
    for (int i = 0; i < 10; ++i) Poll_Run(false, nullptr, 0, 0);
    VmdbDb_Release(db);
    Poll_Exit();
  }
  void Send(const std::string &bytes) { BenchSendServed(fd, bytes); }
  // Runs the loop until a whole message has arrived; false when the
  // publisher closed instead.
  bool NextMessage() {
    char buf[1 << 16];
    for (;;) {
      size_t zero = input.find('\0');
      if (zero != std::string::npos) {
        input.erase(0, zero + 1);
        return true;
      }
      Poll_Run(false, nullptr, 0, 0);
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) continue;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) return false;
      input.append(buf, static_cast<size_t>(n));
    }
  }
  // SUBSCRIBE of n elements /b/items/#<i>/ in one request; true when
  // answered and the connection lists n mounts.
  bool Mount(int n) {
    wire::Msg m;
    m.T("SUBSCRIBE").NL();
    for (int i = 1; i <= n; ++i) m.Rec({"/b/items/#" + std::to_string(i) + "/"});
    Send(m.NL().Bytes());
    if (!NextMessage()) return false;
    char index[16];
    snprintf(index, sizeof index, "%x", static_cast<unsigned>(n));
    std::string last = std::string(node) + "type/pub/mountState/val/path/#" + index + "/local";
    VmdbCtx *ctx = nullptr;
    VmdbCtx_AllocNoUser(db, &ctx);
    bool listed = Vmdb_TestExists(ctx, last.c_str()) == VMDB_S_OK;
    VmdbCtx_Free(ctx);
    return listed;
  }
};

// The console closes its end; timed until the connection is gone.
void BM_TeardownAfterMounts(benchmark::State &state) {
  int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Publisher pub;
    if (!pub.Mount(n)) {
      state.SkipWithError("the mounts were not made");
      return;
    }
    Clock::time_point t0 = Clock::now();
    close(pub.fd);
    pub.fd = -1;
    while (VmdbCnx_Find(pub.db, pub.node) != nullptr) Poll_Run(false, nullptr, 0, 1000);
    state.SetIterationTime(SecondsSince(t0));
  }
  state.counters["mounts"] = n;
}
BENCHMARK(BM_TeardownAfterMounts)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Baseline: the same mounts made, from the request written to the answer
// read whole.
void BM_MountsMade(benchmark::State &state) {
  int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Publisher pub;
    Clock::time_point t0 = Clock::now();
    if (!pub.Mount(n)) {
      state.SkipWithError("the mounts were not made");
      return;
    }
    state.SetIterationTime(SecondsSince(t0));
  }
  state.counters["mounts"] = n;
}
BENCHMARK(BM_MountsMade)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCH_RATIO("BM_TeardownAfterMounts", "BM_MountsMade");
BENCH_RATIO("BM_TeardownAfterMounts/20000", "BM_TeardownAfterMounts/10000", 2.5);
