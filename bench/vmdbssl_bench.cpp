// The database pipe over TLS: one local change reaching a console's mirror
// when the publisher's stream runs over an accepting SecureSock, beside the
// same message's bytes written and read back over a bare TLS session.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "benchmain.h"
#include "../tests/support/wire_codec.h"
#include "runtime/poll.h"
#include "vmdb/securesock.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbcnx.h"

namespace {

// A throwaway authority and server certificate, made once per run.
struct Certs {
  // Stays empty when mkdtemp fails, so the destructor then has nothing to remove.
  std::string dir;
  bool ok = false;
  Certs() {
    char tmpl[] = "/tmp/vmdbssl-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The && chain stops at the first failing step, so status 0 means all three steps worked. The
    // authority comes first because its key signs the server's request.
    std::string cmd = "(cd '" + dir + "' && openssl req -x509 " + key +
                      " -keyout ca.key -out ca.crt -days 2 -subj /CN=bench-ca"
                      " && openssl req " + key + " -keyout srv.key -out srv.csr -subj /CN=rui"
                      " && openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key"
                      " -CAcreateserial -out srv.crt -days 2) >/dev/null 2>&1";
    ok = system(cmd.c_str()) == 0;
    // Set before SecureSock_Startup, and even when openssl failed; the benchmarks check ok before
    // they open a pair.
    SecureSockPaths paths;
    paths.serverCert = dir + "/srv.crt";
    paths.serverKey = dir + "/srv.key";
    paths.trustFile = dir + "/ca.crt";
    SecureSockSetPaths(paths);
    SecureSock_Startup("/usr/lib/pellor", "libdir");
  }
  ~Certs() {
    if (!dir.empty()) system(("rm -rf '" + dir + "'").c_str());
  }
};

// Built on first use and shared by both benchmarks, outside their timed loops.
Certs &TheCerts() {
  static Certs certs;
  return certs;
}

// Both handshakes over a fresh socketpair.
void OpenPair(SecureSock **accepting, SecureSock **connecting) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  *accepting = SecureSock_New(sv[1], true);
  *connecting = SecureSock_New(sv[0], true);
  SecureSock *a = *accepting;
  // Each side of a handshake waits for the other's messages, so the accepting side gets its own
  // thread. The join keeps the caller from using either end before both calls have returned.
  std::thread t([a] { SecureSock_Accept(a); });
  SecureSock_Connect(*connecting);
  t.join();
}

void WriteAll(SecureSock *s, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = SecureSock_Write(s, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN) {
      return;
    } else {
      // Nothing was taken, or the socket is full: wait up to 100 ms for room, then retry from
      // done. Other errors end the write with the rest unsent.
      struct pollfd p = {SecureSock_GetFd(s), POLLOUT, 0};
      poll(&p, 1, 100);
    }
  }
}

void Declare(VmdbDb *db, const char *path, int type) {
  VmdbSchemaNodeInfo info{};
  info.protection = VMDB_PROT_ALL;
  info.type = type;
  VmdbDb_DeclareNew(db, path, &info);
}

void BM_ChangeToMirrorOverTls(benchmark::State &state) {
  if (!TheCerts().ok) {
    state.SkipWithError("openssl could not make the certificates");
    return;
  }
  Poll_Setup(0);
  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;
  VmdbDb_AllocOnHeap(&db);
  Declare(db, "/b/", VMDB_TYPE_NONE);
  Declare(db, "/b/v/", VMDB_TYPE_STRING);
  VmdbCtx_AllocNoUser(db, &ctx);
  SecureSock *accepting = nullptr, *console = nullptr;
  OpenPair(&accepting, &console);
  // The console polls the loop between reads.
  int cfd = SecureSock_GetFd(console);
  // Comes after the handshakes, which ran on the socket as created. A blocking read in next would
  // wait for data that the publisher sends from Poll_Run on this same thread.
  fcntl(cfd, F_SETFL, fcntl(cfd, F_GETFL) | O_NONBLOCK);
  VmdbPipeStreams *s = VmdbPipeStreams_New(reinterpret_cast<uintptr_t>(accepting), 1);
  // Holds a reference across the connect call; it is dropped right after, as is the one on ops.
  s->ops.retain(s);
  VmdbPollOps *ops = VmdbPollOps_New(POLL_CS_MAIN_AND_NESTED);
  char node[VMDB_PATH_BUF_SIZE];
  VmdbCnx_Connect(db, VMDB_CNX_PUBLISHER, s, ops, node);
  s->ops.release(s);
  ops->release(ops);

  wire::Decoder dec;
  std::vector<std::string> tokens;
  char buf[65536];
  // Returns once the decoder yields one whole message; until then it alternates one loop pass with
  // draining the socket. Bytes beyond that message stay in dec for the next call.
  auto next = [&] {
    for (;;) {
      if (dec.Next(&tokens) == 1) return;
      Poll_Run(false, nullptr, 0, 0);
      for (;;) {
        ssize_t n = SecureSock_Read(console, buf, sizeof buf);
        if (n <= 0) break;
        dec.Feed(std::string_view(buf, static_cast<size_t>(n)));
      }
    }
  };
  // The version exchange and the subscription each wait for one message, so their replies are
  // consumed before timing starts.
  WriteAll(console, wire::Msg().T("VERSION").NL().Rec({"1", "2"}).NL().Bytes());
  next();
  WriteAll(console, wire::Msg().T("SUBSCRIBE").NL().Rec({"/b/"}).NL().Bytes());
  next();
  std::string mirror;
  int i = 0;
  for (auto _ : state) {
    // Alternates the value so that each set differs from the one before: i = 0 writes "value-two",
    // i = 1 writes "value-one".
    Vmdb_Set(ctx, "/b/v", (i++ & 1) ? "value-one" : "value-two");
    next();
    // Field 4 is the value, as in the baseline's record {"1", "0", "v/", "2", "value-one"}.
    mirror = wire::Records(tokens)[1][4];
  }
  benchmark::DoNotOptimize(mirror);
  SecureSock_Close(console);
  // Gives the loop some passes to notice the closed console before the context and database go
  // away.
  for (int k = 0; k < 10; ++k) Poll_Run(false, nullptr, 0, 0);
  VmdbCtx_Free(ctx);
  VmdbDb_Release(db);
  Poll_Exit();
}
BENCHMARK(BM_ChangeToMirrorOverTls);

// Baseline: the change message's bytes across a bare TLS session and back.
void BM_RawTlsRoundTrip(benchmark::State &state) {
  if (!TheCerts().ok) {
    state.SkipWithError("openssl could not make the certificates");
    return;
  }
  // Both values set by the other benchmark have nine characters, so this length fits either
  // change.
  std::string bytes =
      wire::Msg().T("TUPLES").T("/b/").NL().Rec({"1", "0", "v/", "2", "value-one"}).NL().Bytes();
  SecureSock *a = nullptr, *c = nullptr;
  OpenPair(&a, &c);
  // Direction 0 writes on c and reads on a; direction 1 goes back. One thread can do both because
  // the short message fits in the socket's buffer.
  SecureSock *ends[2] = {c, a};
  char buf[4096];
  for (auto _ : state) {
    for (int dir = 0; dir < 2; ++dir) {
      WriteAll(ends[dir], bytes);
      size_t got = 0;
      while (got < bytes.size()) {
        ssize_t n = SecureSock_Read(ends[1 - dir], buf, sizeof buf);
        if (n > 0) got += static_cast<size_t>(n);
        if (n <= 0) break;
      }
    }
  }
  SecureSock_Close(a);
  SecureSock_Close(c);
}
BENCHMARK(BM_RawTlsRoundTrip);

}  // namespace

BENCH_RATIO("BM_ChangeToMirrorOverTls", "BM_RawTlsRoundTrip");
