// The database pipe: one local change reaching a console's mirror across a
// socketpair, beside one raw crossing of the same bytes (write, poll, read),
// with the console on the publisher's thread and in a thread of its own; and
// the answer to a subscription of 1,000 to 100,000 values, beside the same
// bytes written raw. Both sides of a comparison carry exactly the bytes the
// publisher sent and run the same linear console (the change's tokens
// decoded; the answer only found whole), so the ratios count only what the
// library adds. Every answer is decoded after its round, outside the
// measured span, and must carry each value of the store once.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../tests/support/wire_codec.h"
#include "benchmain.h"
#include "runtime/poll.h"
#include "vmdbsetup.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbcnx.h"

namespace {

using Clock = std::chrono::steady_clock;

double NsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::nano>(b - a).count();
}

// Each iteration's latency as its manual time, and the samples of the
// run's percentiles.
class Latencies {
 public:
  Latencies() { samples_.reserve(1 << 20); }
  void Record(benchmark::State &state, Clock::time_point t0, Clock::time_point t1) {
    double ns = NsBetween(t0, t1);
    state.SetIterationTime(ns / 1e9);
    if (samples_.size() < samples_.capacity()) samples_.push_back(ns);
  }
  void Finish(benchmark::State &state) { Bench_SetPercentiles(state, &samples_); }

 private:
  std::vector<double> samples_;
};

// The console's decoder: tokens ("<hex length> <bytes>") up to the zero
// byte that ends a message, each parsed once as the bytes arrive. The
// tokens handed out are views into the buffer, valid until the next Feed or
// Next. Without a token list it only finds the end of the message (no token
// holds a zero byte), as a console that hands the message on whole would.
class Console {
 public:
  void Feed(const char *bytes, size_t n) { buf_.append(bytes, n); }

  // True when a whole message was taken (into tokens, when given); its
  // size in bytes.
  bool Next(std::vector<std::string_view> *tokens, size_t *size) {
    if (start_ != 0 && pos_ == start_) Compact();
    if (tokens == nullptr) {
      const void *zero = memchr(buf_.data() + pos_, '\0', buf_.size() - pos_);
      pos_ = zero == nullptr ? buf_.size() : static_cast<const char *>(zero) - buf_.data();
    }
    for (;;) {
      if (pos_ >= buf_.size()) return false;
      if (buf_[pos_] == '\0') break;
      size_t p = pos_, len = 0;
      while (p < buf_.size() && buf_[p] != ' ') {
        char c = buf_[p++];
        len = len * 16 + static_cast<size_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      }
      if (p >= buf_.size() || buf_.size() - p - 1 < len) return false;
      found_.emplace_back(p + 1, len);
      pos_ = p + 1 + len;
    }
    if (tokens != nullptr) {
      tokens->clear();
      for (auto [at, len] : found_) tokens->emplace_back(buf_.data() + at, len);
      found_.clear();
    }
    *size = pos_ + 1 - start_;
    last_ = start_;
    start_ = pos_ = pos_ + 1;
    return true;
  }

  // The bytes of the message Next took last, valid until the next Feed or
  // Next.
  std::string_view Last() const { return std::string_view(buf_).substr(last_, start_ - last_); }

 private:
  // Drops the messages already taken (none is in progress).
  void Compact() {
    buf_.erase(0, start_);
    pos_ = start_ = last_ = 0;
  }

  std::string buf_;
  size_t start_ = 0;  // first byte of the message in progress
  size_t last_ = 0;   // first byte of the message taken last
  size_t pos_ = 0;    // first byte not yet parsed
  std::vector<std::pair<size_t, size_t>> found_;  // tokens of the message in progress
};

// Token index of a record of a message (records end at newline tokens).
std::string_view Field(const std::vector<std::string_view> &tokens, int record, int index) {
  int r = 0, i = 0;
  for (std::string_view t : tokens) {
    if (t == "\n") {
      r++;
      i = 0;
    } else if (r == record && i++ == index) {
      return t;
    }
  }
  return {};
}

// Reads whatever is there (waiting up to waitMs for the first byte) into
// the console; false when nothing came.
bool ReadSome(int fd, Console *console, int waitMs) {
  static thread_local std::vector<char> buf(1 << 16);
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, waitMs) <= 0) return false;
  ssize_t n = read(fd, buf.data(), buf.size());
  if (n <= 0) return false;
  console->Feed(buf.data(), static_cast<size_t>(n));
  return true;
}

// A publisher with /b/{v, items/#/v} connected over a socketpair; the
// console end is fd.
struct Publisher {
  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;
  int fd = -1;
  Console console;
  std::vector<std::string_view> tokens;

  Publisher() {
    Poll_Setup(0);
    VmdbDb_AllocOnHeap(&db);
    BenchDeclare(db, "/b/", VMDB_TYPE_NONE);
    BenchDeclare(db, "/b/v/", VMDB_TYPE_STRING);
    BenchDeclare(db, "/b/items/", VMDB_TYPE_NONE);
    BenchDeclare(db, "/b/items/#/", VMDB_TYPE_NONE);
    BenchDeclare(db, "/b/items/#/v/", VMDB_TYPE_STRING);
    VmdbCtx_AllocNoUser(db, &ctx);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    char node[VMDB_PATH_BUF_SIZE];
    BenchConnect(db, VMDB_CNX_PUBLISHER, sv[0], node);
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
  // Runs the loop until a whole message has arrived; its size in bytes.
  // raw, when given, receives the message's bytes; whole skips the
  // message's tokens.
  size_t Next(std::string *raw = nullptr, bool whole = false) {
    static std::vector<char> buf(1 << 16);
    size_t size = 0;
    if (raw != nullptr) raw->clear();
    while (!console.Next(whole ? nullptr : &tokens, &size)) {
      Poll_Run(false, nullptr, 0, 0);
      // One poll and one read a pass, as the raw side's console does.
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) continue;
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) continue;
      console.Feed(buf.data(), static_cast<size_t>(n));
      if (raw != nullptr) raw->append(buf.data(), static_cast<size_t>(n));
    }
    if (raw != nullptr) raw->resize(size);
    return size;
  }
  void Subscribe(const char *path) {
    Send(wire::Msg().T("SUBSCRIBE").NL().Rec({path}).NL().Bytes());
  }
  // Version exchange and a subscription of /b/, answered.
  void SubscribeToB() {
    Send(wire::Msg().T("VERSION").NL().Rec({"1", "2"}).NL().Bytes());
    Next();
    Subscribe("/b/");
    Next();
  }
  // The bytes of the message that one change of /b/v sends.
  std::string ChangeBytes(const char *value) {
    Vmdb_Set(ctx, "/b/v", value);
    std::string raw;
    Next(&raw);
    return raw;
  }
};

const char *ValueOf(int i) { return (i & 1) ? "value-one" : "value-two"; }

// The bytes of the change messages of the two values, as a publisher sends
// them, for the baselines.
void ChangeMessages(std::string bytes[2]) {
  Publisher pub;
  pub.SubscribeToB();
  bytes[0] = pub.ChangeBytes(ValueOf(0));
  bytes[1] = pub.ChangeBytes(ValueOf(1));
}

// The value a change message carries: "TUPLES" "/b/", then the tuple's
// record (op, version, path, length, value).
std::string_view MirroredValue(const std::vector<std::string_view> &tokens) {
  return Field(tokens, 1, 4);
}

// The console on the committing thread: commit, one loop pass, then the
// console polls, reads and decodes the message.
void BM_ChangeToConsoleMirror(benchmark::State &state) {
  Publisher pub;
  pub.SubscribeToB();
  Latencies latencies;
  int i = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    Vmdb_Set(pub.ctx, "/b/v", ValueOf(i++));
    pub.Next();
    Clock::time_point t1 = Clock::now();
    if (MirroredValue(pub.tokens) != ValueOf(i - 1)) state.SkipWithError("wrong value mirrored");
    latencies.Record(state, t0, t1);
  }
  latencies.Finish(state);
}
BENCHMARK(BM_ChangeToConsoleMirror)->UseManualTime();

// Baseline: the same message's bytes written, polled for and read once.
void BM_RawOneCrossing(benchmark::State &state) {
  std::string bytes[2];
  ChangeMessages(bytes);
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  Console console;
  std::vector<std::string_view> tokens;
  Latencies latencies;
  int i = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    const std::string &b = bytes[i++ & 1];
    if (write(sv[0], b.data(), b.size()) != static_cast<ssize_t>(b.size())) abort();
    size_t size = 0;
    while (!console.Next(&tokens, &size)) ReadSome(sv[1], &console, -1);
    Clock::time_point t1 = Clock::now();
    latencies.Record(state, t0, t1);
  }
  latencies.Finish(state);
  close(sv[0]);
  close(sv[1]);
}
BENCHMARK(BM_RawOneCrossing)->UseManualTime();

// A console in a thread of its own: it waits in poll, reads and decodes,
// and stamps the moment the mirror holds the value; the committing thread
// waits for that stamp (outside the measured span) before the next change.
class ConsoleThread {
 public:
  explicit ConsoleThread(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~ConsoleThread() {
    stop_ = true;
    thread_.join();
  }
  // Waits until the console has seen count messages; the last one's stamp.
  // pump runs while waiting, for a writer that needs its loop turned.
  template <typename Pump>
  Clock::time_point WaitFor(uint64_t count, Pump pump) {
    for (int spins = 0; seen_.load(std::memory_order_acquire) < count; ++spins) {
      if (spins % 1024 == 1023) pump();
    }
    return stamp_;
  }
  const std::string &last() const { return last_; }

 private:
  void Run() {
    Console console;
    std::vector<std::string_view> tokens;
    while (!stop_) {
      size_t size = 0;
      if (console.Next(&tokens, &size)) {
        stamp_ = Clock::now();
        last_.assign(MirroredValue(tokens));
        seen_.fetch_add(1, std::memory_order_release);
        continue;
      }
      ReadSome(fd_, &console, 10);
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> seen_{0};
  Clock::time_point stamp_;
  std::string last_;
  std::thread thread_;
};

void BM_ChangeToConsoleMirrorThread(benchmark::State &state) {
  Publisher pub;
  pub.SubscribeToB();
  Latencies latencies;
  {
    ConsoleThread console(pub.fd);
    uint64_t i = 0;
    auto pump = [] { Poll_Run(false, nullptr, 0, 0); };
    for (auto _ : state) {
      Clock::time_point t0 = Clock::now();
      Vmdb_Set(pub.ctx, "/b/v", ValueOf(static_cast<int>(i)));
      Poll_Run(false, nullptr, 0, 0);
      Clock::time_point t1 = console.WaitFor(++i, pump);
      if (console.last() != ValueOf(static_cast<int>(i - 1))) {
        state.SkipWithError("wrong value mirrored");
      }
      latencies.Record(state, t0, t1);
    }
  }
  latencies.Finish(state);
}
BENCHMARK(BM_ChangeToConsoleMirrorThread)->UseManualTime();

// Baseline: the same bytes written once to a console in its own thread.
void BM_RawOneCrossingThread(benchmark::State &state) {
  std::string bytes[2];
  ChangeMessages(bytes);
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  Latencies latencies;
  {
    ConsoleThread console(sv[1]);
    uint64_t i = 0;
    for (auto _ : state) {
      Clock::time_point t0 = Clock::now();
      const std::string &b = bytes[i & 1];
      if (write(sv[0], b.data(), b.size()) != static_cast<ssize_t>(b.size())) abort();
      Clock::time_point t1 = console.WaitFor(++i, [] {});
      latencies.Record(state, t0, t1);
    }
  }
  latencies.Finish(state);
  close(sv[0]);
  close(sv[1]);
}
BENCHMARK(BM_RawOneCrossingThread)->UseManualTime();

// The subscription's store: n values under /b/items/.
void FillItems(Publisher *pub, int n) {
  Vmdb_TxBegin(pub->ctx);
  for (int i = 1; i <= n; ++i) {
    std::string p = "/b/items/#" + std::to_string(i) + "/v";
    Vmdb_Set(pub->ctx, p.c_str(), "some value");
  }
  Vmdb_TxEnd(pub->ctx, 1);
}

// What is wrong with an answer to the subscription of /b/items/ holding
// items #1 to #n, "" when nothing: one TUPLES section for the mount whose
// records (shared-prefix counts undone) set each item's v to "some value"
// once, and nothing else a value.
std::string CheckAnswer(std::string_view message, int n) {
  wire::Decoder dec;
  dec.Feed(message);
  std::vector<std::string> tokens;
  if (dec.Next(&tokens) != 1) return "the answer does not decode";
  std::vector<bool> seen(static_cast<size_t>(n) + 1, false);
  int values = 0, sections = 0;
  bool tuples = false;
  std::string prev;
  for (const auto &rec : wire::Records(tokens)) {
    if (rec.empty()) {
      tuples = false;
      continue;
    }
    if (rec[0] == "TUPLES") {
      if (rec.size() < 2) return "a TUPLES section without a path";
      if (rec[1] != "/b/items/") return "a TUPLES section for " + rec[1];
      tuples = true;
      sections++;
      prev.clear();
      continue;
    }
    if (!tuples) continue;
    if (rec.size() < 5) return "a short TUPLES record";
    size_t shared = strtoul(rec[1].c_str(), nullptr, 10);
    if (shared > prev.size()) return "a shared prefix longer than the previous path";
    prev = prev.substr(0, shared) + rec[2];
    if (rec[0] != "1" || rec[4].empty()) continue;  // a node without a value
    int i = 0;
    char tail[8] = "";
    if (sscanf(prev.c_str(), "#%d/v%7s", &i, tail) < 1 || i < 1 || i > n || seen[i] ||
        (tail[0] != '\0' && strcmp(tail, "/") != 0) || rec[4] != "some value") {
      return "an unexpected value record " + prev + " = " + rec[4];
    }
    seen[i] = true;
    values++;
  }
  if (sections != 1) return std::to_string(sections) + " TUPLES sections";
  if (values != n) return std::to_string(values) + " values of " + std::to_string(n);
  return "";
}

// Drops the mount again so that the next round subscribes afresh.
void Unsubscribe(Publisher *pub) {
  pub->Send(wire::Msg().T("END").NL().Rec({"/b/items/"}).NL().Bytes());
  for (int i = 0; i < 3; ++i) Poll_Run(false, nullptr, 0, 0);
}

// From the SUBSCRIBE request written to the answer decoded by the console.
// One answer is made before the timed ones: the first of a store (7x the
// others' time at 100,000 values) would otherwise weigh on the few there
// are.
void BM_SubscribeAnswer(benchmark::State &state) {
  Publisher pub;
  int n = static_cast<int>(state.range(0));
  FillItems(&pub, n);
  pub.Subscribe("/b/items/");
  size_t bytes = pub.Next(nullptr, true);
  Unsubscribe(&pub);
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    pub.Subscribe("/b/items/");
    bytes = pub.Next(nullptr, true);
    state.SetIterationTime(NsBetween(t0, Clock::now()) / 1e9);
    std::string wrong = CheckAnswer(pub.console.Last(), n);
    if (!wrong.empty()) {
      state.SkipWithError(wrong.c_str());
      break;
    }
    Unsubscribe(&pub);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SubscribeAnswer)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->MinTime(0.5)
    ->Unit(benchmark::kMillisecond);

// Baseline: the answer's exact bytes written raw across a socketpair and
// read by the same console.
void BM_RawWriteOfAnswerBytes(benchmark::State &state) {
  std::string answer;
  {
    Publisher pub;
    FillItems(&pub, static_cast<int>(state.range(0)));
    pub.Subscribe("/b/items/");
    pub.Next(&answer, true);
  }
  std::string wrong = CheckAnswer(answer, static_cast<int>(state.range(0)));
  if (!wrong.empty()) {
    state.SkipWithError(wrong.c_str());
    return;
  }
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  Console console;
  auto cross = [&] {
    size_t sent = 0, size = 0;
    while (!console.Next(nullptr, &size)) {
      if (sent < answer.size()) {
        ssize_t n =
            write(sv[0], answer.data() + sent, std::min<size_t>(answer.size() - sent, 1 << 16));
        if (n > 0) sent += static_cast<size_t>(n);
      }
      ReadSome(sv[1], &console, 0);
    }
  };
  cross();  // as the answer is made once before its timed rounds
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    cross();
    state.SetIterationTime(NsBetween(t0, Clock::now()) / 1e9);
  }
  state.SetBytesProcessed(static_cast<int64_t>(answer.size()) * state.iterations());
  state.counters["bytes"] = static_cast<double>(answer.size());
  close(sv[0]);
  close(sv[1]);
}
BENCHMARK(BM_RawWriteOfAnswerBytes)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->MinTime(0.5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCH_RATIO("BM_ChangeToConsoleMirror", "BM_RawOneCrossing");
BENCH_RATIO("BM_ChangeToConsoleMirrorThread", "BM_RawOneCrossingThread", 1.5);
BENCH_RATIO("BM_SubscribeAnswer", "BM_RawWriteOfAnswerBytes", 15);
