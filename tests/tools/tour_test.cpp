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

namespace {

using Clock = std::chrono::steady_clock;

const char kVm[] = "5d2a8c1f0b3e4a67";
const char kHostUuid[] = "564d1e2a-9c7b-4e11-8f3a-2261c0de0b77";
const int kPeerMajor = 11;

std::string Replace(std::string s, const std::string &key, const std::string &value) {
  for (size_t at = 0; (at = s.find(key, at)) != std::string::npos; at += value.size()) {
    s.replace(at, key.size(), value);
  }
  return s;
}

// A line's conditions on the peer's interface major ("?>=N", "?<N"), taken
// off; false when the line is not for this peer.
bool ForThisPeer(std::string *line) {
  while (line->size() > 2 && (*line)[0] == '?') {
    size_t blank = line->find(' ');
    std::string cond = line->substr(0, blank);
    bool atLeast = cond.compare(0, 3, "?>=") == 0;
    int n = atoi(cond.c_str() + (atLeast ? 3 : 2));
    if (atLeast ? kPeerMajor < n : kPeerMajor >= n) return false;
    *line = blank == std::string::npos ? "" : line->substr(blank + 1);
  }
  return true;
}

// The [peer] and [console] parts of the tour's steps, each step's opened by
// its marker "say @@N", as the demonstration joins them.
void JoinTour(const std::vector<std::string> &steps, std::string *peer, std::string *console) {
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
      } else if (part != nullptr && !line.empty() && line[0] != '#' && ForThisPeer(&line)) {
        line = Replace(Replace(Replace(line, "$VM", kVm), "$HOSTUUID", kHostUuid),
                       "$PEERVERSION", "11.4");
        *part += line + "\n";
      }
    }
  }
}

// Runs argv with its output into outPath and every descriptor but keep
// closed.
pid_t Start(const std::vector<std::string> &argv, const std::string &outPath,
            const std::vector<int> &keep, const std::string &home) {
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

// The cancelled suspend, then the power-off: while the suspend is under way
// the peer's link becomes slow, so that the console, fast, would start the
// power-off before the peer has ended its suspend if the suspend step did
// not wait for that end. The power-off's report stands under its own step,
// the suspend's under the suspend.
TEST(TourNarration, EachLineStandsUnderTheStepThatCausedIt) {
  TempDir dir;
  std::string peerScenario, consoleScript;
  // The question step sets how the console answers the machine's posts.
  JoinTour({"10-startup.tour", "30-question.tour", "40-poweron.tour", "60-suspend.tour",
            "70-second.tour", "90-end.tour"},
           &peerScenario, &consoleScript);
  const int kSuspend = 4, kPowerOff = 5;
  std::string scenario = dir.Write("peer.scenario", peerScenario);
  std::string script = dir.Write("console.script", consoleScript);
  std::string home = dir.Path("home");
  dir.Write("home/.pellor/preferences", "compat.log.filename = \"" + home + "/tessel.log\"\n");

  int link[2], relayed[2], pipe[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, link));
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, relayed));
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pipe));
  std::string tesselArgs = std::string("vm=") + kVm + ";hostUUID=" + kHostUuid +
                           ";hostName=demo-host;vmdbPipeHandle=" + std::to_string(pipe[0]);
  pid_t tessel = Start({TESSEL_PATH, "-H", std::to_string(link[0]), "-I", "-@", tesselArgs, "-c",
                        "/vms/demo/demo.cfg"},
                       dir.Path("tessel.out"), {link[0], pipe[0]}, home);
  pid_t peer = Start({ORK_SIM_PATH, "--model", "vm", "--appstate", "0=1870", "--accept", "11.4",
                      "--config", std::string(SOURCE_DIR) + "/tools/ork-sim/sessions/running.cfg",
                      "--config-session", "--scenario", scenario, "--transcript",
                      dir.Path("peer.jsonl"), "--fd", std::to_string(relayed[1])},
                     dir.Path("peer.out"), {relayed[1]}, "");
  pid_t console = Start({CONSOLE_SIM_PATH, "--script", script, "--fd", std::to_string(pipe[1])},
                        dir.Path("console.out"), {pipe[1]}, "");
  close(link[0]);
  close(pipe[0]);
  close(pipe[1]);
  close(relayed[1]);
  std::atomic<bool> slow{false};
  std::thread relay(Relay, link[1], relayed[0], &slow, 1500);

  // Slow from the console's cancel on: the peer's progress report, the end
  // of its suspend and all it writes after reach tessel late.
  pid_t kids[3] = {tessel, peer, console};
  int status[3] = {-1, -1, -1};
  auto limit = Clock::now() + std::chrono::seconds(150);
  for (bool running = true; running && Clock::now() < limit;) {
    if (!slow && ReadFileBytes(dir.Path("console.out")).find("console cancels") != std::string::npos) {
      slow = true;
    }
    running = false;
    for (int k = 0; k < 3; ++k) {
      int ws = 0;
      if (status[k] < 0 && waitpid(kids[k], &ws, WNOHANG) == kids[k]) {
        status[k] = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      }
      running = running || status[k] < 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int k = 0; k < 3; ++k) {
    if (status[k] < 0) {
      kill(kids[k], SIGKILL);
      waitpid(kids[k], nullptr, 0);
    }
  }
  relay.join();
  close(link[1]);
  close(relayed[0]);

  std::string peerOut = ReadFileBytes(dir.Path("peer.out"));
  std::string consoleOut = ReadFileBytes(dir.Path("console.out"));
  std::string all = "peer:\n" + peerOut + "console:\n" + consoleOut + "tessel:\n" +
                    ReadFileBytes(dir.Path("tessel.out"));
  EXPECT_TRUE(slow) << all;
  EXPECT_EQ(0, status[0]) << all;
  EXPECT_EQ(0, status[1]) << all;
  EXPECT_EQ(0, status[2]) << all;
  EXPECT_TRUE(Has(Part(peerOut, kSuspend), "had its suspend cancelled")) << all;
  EXPECT_FALSE(Has(Part(peerOut, kSuspend), "poweredOff")) << all;
  EXPECT_TRUE(Has(Part(peerOut, kPowerOff), "reported the run state poweredOff (1870)")) << all;
  EXPECT_TRUE(Has(Part(consoleOut, kSuspend), "console's command suspend ended \"error\" (-48")) << all;
  EXPECT_TRUE(Has(Part(consoleOut, kPowerOff), "console's command powerOff ended \"done\"")) << all;
}

}  // namespace
