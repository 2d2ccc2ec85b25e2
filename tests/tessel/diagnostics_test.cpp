// tessel's diagnostics under strain, between ork-sim and a console on the
// raw wire: under a file-size limit ("ulimit -f") a peer that makes it log
// past the limit stops the log, with one line on standard error, and the
// session goes on being served; a signal that takes the crash path gives the
// whole report, in the sanitizer build too, and ends with status 1 however
// the report's wait for the console ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <regex>
#include <string>

#include "tessel_process.h"
#include "vmdb-console-sim/console.h"

namespace {

using consolesim::Console;

size_t Count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(LogLimit, ALogThatReachesTheFileSizeLimitStopsAndTheSessionIsStillServed) {
  const unsigned long kLimit = 64 * 1024;  // ulimit -f 64
  TempDir dir;
  TesselProcessOptions o;
  o.fileSizeLimit = kLimit;
  o.keepLog = true;
  // Frames sent before the link's version is settled, each logged (some
  // 180 KB in all); then a status message, the proof that the peer is still
  // heard.
  o.peerArgs = {"--model", "vm", "--flood", "2000"};
  o.peerScenario =
      "send Gui_AddStatusMessageWithId \"after the limit\" 1 0\n"
      "expect-close 120000\n";
  TesselProcess t(dir, o);
  ASSERT_TRUE(t.started());
  Console c(t.consoleFd());
  const std::string vm = TesselProcess::VmPath();
  ASSERT_TRUE(c.Handshake() && c.Subscribe({"/db/info/cmd/", vm})) << t.Explain();
  ASSERT_TRUE(c.Pump(120000, [&] {
    for (const auto &[path, v] : c.ValuesBelow(vm + "msg/status/")) {
      if (v == "after the limit") return true;
    }
    return false;
  })) << t.Explain();
  const std::string notice = "reached the file size limit; logging stopped.\n";
  ASSERT_EQ(Count(t.TesselOutput(), notice), 1u) << t.Explain();

  // The console's own request is still answered.
  const std::string cmd = "/db/info/cmd/##q1/";
  c.Stage(1, cmd + "op/", "query");
  c.Stage(1, cmd + "op/query/in/searchPath/", "/vm/#");
  c.Stage(1, cmd + "op/query/in/tuplePath/#1/", "present");
  ASSERT_TRUE(c.Commit(0)) << t.Explain();
  const std::string status = cmd + "status/";
  ASSERT_TRUE(c.Pump(30000, [&] { return consolesim::CommandEnded(c.StatusSeen(status)); }))
      << t.Explain();
  EXPECT_EQ(c.StatusSeen(status), "done") << t.Explain();
  EXPECT_EQ(c.Value(cmd + "op/query/out/match/#1/path/"), vm);

  c.Close();
  EXPECT_EQ(t.WaitTessel(60000), 0) << t.Explain();
  EXPECT_EQ(t.WaitPeer(60000), 0) << t.Explain();
  std::string out = t.TesselOutput();
  EXPECT_EQ(Count(out, notice), 1u) << out;
  EXPECT_EQ(out.find("signal"), std::string::npos) << out;
  struct stat st;
  ASSERT_EQ(stat(dir.Path("home/tessel.log").c_str(), &st), 0);
  EXPECT_LE(static_cast<unsigned long>(st.st_size), kLimit);
  EXPECT_NE(t.Log().find("Log for Pellor KEL Server"), std::string::npos);
}

// The signal lands while tessel waits in its main loop, among frames the
// sanitizer guards; the report is posted to the console, which answers it.
TEST(CrashPath, AnUnexpectedSignalGivesTheWholeReportAndStatusOne) {
  struct rlimit noCore = {0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);  // tessel's core child dumps nothing
  TempDir dir;
  TesselProcessOptions o;
  o.keepLog = true;
  TesselProcess t(dir, o);
  ASSERT_TRUE(t.started());
  Console c(t.consoleFd());
  const std::string vm = TesselProcess::VmPath();
  c.SetVm(vm.substr(5, vm.size() - 6));
  c.SetPolicy(Console::Policy::Auto, "0");
  ASSERT_TRUE(c.Handshake() && c.Subscribe({vm})) << t.Explain();
  ASSERT_TRUE(c.Pump(30000, [&] { return c.HasValue(vm + "present/"); })) << t.Explain();

  t.Signal(SIGUSR1);
  c.Pump(60000, [&] { return c.Closed(); });
  EXPECT_TRUE(c.FindEvent("unrecoverable error")) << t.Explain();
  EXPECT_EQ(t.WaitTessel(60000), 1) << t.Explain();
  std::string log = t.Log();
  EXPECT_TRUE(std::regex_search(log, std::regex("Caught signal 10 -- tid [0-9]+\n"))) << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex("(SIGNAL: stack 0x[0-9a-f]+ :( 0x[0-9a-f]{8,}){4}\n[^\n]*){8}")))
      << log;
  EXPECT_NE(log.find("Unexpected signal: 10.\n"), std::string::npos) << log;
  std::string out = t.TesselOutput();
  EXPECT_NE(out.find("Unexpected signal: 10.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
}

// However the report's wait for the console ends, a crash never reads as a
// clean end: a console that leaves instead of answering takes tessel down
// by the orderly exit's trigger, and a second fault lands inside the panic
// path itself. The log stays though the preferences would remove it.
TEST(CrashPath, EveryEndOfTheReportsWaitGivesStatusOne) {
  struct rlimit noCore = {0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);  // tessel's core child dumps nothing
  const struct {
    const char *name;
    bool consoleLeaves;  // else a second fault
    const char *lastLine;
  } cases[] = {
      {"the console leaves", true,
       "UI: exiting: an unrecoverable error; the console's connection ended.\n"},
      {"a second fault", false, "Panic loop\n"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    TesselProcessOptions o;
    o.keepLog = false;
    TesselProcess t(dir, o);
    ASSERT_TRUE(t.started());
    Console c(t.consoleFd());
    const std::string vm = TesselProcess::VmPath();
    c.SetVm(vm.substr(5, vm.size() - 6));
    ASSERT_TRUE(c.Handshake() && c.Subscribe({vm})) << t.Explain();
    ASSERT_TRUE(c.Pump(30000, [&] { return c.HasValue(vm + "present/"); })) << t.Explain();

    t.Signal(SIGSEGV);
    ASSERT_TRUE(c.Pump(60000, [&] { return c.FindEvent("unrecoverable error"); }))
        << t.Explain();
    if (k.consoleLeaves) {
      t.CloseConsole();
    } else {
      t.Signal(SIGSEGV);
    }
    EXPECT_EQ(t.WaitTessel(60000), 1) << t.Explain();
    ASSERT_TRUE(t.LogExists()) << t.Explain();
    std::string log = t.Log();
    EXPECT_NE(log.find("Unexpected signal: 11.\n"), std::string::npos) << log;
    ASSERT_GE(log.size(), strlen(k.lastLine)) << log;
    EXPECT_EQ(log.substr(log.size() - strlen(k.lastLine)), k.lastLine) << log;
    EXPECT_EQ(t.TesselOutput().find("Sanitizer"), std::string::npos) << t.Explain();
  }
}

}  // namespace
