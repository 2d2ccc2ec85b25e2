// What a publisher holds for a console that has stopped reading, while
// status elements are made and removed with a fresh index each time
// (100,000 pairs): the heap in use against the idle figure (the same
// publisher before the churn), and the changes waiting for the console, both
// printed as counters. Beside it the baseline: the same churn with a
// console that keeps reading. Each run checks that the console, reading at
// last, ends with the live tree.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "../tests/support/wire_codec.h"
#include "benchmain.h"
#include "runtime/poll.h"
#include "vmdbsetup.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbcnx.h"

namespace {

constexpr int kPairs = 100000;

size_t HeapInUse() { return mallinfo2().uordblks; }

// A publisher of /b/{last, msg/#/{text, seq}} with one console subscribed
// to /b/ over a socketpair of small buffers; the console keeps a mirror of
// the values it is sent.
struct Publisher {
  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;
  int fd = -1;
  char node[VMDB_PATH_BUF_SIZE] = "";
  wire::Decoder decoder;
  std::map<std::string, std::string> mirror;

  Publisher() {
    Poll_Setup(0);
    VmdbDb_AllocOnHeap(&db);
    BenchDeclare(db, "/b/", VMDB_TYPE_NONE);
    BenchDeclare(db, "/b/last/", VMDB_TYPE_STRING);
    BenchDeclare(db, "/b/msg/", VMDB_TYPE_NONE);
    BenchDeclare(db, "/b/msg/#/", VMDB_TYPE_NONE);
    BenchDeclare(db, "/b/msg/#/text/", VMDB_TYPE_STRING);
    BenchDeclare(db, "/b/msg/#/seq/", VMDB_TYPE_INT);
    VmdbCtx_AllocNoUser(db, &ctx);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    BenchConnect(db, VMDB_CNX_PUBLISHER, sv[0], node);
    fd = sv[1];
    // The console never blocks the loop that serves it.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    Vmdb_Set(ctx, "/b/last", "start");
    Send(wire::Msg().T("VERSION").NL().Rec({"1", "2"}).NL().Bytes());
    Send(wire::Msg().T("SUBSCRIBE").NL().Rec({"/b/"}).NL().Bytes());
    while (mirror.count("/b/last/") == 0) Read(true);
  }
  ~Publisher() {
    close(fd);
    for (int i = 0; i < 10; ++i) Poll_Run(false, nullptr, 0, 0);
    VmdbCtx_Free(ctx);
    VmdbDb_Release(db);
    Poll_Exit();
  }
  void Send(const std::string &bytes) { BenchSendServed(fd, bytes); }
  // One pass of the loop; when reading, takes what arrived into the mirror.
  void Read(bool reading) {
    Poll_Run(false, nullptr, 0, 0);
    if (!reading) return;
    char buf[1 << 16];
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      decoder.Feed(std::string_view(buf, static_cast<size_t>(n)));
    }
    std::vector<std::string> tokens;
    while (decoder.Next(&tokens) == 1) Apply(tokens);
  }
  void Apply(const std::vector<std::string> &tokens) {
    std::string base, prev;
    for (const auto &r : wire::Records(tokens)) {
      if (r.size() == 2 && r[0] == "TUPLES") {
        base = r[1];
        prev.clear();
      } else if (r.size() == 5 && !base.empty()) {
        std::string path = base + prev.substr(0, std::stoul(r[1])) + r[2];
        prev = path.substr(base.size());
        if (r[0] == "1") {
          mirror[path] = r[4];
        } else {
          mirror.erase(mirror.lower_bound(path), mirror.lower_bound(path + '\xff'));
        }
      } else if (r.empty()) {
        base.clear();
      }
    }
  }
  // Status messages that come and go, each under a fresh index.
  void Churn(bool reading) {
    for (int k = 0; k < kPairs; ++k) {
      std::string element = "/b/msg/#" + std::to_string(k) + "/";
      Vmdb_TxBegin(ctx);
      Vmdb_Set(ctx, (element + "text").c_str(), "Connecting to the network...");
      Vmdb_SetInt(ctx, (element + "seq").c_str(), k);
      Vmdb_TxEnd(ctx, 1);
      Vmdb_Unset(ctx, element.c_str());
      if (reading || k % 64 == 0) Read(reading);
    }
    Vmdb_Set(ctx, "/b/last", "end");
  }
  // Reads until the last value has arrived; whether the mirror is the
  // live tree.
  bool Settle() {
    while (mirror["/b/last/"] != "end") Read(true);
    return mirror.size() == 1;
  }
};

void ChurnCase(benchmark::State &state, bool reading) {
  double heapRatio = 0, pending = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Publisher pub;
    size_t idle = HeapInUse();
    state.ResumeTiming();
    pub.Churn(reading);
    state.PauseTiming();
    uint64_t waiting = 0;
    VmdbCnx_CountPending(pub.db, pub.node, &waiting);
    heapRatio = static_cast<double>(HeapInUse()) / static_cast<double>(idle);
    pending = static_cast<double>(waiting);
    if (!pub.Settle()) state.SkipWithError("the console did not end with the live tree");
    state.ResumeTiming();
  }
  state.counters["heap_vs_idle"] = heapRatio;
  state.counters["pending"] = pending;
}

void BM_ChurnPausedConsole(benchmark::State &state) { ChurnCase(state, false); }
BENCHMARK(BM_ChurnPausedConsole)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_ChurnReadingConsole(benchmark::State &state) { ChurnCase(state, true); }
BENCHMARK(BM_ChurnReadingConsole)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCH_RATIO("BM_ChurnPausedConsole", "BM_ChurnReadingConsole");
