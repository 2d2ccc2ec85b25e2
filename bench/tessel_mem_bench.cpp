// tessel's memory over many finished console commands: a whole session of
// tessel between the peer simulator and the console simulator (the test
// tools, written from the wire formats), run by tessel-run. The console
// runs 100 commands of a flow, says so and pauses, then 10,000 more, says
// so and pauses again; at each pause tessel's resident memory, CPU time and
// read/write system calls are read from /proc. The figure is the memory
// after the 10,100 commands beside its own baseline, the memory after the
// first 100 (what the live tree needs): a ratio of 1.00 means nothing is
// kept per finished command. Also printed: the growth per 10,000 commands
// and tessel's CPU time and system calls per command.
//
// Flows: power (powerOn and powerOff commands, expect done), request (the
// state requests ork/execState poweredOn and poweredOff) and utility (the
// host's getVmMaxMb, answered at once). Every command must end "done" and
// the three programs exit 0, or the run reports an error.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchmain.h"
#include "procstat.h"

namespace {

constexpr int kWarmCommands = 100;
constexpr int kCommands = 10000;
constexpr int kPauseMs = 3000;
constexpr int kDeadlineSeconds = 600;

struct Flow {
  const char *name;
  // Script lines of one round, and the commands a round makes.
  std::vector<const char *> round;
  int commandsPerRound;
};

const Flow kFlows[] = {
    {"power",
     {"command $vm/cmd/ powerOn in/softOption=hard expect=done",
      "command $vm/cmd/ powerOff in/softOption=hard expect=done"},
     2},
    {"request",
     {"request $vm/ork/execState poweredOn expect=done",
      "request $vm/ork/execState poweredOff expect=done"},
     2},
    {"utility",
     {"command $host/util/memory/cmd/ getVmMaxMb in/hostMemForVms=1000 in/minVmMemPct=30 "
      "expect=done"},
     1},
};

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The child of parent named tessel; 0 while there is none.
pid_t TesselOf(pid_t parent) {
  DIR *d = opendir("/proc");
  if (d == nullptr) return 0;
  pid_t found = 0;
  while (dirent *e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    size_t open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::string comm = stat.substr(open + 1, close - open - 1);
    int ppid = 0;
    if (sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1) continue;
    if (ppid == parent && comm == "tessel") {
      found = pid;
      break;
    }
  }
  closedir(d);
  return found;
}

struct Reading {
  long long rssKb = -1;
  long long cpuNs = 0;
  long long syscalls = 0;
};

Reading Read(pid_t pid) {
  Reading r;
  r.rssKb = ProcField(pid, "status", "VmRSS");
  r.cpuNs = ProcCpuNs(pid);
  r.syscalls = ProcField(pid, "io", "syscr") + ProcField(pid, "io", "syscw");
  return r;
}

// Waits until the console's transcript holds the line, or the session
// ended; false then.
bool AwaitLine(const std::string &transcript, const std::string &line, pid_t run) {
  std::string want = line;
  want += '\n';
  for (;;) {
    std::string text = ReadFile(transcript);
    for (size_t at = text.find(want); at != std::string::npos; at = text.find(want, at + 1)) {
      if (at == 0 || text[at - 1] == '\n') return true;
    }
    if (waitpid(run, nullptr, WNOHANG) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int Count(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

std::string WriteScript(const std::string &dir, const Flow &flow) {
  std::string path = dir + "/session.console";
  std::ofstream out(path);
  out << "handshake\nvm 00000000c0ffee00\nhost tessel-run-host\nsubscribe $vm/ $host/\n";
  auto rounds = [&](int commands) {
    for (int i = 0; i < commands / flow.commandsPerRound; i++) {
      for (const char *line : flow.round) out << line << "\n";
    }
  };
  rounds(kWarmCommands);
  out << "say mark-warm\npause " << kPauseMs << "\n";
  rounds(kCommands);
  out << "say mark-end\npause " << kPauseMs << "\nclose\n";
  return path;
}

void BM_CommandMemory(benchmark::State &state) {
  const Flow &flow = kFlows[state.range(0)];
  state.SetLabel(flow.name);
  signal(SIGPIPE, SIG_IGN);
  for (auto _ : state) {
    char dirTemplate[] = "/tmp/tessel_mem_bench.XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
      state.SkipWithError("no temporary directory");
      return;
    }
    std::string dir = dirTemplate;
    std::string script = WriteScript(dir, flow);
    std::string out = dir + "/run";
    std::string deadline = std::to_string(kDeadlineSeconds);
    std::vector<std::string> args = {TESSEL_RUN_PATH, "--tessel", TESSEL_PATH, "--plain",
                                     "--deadline", deadline, "--out", out,
                                     "--peer", ORK_SIM_PATH, "--model", "vm", "--config",
                                     ORK_SIM_CONFIG, "--fd", "{fd}",
                                     "--console", CONSOLE_SIM_PATH, "--script", script,
                                     "--fd", "{fd}"};
    pid_t run = fork();
    if (run == 0) {
      freopen((dir + "/tessel-run.out").c_str(), "w", stdout);
      dup2(1, 2);
      std::vector<char *> argv;
      for (std::string &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    std::string transcript = out + "/console.out";
    Reading warm, end;
    pid_t tessel = 0;
    bool marked = AwaitLine(transcript, "mark-warm", run);
    if (marked) {
      tessel = TesselOf(run);
      warm = Read(tessel);
      marked = AwaitLine(transcript, "mark-end", run);
      if (marked) end = Read(tessel);
    }
    int status = 0;
    waitpid(run, &status, 0);
    std::string console = ReadFile(transcript);
    int done = Count(console, "ended \"done\"");
    if (!marked || tessel == 0 || warm.rssKb < 0 || end.rssKb < 0) {
      state.SkipWithError(("the session did not reach its marks; see " + dir).c_str());
      return;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || done != kWarmCommands + kCommands) {
      state.SkipWithError(("the session failed (" + std::to_string(done) +
                           " commands done); see " + dir)
                              .c_str());
      return;
    }
    state.counters["rss_kb"] = double(end.rssKb);
    state.counters["baseline_rss_kb"] = double(warm.rssKb);
    state.counters["kb_per_10k_commands"] =
        double(end.rssKb - warm.rssKb) * 10000.0 / double(kCommands);
    state.counters["cpu_us_per_command"] = double(end.cpuNs - warm.cpuNs) / 1e3 / kCommands;
    state.counters["syscalls_per_command"] = double(end.syscalls - warm.syscalls) / kCommands;
    std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0) state.SkipWithError("could not remove the session's files");
  }
}

BENCHMARK(BM_CommandMemory)->DenseRange(0, 2)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCH_OWN_RATIO("BM_CommandMemory", "the memory after the first 100 commands", "rss_kb", 1.1);
