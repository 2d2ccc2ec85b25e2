// The demonstration's tour tells each side's lines under the step that
// caused them: a side starts a step only once the other side's part of the
// step before has ended, however slow one of them is. The steps run here as
// the demonstration joins them, with tessel between the two simulators and
// a relay in this process on the peer's link that can hold back what the
// peer writes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.h"
#include "support/tls_certs.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kVm[] = "5d2a8c1f0b3e4a67";
const char kHostUuid[] = "564d1e2a-9c7b-4e11-8f3a-2261c0de0b77";

std::string Replace(std::string s, const std::string &key, const std::string &value) {
  for (size_t at = 0; (at = s.find(key, at)) != std::string::npos; at += value.size()) {
    s.replace(at, key.size(), value);
  }
  return s;
}

// A line's conditions on the peer's interface major ("?>=N", "?<N"), taken
// off; false when the line is not for this peer.
bool ForThisPeer(std::string *line, int major) {
  while (line->size() > 2 && (*line)[0] == '?') {
    size_t blank = line->find(' ');
    std::string cond = line->substr(0, blank);
    bool atLeast = cond.compare(0, 3, "?>=") == 0;
    int n = atoi(cond.c_str() + (atLeast ? 3 : 2));
    if (atLeast ? major < n : major >= n) return false;
    *line = blank == std::string::npos ? "" : line->substr(blank + 1);
  }
  return true;
}

// The [peer] and [console] parts of the tour's steps, each step's opened by
// its marker "say @@N", as the demonstration joins them.
void JoinTour(const std::vector<std::string> &steps, const std::string &version, std::string *peer,
              std::string *console) {
  int major = atoi(version.c_str());
  int n = 0;
  for (const std::string &step : steps) {
    ++n;
    std::ifstream in(std::string(SOURCE_DIR) + "/tools/tessel-run/tour/" + step);
    ASSERT_TRUE(in) << step;
    std::string *part = nullptr;
    for (std::string line; std::getline(in, line);) {
      if (line == "[peer]" || line == "[console]") {
        part = line == "[peer]" ? peer : console;
        *part += "say @@" + std::to_string(n) + "\n";
      } else if (part != nullptr && !line.empty() && line[0] != '#' && ForThisPeer(&line, major)) {
        line = Replace(Replace(Replace(line, "$VM", kVm), "$HOSTUUID", kHostUuid),
                       "$PEERVERSION", version);
        *part += line + "\n";
      }
    }
  }
}

// Runs argv with its output into outPath and every descriptor but keep
// closed.
pid_t Start(const std::vector<std::string> &argv, const std::string &outPath,
            const std::vector<int> &keep, const std::string &home, const std::string &etc) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int in = open("/dev/null", O_RDONLY);
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  for (int fd = 3; fd < 1024; ++fd) {
    if (std::find(keep.begin(), keep.end(), fd) == keep.end()) close(fd);
  }
  if (!home.empty()) setenv("HOME", home.c_str(), 1);
  if (!etc.empty()) setenv("PELLOR_TEST_ETC", etc.c_str(), 1);
  std::vector<char *> cargs;
  for (const std::string &a : argv) cargs.push_back(const_cast<char *>(a.c_str()));
  cargs.push_back(nullptr);
  execv(cargs[0], cargs.data());
  _exit(127);
}

// Carries the peer's link between tessel's end and the peer's: what tessel
// writes goes on at once, what the peer writes waits holdMs first while
// slow is set (in order). Ends when either side closes, closing the other.
void Relay(int tessel, int peer, const std::atomic<bool> *slow, int holdMs) {
  std::deque<std::pair<Clock::time_point, std::string>> held;
  bool peerOpen = true;
  for (;;) {
    int wait = 50;
    if (!held.empty()) {
      auto due = std::chrono::duration_cast<std::chrono::milliseconds>(held.front().first -
                                                                        Clock::now());
      wait = static_cast<int>(std::max<long>(0, std::min<long>(due.count(), 50)));
    }
    struct pollfd p[2] = {{tessel, POLLIN, 0}, {peer, static_cast<short>(peerOpen ? POLLIN : 0), 0}};
    poll(p, 2, wait);
    char buf[65536];
    if (p[0].revents != 0) {
      ssize_t n = read(tessel, buf, sizeof buf);
      if (n <= 0) break;
      if (write(peer, buf, static_cast<size_t>(n)) != n) break;
    }
    if (peerOpen && p[1].revents != 0) {
      ssize_t n = read(peer, buf, sizeof buf);
      if (n <= 0) {
        peerOpen = false;
      } else {
        auto due = Clock::now() + std::chrono::milliseconds(slow->load() ? holdMs : 0);
        held.emplace_back(due, std::string(buf, static_cast<size_t>(n)));
      }
    }
    while (!held.empty() && held.front().first <= Clock::now()) {
      const std::string &bytes = held.front().second;
      if (write(tessel, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) break;
      held.pop_front();
    }
    if (!peerOpen && held.empty()) break;
  }
  shutdown(tessel, SHUT_RDWR);
  shutdown(peer, SHUT_RDWR);
}

bool Has(const std::string &text, const std::string &needle) {
  return text.find(needle) != std::string::npos;
}

// What a side printed during step k (after its marker "@@k").
std::string Part(const std::string &out, int k) {
  std::string mark = "@@" + std::to_string(k) + "\n";
  size_t at = out.find(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  size_t end = out.find("@@", at);
  return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// How the tour's steps are run: the peer's interface, its further
// options, TLS on its link, and whether the link slows down from the
// console's cancel on.
struct TourOptions {
  std::string version = "11.4";
  std::vector<std::string> peerArgs;
  bool tls = false;
  bool slowFromCancel = false;
};

struct TourRun {
  std::string peer, console, all;
  int status[3] = {-1, -1, -1};  // tessel, peer, console
  bool slowed = false;
};

// Runs the steps as the demonstration joins them, tessel between ork-sim
// (through the relay) and vmdb-console-sim; each program's output in a file
// of dir.
TourRun RunTour(const TempDir &dir, const std::vector<std::string> &steps, const TourOptions &o) {
  TourRun run;
  std::string peerScenario, consoleScript;
  JoinTour(steps, o.version, &peerScenario, &consoleScript);
  std::string scenario = dir.Write("peer.scenario", peerScenario);
  std::string script = dir.Write("console.script", consoleScript);
  std::string home = dir.Path("home");
  dir.Write("home/.pellor/preferences", "compat.log.filename = \"" + home + "/tessel.log\"\n");
  std::vector<std::string> peerTls;
  std::string etc;
  TlsCerts certs;
  if (o.tls) {
    EXPECT_TRUE(certs.ok);
    etc = dir.Path("etc");
    dir.Write("etc/pellor-console/config", "ssl.trustFile = \"" + certs.ca + "\"\n");
    peerTls = {"--tls-cert", certs.cert, "--tls-key", certs.key};
  }

  int link[2], relayed[2], pipe[2];
  EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, link));
  EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, relayed));
  EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pipe));
  std::string tesselArgs = std::string("vm=") + kVm + ";hostUUID=" + kHostUuid +
                           ";hostName=demo-host;vmdbPipeHandle=" + std::to_string(pipe[0]);
  std::vector<std::string> targs = {o.tls ? TESSEL_TEST_PATH : TESSEL_PATH, "-H",
                                    std::to_string(link[0])};
  if (!o.tls) targs.push_back("-I");
  targs.insert(targs.end(), {"-@", tesselArgs, "-c", "/vms/demo/demo.cfg"});
  pid_t tessel = Start(targs, dir.Path("tessel.out"), {link[0], pipe[0]}, home, etc);
  std::vector<std::string> pargs = {ORK_SIM_PATH, "--model", "vm", "--appstate", "0=1870",
                                    "--accept", o.version, "--config",
                                    std::string(SOURCE_DIR) + "/tools/ork-sim/sessions/running.cfg",
                                    "--config-session", "--scenario", scenario, "--transcript",
                                    dir.Path("peer.jsonl"), "--fd", std::to_string(relayed[1])};
  pargs.insert(pargs.end(), o.peerArgs.begin(), o.peerArgs.end());
  pargs.insert(pargs.end(), peerTls.begin(), peerTls.end());
  pid_t peer = Start(pargs, dir.Path("peer.out"), {relayed[1]}, "", "");
  pid_t console = Start({CONSOLE_SIM_PATH, "--script", script, "--fd", std::to_string(pipe[1])},
                        dir.Path("console.out"), {pipe[1]}, "", "");
  close(link[0]);
  close(pipe[0]);
  close(pipe[1]);
  close(relayed[1]);
  std::atomic<bool> slow{false};
  std::thread relay(Relay, link[1], relayed[0], &slow, 1500);

  pid_t kids[3] = {tessel, peer, console};
  auto limit = Clock::now() + std::chrono::seconds(150);
  for (bool running = true; running && Clock::now() < limit;) {
    if (o.slowFromCancel && !slow &&
        ReadFileBytes(dir.Path("console.out")).find("console cancels") != std::string::npos) {
      slow = true;
    }
    running = false;
    for (int k = 0; k < 3; ++k) {
      int ws = 0;
      if (run.status[k] < 0 && waitpid(kids[k], &ws, WNOHANG) == kids[k]) {
        run.status[k] = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      }
      running = running || run.status[k] < 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int k = 0; k < 3; ++k) {
    if (run.status[k] < 0) {
      kill(kids[k], SIGKILL);
      waitpid(kids[k], nullptr, 0);
    }
  }
  relay.join();
  close(link[1]);
  close(relayed[0]);
  run.slowed = slow;
  run.peer = ReadFileBytes(dir.Path("peer.out"));
  run.console = ReadFileBytes(dir.Path("console.out"));
  run.all = "peer:\n" + run.peer + "console:\n" + run.console + "tessel:\n" +
            ReadFileBytes(dir.Path("tessel.out"));
  return run;
}

void ExpectAllEndedWell(const TourRun &run) {
  for (int k = 0; k < 3; ++k) EXPECT_EQ(0, run.status[k]) << k << "\n" << run.all;
}

// The cancelled suspend, then the power-off: while the suspend is under way
// the peer's link becomes slow, so that the console, fast, would start the
// power-off before the peer has ended its suspend if the suspend step did
// not wait for that end. The power-off's report stands under its own step,
// the suspend's under the suspend. (The question step sets how the console
// answers the machine's posts.)
TEST(TourNarration, EachLineStandsUnderTheStepThatCausedIt) {
  TempDir dir;
  TourOptions o;
  o.slowFromCancel = true;
  TourRun run = RunTour(dir,
                        {"10-startup.tour", "30-question.tour", "40-poweron.tour",
                         "60-suspend.tour", "70-second.tour", "90-end.tour"},
                        o);
  const int kSuspend = 4, kPowerOff = 5;
  EXPECT_TRUE(run.slowed) << run.all;
  ExpectAllEndedWell(run);
  EXPECT_TRUE(Has(Part(run.peer, kSuspend), "had its suspend cancelled")) << run.all;
  EXPECT_FALSE(Has(Part(run.peer, kSuspend), "poweredOff")) << run.all;
  EXPECT_TRUE(Has(Part(run.peer, kPowerOff), "reported the run state poweredOff (1870)")) << run.all;
  EXPECT_TRUE(Has(Part(run.console, kSuspend), "console's command suspend ended \"error\" (-48"))
      << run.all;
  EXPECT_TRUE(Has(Part(run.console, kPowerOff), "console's command powerOff ended \"done\""))
      << run.all;
}

// Each side tells only what it saw: the peer, accepting TLS, sees the
// handshake complete, not whether tessel verified its certificate.
TEST(TourNarration, ThePeerTellsOnlyWhatItSawOfTheHandshake) {
  TempDir dir;
  TourOptions o;
  o.tls = true;
  // The question step holds the console until the peer's start-up part has
  // ended.
  TourRun run = RunTour(dir, {"10-startup.tour", "30-question.tour", "90-end.tour"}, o);
  ExpectAllEndedWell(run);
  std::string startup = Part(run.peer, 1);
  size_t at = startup.find("peer accepted TLS (");
  ASSERT_NE(std::string::npos, at) << run.all;
  std::string line = startup.substr(at, startup.find('\n', at) - at);
  EXPECT_TRUE(Has(line, "with its certificate /CN=rui issued by /CN=")) << line;
  EXPECT_TRUE(Has(line, "; the handshake completed")) << line;
  EXPECT_FALSE(Has(line, "verified")) << line;
}

// A refused request whose error carries no text says so instead of showing
// an empty text: the USB request at interface 4.2.
TEST(TourNarration, AnErrorWithoutTextSaysSo) {
  TempDir dir;
  TourOptions o;
  o.version = "4.2";
  o.peerArgs = {"--usb", "2a:Camera:0:0"};
  TourRun run =
      RunTour(dir, {"10-startup.tour", "30-question.tour", "85-usb.tour", "90-end.tour"}, o);
  ExpectAllEndedWell(run);
  EXPECT_TRUE(Has(Part(run.console, 3), "console's request ended \"error\" (-3, no error text)"))
      << run.all;
}

}  // namespace
