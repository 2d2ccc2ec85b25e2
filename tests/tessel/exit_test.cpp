// How tessel ends, seen from its two sides: tessel started between ork-sim
// and a console on the raw wire that the test holds, so that the console can
// stop reading and the sessions stay light enough to run a hundred times. A
// peer's last results reach the console before the exit (a completion sent
// with the link's close, a console that reads late, one that never reads),
// a question the peer leaves behind does not keep tessel waiting, and a link
// lost for a fault keeps the log with the reason as its last line.
#include <gtest/gtest.h>

#include <string>

#include "tessel_process.h"
#include "tessel_session.h"
#include "vmdb-console-sim/console.h"

namespace {

using consolesim::Console;

// The console's first steps: the version, then the host and VM elements.
bool Subscribed(Console &c) {
  return c.Handshake() && c.Subscribe({TesselProcess::HostPath(), TesselProcess::VmPath()});
}

// Writes a mkdir command into the host's file commands; its element.
std::string WriteMkdir(Console &c, const std::string &index) {
  std::string element = TesselProcess::HostPath() + "util/file/cmd/##" + index + "/";
  c.Stage(1, element + "op/", "mkdir");
  c.Stage(1, element + "op/mkdir/in/dir/", "/vms/new");
  return c.Commit(0) ? element : "";
}

// The peer answers the mkdir and sends its completion message right before
// it closes the link: the command's final status must reach the console,
// and tessel ends in order. Run many times: the completion and the close
// arrive together or apart as the machine's load has it.
TEST(Exit, ACompletionSentWithTheLinksCloseReachesTheConsole) {
  for (int run = 0; run < 100; ++run) {
    SCOPED_TRACE(run);
    TempDir dir;
    TesselProcessOptions o;
    o.peerScenario = "expect PUI_CreateDir 30000\nclose\n";
    TesselProcess t(dir, o);
    ASSERT_TRUE(t.started());
    Console c(t.consoleFd());
    // The file commands alone: the session stays short.
    ASSERT_TRUE(c.Handshake() && c.Subscribe({TesselProcess::HostPath() + "util/file/cmd/"}))
        << t.Explain();
    std::string element = WriteMkdir(c, "c1");
    ASSERT_FALSE(element.empty()) << t.Explain();
    std::string status = element + "status/";
    c.Pump(30000, [&] { return consolesim::CommandEnded(c.StatusSeen(status)) || c.Closed(); });
    ASSERT_EQ(c.StatusSeen(status), "done") << t.Explain();
    ASSERT_EQ(t.WaitTessel(30000), 0) << t.Explain();
    ASSERT_EQ(t.WaitPeer(30000), 0) << t.Explain();
    ASSERT_FALSE(t.LogExists()) << t.Explain();
  }
}

// The peer's scenario after the console's signal (a mkdir): status messages
// with count fresh ids, then the one named last, then the close.
std::string Flood(int count) {
  std::string s = "expect PUI_CreateDir 30000\n";
  for (int i = 1; i <= count; ++i) {
    s += "send Gui_AddStatusMessageWithId \"status message number " + std::to_string(i) + "\" " +
         std::to_string(i) + " 0\n";
  }
  return s + "send Gui_AddStatusMessageWithId \"the last one\" " + std::to_string(count + 1) +
         " 0\nclose\n";
}

// More than the pipe holds: tessel keeps the rest while the console does not
// read.
constexpr int kFlood = 20000;

bool HasValue(const Console &c, const std::string &below, const std::string &value) {
  for (const auto &[path, v] : c.ValuesBelow(below)) {
    if (v == value) return true;
  }
  return false;
}

// The console subscribes and writes the mkdir that sets the peer's flood
// going, and reads until its status comes; from then on it reads nothing
// until the test says.
void StartFlood(TesselProcess &t, Console &c) {
  ASSERT_TRUE(Subscribed(c)) << t.Explain();
  std::string element = WriteMkdir(c, "c1");
  ASSERT_FALSE(element.empty()) << t.Explain();
  ASSERT_TRUE(c.Pump(30000, [&] { return !c.StatusSeen(element + "status/").empty(); }))
      << t.Explain();
}

// A console that stops reading while the peer reports and closes: once it
// reads again it gets everything up to the last report before tessel goes.
// The exit's wait is made long enough for a loaded machine to read it all.
TEST(Exit, AConsoleThatReadsLateStillSeesTheLastValue) {
  TempDir dir;
  TesselProcessOptions o;
  o.peerScenario = Flood(kFlood);
  o.exitDeliveryMs = 120000;
  TesselProcess t(dir, o);
  ASSERT_TRUE(t.started());
  Console c(t.consoleFd());
  ASSERT_NO_FATAL_FAILURE(StartFlood(t, c));
  // Not a byte is read until the peer has sent everything and gone.
  ASSERT_EQ(t.WaitPeer(60000), 0) << t.Explain();
  c.Pump(60000, [&] { return c.Closed(); });
  EXPECT_TRUE(c.Closed()) << t.Explain();
  EXPECT_TRUE(HasValue(c, TesselProcess::VmPath() + "msg/status/", "the last one")) << t.Explain();
  EXPECT_TRUE(HasValue(c, TesselProcess::VmPath() + "msg/status/",
                       "status message number " + std::to_string(kFlood)))
      << t.Explain();
  EXPECT_EQ(t.WaitTessel(30000), 0) << t.Explain();
  EXPECT_FALSE(t.LogExists()) << t.Explain();
}

// A console that never reads again cannot keep tessel alive: it ends in
// order all the same, and keeps its log, which says what was dropped.
TEST(Exit, AConsoleThatNeverReadsCannotKeepTesselAlive) {
  TempDir dir;
  TesselProcessOptions o;
  o.peerScenario = Flood(kFlood);
  TesselProcess t(dir, o);
  ASSERT_TRUE(t.started());
  Console c(t.consoleFd());
  ASSERT_NO_FATAL_FAILURE(StartFlood(t, c));
  EXPECT_EQ(t.WaitPeer(60000), 0) << t.Explain();
  EXPECT_EQ(t.WaitTessel(60000), 0) << t.Explain();
  ASSERT_TRUE(t.LogExists()) << t.Explain();
  std::string log = t.Log();
  EXPECT_TRUE(Has(log, "The console did not take everything before the exit")) << log;
  EXPECT_TRUE(Has(log, "dropped")) << log;
  EXPECT_TRUE(Has(log, "UI: exiting: the peer's link ended (closed by the peer).")) << log;
}

// The peer asks a question and closes at once: the question's wait for the
// console ends with the peer's link, and tessel ends in order though the
// console never answers.
TEST(Exit, AQuestionThePeerLeavesBehindDoesNotKeepTesselWaiting) {
  TempDir dir;
  TesselProcessOptions o;
  o.peerScenario =
      "expect ACL_AccessCheckORK 30000\nsend Msg_QuestionRemote [\"Yes\",\"No\"] \"Anyone there?\"\n"
      "close\n";
  o.keepLog = true;
  TesselProcess t(dir, o);
  ASSERT_TRUE(t.started());
  Console c(t.consoleFd());
  ASSERT_TRUE(Subscribed(c)) << t.Explain();
  // The console sees the question and leaves it unanswered.
  EXPECT_TRUE(c.Pump(30000, [&] { return c.FindEvent("Anyone there?") || c.Closed(); }))
      << t.Explain();
  EXPECT_EQ(t.WaitTessel(30000), 0) << t.Explain();
  EXPECT_EQ(t.WaitPeer(30000), 0) << t.Explain();
  EXPECT_TRUE(Has(t.Log(), "the wait for the console ends")) << t.Explain();
}

// A frame that is not one of the protocol costs the peer its link: tessel
// ends in order, but the log stays, its last line saying why tessel ended.
TEST(Exit, ALinkLostForAFaultKeepsTheLogAndSaysWhy) {
  TempDir dir;
  TesselProcessOptions o;
  o.peerScenario = "expect ACL_AccessCheckORK 30000\nraw " + std::string(48, 'e') + "\n" +
                   "expect-close 30000\n";
  TesselProcess t(dir, o);
  ASSERT_TRUE(t.started());
  Console c(t.consoleFd());
  ASSERT_TRUE(Subscribed(c)) << t.Explain();
  EXPECT_EQ(t.WaitTessel(30000), 0) << t.Explain();
  ASSERT_TRUE(t.LogExists()) << t.Explain();
  std::string log = t.Log();
  ASSERT_FALSE(log.empty());
  std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
  EXPECT_TRUE(Has(last, "UI: exiting: the peer's link ended (malformed frame or protocol fault)."))
      << log;
}

}  // namespace
