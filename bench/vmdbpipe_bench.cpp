// Reading one large message off the database pipe, in both roles, over
// message sizes from 64 KiB to 16 MiB: a publisher reading a SUBSCRIBE of
// many path records, and a subscriber reading a TUPLES change of many
// values. Beside each, the same bytes read raw across a socketpair in the
// stream's 1 KiB reads with the zero byte looked for. Times are the reading
// thread's CPU time (the writer runs on a thread of its own). Reading must
// cost the same per byte at every size: "ns/byte" stays flat down a column,
// and so does "x_raw", the time over the raw read of the same bytes. The
// sizes whose one read takes longer than the minimum time get a fixed
// number of reads, so that no size is read once.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/wire_codec.h"
#include "bench_ratio.h"
#include "runtime/poll.h"
#include "vmdbsetup.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbcnx.h"

namespace {

void WriteAll(int fd, const std::string &bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n > 0) off += static_cast<size_t>(n);
  }
}

// Reads what is there without blocking.
void DrainInto(int fd, wire::Decoder *dec) {
  char buf[65536];
  struct pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, 0) > 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    dec->Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
}

// The baseline: the bytes written by a second thread and read in 1 KiB
// pieces, each searched for the zero byte, as the stream reads them.
double RawReadSeconds(const std::string &bytes) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  std::vector<double> rounds;
  for (double total = 0; rounds.size() < 5 || total < 0.05;) {
    double start = BenchThreadSeconds();
    std::thread writer(WriteAll, sv[1], std::cref(bytes));
    char buf[1024];
    size_t got = 0;
    bool ended = false;
    while (!ended) {
      ssize_t n = read(sv[0], buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      ended = memchr(buf, 0, static_cast<size_t>(n)) != nullptr && got == bytes.size();
    }
    writer.join();
    rounds.push_back(BenchThreadSeconds() - start);
    total += rounds.back();
  }
  close(sv[0]);
  close(sv[1]);
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

void Report(benchmark::State &state, size_t bytes, double seconds, double raw) {
  double per = seconds / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["ns/byte"] = per * 1e9 / static_cast<double>(bytes);
  state.counters["x_raw"] = per / raw;
  state.counters["cpu_ns"] = per * 1e9;
  state.counters["baseline_cpu_ns"] = raw * 1e9;
}

// A database connected in one role over a socketpair whose other end,
// peer, the benchmark plays. A subscriber waits for the answer to its
// version while it connects: it is sent first.
struct Link {
  VmdbDb *db = nullptr;
  int peer = -1;
  char node[VMDB_PATH_BUF_SIZE] = "";
  wire::Decoder output;  // what the connection wrote

  Link() {
    Poll_Setup(0);
    VmdbDb_AllocOnHeap(&db);
  }
  ~Link() {
    close(peer);
    for (int i = 0; i < 10 && VmdbCnx_Find(db, node) != nullptr; ++i) {
      Poll_Run(false, nullptr, 0, 1000);
    }
    VmdbDb_Release(db);
    Poll_Exit();
  }
  void Connect(int role, const std::string &first) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    peer = sv[1];
    WriteAll(peer, first);
    BenchConnect(db, role, sv[0], node);
  }
  // Sends the message from a second thread and runs the loop until done();
  // the CPU time this thread spent.
  template <typename Done>
  double Send(const std::string &message, Done done) {
    double start = BenchThreadSeconds();
    std::thread writer(WriteAll, peer, std::cref(message));
    while (!done()) {
      Poll_Run(false, nullptr, 0, 1000);
      DrainInto(peer, &output);
    }
    writer.join();
    return BenchThreadSeconds() - start;
  }
};

// A SUBSCRIBE of one path record after another up to the size. The path is
// served once; the rest of the work is reading the records.
std::string BigSubscribe(size_t size) {
  const std::string path = "/bench/subscription/target/with/a/longer/name/value/";
  wire::Msg m;
  m.T("SUBSCRIBE").NL();
  size_t record = wire::Token(path).size() + wire::Token("\n").size();
  for (size_t n = 0; n + record < size; n += record) m.Rec({path});
  return m.NL().Bytes();
}

void BM_PublisherReadsSubscribe(benchmark::State &state) {
  std::string message = BigSubscribe(static_cast<size_t>(state.range(0)));
  Link link;
  std::string path = "/";
  for (const char *part : {"bench", "subscription", "target", "with", "a", "longer", "name"}) {
    path = path + part + "/";
    BenchDeclare(link.db, path.c_str(), VMDB_TYPE_NONE);
  }
  BenchDeclare(link.db, (path + "value/").c_str(), VMDB_TYPE_STRING);
  link.Connect(VMDB_CNX_PUBLISHER, "");
  std::vector<std::string> tokens;
  double seconds = 0;
  for (auto _ : state) {
    // Done when the answer is back.
    seconds += link.Send(message, [&] { return link.output.Next(&tokens) == 1; });
    // The answer ends with PUBLISH (after the path's schema and values
    // the first time).
    if (std::find(tokens.begin(), tokens.end(), "PUBLISH") == tokens.end()) {
      state.SkipWithError("the subscription was not answered");
      break;
    }
  }
  Report(state, message.size(), seconds, RawReadSeconds(message));
}
// One run per size, the large ones with a fixed number of reads.
int RegisterSizes(const char *name, void (*fn)(benchmark::State &)) {
  for (int64_t size = 64 << 10; size <= 16 << 20; size *= 4) {
    auto *b = benchmark::RegisterBenchmark(name, fn)->Arg(size)->Unit(benchmark::kMillisecond);
    if (size >= 4 << 20) b->Iterations(10);
  }
  return 0;
}

const int publisherRegistered = RegisterSizes("BM_PublisherReadsSubscribe", BM_PublisherReadsSubscribe);

// A TUPLES change of values of about 40 bytes a record, as an answer to a
// subscription carries, up to the size. They cycle over 1,024 elements, so
// that the database's own work per value is the same at every size and what
// grows is only the reading.
std::string BigTuples(size_t size, int round) {
  wire::Msg m;
  m.T("TUPLES").T("/f/").NL();
  std::string prev;
  std::string value = "value of round " + std::to_string(round) + " padded out";
  char version[32];
  snprintf(version, sizeof version, "%x", round + 1);
  size_t used = 0;
  for (int i = 0; used < size; ++i) {
    std::string rel = "items/#" + std::to_string(1 + i % 1024) + "/v/";
    size_t shared = 0;
    while (shared < prev.size() && shared < rel.size() && prev[shared] == rel[shared]) ++shared;
    std::string rest = rel.substr(shared);
    m.Rec({"1", std::to_string(shared), rest, version, value});
    used = m.Body().size();
    prev = rel;
  }
  return m.NL().Bytes();
}

void BM_SubscriberReadsTuples(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  // Two rounds of values, so that every message changes every value.
  std::string messages[2] = {BigTuples(size, 0), BigTuples(size, 1)};
  Link link;
  link.Connect(VMDB_CNX_SUBSCRIBER,
               wire::Msg().T("VERSION").NL().Rec({"1", "2"}).NL().T("STATUS").T("0").NL().NL()
                   .Bytes());
  // The answer to the mount of /f/ at /m/, before the mount waits for it.
  WriteAll(link.peer, wire::Msg()
                          .T("SCHEMA").T("/f/").NL()
                          .Rec({"0", "0", "", "7", "0", "", "", "", "", "0"})
                          .Rec({"0", "0", "items/", "7", "0", "", "", "", "", "0"})
                          .Rec({"0", "6", "#/", "7", "0", "", "", "", "", "0"})
                          .Rec({"0", "8", "v/", "7", "1", "", "", "", "", "0"})
                          .NL()
                          .T("PUBLISH").NL().NL()
                          .Bytes());
  VmdbCnx *cnx = VmdbCnx_Find(link.db, link.node);
  if (cnx == nullptr || VmdbCnxMount(cnx, VmdbCnxPathTree{{"/m/", "/f/"}}) != 0) {
    state.SkipWithError("mount failed");
    return;
  }
  VmdbCtx *ctx = nullptr;
  VmdbCtx_AllocNoUser(link.db, &ctx);
  double seconds = 0;
  int round = 0;
  for (auto _ : state) {
    uint64_t want = cnx->stream->messagesDone + 1;
    int sent = round++;
    seconds += link.Send(messages[sent & 1], [&] {
      return cnx->stream == nullptr || cnx->stream->messagesDone >= want;
    });
    if (cnx->stream == nullptr) {
      state.SkipWithError("connection closed");
      break;
    }
    // The mirror holds the message's values.
    char value[64] = "";
    Vmdb_Get(ctx, "/m/items/#1/v/", value, sizeof value);
    if ("value of round " + std::to_string(sent & 1) + " padded out" != value) {
      state.SkipWithError("the mirror does not hold the values read");
      break;
    }
  }
  VmdbCtx_Free(ctx);
  Report(state, messages[0].size(), seconds, RawReadSeconds(messages[0]));
}
const int subscriberRegistered = RegisterSizes("BM_SubscriberReadsTuples", BM_SubscriberReadsTuples);

}  // namespace
