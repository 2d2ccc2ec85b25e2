// The database pipe: one local change reaching a console's mirror across a
// socketpair, beside a raw round trip of the same bytes; and the answer to
// a subscription of 1,000 to 100,000 values, beside writing its bytes raw.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../tests/support/wire_codec.h"
#include "runtime/poll.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbcnx.h"

namespace {

void Declare(VmdbDb *db, const char *path, int type) {
  VmdbSchemaNodeInfo info{};
  info.protection = VMDB_PROT_ALL;
  info.type = type;
  VmdbDb_DeclareNew(db, path, &info);
}

// A publisher with /b/{v, items/#/v} connected over a socketpair; the
// console end is fd.
struct Publisher {
  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;
  int fd = -1;
  wire::Decoder dec;
  std::vector<std::string> tokens;

  Publisher() {
    Poll_Setup(0);
    VmdbDb_AllocOnHeap(&db);
    Declare(db, "/b/", VMDB_TYPE_NONE);
    Declare(db, "/b/v/", VMDB_TYPE_STRING);
    Declare(db, "/b/items/", VMDB_TYPE_NONE);
    Declare(db, "/b/items/#/", VMDB_TYPE_NONE);
    Declare(db, "/b/items/#/v/", VMDB_TYPE_STRING);
    VmdbCtx_AllocNoUser(db, &ctx);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    VmdbPipeStreams *s = VmdbPipeStreams_New(static_cast<uintptr_t>(sv[0]), 0);
    s->ops.retain(s);
    VmdbPollOps *ops = VmdbPollOps_New(POLL_CS_MAIN_AND_NESTED);
    char node[VMDB_PATH_BUF_SIZE];
    VmdbCnx_Connect(db, VMDB_CNX_PUBLISHER, s, ops, node);
    s->ops.release(s);
    ops->release(ops);
    fd = sv[1];
  }
  ~Publisher() {
    close(fd);
    for (int i = 0; i < 10; ++i) Poll_Run(false, nullptr, 0, 0);
    VmdbCtx_Free(ctx);
    VmdbDb_Release(db);
    Poll_Exit();
  }
  void Send(const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
      if (n > 0) off += static_cast<size_t>(n);
    }
  }
  // Runs the loop until a whole message has arrived; its raw size.
  size_t Next() {
    char buf[65536];
    size_t got = 0;
    for (;;) {
      size_t before = dec.Pending();
      if (dec.Next(&tokens) == 1) return got + before - dec.Pending();
      Poll_Run(false, nullptr, 0, 0);
      struct pollfd p = {fd, POLLIN, 0};
      while (poll(&p, 1, 0) > 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        dec.Feed(std::string_view(buf, static_cast<size_t>(n)));
      }
    }
  }
  void Subscribe(const char *path) {
    Send(wire::Msg().T("SUBSCRIBE").NL().Rec({path}).NL().Bytes());
  }
};

void BM_ChangeToConsoleMirror(benchmark::State &state) {
  Publisher pub;
  pub.Send(wire::Msg().T("VERSION").NL().Rec({"1", "2"}).NL().Bytes());
  pub.Next();
  pub.Subscribe("/b/");
  pub.Next();
  std::string mirror;
  int i = 0;
  for (auto _ : state) {
    Vmdb_Set(pub.ctx, "/b/v", (i++ & 1) ? "value-one" : "value-two");
    pub.Next();
    mirror = wire::Records(pub.tokens)[1][4];
  }
  benchmark::DoNotOptimize(mirror);
}
BENCHMARK(BM_ChangeToConsoleMirror);

// Baseline: the same message's bytes sent across a socketpair and back.
void BM_RawSocketpairRoundTrip(benchmark::State &state) {
  std::string bytes =
      wire::Msg().T("TUPLES").T("/b/").NL().Rec({"1", "0", "v/", "2", "value-one"}).NL().Bytes();
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  char buf[4096];
  for (auto _ : state) {
    for (int dir = 0; dir < 2; ++dir) {
      int from = sv[dir], to = sv[1 - dir];
      write(from, bytes.data(), bytes.size());
      size_t got = 0;
      while (got < bytes.size()) {
        struct pollfd p = {to, POLLIN, 0};
        poll(&p, 1, -1);
        ssize_t n = read(to, buf, sizeof buf);
        if (n > 0) got += static_cast<size_t>(n);
      }
    }
  }
  close(sv[0]);
  close(sv[1]);
}
BENCHMARK(BM_RawSocketpairRoundTrip);

void BM_SubscribeAnswer(benchmark::State &state) {
  Publisher pub;
  int n = static_cast<int>(state.range(0));
  VmdbCtx *ctx = pub.ctx;
  Vmdb_TxBegin(ctx);
  for (int i = 1; i <= n; ++i) {
    std::string p = "/b/items/#" + std::to_string(i) + "/v";
    Vmdb_Set(ctx, p.c_str(), "some value");
  }
  Vmdb_TxEnd(ctx, 1);
  size_t bytes = 0;
  VmdbPipeStreams *unused = nullptr;
  benchmark::DoNotOptimize(unused);
  for (auto _ : state) {
    pub.Subscribe("/b/items/");
    bytes = pub.Next();
    // Drop the mount again so that the next round subscribes afresh.
    pub.Send(wire::Msg().T("END").NL().Rec({"/b/items/"}).NL().Bytes());
    for (int i = 0; i < 3; ++i) Poll_Run(false, nullptr, 0, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_SubscribeAnswer)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Baseline: the same number of bytes written raw across a socketpair.
void BM_RawWriteOfAnswerBytes(benchmark::State &state) {
  // About 40 bytes a value, as the answer above carries.
  size_t size = static_cast<size_t>(state.range(0)) * 40;
  std::string bytes(size, 'x');
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    size_t sent = 0, got = 0;
    while (got < size) {
      if (sent < size) {
        ssize_t n = write(sv[0], bytes.data() + sent, std::min<size_t>(size - sent, 1 << 16));
        if (n > 0) sent += static_cast<size_t>(n);
      }
      ssize_t n = read(sv[1], buf.data(), buf.size());
      if (n > 0) got += static_cast<size_t>(n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
  close(sv[0]);
  close(sv[1]);
}
BENCHMARK(BM_RawWriteOfAnswerBytes)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
