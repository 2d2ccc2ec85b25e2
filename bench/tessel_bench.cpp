// The bridge as a whole program, beside a raw relay in the same binary.
// tessel runs between this process's two ends of it: the legacy peer (IPC
// frames over a socketpair) and the console (the database pipe's token
// messages over another). Three flows are timed round by round:
//
//   LED update     peer GuiHost_UpdateLED -> console: the LED's new state
//   power command  console writes cmd/##/op/powerOn|powerOff -> console: the
//                  write's STATUS; peer: ORK_RequestPowerOn|Off; console: the
//                  execution-state request -> peer reports the new state ->
//                  console: the state and the command "done"
//   question       peer calls Msg_QuestionRemote -> console: the event ->
//                  console answers it -> console: the write's STATUS; peer:
//                  the call's reply and PUI_DialogReply
//
// Beside each, a relay process in tessel's place carries exactly the
// messages tessel must send: the same messages on the same descriptors in
// the same order, one write a message, with the bytes tessel sent (taken
// from a checked round of tessel's), and reads each message it is sent
// whole. The harness plays both in the same way: what it sends is encoded
// before the round, and while a round runs it only finds message ends (the
// zero byte that ends a console message, the length in a frame's header),
// so that neither side is charged for the harness's codecs; every tessel
// round's messages are decoded and checked afterwards (the LED's state, the
// command's "done" and request, the question's event, the answer in the
// reply and in the dialog reply). Samples alternate tessel and relay rounds
// (the order swapped every round), so both meet the same load; p50 and p99
// of both are reported, and the CPU time each process spent per round and
// the system calls it made per round (counted by the kernel's system-call
// entry tracepoint through perf_event_open(2); without a mounted tracefs
// the calls go uncounted and a note says so), so that a ratio read on one machine can be set beside
// another's.
// The harness, tessel and the relay share one processor while a flow is
// timed: left to the scheduler, which of the two lands beside the harness
// and which waits for a sleeping processor to be woken decides more than
// their own work does (a ratio swinging from 0.3x to 1.4x between runs).
//
// Also: a burst of LED updates beside the relay carrying the same burst;
// tessel idle (CPU time over ten seconds, read from the scheduler's
// nanosecond count, and resident memory) beside a process that only waits
// in poll(2) with tessel's one-second wait over the same ten seconds; and
// the bytes the users poll sends the console per idle minute.
//
// The peer's periodic PUI_Who call would land in a timed round; it is
// answered, the round is thrown away and tessel restarted, and every
// tessel is restarted before its first poll is due.
//
// For profiling, TESSEL_BENCH_WRAPPER names a program to run tessel under
// (its words are put before tessel's: "valgrind --tool=callgrind"), and
// TESSEL_BENCH_ROUNDS the number of rounds of each flow; under a wrapper a
// tessel is kept as long as the users poll does not come, and the CPU
// figures are the wrapper's. The difference between two runs of different
// round counts is then the cost of the rounds alone.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "benchmain.h"
#include "procstat.h"
#include "ipcwire.h"
#include "support/wire_codec.h"

namespace {

using ipcwire::Frame;
using ipcwire::Value;

constexpr const char *kVm = "0123456789abcdef";
constexpr int kWaitMs = 20000;
// The users poll runs ten seconds after start-up; a tessel is replaced
// well before, unless it runs under a profiler.
const int64_t kTesselLifeNs = getenv("TESSEL_BENCH_WRAPPER") != nullptr ? INT64_MAX : 4'000'000'000;

int Rounds(int fallback) {
  const char *rounds = getenv("TESSEL_BENCH_ROUNDS");
  return rounds != nullptr && atoi(rounds) > 0 ? atoi(rounds) : fallback;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool WriteAll(int fd, std::string_view bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

uint32_t Le32(const char *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

uint16_t Le16(const char *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// The kernel's tracepoint of system-call entry, or -1 with the reason in
// why. A benchmark mounts nothing: without tracefs the calls go uncounted.
long SyscallTracepoint(std::string *why) {
  static long id = -2;
  static std::string reason;
  if (id == -2) {
    const char *const files[] = {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                                 "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"};
    auto read = [&] {
      for (const char *f : files) {
        std::ifstream in(f);
        long v = -1;
        if (in >> v) return v;
      }
      return -1L;
    };
    id = read();
    if (id < 0) reason = "no mounted tracefs with the system-call tracepoint";
  }
  *why = reason;
  return id;
}

// Counts the system calls a process makes from now on, on each of its
// threads and those they start.
class SyscallCount {
 public:
  explicit SyscallCount(pid_t pid) {
    long id = SyscallTracepoint(&why_);
    if (id < 0) return;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
      why_ = "no task list";
      return;
    }
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      perf_event_attr attr{};
      attr.size = sizeof attr;
      attr.type = PERF_TYPE_TRACEPOINT;
      attr.config = static_cast<uint64_t>(id);
      attr.inherit = 1;
      int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, atoi(e->d_name), -1, -1,
                                        PERF_FLAG_FD_CLOEXEC));
      if (fd < 0) {
        why_ = std::string("perf_event_open: ") + strerror(errno);
        break;
      }
      fds_.push_back(fd);
    }
    closedir(d);
    if (!why_.empty()) Close();
  }
  ~SyscallCount() { Close(); }
  SyscallCount(const SyscallCount &) = delete;
  SyscallCount &operator=(const SyscallCount &) = delete;

  bool ok() const { return !fds_.empty(); }
  const std::string &why() const { return why_; }
  int64_t Calls() const {
    int64_t total = 0;
    for (int fd : fds_) {
      uint64_t n = 0;
      if (read(fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) total += static_cast<int64_t>(n);
    }
    return total;
  }

 private:
  void Close() {
    for (int fd : fds_) close(fd);
    fds_.clear();
  }
  std::vector<int> fds_;
  std::string why_;
};

// Keeps this thread, and the processes it starts, on the processor it runs
// on, until destroyed.
class OneProcessor {
 public:
  OneProcessor() {
    saved_ = sched_getaffinity(0, sizeof mask_, &mask_) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OneProcessor() {
    if (saved_) sched_setaffinity(0, sizeof mask_, &mask_);
  }
  OneProcessor(const OneProcessor &) = delete;
  OneProcessor &operator=(const OneProcessor &) = delete;

 private:
  cpu_set_t mask_;
  bool saved_;
};

// A socketpair whose ends close on exec; a child that keeps one clears
// the flag in the child.
bool Pair(int sv[2]) { return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0; }

// Whether a frame of this type is a call the peer must answer: the flows'
// own frames never are, so such a call (the users poll's PUI_Who) is
// foreign to a round.
bool NeedsAnswer(uint16_t type) {
  static const std::vector<bool> table = [] {
    std::vector<bool> t(0x8000, false);
    for (int n = 0; n < 0x8000; ++n) {
      const IPCMessageRowData *row = ipcwire::FindRow(n);
      t[n] = row != nullptr && ipcwire::Split(row->signature).hasReply;
    }
    return t;
  }();
  return (type & ipcwire::kReplyBit) == 0 && table[type];
}

std::string CallFrame(uint32_t seq, const std::string &name, const std::vector<Value> &values) {
  const IPCMessageRowData *row = ipcwire::FindRowByName(name);
  ipcwire::Header h;
  h.seq = seq;
  h.type = static_cast<uint16_t>(row->number);
  h.pri = 4;
  return ipcwire::EncodeFrame(h, ipcwire::Encode(ipcwire::Split(row->signature).args, values));
}

std::string ReplyFrame(const ipcwire::Header &call, const std::vector<Value> &values) {
  const IPCMessageRowData *row = ipcwire::FindRow(call.type & 0x7fff);
  ipcwire::Header h = call;
  h.type |= ipcwire::kReplyBit;
  return ipcwire::EncodeFrame(h, ipcwire::Encode(ipcwire::Split(row->signature).reply, values));
}

// A console write of one value under the virtual machine's element.
std::string ConsoleSet(const std::string &relative, const std::string &value) {
  return wire::Msg().T("TUPLES").T(std::string("/vm/#") + kVm + "/").NL()
      .Rec({"1", "0", relative, "1", value})
      .NL()
      .Bytes();
}

// Calls f(set, relative path, value) for every record of the TUPLES
// sections of a console message, the records' shared-prefix counts undone.
template <typename F>
void ForEachTuple(const std::vector<std::string> &tokens, F f) {
  std::string prev;
  bool tuples = false;
  for (const auto &rec : wire::Records(tokens)) {
    if (rec.empty()) {
      tuples = false;
      continue;
    }
    if (rec[0] == "TUPLES") {
      tuples = true;
      prev.clear();
      continue;
    }
    if (!tuples || rec.size() < 5) continue;
    size_t shared = strtoul(rec[1].c_str(), nullptr, 10);
    std::string rel = prev.substr(0, std::min(shared, prev.size())) + rec[2];
    prev = rel;
    f(rec[0] == "1", rel, rec[4]);
  }
}

// The values a console message sets, by path relative to its TUPLES
// section's root (the records' shared-prefix counts undone); its first
// token in kind.
std::map<std::string, std::string> ConsoleValues(std::string_view message, std::string *kind) {
  std::map<std::string, std::string> values;
  wire::Decoder dec;
  dec.Feed(message);
  std::vector<std::string> tokens;
  if (dec.Next(&tokens) != 1) {
    *kind = "(malformed)";
    return values;
  }
  *kind = tokens.empty() ? "" : tokens[0];
  ForEachTuple(tokens, [&](bool set, const std::string &rel, const std::string &value) {
    if (set) values[rel] = value;
  });
  return values;
}

// What arrives on one of the harness's descriptors, cut into messages as
// it comes and nothing more: a console message ends at its zero byte (no
// token holds one), a frame after the length its header gives. On the
// harness's peer end, frames of calls foreign to a round are set apart.
class Inbox {
 public:
  Inbox(int fd, bool frames, bool foreign = false) : fd_(fd), frames_(frames), foreign_(foreign) {}

  // One read of what is there; false at the end of the stream, on an error
  // or on a frame that does not start with the magic number.
  bool Read() {
    char buf[65536];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    buf_.append(buf, static_cast<size_t>(n));
    return frames_ ? ScanFrames() : ScanMessages();
  }

  size_t count() const { return counted_.size(); }
  std::string_view Message(size_t i) const {
    return std::string_view(buf_).substr(counted_[i].first, counted_[i].second - counted_[i].first);
  }
  // Foreign calls not yet answered (their header's bytes).
  std::vector<std::string> TakeForeign() {
    std::vector<std::string> out;
    out.swap(calls_);
    return out;
  }
  // Forgets the first n messages; any later one stays for the next round.
  void Drop(size_t n) {
    size_t cut = n == 0 ? 0 : counted_[n - 1].second;
    counted_.erase(counted_.begin(), counted_.begin() + static_cast<long>(n));
    for (auto &m : counted_) {
      m.first -= cut;
      m.second -= cut;
    }
    buf_.erase(0, cut);
    scanned_ -= cut;
  }
  bool Empty() const { return buf_.empty(); }

 private:
  bool ScanMessages() {
    while (const void *zero = memchr(buf_.data() + scanned_, '\0', buf_.size() - scanned_)) {
      size_t end = static_cast<size_t>(static_cast<const char *>(zero) - buf_.data()) + 1;
      counted_.emplace_back(scanned_, end);
      scanned_ = end;
    }
    return true;
  }
  bool ScanFrames() {
    while (buf_.size() - scanned_ >= ipcwire::kHeaderBytes) {
      const char *h = buf_.data() + scanned_;
      if (Le32(h) != ipcwire::kMagic) return false;
      size_t end = scanned_ + ipcwire::kHeaderBytes + Le32(h + 4);
      if (buf_.size() < end) break;
      if (foreign_ && NeedsAnswer(Le16(h + 12))) {
        // Answered at once and cut out, so the round's messages stay
        // contiguous.
        calls_.emplace_back(h, ipcwire::kHeaderBytes);
        buf_.erase(scanned_, end - scanned_);
        continue;
      }
      counted_.emplace_back(scanned_, end);
      scanned_ = end;
    }
    return true;
  }

  int fd_;
  bool frames_;
  bool foreign_;
  std::string buf_;
  size_t scanned_ = 0;
  std::vector<std::pair<size_t, size_t>> counted_;
  std::vector<std::string> calls_;
};

enum Side { kPeer, kConsole };

// One step of a round as the harness plays it: send bytes on a side, then
// wait until as many messages arrived on each side (counted from the
// round's start).
struct Step {
  Side side;
  std::string bytes;
  size_t console, peer;
};

// What the harness expects of the round it made, for the check afterwards.
struct Expect {
  std::string element;  // power: the command element; question: the event
  int value = 0;        // LED: on; power: 1 on; question: the answer
  uint32_t seq = 0;     // question: the call's sequence number
};

// One end of a round: the harness's two descriptors, what arrives on them,
// and the numbering of what the harness sends through them.
struct Ends {
  int peer = -1, console = -1;
  Inbox peerIn{-1, true}, consoleIn{-1, false};
  uint32_t nextSeq = 1;
  int commands = 0;
  uint64_t events = 0;
  int led = 0;

  void Attach(int peerFd, int consoleFd) {
    peer = peerFd;
    console = consoleFd;
    peerIn = Inbox(peer, true, true);
    consoleIn = Inbox(console, false);
  }
};

struct Played {
  int64_t ns = 0;
  bool disturbed = false;  // a foreign call came: the sample is not kept
  std::string error;
};

// Plays the steps against e; the time from the first write to the last
// message awaited. A foreign call is answered with zeros.
Played Play(Ends &e, const std::vector<Step> &steps) {
  Played p;
  int64_t start = NowNs();
  int64_t deadline = start + int64_t(kWaitMs) * 1000000;
  for (const Step &s : steps) {
    if (!WriteAll(s.side == kPeer ? e.peer : e.console, s.bytes)) {
      p.error = "a write failed";
      return p;
    }
    while (e.consoleIn.count() < s.console || e.peerIn.count() < s.peer) {
      struct pollfd fds[2] = {{e.peer, POLLIN, 0}, {e.console, POLLIN, 0}};
      if (poll(fds, 2, 100) <= 0) {
        if (NowNs() > deadline) {
          p.error = "the round timed out";
          return p;
        }
        continue;
      }
      if ((fds[0].revents != 0 && !e.peerIn.Read()) ||
          (fds[1].revents != 0 && !e.consoleIn.Read())) {
        p.error = "a descriptor closed or sent a malformed frame";
        return p;
      }
      for (const std::string &call : e.peerIn.TakeForeign()) {
        p.disturbed = true;
        ipcwire::Header h = ipcwire::DecodeHeader(reinterpret_cast<const uint8_t *>(call.data()));
        const IPCMessageRowData *row = ipcwire::FindRow(h.type);
        WriteAll(e.peer, ReplyFrame(h, ipcwire::ZeroValues(ipcwire::Split(row->signature).reply)));
      }
    }
  }
  p.ns = NowNs() - start;
  return p;
}

// A relay's step: read one whole message from a side, or write one; or,
// for a burst of LED updates, read the frames there are and write the
// console message of the last one's state (bytes by state).
struct RelayStep {
  enum Kind { kRead, kWrite, kLatestLed } kind;
  Side side;
  std::string bytes;
  std::vector<std::string> byState;
};

// The relay process in tessel's place: runs its script round after round
// until a descriptor closes. A message is read whole (its end found as the
// harness finds it) and each is written with one write.
class Relay {
 public:
  explicit Relay(std::vector<RelayStep> script) {
    int a[2], b[2];
    if (!Pair(a) || !Pair(b)) return;
    pid_ = fork();
    if (pid_ == 0) {
      int peer = a[1], console = b[1];
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != peer && fd != console) close(fd);
      }
      Inbox in[2] = {Inbox(peer, true), Inbox(console, false)};
      for (;;) {
        for (const RelayStep &s : script) {
          Inbox &box = in[s.side];
          if (s.kind == RelayStep::kWrite) {
            if (!WriteAll(s.side == kPeer ? peer : console, s.bytes)) _exit(0);
            continue;
          }
          while (box.count() == 0) {
            if (!box.Read()) _exit(0);
          }
          if (s.kind == RelayStep::kRead) {
            box.Drop(1);
            continue;
          }
          // GuiHost_UpdateLED's second int: the state.
          std::string_view last = box.Message(box.count() - 1);
          uint32_t led = Le32(last.data() + ipcwire::kHeaderBytes + 4);
          box.Drop(box.count());
          if (!WriteAll(console, s.byState[std::min<size_t>(led, s.byState.size() - 1)])) _exit(0);
        }
      }
    }
    close(a[1]);
    close(b[1]);
    ends_.Attach(a[0], b[0]);
  }
  ~Relay() {
    close(ends_.peer);
    close(ends_.console);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  Relay(const Relay &) = delete;
  Relay &operator=(const Relay &) = delete;

  Ends &ends() { return ends_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  Ends ends_;
};

// tessel between this process's peer (IPC) and console (pipe) ends. Until
// the flows' rounds start it is served by decoding everything that comes
// (start-up, warm-up rounds, idle service); the rounds then go through the
// ends' inboxes.
class Tessel {
 public:
  Tessel() {
    char dir[] = "/tmp/tessel-bench.XXXXXX";
    home_ = mkdtemp(dir);
    mkdir((home_ + "/.pellor").c_str(), 0755);
    std::ofstream(home_ + "/.pellor/preferences")
        << "compat.log.filename = \"" << home_ << "/tessel.log\"\nlog.keep = \"FALSE\"\n";
    int ipc[2], pipe[2];
    if (!Pair(ipc) || !Pair(pipe)) return;
    std::string args = std::string("vm=") + kVm + ";hostUUID=bench;vmdbPipeHandle=" +
                       std::to_string(pipe[0]);
    std::string fd = std::to_string(ipc[0]);
    std::vector<std::string> command;
    // A profiler or tracer to run tessel under, as words before the
    // program ("valgrind --tool=callgrind", "strace -c -o FILE").
    if (const char *wrap = getenv("TESSEL_BENCH_WRAPPER")) {
      std::istringstream words(wrap);
      for (std::string w; words >> w;) command.push_back(w);
    }
    command.push_back(TESSEL_PATH);
    for (const char *a : {"-H", fd.c_str(), "-I", "-@", args.c_str()}) command.emplace_back(a);
    started_ = NowNs();
    pid_ = fork();
    if (pid_ == 0) {
      fcntl(ipc[0], F_SETFD, 0);
      fcntl(pipe[0], F_SETFD, 0);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      if (getenv("TESSEL_BENCH_WRAPPER") == nullptr) dup2(null, 2);
      setenv("HOME", home_.c_str(), 1);
      std::vector<char *> argv;
      for (std::string &w : command) argv.push_back(w.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(ipc[0]);
    close(pipe[0]);
    ends_.Attach(ipc[1], pipe[1]);
  }
  ~Tessel() {
    close(ends_.console);
    close(ends_.peer);
    int ws = 0;
    if (pid_ > 0) waitpid(pid_, &ws, 0);
    std::string cmd = "rm -rf " + home_;
    if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", home_.c_str());
  }
  Tessel(const Tessel &) = delete;
  Tessel &operator=(const Tessel &) = delete;

  // Answers tessel's start-up calls until the console reads "present"; the
  // bridge is then in its main loop.
  bool Start() {
    WriteAll(ends_.console, wire::Msg().T("VERSION").NL().Rec({"1", "2"}).NL().Bytes());
    WriteAll(ends_.console,
             wire::Msg().T("SUBSCRIBE").NL().Rec({std::string("/vm/#") + kVm + "/"}).NL().Bytes());
    return Pump(kWaitMs, [&] { return present_; });
  }

  // The flows' rounds played by decoding all that comes, each until its
  // last message is in: one LED update, one power command, one question.
  bool Led() {
    int on = ends_.led = 1 - ends_.led;
    SendCall("GuiHost_UpdateLED", {Value::Int(3), Value::Int(on)});
    const char *want = on != 0 ? "on" : "off";
    return Pump(kWaitMs, [&] { return values_["led/dev/#3/state/"] == want; });
  }
  bool AddLed() {
    SendCall("GuiHost_AddLED", {Value::Int(3), Value::Str(std::string("ethernet0")), Value::Int(7)});
    return Pump(kWaitMs, [&] { return !values_["led/dev/#3/key/"].empty(); });
  }
  bool Power() {
    const char *op = (ends_.commands % 2) == 0 ? "powerOn" : "powerOff";
    std::string element = "cmd/##b" + std::to_string(++ends_.commands) + "/";
    WriteAll(ends_.console, ConsoleSet(element + "op/", op));
    return Pump(kWaitMs, [&] { return values_[element + "status/"] == "done"; });
  }
  bool Question() {
    uint64_t event = ++ends_.events;
    char elem[48];
    snprintf(elem, sizeof elem, "msg/event/#_ork%llx/", static_cast<unsigned long long>(event));
    size_t dialogReplies = dialogReplies_;
    uint32_t seq = SendCall("Msg_QuestionRemote",
                            {Value::Strs({"Yes", "No"}), Value::Str(std::string("Go on?"))});
    if (!Pump(kWaitMs, [&] { return seen_.count(elem) != 0; })) return false;
    WriteAll(ends_.console, ConsoleSet(std::string(elem) + "input/choice/", "0"));
    return Pump(kWaitMs,
                [&] { return replies_.count(seq) != 0 && dialogReplies_ > dialogReplies; });
  }

  // Serves both ends until the harness's decoders hold no part of a
  // message: the flows' rounds can take over.
  bool Settle() {
    return Pump(kWaitMs, [&] { return reader_.Buffered() == 0 && dec_.Pending() == 0; });
  }

  void SetUsers(int users) {
    who_ = {"id", "user", "address"};
    for (int u = 1; u <= users; ++u) {
      who_.push_back(std::to_string(u));
      who_.push_back("user" + std::to_string(u));
      who_.push_back("10.0.0." + std::to_string(u % 250 + 1));
    }
  }
  // Serves both ends for ms.
  void Serve(int ms) { Pump(ms, [] { return false; }); }
  // Serves both ends until the users poll has run once.
  bool AwaitUsersPoll() { return Pump(2 * kWaitMs, [&] { return whoCalls_ > 0; }); }

  Ends &ends() { return ends_; }
  pid_t pid() const { return pid_; }
  int64_t started() const { return started_; }
  size_t consoleReceived_ = 0;
  int whoCalls_ = 0;

 private:
  uint32_t SendCall(const std::string &name, const std::vector<Value> &values) {
    uint32_t seq = ends_.nextSeq++;
    WriteAll(ends_.peer, CallFrame(seq, name, values));
    return seq;
  }

  // The peer: what a virtual machine answers at start-up; replies kept.
  void OnFrame(const Frame &f) {
    if (f.IsReply()) {
      replies_[f.header.seq] = true;
      return;
    }
    const IPCMessageRowData *row = ipcwire::FindRow(f.Number());
    if (row == nullptr) return;
    std::string name = row->name;
    if (name == "IPC_InitialMessage") {
      WriteAll(ends_.peer, ReplyFrame(f.header, {Value::Int(1), Value::Int(2)}));
    } else if (name == "IPC_QueryInterface") {
      WriteAll(ends_.peer, ReplyFrame(f.header, {Value::Int(11), Value::Int(4), Value::Int(0),
                                                 Value::Bool(true)}));
      SendCall("Gui_UpdatePaths", {Value::Str(std::string("/vms/b.cfg")), Value::Str(std::string("/vms")),
                                   Value::Str(std::string("/vms/b.log")), Value::Str(std::string("/vms/b.vmss"))});
    } else if (name == "IPC_CallerID") {
      WriteAll(ends_.peer, ReplyFrame(f.header, {Value::Int(3)}));
    } else if (name == "AppState_QueryState") {
      WriteAll(ends_.peer, ReplyFrame(f.header, {Value::Int(0)}));
    } else if (name == "ACL_AccessCheckCaller" || name == "ACL_AccessCheckORK") {
      WriteAll(ends_.peer, ReplyFrame(f.header, {Value::Bool(true)}));
    } else if (name == "ORK_RequestPowerOn" || name == "ORK_RequestPowerOff") {
      SendCall("Gui_AppStateChangeStateCallback",
               {Value::Int(0), Value::Int(name == "ORK_RequestPowerOn" ? 1872 : 1870)});
    } else if (name == "PUI_DialogReply") {
      dialogReplies_++;
    } else if (name == "PUI_Who") {
      whoCalls_++;
      Value table;
      table.type = 's';
      table.array = true;
      for (const std::string &t : who_) table.strs.emplace_back(t);
      WriteAll(ends_.peer, ReplyFrame(f.header, {Value::Int(3), table}));
    } else if (ipcwire::Split(row->signature).hasReply) {
      // Every other call (configuration, host data) gets zeros, as a
      // machine with nothing configured would answer.
      WriteAll(ends_.peer, ReplyFrame(f.header, ipcwire::ZeroValues(ipcwire::Split(row->signature).reply)));
    }
  }

  // The console: notes the values, the event elements and "present" as
  // they arrive.
  void OnMessage(const std::vector<std::string> &tokens) {
    ForEachTuple(tokens, [&](bool set, const std::string &rel, const std::string &value) {
      if (rel == "present/" && value == "1") present_ = true;
      if (set) values_[rel] = value;
      if (rel.compare(0, 15, "msg/event/#_ork") == 0) {
        size_t slash = rel.find('/', 11);
        if (slash != std::string::npos) seen_[rel.substr(0, slash + 1)] = true;
      }
    });
  }

  template <typename Done>
  bool Pump(int ms, Done done) {
    int64_t deadline = NowNs() + int64_t(ms) * 1000000;
    char buf[65536];
    while (!done()) {
      if (NowNs() > deadline) return false;
      struct pollfd p[2] = {{ends_.peer, POLLIN, 0}, {ends_.console, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      if (p[0].revents != 0) {
        ssize_t n = read(ends_.peer, buf, sizeof buf);
        if (n <= 0) return false;
        reader_.Feed(buf, static_cast<size_t>(n));
        Frame f;
        while (reader_.Next(&f) == ipcwire::FrameReader::kFrame) OnFrame(f);
      }
      if (p[1].revents != 0) {
        ssize_t n = read(ends_.console, buf, sizeof buf);
        if (n <= 0) return false;
        consoleReceived_ += static_cast<size_t>(n);
        dec_.Feed(std::string_view(buf, static_cast<size_t>(n)));
        std::vector<std::string> tokens;
        while (dec_.Next(&tokens) == 1) OnMessage(tokens);
      }
    }
    return true;
  }

  std::string home_;
  pid_t pid_ = -1;
  int64_t started_ = 0;
  Ends ends_;
  bool present_ = false;
  size_t dialogReplies_ = 0;
  ipcwire::FrameReader reader_{1u << 22};
  wire::Decoder dec_;
  std::map<uint32_t, bool> replies_;
  std::map<std::string, bool> seen_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> who_ = {"id", "user", "address"};
};

// One of the flows: its rounds made for an end, the check of a tessel
// round's messages, and the relay's script from a checked round.
class Flow {
 public:
  virtual ~Flow() = default;
  // Readies a fresh tessel: whatever the flow needs, then warm-up rounds
  // played by decoding everything.
  virtual bool WarmUp(Tessel &t) = 0;
  virtual std::vector<Step> Make(Ends &e, Expect *expect) const = 0;
  // Empty when the round's messages are what tessel must send.
  virtual std::string Check(const Expect &expect, Ends &e) const = 0;
  virtual std::vector<RelayStep> Script(Ends &e) const = 0;
};

using K = RelayStep::Kind;
RelayStep Read(Side side) { return {K::kRead, side, "", {}}; }
RelayStep Write(Side side, std::string_view bytes) { return {K::kWrite, side, std::string(bytes), {}}; }

// Frame i of the round's frames from tessel, decoded.
bool FrameAt(Ends &e, size_t i, Frame *f) {
  ipcwire::FrameReader reader;
  std::string_view m = e.peerIn.Message(i);
  reader.Feed(m.data(), m.size());
  return reader.Next(f) == ipcwire::FrameReader::kFrame;
}

// The first tokens of the round's first n console messages.
std::string Kinds(Ends &e, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    std::string kind;
    ConsoleValues(e.consoleIn.Message(i), &kind);
    out += (i == 0 ? "" : " ") + kind;
  }
  return out;
}

class LedFlow : public Flow {
 public:
  bool WarmUp(Tessel &t) override {
    if (!t.AddLed()) return false;
    for (int i = 0; i < 10; ++i) {
      if (!t.Led()) return false;
    }
    return true;
  }
  std::vector<Step> Make(Ends &e, Expect *expect) const override {
    expect->value = e.led = 1 - e.led;
    return {{kPeer, CallFrame(e.nextSeq++, "GuiHost_UpdateLED", {Value::Int(3), Value::Int(e.led)}),
             1, 0}};
  }
  std::string Check(const Expect &expect, Ends &e) const override {
    std::string kind;
    auto values = ConsoleValues(e.consoleIn.Message(0), &kind);
    std::string want = expect.value != 0 ? "on" : "off";
    if (kind != "TUPLES" || values["led/dev/#3/state/"] != want) {
      return "the console did not read the LED " + want;
    }
    return "";
  }
  std::vector<RelayStep> Script(Ends &e) const override {
    return {Read(kPeer), Write(kConsole, e.consoleIn.Message(0))};
  }
};

class PowerFlow : public Flow {
 public:
  bool WarmUp(Tessel &t) override {
    for (int i = 0; i < 10; ++i) {
      if (!t.Power()) return false;
    }
    return true;
  }
  std::vector<Step> Make(Ends &e, Expect *expect) const override {
    bool on = (e.commands % 2) == 0;
    expect->value = on;
    expect->element = "cmd/##b" + std::to_string(++e.commands) + "/";
    std::string report = CallFrame(e.nextSeq++, "Gui_AppStateChangeStateCallback",
                                   {Value::Int(0), Value::Int(on ? 1872 : 1870)});
    return {{kConsole, ConsoleSet(expect->element + "op/", on ? "powerOn" : "powerOff"), 0, 1},
            {kPeer, report, 4, 1}};
  }
  std::string Check(const Expect &expect, Ends &e) const override {
    Frame f;
    const char *request = expect.value != 0 ? "ORK_RequestPowerOn" : "ORK_RequestPowerOff";
    if (!FrameAt(e, 0, &f) || f.IsReply() ||
        f.Number() != ipcwire::FindRowByName(request)->number) {
      return std::string("the peer did not receive ") + request;
    }
    std::string kinds = Kinds(e, 4);
    if (kinds != "STATUS TUPLES TUPLES TUPLES" && kinds != "TUPLES STATUS TUPLES TUPLES") {
      return "the console received " + kinds + ", not the write's status and three changes";
    }
    bool done = false;
    for (int i = 0; i < 4; ++i) {
      std::string kind;
      auto values = ConsoleValues(e.consoleIn.Message(i), &kind);
      if (values[expect.element + "status/"] == "done") done = true;
    }
    if (!done) return "the command " + expect.element + " did not end done";
    return "";
  }
  std::vector<RelayStep> Script(Ends &e) const override {
    return {Read(kConsole),
            Write(kConsole, e.consoleIn.Message(0)),
            Write(kPeer, e.peerIn.Message(0)),
            Write(kConsole, e.consoleIn.Message(1)),
            Read(kPeer),
            Write(kConsole, e.consoleIn.Message(2)),
            Write(kConsole, e.consoleIn.Message(3))};
  }
};

class QuestionFlow : public Flow {
 public:
  bool WarmUp(Tessel &t) override {
    for (int i = 0; i < 10; ++i) {
      if (!t.Question()) return false;
    }
    return true;
  }
  std::vector<Step> Make(Ends &e, Expect *expect) const override {
    uint64_t event = ++e.events;
    char elem[48];
    snprintf(elem, sizeof elem, "msg/event/#_ork%llx/", static_cast<unsigned long long>(event));
    expect->element = elem;
    expect->value = static_cast<int>(event % 2);
    expect->seq = e.nextSeq++;
    std::string question = CallFrame(expect->seq, "Msg_QuestionRemote",
                                     {Value::Strs({"Yes", "No"}), Value::Str(std::string("Go on?"))});
    return {{kPeer, question, 1, 0},
            {kConsole, ConsoleSet(expect->element + "input/choice/", std::to_string(expect->value)),
             2, 2}};
  }
  std::string Check(const Expect &expect, Ends &e) const override {
    std::string kind;
    auto values = ConsoleValues(e.consoleIn.Message(0), &kind);
    if (kind != "TUPLES" || values[expect.element + "type/"] != "question") {
      return "the console did not receive the event " + expect.element;
    }
    if (Kinds(e, 2) != "TUPLES STATUS") return "the console received " + Kinds(e, 2);
    Frame reply, dialog;
    std::vector<Value> a, d;
    if (!FrameAt(e, 0, &reply) || !FrameAt(e, 1, &dialog) || !reply.IsReply() ||
        reply.header.seq != expect.seq ||
        !ipcwire::Decode(">d", reply.payload, &a) || a[0].i != expect.value) {
      return "the question's reply does not carry the answer " + std::to_string(expect.value);
    }
    const IPCMessageRowData *row = ipcwire::FindRowByName("PUI_DialogReply");
    if (dialog.IsReply() || dialog.Number() != row->number ||
        !ipcwire::Decode(row->signature, dialog.payload, &d) || d[1].i != expect.value ||
        d[2].i != 0) {
      return "the dialog reply does not carry the answer " + std::to_string(expect.value);
    }
    return "";
  }
  std::vector<RelayStep> Script(Ends &e) const override {
    return {Read(kPeer),
            Write(kConsole, e.consoleIn.Message(0)),
            Read(kConsole),
            Write(kConsole, e.consoleIn.Message(1)),
            Write(kPeer, e.peerIn.Message(0)),
            Write(kPeer, e.peerIn.Message(1))};
  }
};

// A started, warmed-up tessel whose rounds go through its inboxes; the
// CPU time it spent in them.
struct Live {
  std::unique_ptr<Tessel> tessel;
  int64_t cpuAtStart = 0;
  std::unique_ptr<SyscallCount> calls;  // counted from the rounds' start
};

std::string Launch(Flow &flow, Live *live) {
  live->tessel = std::make_unique<Tessel>();
  Tessel &t = *live->tessel;
  if (!t.Start()) return "tessel did not start";
  if (!flow.WarmUp(t)) return "a warm-up round did not end";
  if (!t.Settle()) return "a message of tessel's stayed unfinished after the warm-up";
  live->cpuAtStart = ProcCpuNs(t.pid());
  live->calls = std::make_unique<SyscallCount>(t.pid());
  return "";
}

// Plays one round of the flow on e and, for tessel, checks it.
Played Round(const Flow &flow, Ends &e, bool check) {
  Expect expect;
  std::vector<Step> steps = flow.Make(e, &expect);
  Played p = Play(e, steps);
  if (p.error.empty() && !p.disturbed && check) p.error = flow.Check(expect, e);
  if (p.error.empty()) {
    e.consoleIn.Drop(steps.back().console);
    e.peerIn.Drop(steps.back().peer);
  }
  return p;
}

const char kDisturbed[] = "the users poll came in the first round";

// The first round played through the inboxes, checked: its messages give
// the relay its script, and the counters what crosses per round (messages
// and bytes tessel sends on each side, bytes the harness sends).
std::string Calibrate(benchmark::State &state, const Flow &flow, Ends &e,
                      std::vector<RelayStep> *script) {
  Expect expect;
  std::vector<Step> steps = flow.Make(e, &expect);
  Played p = Play(e, steps);
  if (p.disturbed) return kDisturbed;
  if (p.error.empty()) p.error = flow.Check(expect, e);
  if (!p.error.empty()) return p.error;
  *script = flow.Script(e);
  size_t console = steps.back().console, peer = steps.back().peer, in = 0, out = 0;
  for (const Step &s : steps) in += s.bytes.size();
  for (size_t i = 0; i < console; ++i) out += e.consoleIn.Message(i).size();
  state.counters["console_msgs"] = double(console);
  state.counters["console_bytes"] = double(out);
  out = 0;
  for (size_t i = 0; i < peer; ++i) out += e.peerIn.Message(i).size();
  state.counters["peer_frames"] = double(peer);
  state.counters["peer_bytes"] = double(out);
  state.counters["harness_bytes"] = double(in);
  e.consoleIn.Drop(console);
  e.peerIn.Drop(peer);
  return "";
}

// A tessel launched and its first round played; another tessel when the
// users poll came in that round.
std::string LaunchAndCalibrate(benchmark::State &state, Flow &flow, Live *live,
                               std::vector<RelayStep> *script) {
  std::string error = kDisturbed;
  for (int attempt = 0; attempt < 3 && error == kDisturbed; ++attempt) {
    error = Launch(flow, live);
    if (error.empty()) error = Calibrate(state, flow, live->tessel->ends(), script);
  }
  return error;
}

// Rounds of a flow through tessel and through the relay in turn; the
// iteration's time is tessel's round.
void RunFlow(benchmark::State &state, Flow &flow) {
  signal(SIGPIPE, SIG_IGN);
  OneProcessor pin;
  Live live;
  std::vector<RelayStep> script;
  std::string error = LaunchAndCalibrate(state, flow, &live, &script);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  Relay relay(script);
  for (int i = 0; i < 10 && error.empty(); ++i) error = Round(flow, relay.ends(), false).error;
  if (!error.empty()) {
    state.SkipWithError(("the relay: " + error).c_str());
    return;
  }
  std::vector<double> tesselNs, relayNs;
  int64_t tesselCpu = 0, relayCpu = ProcCpuNs(relay.pid());
  SyscallCount relayCalls(relay.pid());
  int64_t tesselSyscalls = 0;
  bool syscallsCounted = relayCalls.ok() && live.calls->ok();
  int64_t rounds = 0;
  auto replace = [&] {
    tesselCpu += ProcCpuNs(live.tessel->pid()) - live.cpuAtStart;
    tesselSyscalls += live.calls->Calls();
    live = Live();
    std::string error = Launch(flow, &live);
    syscallsCounted = syscallsCounted && (!error.empty() || live.calls->ok());
    return error;
  };
  for (auto _ : state) {
    if (NowNs() - live.tessel->started() > kTesselLifeNs && !(error = replace()).empty()) break;
    bool relayFirst = (rounds & 1) != 0;
    Played r, t;
    if (relayFirst) r = Round(flow, relay.ends(), false);
    t = Round(flow, live.tessel->ends(), true);
    if (!relayFirst) r = Round(flow, relay.ends(), false);
    if (!t.error.empty() || !r.error.empty()) {
      error = t.error.empty() ? "the relay: " + r.error : t.error;
      break;
    }
    state.SetIterationTime(double(t.ns) / 1e9);
    if (t.disturbed) {
      // The users poll came in the round: another tessel takes over.
      if (!(error = replace()).empty()) break;
      continue;
    }
    tesselNs.push_back(double(t.ns));
    relayNs.push_back(double(r.ns));
    rounds++;
  }
  if (!error.empty() || rounds == 0) {
    state.SkipWithError(error.empty() ? "no round was kept" : error.c_str());
    return;
  }
  tesselCpu += ProcCpuNs(live.tessel->pid()) - live.cpuAtStart;
  tesselSyscalls += live.calls->Calls();
  relayCpu = ProcCpuNs(relay.pid()) - relayCpu;
  Bench_SetPercentiles(state, &tesselNs);
  Bench_SetPercentiles(state, &relayNs, "baseline_");
  state.counters["cpu_ns"] = double(tesselCpu) / double(rounds);
  state.counters["baseline_cpu_ns"] = double(relayCpu) / double(rounds);
  // A round thrown away (a users poll came in it) counts in the CPU times
  // and system calls of both: rare.
  if (syscallsCounted) {
    state.counters["syscalls"] = double(tesselSyscalls) / double(rounds);
    state.counters["baseline_syscalls"] = double(relayCalls.Calls()) / double(rounds);
  } else {
    std::string why = !relayCalls.ok() ? relayCalls.why() : live.calls->why();
    fprintf(stderr, "system calls not counted: %s\n", why.c_str());
  }
}

void BM_LedUpdate(benchmark::State &state) {
  LedFlow flow;
  RunFlow(state, flow);
}

void BM_PowerCommand(benchmark::State &state) {
  PowerFlow flow;
  RunFlow(state, flow);
}

void BM_Question(benchmark::State &state) {
  QuestionFlow flow;
  RunFlow(state, flow);
}


// Writes bytes on e's peer end as fast as it takes them while reading the
// console, until done(console inbox) holds; the time that took.
template <typename Done>
Played Burst(Ends &e, const std::string &bytes, Done done) {
  Played p;
  int64_t start = NowNs();
  int64_t deadline = start + int64_t(kWaitMs) * 1000000;
  size_t sent = 0;
  int flags = fcntl(e.peer, F_GETFL);
  fcntl(e.peer, F_SETFL, flags | O_NONBLOCK);
  while (!done(e.consoleIn)) {
    struct pollfd fds[2] = {{e.peer, short(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0},
                            {e.console, POLLIN, 0}};
    if (poll(fds, 2, 100) <= 0) {
      if (NowNs() > deadline) {
        p.error = "the burst timed out";
        break;
      }
      continue;
    }
    if ((fds[0].revents & POLLOUT) != 0) {
      ssize_t n = write(e.peer, bytes.data() + sent, bytes.size() - sent);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (((fds[0].revents & (POLLIN | POLLHUP)) != 0 && !e.peerIn.Read()) ||
        (fds[1].revents != 0 && !e.consoleIn.Read())) {
      p.error = "a descriptor closed";
      break;
    }
    if (!e.peerIn.TakeForeign().empty()) p.disturbed = true;
  }
  fcntl(e.peer, F_SETFL, flags);
  p.ns = NowNs() - start;
  return p;
}

constexpr int kBurst = 2000;

// kBurst LED updates sent back to back, the last one "disconnected".
std::string LedBurst(Ends &e) {
  std::string bytes;
  for (int i = 0; i < kBurst; ++i) {
    int state = i + 1 < kBurst ? i % 2 : 2;
    bytes += CallFrame(e.nextSeq++, "GuiHost_UpdateLED", {Value::Int(3), Value::Int(state)});
  }
  return bytes;
}

// A console message of tessel's setting the LED's state, with another
// state in its place.
std::string WithLedState(std::string_view message, const std::string &state) {
  wire::Decoder dec;
  dec.Feed(message);
  std::vector<std::string> tokens;
  dec.Next(&tokens);
  wire::Msg m;
  for (size_t i = 0; i < tokens.size(); ++i) {
    bool value = i >= 2 && tokens[i - 2].size() >= 6 &&
                 tokens[i - 2].compare(tokens[i - 2].size() - 6, 6, "state/") == 0;
    m.T(value ? state : tokens[i]);
  }
  return m.Bytes();
}

// Sustained LED updates: a burst through tessel until the console reads
// the last, beside the relay carrying the same burst. Neither sends a
// message an update: tessel sends the values changed when its loop comes
// round, the relay the state of the last frame of each read.
void BM_LedBurst(benchmark::State &state) {
  signal(SIGPIPE, SIG_IGN);
  OneProcessor pin;
  LedFlow flow;
  Live live;
  std::vector<RelayStep> script;
  std::string error = LaunchAndCalibrate(state, flow, &live, &script);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::string_view recorded = script[1].bytes;
  Relay relay({{K::kLatestLed, kPeer, "", {WithLedState(recorded, "off"), WithLedState(recorded, "on"),
                                            WithLedState(recorded, "disconnected")}}});
  int64_t tesselNs = 0, relayNs = 0;
  double messages = 0, relayMessages = 0;
  int64_t bursts = 0;
  for (auto _ : state) {
    if (NowNs() - live.tessel->started() > kTesselLifeNs && !(error = Launch(flow, &live)).empty()) {
      break;
    }
    Ends &te = live.tessel->ends(), &re = relay.ends();
    std::string tb = LedBurst(te), rb = LedBurst(re);
    auto last = [](Inbox &in) {
      return in.count() != 0 && in.Message(in.count() - 1).find("disconnected") != std::string::npos;
    };
    Played t, r;
    if ((bursts & 1) != 0) r = Burst(re, rb, last);
    t = Burst(te, tb, last);
    if ((bursts & 1) == 0) r = Burst(re, rb, last);
    if (!t.error.empty() || !r.error.empty()) {
      error = t.error.empty() ? "the relay: " + r.error : t.error;
      break;
    }
    std::string kind;
    auto values = ConsoleValues(te.consoleIn.Message(te.consoleIn.count() - 1), &kind);
    if (!t.disturbed && values["led/dev/#3/state/"] != "disconnected") {
      error = "the console did not read the burst's last state";
      break;
    }
    state.SetIterationTime(double(t.ns) / 1e9);
    size_t received = te.consoleIn.count(), relayed = re.consoleIn.count();
    te.consoleIn.Drop(received);
    re.consoleIn.Drop(relayed);
    if (t.disturbed) {
      if (!(error = Launch(flow, &live)).empty()) break;
      continue;
    }
    te.led = 0;
    tesselNs += t.ns;
    relayNs += r.ns;
    messages += double(received);
    relayMessages += double(relayed);
    bursts++;
  }
  if (!error.empty() || bursts == 0) {
    state.SkipWithError(error.empty() ? "no burst was kept" : error.c_str());
    return;
  }
  state.counters["ns_per_update"] = double(tesselNs) / double(bursts * kBurst);
  state.counters["baseline_ns_per_update"] = double(relayNs) / double(bursts * kBurst);
  state.counters["console_msgs_per_burst"] = messages / double(bursts);
  state.counters["baseline_console_msgs_per_burst"] = relayMessages / double(bursts);
}

constexpr int kIdleSeconds = 10;

// tessel idle for ten seconds (its peer and console served), beside a
// process that only waits in poll(2) a second at a time over the same ten
// seconds: CPU time and resident memory. The window starts five seconds
// after the users poll first ran, so that it holds the next one, once.
void BM_TesselIdle(benchmark::State &state) {
  signal(SIGPIPE, SIG_IGN);
  Tessel t;
  if (!t.Start() || !t.AwaitUsersPoll()) {
    state.SkipWithError("tessel did not start or did not poll its users");
    return;
  }
  pid_t child = fork();
  if (child == 0) {
    for (;;) poll(nullptr, 0, 1000);
  }
  t.Serve(kIdleSeconds * 1000 / 2);
  for (auto _ : state) {
    int64_t tessel = ProcCpuNs(t.pid()), baseline = ProcCpuNs(child);
    t.Serve(kIdleSeconds * 1000);
    state.counters["cpu_ms"] = double(ProcCpuNs(t.pid()) - tessel) / 1e6;
    state.counters["baseline_cpu_ms"] = double(ProcCpuNs(child) - baseline) / 1e6;
    state.counters["rss_mb"] = ProcField(t.pid(), "status", "VmRSS") / 1024.0;
    state.counters["baseline_rss_mb"] = ProcField(child, "status", "VmRSS") / 1024.0;
  }
  state.counters["goal_cpu_ms"] = 10;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// What the users poll sends the console per idle minute: two polls (twenty
// seconds, starting five after the first poll made the list) measured,
// times three.
void BM_UsersPollBytesPerMinute(benchmark::State &state) {
  signal(SIGPIPE, SIG_IGN);
  Tessel t;
  t.SetUsers(static_cast<int>(state.range(0)));
  if (!t.Start() || !t.AwaitUsersPoll()) {
    state.SkipWithError("tessel did not start or did not poll its users");
    return;
  }
  t.Serve(5000);
  for (auto _ : state) {
    size_t before = t.consoleReceived_;
    t.Serve(20000);
    state.counters["console_bytes_per_idle_minute"] = double(t.consoleReceived_ - before) * 3;
  }
}

BENCHMARK(BM_LedUpdate)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(Rounds(3000));
BENCHMARK(BM_PowerCommand)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(Rounds(2000));
BENCHMARK(BM_Question)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(Rounds(2000));
BENCHMARK(BM_LedBurst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TesselIdle)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_UsersPollBytesPerMinute)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCH_OWN_RATIO("BM_LedUpdate", "the relay carrying its message", "p50_ns", 1.3);
BENCH_OWN_RATIO("BM_PowerCommand", "the relay carrying its messages", "p50_ns", 1.5);
BENCH_OWN_RATIO("BM_Question", "the relay carrying its messages", "p50_ns", 1.5);
BENCH_OWN_RATIO("BM_LedBurst", "the relay carrying the burst", "ns_per_update");
BENCH_OWN_RATIO("BM_TesselIdle", "a process waiting in poll(2)", "cpu_ms");
