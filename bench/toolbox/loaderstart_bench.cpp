// Process start to main window mapped, under a private Xvfb: the loader with
// a script of the toolbox's size built in, the same loader sourcing that
// script from disk, and wish with a script that only waits for the map. The
// loader's children talk to the simulated call port the tests use, since
// the toolbox starts only where it finds a hypervisor.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include "benchmain.h"
#include "support/simport.h"
#include "toolbox/FreeBSD/etloader.h"
#include "toolbox/builtinfile.h"

namespace {

// About the size of the toolbox's own scripts (100 KB of procedures).
std::string ScriptOfToolboxSize() {
  std::string s;
  for (int i = 0; s.size() < 100000; i++) {
    s += "proc p" + std::to_string(i) +
         " {a b} {\n  global state\n  set state(x$a) [expr {$b * 2}]\n"
         "  if {$a > 10} { return [string repeat x $a] }\n  return {}\n}\n";
  }
  return s + "label .l -text loaded\npack .l\nbind .l <Map> {puts mapped; flush stdout; exit}\n";
}

// A private Xvfb. A server that is shutting down on this machine (another
// program's) can take the socket file of a display number a new server has
// just been given, so a display is checked before it is used and replaced
// when it can no longer be reached.
class XServer {
 public:
  XServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~XServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string &name() const { return name_; }
  // Whether a client can connect now.
  bool Reachable() const {
    if (name_.empty()) return false;
    ::Display *d = XOpenDisplay(name_.c_str());
    if (d == nullptr) return false;
    XCloseDisplay(d);
    return true;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Runs body in a child whose standard output is a pipe; the time until the
// child printed "mapped", in seconds (negative when it never did: it ended
// first, or nothing came within two minutes, which only a broken start
// takes). The wait is for that line or the child's end, whichever comes:
// a loaded machine may take long, and a signal only restarts the wait.
// *why says what the child wrote on standard error when it never mapped.
template <typename Body>
double TimeToMapped(Body body, std::string *why) {
  int out[2], err[2];
  if (pipe(out) != 0) return -1;
  if (pipe(err) != 0) return -1;
  auto start = std::chrono::steady_clock::now();
  auto limit = start + std::chrono::minutes(2);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    body();
    _exit(3);
  }
  close(out[1]);
  close(err[1]);
  std::string text;
  char buf[256];
  while (text.find("mapped") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p = {out[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bool mapped = text.find("mapped") != std::string::npos;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  if (!mapped) {
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) why->append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  close(err[0]);
  return mapped ? seconds : -1;
}

XServer *gServer = nullptr;
std::string gScript;

// The X server goes with the program.
struct StopServer {
  ~StopServer() { delete gServer; }
} gStopServer;

// A server that can be reached, started anew when the one there is cannot
// (a few tries); DISPLAY names it. False when none could be had.
bool ReachableServer() {
  for (int tries = 0; tries < 5; ++tries) {
    if (gServer != nullptr && gServer->Reachable()) {
      setenv("DISPLAY", gServer->name().c_str(), 1);
      return true;
    }
    delete gServer;
    gServer = new XServer;
  }
  return false;
}

void Run(benchmark::State &state, const std::function<void()> &body) {
  if (gScript.empty()) gScript = ScriptOfToolboxSize();
  for (auto _ : state) {
    std::string why;
    double seconds = -1;
    // A start that failed because the display went away is run again on a
    // fresh one; any other failure is the benchmark's.
    for (int tries = 0; tries < 3 && seconds < 0; ++tries) {
      if (!ReachableServer()) {
        why = "no X server could be started";
        break;
      }
      why.clear();
      seconds = TimeToMapped(body, &why);
      if (seconds < 0 && gServer->Reachable()) break;
    }
    if (seconds < 0) {
      state.SkipWithError(("the window was never mapped: " + why).c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_LoaderBuiltin(benchmark::State &state) {
  Run(state, [] {
    Et_IndexBuiltinFiles();  // the table's toolbox.tcl first, so the stand-in hides it
    Et_AddBuiltinFile("toolbox.tcl", gScript.c_str(), static_cast<int>(gScript.size()));
    new SimPort;
    char arg0[] = "pellor-toolbox-builtin";
    char *argv[] = {arg0, nullptr};
    Et_StartApplication(1, argv);
  });
}

void BM_LoaderFromDisk(benchmark::State &state) {
  static std::string path = std::filesystem::temp_directory_path().string() + "/loaderstart_" +
                            std::to_string(getpid()) + ".tcl";
  if (gScript.empty()) gScript = ScriptOfToolboxSize();
  std::ofstream(path) << gScript;
  Run(state, [] {
    static std::string stub = "source " + path + "\n";
    Et_IndexBuiltinFiles();
    Et_AddBuiltinFile("toolbox.tcl", stub.c_str(), static_cast<int>(stub.size()));
    new SimPort;
    char arg0[] = "pellor-toolbox-builtin";
    char *argv[] = {arg0, nullptr};
    Et_StartApplication(1, argv);
  });
  unlink(path.c_str());
}

void BM_WishMinimal(benchmark::State &state) {
  static std::string path = std::filesystem::temp_directory_path().string() + "/wishstart_" +
                            std::to_string(getpid()) + ".tcl";
  std::ofstream(path) << "bind . <Map> {puts mapped; flush stdout; exit}\n";
  Run(state, [] { execlp("wish", "wish", path.c_str(), nullptr); });
  unlink(path.c_str());
}

BENCHMARK(BM_LoaderBuiltin)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_LoaderFromDisk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_WishMinimal)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCH_RATIO("BM_LoaderBuiltin", "BM_WishMinimal");
BENCH_RATIO("BM_LoaderFromDisk", "BM_WishMinimal");

}  // namespace
