// tessel-run and tessel-test as a person meets them: their help; the
// by-hand session on a terminal over TLS (with tessel-test alone), after a
// failed start-up, and with its prompt below what arrives; a tessel-run
// that is told to end taking its three programs with it, and a Ctrl-C that
// ends a by-hand session as the console's own.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"
#include "support/tempdir.h"
#include "terminal.h"

namespace {

// tessel-test's usage names what it reads, on standard output with status
// 0, also without PELLOR_TEST_ETC; without it a run still says so.
TEST(TesselRunHelp, TheTestBuildTellsItsUsage) {
  TempDir dir;
  Ran r = RunProgram(dir, {"/usr/bin/env", "-u", "PELLOR_TEST_ETC", TESSEL_TEST_PATH, "--help"});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  for (const char *w : {"usage: tessel-test", "PELLOR_TEST_ETC", "pellor-console/config",
                        "ssl.trustFile", "PELLOR_TEST_EXIT_DELIVERY_MS"}) {
    EXPECT_TRUE(Has(r.out, w)) << w << "\n" << r.out;
  }
  r = RunProgram(dir, {"/usr/bin/env", "-u", "PELLOR_TEST_ETC", TESSEL_TEST_PATH, "-I"});
  EXPECT_EQ(2, r.status) << r.err;
  EXPECT_TRUE(Has(r.err, "PELLOR_TEST_ETC is not set (tessel-test --help tells more)")) << r.err;
}

// What --tls uses in a by-hand session is told: the throwaway certificate,
// where it is made and how tessel-test comes to trust it.
TEST(TesselRunHelp, TlsSaysWhatItUses) {
  TempDir dir;
  Ran r = RunProgram(dir, {TESSEL_RUN_PATH, "--help"});
  EXPECT_EQ(0, r.status) << r.err;
  // The option's text, below its line "  --tls" up to the next option's,
  // folded into one line.
  std::string tls;
  bool in = false;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    bool option = line.compare(0, 4, "  --") == 0;
    size_t text = line.find_first_not_of(' ');
    if (option) in = line == "  --tls";
    else if (in && text != std::string::npos) tls += " " + line.substr(text);
  }
  ASSERT_FALSE(tls.empty()) << r.out;
  for (const char *w : {"with --interactive and its default peer", "openssl",
                        "throwaway authority and the peer's certificate in OUT/tls",
                        "tessel-test", "PELLOR_TEST_ETC=OUT/etc", "ssl.trustFile",
                        "a --tessel other than tessel-test is refused there"}) {
    EXPECT_TRUE(Has(tls, w)) << w << "\n" << tls;
  }
}

// The by-hand session over TLS with its own peer needs tessel-test, the
// one that reads PELLOR_TEST_ETC: with the real tessel the trust it would
// claim is no trust, and the combination is refused with the reason and
// what to do instead, before anything is made or started.
TEST(TesselRunInteractive, OverTlsTheRealTesselIsRefused) {
  TempDir dir;
  std::string run = dir.Path("run");
  Ran r = RunProgram(dir, {TESSEL_RUN_PATH, "--interactive", "--tls", "--tessel", TESSEL_PATH,
                           "--out", run, "--deadline", "60"});
  EXPECT_EQ(3, r.status) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "tessel-run: --interactive --tls with the default peer: its throwaway "
                         "authority is trusted only by tessel-test, through PELLOR_TEST_ETC, which "
                         "tessel does not read (its trust is the host configuration's "
                         "ssl.trustFile); leave out --tessel, or use --plain or a --peer of your "
                         "own"))
      << r.err;
  EXPECT_FALSE(Has(r.out, "tessel exit")) << r.out;
  EXPECT_FALSE(PathExists(run + "/tls")) << "certificates were made";
}

// The by-hand session over TLS with its own peer, as a person starts it:
// the peer accepts with its throwaway certificate, tessel verifies it, and
// the steps typed at the prompt reach the virtual machine; no certificate
// error, no step that fails, all three end with status 0.
TEST(TesselRunInteractive, OverTlsTheDefaultPeerIsTrustedAndStepsWork) {
  TempDir dir;
  Terminal t({TESSEL_RUN_PATH, "--interactive", "--tls", "--out", dir.Path("run"), "--deadline",
              "200"});
  std::string run = dir.Path("run");
  ASSERT_TRUE(t.WaitFor("over TLS (the peer's certificate from a throwaway authority in " + run +
                        "/tls, which tessel-test trusts through PELLOR_TEST_ETC=" + run + "/etc)"))
      << t.Seen();
  ASSERT_TRUE(t.WaitFor("console> ")) << t.Seen();
  struct Typed {
    const char *line;
    const char *says;
  };
  const Typed session[] = {
      {"show $vm/ork/execState/val/", "console sees vm/ork/execState/val/ = \"poweredOff\""},
      {"command $vm/cmd/ powerOn in/softOption=hard expect=done",
       "console's command powerOn ended \"done\""},
  };
  for (const Typed &step : session) {
    t.Type(step.line);
    ASSERT_TRUE(t.WaitFor(step.says)) << step.line << "\n" << t.Seen();
  }
  t.Type("close");
  EXPECT_EQ(0, t.Finish()) << t.Seen();
  const std::string &out = t.Seen();
  EXPECT_TRUE(Has(out, "peer accepted TLS (")) << out;
  EXPECT_TRUE(Has(out, "issued by /CN=tessel-run-ca; the handshake completed")) << out;
  EXPECT_TRUE(Has(out, "peer received ORK_RequestPowerOn")) << out;
  EXPECT_FALSE(Has(out, "certificate of the")) << out;
  EXPECT_FALSE(Has(out, "step failed")) << out;
  for (const char *role : {"tessel exit 0\r\n", "peer exit 0\r\n", "console exit 0\r\n"}) {
    EXPECT_TRUE(Has(out, role)) << role << "\n" << out;
  }
}

// A start-up that fails in a by-hand session (the peer refuses access) is
// told at once with what tessel now waits for and how to answer it; the
// answer ends tessel with the status of a failed start-up.
TEST(TesselRunInteractive, AFailedStartupSaysTesselWaitsForItsErrorMessage) {
  TempDir dir;
  Terminal t({TESSEL_RUN_PATH, "--interactive", "--out", dir.Path("run"), "--tessel", TESSEL_PATH,
              "--deadline", "200", "--expect", "1,0,0", "--peer", ORK_SIM_PATH, "--model", "vm",
              "--acl", "0,1,1", "--config",
              std::string(SOURCE_DIR) + "/tools/ork-sim/sessions/running.cfg",
              "--config-session", "--fd", "{fd}"});
  ASSERT_TRUE(t.WaitFor("tessel-run: tessel's start-up failed: the peer refused access: no "
                        "permission to connect to the virtual machine.\r\n"
                        "tessel-run: tessel waits for its error message (dialog 1) to be "
                        "answered, then ends;\r\n"
                        "  until then a step that waits for the virtual machine waits in vain.\r\n"
                        "  Answer it with: reply 1 0\r\n"))
      << t.Seen();
  ASSERT_TRUE(t.WaitForAnywhere("dialog 1 (error): You lack permission to connect")) << t.Seen();
  ASSERT_TRUE(t.WaitForAnywhere("console> ")) << t.Seen();
  t.Type("reply 1 0");
  EXPECT_EQ(0, t.Finish()) << t.Seen();
  EXPECT_TRUE(Has(t.Seen(), "tessel exit 1\r\n")) << t.Seen();
}

// What arrives while the console's prompt waits stands on lines of its
// own, not after the prompt, and the prompt is written again below it: the
// peer's lines, and the console's own (what it sees of the start-up and of
// a command left to run). The peer speaks once more well after the console
// is back at its prompt. The terminal echoes what is typed, as a person's
// does.
TEST(TesselRunInteractive, ThePromptStaysBelowWhatArrivesAfterIt) {
  TempDir dir;
  std::string scenario = dir.Write("peer.scenario",
                                   "expect ORK_RequestPowerOn 150000\n"
                                   "delay 1500\n"
                                   "say the peer speaks after the prompt\n");
  Terminal t({TESSEL_RUN_PATH, "--interactive", "--out", dir.Path("run"), "--tessel", TESSEL_PATH,
              "--deadline", "200", "--peer", ORK_SIM_PATH, "--model", "vm", "--appstate", "0=1870",
              "--config", std::string(SOURCE_DIR) + "/tools/ork-sim/sessions/running.cfg",
              "--config-session", "--print-received", "--scenario", scenario,
              "--after-scenario", "serve", "--fd", "{fd}"},
             true);
  ASSERT_TRUE(t.WaitFor("console> ")) << t.Seen();
  t.Type("command $vm/cmd/ powerOn in/softOption=hard nowait");
  ASSERT_TRUE(t.WaitFor("\r\nthe peer speaks after the prompt\r\n")) << t.Seen();
  ASSERT_TRUE(t.WaitFor("console> ")) << t.Seen();
  t.Type("close");
  EXPECT_EQ(0, t.Finish()) << t.Seen();
  const std::string &out = t.Seen();
  EXPECT_TRUE(Has(out, "peer received ORK_RequestPowerOn")) << out;
  EXPECT_TRUE(Has(out, "console sees vm/ork/execState/val/ = \"poweredOn\"")) << out;
  for (const char *glued : {"console>   peer", "console> the peer", "console>   console sees"}) {
    EXPECT_FALSE(Has(out, glued)) << glued << "\n" << out;
  }
  for (const char *role : {"tessel exit 0\r\n", "peer exit 0\r\n", "console exit 0\r\n"}) {
    EXPECT_TRUE(Has(out, role)) << role << "\n" << out;
  }
}

// A process seen in /proc: its pid and its start time, so that a pid used
// again by another process is not taken for it.
struct Seen {
  pid_t pid;
  std::string program;
  unsigned long long start;
};

// The start time (field 22 of /proc/PID/stat) and parent of a process; false
// when it is gone.
bool ProcStat(pid_t pid, unsigned long long *start, pid_t *parent) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(in, all)) return false;
  // The name, field 2, may hold blanks: the fields after it follow its ")".
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string state, field;
  long long ppid = 0;
  rest >> state >> ppid;
  for (int k = 5; k < 22 && rest >> field; ++k) {
  }
  rest >> *start;
  *parent = static_cast<pid_t>(ppid);
  return static_cast<bool>(rest);
}

// The children of parent that run one of programs (their exec done).
std::vector<Seen> ChildrenRunning(pid_t parent, const std::vector<std::string> &programs) {
  std::vector<Seen> out;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (struct dirent *e = readdir(proc)) {
    char *end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    unsigned long long start = 0;
    pid_t ppid = 0;
    if (!ProcStat(static_cast<pid_t>(pid), &start, &ppid) || ppid != parent) continue;
    char exe[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) continue;
    std::string path(exe, static_cast<size_t>(n));
    for (const std::string &p : programs) {
      if (path == p) out.push_back({static_cast<pid_t>(pid), p, start});
    }
  }
  closedir(proc);
  return out;
}

bool StillThere(const Seen &s) {
  unsigned long long start = 0;
  pid_t parent = 0;
  return ProcStat(s.pid, &start, &parent) && start == s.start;
}

// Runs tessel and both simulators through tessel-run in a session that
// would otherwise go on, sends tessel-run sig once all three run, and
// checks that they all end by it and tessel-run too.
void StopSignalEndsTheThreePrograms(int sig, const std::string &name) {
  TempDir dir;
  std::string script = dir.Write("c.console", "handshake\npause 600000\n");
  std::vector<std::string> argv = {
      TESSEL_RUN_PATH, "--out", dir.Path("run"), "--tessel", TESSEL_PATH, "--plain",
      "--deadline", "600", "--peer", ORK_SIM_PATH, "--model", "vm", "--config",
      std::string(SOURCE_DIR) + "/tools/ork-sim/sessions/running.cfg", "--config-session",
      "--fd", "{fd}", "--console", CONSOLE_SIM_PATH, "--script", script, "--fd", "{fd}"};
  pid_t runner = StartProgram(dir, argv);
  ASSERT_GT(runner, 0);
  // The three have started their programs.
  using Clock = std::chrono::steady_clock;
  auto limit = Clock::now() + std::chrono::seconds(120);
  std::vector<Seen> kids;
  // As /proc names them: without links.
  std::vector<std::string> programs;
  for (const char *p : {TESSEL_PATH, ORK_SIM_PATH, CONSOLE_SIM_PATH}) {
    char real[PATH_MAX];
    ASSERT_NE(nullptr, realpath(p, real)) << p;
    programs.push_back(real);
  }
  while ((kids = ChildrenRunning(runner, programs)).size() < 3 && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(3u, kids.size()) << ReadFileBytes(dir.Path("stdout")) << ReadFileBytes(dir.Path("stderr"));

  ASSERT_EQ(0, kill(runner, sig));
  int ws = 0;
  pid_t ended = 0;
  auto endLimit = Clock::now() + std::chrono::seconds(120);
  while ((ended = waitpid(runner, &ws, WNOHANG)) == 0 && Clock::now() < endLimit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(runner, ended) << "tessel-run did not end";
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == sig) << ws;

  // Each is gone; what is still there at the bound is ended here.
  auto gone = Clock::now() + std::chrono::seconds(60);
  for (const Seen &k : kids) {
    while (StillThere(k) && Clock::now() < gone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(StillThere(k)) << k.program << " still runs";
    if (StillThere(k)) kill(k.pid, SIGKILL);
  }
  std::string said = ReadFileBytes(dir.Path("stdout"));
  for (const char *role : {"tessel", "peer", "console"}) {
    std::string w = std::string(role) + " exit " + std::to_string(128 + sig) +
                    " (failed: stopped by the " + name + " tessel-run passed on)";
    EXPECT_TRUE(Has(said, w)) << w << "\n" << said;
  }
}


// A SIGTERM, SIGHUP or SIGINT sent to tessel-run ends tessel and both
// simulators, all started and in a session that would otherwise go on: the
// signal is passed on, they are gone, reaped, and tessel-run, having said
// how each ended, ends by the signal.
TEST(TesselRunEnds, AStopSignalEndsTheThreeProgramsWithIt) {
  const std::pair<int, const char *> signals[] = {
      {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}};
  for (const auto &[sig, name] : signals) {
    SCOPED_TRACE(name);
    StopSignalEndsTheThreePrograms(sig, name);
  }
}

// A Ctrl-C typed in a by-hand session is the console's: it leaves as at
// the end of input, tessel and the peer end cleanly after it, and
// tessel-run reports all three with status 0 instead of taking the signal
// for one to pass on. A SIGINT sent to tessel-run itself is passed on.
TEST(TesselRunEnds, CtrlCEndsTheByHandSessionCleanlyASigintEndsItsPrograms) {
  TempDir dir;
  {
    Terminal t({TESSEL_RUN_PATH, "--interactive", "--out", dir.Path("typed"), "--tessel",
                TESSEL_PATH, "--deadline", "200"});
    ASSERT_TRUE(t.WaitFor("console sees vm/")) << t.Seen();
    ASSERT_TRUE(t.WaitForAnywhere("console> ")) << t.Seen();
    t.Interrupt();
    EXPECT_EQ(0, t.Finish()) << t.Seen();
    for (const char *role : {"tessel exit 0\r\n", "peer exit 0\r\n", "console exit 0\r\n"}) {
      EXPECT_TRUE(Has(t.Seen(), role)) << role << "\n" << t.Seen();
    }
  }
  Terminal t({TESSEL_RUN_PATH, "--interactive", "--out", dir.Path("sent"), "--tessel", TESSEL_PATH,
              "--deadline", "200"});
  ASSERT_TRUE(t.WaitFor("console sees vm/")) << t.Seen();
  ASSERT_TRUE(t.WaitForAnywhere("console> ")) << t.Seen();
  ASSERT_EQ(0, kill(t.Pid(), SIGINT));
  EXPECT_EQ(128 + SIGINT, t.Finish()) << t.Seen();
  EXPECT_TRUE(Has(t.Seen(), "tessel exit 130 (failed: stopped by the SIGINT tessel-run passed on)"))
      << t.Seen();
}
}  // namespace
