// The bridge as a whole program, beside raw baselines in the same binary:
// a question of the legacy peer reaching the console and the console's
// answer reaching the peer, beside the four raw socketpair hops of the same
// bytes through a relay process; and tessel idle (CPU time over ten idle
// seconds, resident memory after start-up with the full schema declared)
// beside a process that only waits in poll(2) with tessel's one-second
// wait. The peer and the console are played here with the independent
// codecs (ipcwire, the test wire codec); tessel is the program itself.
// Also: a peer's LED update reaching the console's mirror beside the two
// raw hops it crosses (latency p50/p99, sustained updates per second); a
// power command's round trip (console command, peer request, state back,
// command done) beside four raw hops; and the bytes the users poll sends
// the console per idle minute with 1 and 50 users.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchmain.h"
#include "ipcwire.h"
#include "support/wire_codec.h"

namespace {

using ipcwire::Frame;
using ipcwire::Value;

constexpr const char *kVm = "0123456789abcdef";

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool WriteAll(int fd, const std::string &bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadExactly(int fd, size_t count) {
  char buf[65536];
  while (count > 0) {
    ssize_t n = read(fd, buf, std::min(count, sizeof buf));
    if (n <= 0) return false;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// tessel between this process's peer (ipc) and console (pipe) ends.
class Tessel {
 public:
  Tessel() {
    char dir[] = "/tmp/tessel-bench.XXXXXX";
    home_ = mkdtemp(dir);
    mkdir((home_ + "/.pellor").c_str(), 0755);
    std::ofstream(home_ + "/.pellor/preferences")
        << "compat.log.filename = \"" << home_ << "/tessel.log\"\nlog.keep = \"FALSE\"\n";
    int ipc[2], pipe[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, ipc);
    socketpair(AF_UNIX, SOCK_STREAM, 0, pipe);
    std::string args = std::string("vm=") + kVm + ";hostUUID=bench;vmdbPipeHandle=" +
                       std::to_string(pipe[0]);
    std::string fd = std::to_string(ipc[0]);
    pid_ = fork();
    if (pid_ == 0) {
      close(ipc[1]);
      close(pipe[1]);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      setenv("HOME", home_.c_str(), 1);
      execl(TESSEL_PATH, "tessel", "-H", fd.c_str(), "-I", "-@", args.c_str(), nullptr);
      _exit(127);
    }
    close(ipc[0]);
    close(pipe[0]);
    peer_ = ipc[1];
    console_ = pipe[1];
  }
  ~Tessel() {
    close(console_);
    close(peer_);
    int ws = 0;
    waitpid(pid_, &ws, 0);
    std::string cmd = "rm -rf " + home_;
    if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", home_.c_str());
  }
  Tessel(const Tessel &) = delete;
  Tessel &operator=(const Tessel &) = delete;

  // Answers tessel's start-up calls until the console reads "present"; the
  // bridge is then in its main loop.
  bool Start() {
    WriteAll(console_, wire::Msg().T("VERSION").NL().Rec({"1", "2"}).NL().Bytes());
    WriteAll(console_, wire::Msg().T("SUBSCRIBE").NL().Rec({std::string("/vm/#") + kVm + "/"}).NL().Bytes());
    return Pump(20000, [&] { return present_; });
  }

  // One question of the peer, answered by the console with 0.
  bool Question() {
    uint64_t event = ++events_;
    char elem[48];
    snprintf(elem, sizeof elem, "msg/event/#_ork%llx/", static_cast<unsigned long long>(event));
    uint32_t seq = SendCall("Msg_QuestionRemote",
                            {Value::Strs({"Yes", "No"}), Value::Str(std::string("Go on?"))});
    if (!Pump(20000, [&] { return seen_.count(elem) != 0; })) return false;
    std::string answer = wire::Msg().T("TUPLES").T(std::string("/vm/#") + kVm + "/").NL()
                             .Rec({"1", "0", std::string(elem) + "input/choice/", "1", "0"})
                             .NL()
                             .Bytes();
    consoleSent_ += answer.size();
    WriteAll(console_, answer);
    return Pump(20000, [&] { return replies_.count(seq) != 0; });
  }

  // One LED update of the peer, until the console's mirror shows it.
  bool Led(int on) {
    SendCall("GuiHost_UpdateLED", {Value::Int(3), Value::Int(on)});
    const char *want = on != 0 ? "on" : "off";
    return Pump(20000, [&] { return values_["led/dev/#3/state/"] == want; });
  }
  // n LED updates sent back to back (the last "disconnected"), until the
  // console's mirror shows the last.
  bool LedBurst(int n) {
    for (int i = 0; i < n; ++i) {
      SendCall("GuiHost_UpdateLED", {Value::Int(3), Value::Int(i + 1 < n ? i % 2 : 2)});
    }
    return Pump(20000, [&] { return values_["led/dev/#3/state/"] == "disconnected"; });
  }
  bool AddLed() {
    SendCall("GuiHost_AddLED", {Value::Int(3), Value::Str(std::string("ethernet0")), Value::Int(7)});
    return Pump(20000, [&] { return !values_["led/dev/#3/key/"].empty(); });
  }
  // One power command of the console, carried out by the peer, until the
  // console reads its status "done".
  bool Power() {
    const char *op = (commands_ % 2) == 0 ? "powerOn" : "powerOff";
    std::string element = "cmd/##b" + std::to_string(++commands_) + "/";
    std::string write = wire::Msg().T("TUPLES").T(std::string("/vm/#") + kVm + "/").NL()
                            .Rec({"1", "0", element + "op/", "1", op})
                            .NL()
                            .Bytes();
    consoleSent_ += write.size();
    WriteAll(console_, write);
    return Pump(20000, [&] { return values_[element + "status/"] == "done"; });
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

  pid_t pid() const { return pid_; }
  // Bytes each side sent and received so far.
  size_t peerSent_ = 0, peerReceived_ = 0, consoleSent_ = 0, consoleReceived_ = 0;

 private:
  uint32_t SendCall(const std::string &name, const std::vector<Value> &values) {
    const IPCMessageRowData *row = ipcwire::FindRowByName(name);
    ipcwire::Header h;
    h.seq = nextSeq_++;
    h.type = static_cast<uint16_t>(row->number);
    h.pri = 4;
    std::string bytes = ipcwire::EncodeFrame(h, ipcwire::Encode(ipcwire::Split(row->signature).args, values));
    peerSent_ += bytes.size();
    WriteAll(peer_, bytes);
    return h.seq;
  }

  void Reply(const Frame &f, const std::vector<Value> &values) {
    const IPCMessageRowData *row = ipcwire::FindRow(f.Number());
    ipcwire::Header h = f.header;
    h.type |= ipcwire::kReplyBit;
    WriteAll(peer_, ipcwire::EncodeFrame(h, ipcwire::Encode(ipcwire::Split(row->signature).reply, values)));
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
      Reply(f, {Value::Int(1), Value::Int(2)});
    } else if (name == "IPC_QueryInterface") {
      Reply(f, {Value::Int(11), Value::Int(4), Value::Int(0), Value::Bool(true)});
      SendCall("Gui_UpdatePaths", {Value::Str(std::string("/vms/b.cfg")), Value::Str(std::string("/vms")),
                                   Value::Str(std::string("/vms/b.log")), Value::Str(std::string("/vms/b.vmss"))});
    } else if (name == "IPC_CallerID") {
      Reply(f, {Value::Int(3)});
    } else if (name == "AppState_QueryState") {
      Reply(f, {Value::Int(0)});
    } else if (name == "ACL_AccessCheckCaller" || name == "ACL_AccessCheckORK") {
      Reply(f, {Value::Bool(true)});
    } else if (name == "ORK_RequestPowerOn" || name == "ORK_RequestPowerOff") {
      SendCall("Gui_AppStateChangeStateCallback",
               {Value::Int(0), Value::Int(name == "ORK_RequestPowerOn" ? 1872 : 1870)});
    } else if (name == "PUI_Who") {
      Value table;
      table.type = 's';
      table.array = true;
      for (const std::string &t : who_) table.strs.emplace_back(t);
      Reply(f, {Value::Int(3), table});
    } else if (ipcwire::Split(row->signature).hasReply) {
      // Every other call (configuration, host data) gets zeros, as a
      // machine with nothing configured would answer.
      Reply(f, ipcwire::ZeroValues(ipcwire::Split(row->signature).reply));
    }
  }

  // The console: notes the event elements and "present" as they arrive.
  void OnMessage(const std::vector<std::string> &tokens) {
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
      if (rel == "present/" && rec[4] == "1") present_ = true;
      if (rec[0] == "1") values_[rel] = rec[4];
      if (rel.compare(0, 15, "msg/event/#_ork") == 0) {
        size_t slash = rel.find('/', 11);
        if (slash != std::string::npos) seen_[rel.substr(0, slash + 1)] = true;
      }
    }
  }

  template <typename Done>
  bool Pump(int ms, Done done) {
    int64_t deadline = NowNs() + int64_t(ms) * 1000000;
    char buf[65536];
    while (!done()) {
      if (NowNs() > deadline) return false;
      struct pollfd p[2] = {{peer_, POLLIN, 0}, {console_, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      if (p[0].revents != 0) {
        ssize_t n = read(peer_, buf, sizeof buf);
        if (n <= 0) return false;
        peerReceived_ += static_cast<size_t>(n);
        reader_.Feed(buf, static_cast<size_t>(n));
        Frame f;
        while (reader_.Next(&f) == ipcwire::FrameReader::kFrame) OnFrame(f);
      }
      if (p[1].revents != 0) {
        ssize_t n = read(console_, buf, sizeof buf);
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
  int peer_ = -1, console_ = -1;
  uint32_t nextSeq_ = 1;
  uint64_t events_ = 0;
  bool present_ = false;
  ipcwire::FrameReader reader_{1u << 22};
  wire::Decoder dec_;
  std::map<uint32_t, bool> replies_;
  std::map<std::string, bool> seen_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> who_ = {"id", "user", "address"};
  int commands_ = 0;
};

// The bytes one question moves each way, as the tessel run measured them.
struct HopSizes {
  size_t peerOut = 0, consoleIn = 0, consoleOut = 0, peerIn = 0;
};
HopSizes gSizes;
double gRawNsPerQuestion = 0;

void BM_QuestionThroughTessel(benchmark::State &state) {
  signal(SIGPIPE, SIG_IGN);
  Tessel t;
  if (!t.Start()) {
    state.SkipWithError("tessel did not start");
    return;
  }
  size_t ps = t.peerSent_, pr = t.peerReceived_, cs = t.consoleSent_, cr = t.consoleReceived_;
  int64_t n = 0;
  for (auto _ : state) {
    if (!t.Question()) {
      state.SkipWithError("the question was not answered");
      return;
    }
    n++;
  }
  gSizes = {(t.peerSent_ - ps) / n, (t.consoleReceived_ - cr) / n, (t.consoleSent_ - cs) / n,
            (t.peerReceived_ - pr) / n};
  state.counters["peer_out_bytes"] = double(gSizes.peerOut);
  state.counters["console_in_bytes"] = double(gSizes.consoleIn);
  state.counters["console_out_bytes"] = double(gSizes.consoleOut);
  state.counters["peer_in_bytes"] = double(gSizes.peerIn);
}

// Relays fixed byte counts through a process in tessel's place: each round
// peerOut bytes in, consoleIn bytes out, and (with four hops) consoleOut
// bytes back in and peerIn bytes back out.
struct RawRelay {
  int peer = -1, console = -1;
  pid_t pid = -1;
  RawRelay(size_t peerOut, size_t consoleIn, size_t consoleOut, size_t peerIn) {
    int a[2], b[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, a);
    socketpair(AF_UNIX, SOCK_STREAM, 0, b);
    pid = fork();
    if (pid == 0) {
      close(a[0]);
      close(b[0]);
      std::string toConsole(consoleIn, 'c'), toPeer(peerIn, 'p');
      while (ReadExactly(a[1], peerOut) && WriteAll(b[1], toConsole) &&
             (consoleOut == 0 || (ReadExactly(b[1], consoleOut) && WriteAll(a[1], toPeer)))) {
      }
      _exit(0);
    }
    close(a[1]);
    close(b[1]);
    peer = a[0];
    console = b[0];
  }
  ~RawRelay() {
    close(peer);
    close(console);
    waitpid(pid, nullptr, 0);
  }
};

// The same bytes over the same four crossings, a relay process in tessel's
// place: peer -> relay -> console -> relay -> peer.
void BM_FourRawHops(benchmark::State &state) {
  if (gSizes.peerOut == 0) {
    state.SkipWithError("needs the tessel run's sizes");
    return;
  }
  HopSizes s = gSizes;
  RawRelay relay(s.peerOut, s.consoleIn, s.consoleOut, s.peerIn);
  std::string question(s.peerOut, 'q'), answer(s.consoleOut, 'a');
  int64_t start = NowNs(), n = 0;
  for (auto _ : state) {
    WriteAll(relay.peer, question);
    ReadExactly(relay.console, s.consoleIn);
    WriteAll(relay.console, answer);
    ReadExactly(relay.peer, s.peerIn);
    n++;
  }
  gRawNsPerQuestion = double(NowNs() - start) / double(n);
}

// The ratio of the two above, measured again side by side.
void BM_QuestionRatio(benchmark::State &state) {
  signal(SIGPIPE, SIG_IGN);
  Tessel t;
  if (!t.Start() || gRawNsPerQuestion == 0) {
    state.SkipWithError("needs tessel and the raw baseline");
    return;
  }
  int64_t start = NowNs(), n = 0;
  for (auto _ : state) {
    if (!t.Question()) {
      state.SkipWithError("the question was not answered");
      return;
    }
    n++;
  }
  double tesselNs = double(NowNs() - start) / double(n);
  state.counters["tessel_us"] = tesselNs / 1000;
  state.counters["raw_hops_us"] = gRawNsPerQuestion / 1000;
  state.counters["ratio_vs_raw"] = tesselNs / gRawNsPerQuestion;
  state.counters["goal_ratio"] = 1.5;
}

// User and system CPU time of a process, in milliseconds.
double CpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream words(line.substr(line.rfind(')') + 2));
  std::string w;
  long utime = 0, stime = 0;
  for (int field = 3; words >> w; ++field) {
    if (field == 14) utime = atol(w.c_str());
    if (field == 15) {
      stime = atol(w.c_str());
      break;
    }
  }
  return double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

double RssMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 6, "VmRSS:") == 0) return atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

constexpr int kIdleSeconds = 10;

// The CPU time a process spends while this one sleeps for the idle time.
double IdleCpuMs(benchmark::State &state, pid_t pid) {
  double cpu = 0;
  for (auto _ : state) {
    double before = CpuMs(pid);
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    cpu = CpuMs(pid) - before;
  }
  return cpu;
}

void BM_TesselIdle(benchmark::State &state) {
  signal(SIGPIPE, SIG_IGN);
  Tessel t;
  if (!t.Start()) {
    state.SkipWithError("tessel did not start");
    return;
  }
  double rss = RssMb(t.pid());
  state.counters["cpu_ms_per_10s_idle"] = IdleCpuMs(state, t.pid());
  state.counters["goal_cpu_ms"] = 10;
  state.counters["rss_mb_after_start"] = rss;
}

// A process that does nothing but wait in poll(2) a second at a time.
void BM_IdlePollBaseline(benchmark::State &state) {
  pid_t child = fork();
  if (child == 0) {
    for (;;) poll(nullptr, 0, 1000);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double rss = RssMb(child);
  state.counters["cpu_ms_per_10s_idle"] = IdleCpuMs(state, child);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  state.counters["rss_mb"] = rss;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size())))];
}

// A peer's LED update reaching the console's mirror, beside the two raw
// hops of the same bytes (peer -> relay -> console).
void BM_LedUpdateRatio(benchmark::State &state) {
  signal(SIGPIPE, SIG_IGN);
  Tessel t;
  if (!t.Start() || !t.AddLed()) {
    state.SkipWithError("tessel did not start");
    return;
  }
  std::vector<double> tesselUs, rawUs;
  size_t ps = t.peerSent_, cr = t.consoleReceived_;
  int on = 1;
  for (auto _ : state) {
    int64_t start = NowNs();
    if (!t.Led(on)) {
      state.SkipWithError("the update did not arrive");
      return;
    }
    tesselUs.push_back(double(NowNs() - start) / 1000);
    on = 1 - on;
  }
  size_t peerOut = (t.peerSent_ - ps) / tesselUs.size();
  size_t consoleIn = (t.consoleReceived_ - cr) / tesselUs.size();
  {
    RawRelay relay(peerOut, consoleIn, 0, 0);
    std::string update(peerOut, 'u');
    for (size_t i = 0; i < tesselUs.size(); ++i) {
      int64_t start = NowNs();
      WriteAll(relay.peer, update);
      ReadExactly(relay.console, consoleIn);
      rawUs.push_back(double(NowNs() - start) / 1000);
    }
  }
  // Sustained: a burst of updates until the last one shows.
  const int kBurst = 2000;
  int64_t start = NowNs();
  bool burst = t.LedBurst(kBurst);
  double burstS = double(NowNs() - start) / 1e9;
  state.counters["p50_us"] = Percentile(tesselUs, 0.5);
  state.counters["p99_us"] = Percentile(tesselUs, 0.99);
  state.counters["raw_p50_us"] = Percentile(rawUs, 0.5);
  state.counters["raw_p99_us"] = Percentile(rawUs, 0.99);
  state.counters["ratio_p50"] = Percentile(tesselUs, 0.5) / Percentile(rawUs, 0.5);
  state.counters["ratio_p99"] = Percentile(tesselUs, 0.99) / Percentile(rawUs, 0.99);
  state.counters["updates_per_s"] = burst ? kBurst / burstS : 0;
  state.counters["goal_ratio"] = 1.5;
}

// A power command's round trip (console command -> peer request -> state
// back -> command done), beside four raw hops of the same bytes.
void BM_PowerRoundTripRatio(benchmark::State &state) {
  signal(SIGPIPE, SIG_IGN);
  Tessel t;
  if (!t.Start()) {
    state.SkipWithError("tessel did not start");
    return;
  }
  size_t ps = t.peerSent_, pr = t.peerReceived_, cs = t.consoleSent_, cr = t.consoleReceived_;
  int64_t start = NowNs(), n = 0;
  for (auto _ : state) {
    if (!t.Power()) {
      state.SkipWithError("the command did not end");
      return;
    }
    n++;
  }
  double tesselNs = double(NowNs() - start) / double(n);
  // The same bytes in the order they travel: console -> relay -> peer ->
  // relay -> console.
  size_t consoleOut = (t.consoleSent_ - cs) / n, peerIn = (t.peerReceived_ - pr) / n;
  size_t peerOut = (t.peerSent_ - ps) / n, consoleIn = (t.consoleReceived_ - cr) / n;
  RawRelay relay(consoleOut, peerIn, peerOut, consoleIn);
  std::string command(consoleOut, 'c'), report(peerOut, 'r');
  int64_t rawStart = NowNs();
  for (int64_t i = 0; i < n; ++i) {
    WriteAll(relay.peer, command);
    ReadExactly(relay.console, peerIn);
    WriteAll(relay.console, report);
    ReadExactly(relay.peer, consoleIn);
  }
  double rawNs = double(NowNs() - rawStart) / double(n);
  state.counters["tessel_us"] = tesselNs / 1000;
  state.counters["raw_hops_us"] = rawNs / 1000;
  state.counters["ratio_vs_raw"] = tesselNs / rawNs;
  state.counters["goal_ratio"] = 1.5;
}

// What the users poll sends the console per idle minute: two polls (twenty
// seconds) measured, times three.
void BM_UsersPollBytesPerMinute(benchmark::State &state) {
  signal(SIGPIPE, SIG_IGN);
  Tessel t;
  t.SetUsers(static_cast<int>(state.range(0)));
  if (!t.Start()) {
    state.SkipWithError("tessel did not start");
    return;
  }
  t.Serve(11000);  // the first poll has made the list
  for (auto _ : state) {
    size_t before = t.consoleReceived_;
    t.Serve(20000);
    state.counters["console_bytes_per_idle_minute"] = double(t.consoleReceived_ - before) * 3;
  }
}

BENCHMARK(BM_LedUpdateRatio)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_PowerRoundTripRatio)->Unit(benchmark::kMicrosecond)->Iterations(1000);
BENCHMARK(BM_UsersPollBytesPerMinute)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_QuestionThroughTessel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FourRawHops)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QuestionRatio)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_TesselIdle)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_IdlePollBaseline)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCH_RATIO("BM_QuestionThroughTessel", "BM_FourRawHops");
BENCH_RATIO("BM_TesselIdle", "BM_IdlePollBaseline");
