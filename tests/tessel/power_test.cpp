// Power commands, execution-state requests and the small watches in
// process, against the bridge's real database with the legacy peer played
// through the send seam: which messages the peer receives for each state,
// operation and option, how the peer's reported state ends the request and
// the command, the request statuses passed to their commands, the tools
// installation question, priority, acceleration and the users poll.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "bridge_process.h"
#include "runtime/appstate.h"
#include "runtime/msg.h"
#include "scripted_sender.h"
#include "support/log_capture.h"
#include "tessel/busy.h"
#include "tessel/db.h"
#include "tessel/dialog.h"
#include "tessel/entry.h"
#include "tessel/ipcsend.h"
#include "tessel/power.h"
#include "tessel/watches.h"

namespace {

using ipcwire::Value;
using S = ScriptedSender;

// The fixture works on the one bridge of the process, so database values, callbacks and a busy
// operation outlive a test. SetUp and TearDown reset only the peer's major version, the busy
// operation and the pending request's path; a test has to set up the other state it depends on.
class Power : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Bridge().ok());
    // The canned answers and the callback stay with the shared bridge, so they are given once per
    // process and not once per test.
    static bool once = false;
    if (!once) {
      once = true;
      // The message service asks the peer for answers given in advance.
      b.AnswerWith("ConfigGetString", {Value::Str(std::nullopt)});
      b.AnswerWith("ConfigGetBool", {Value::Bool(false)});
      // Variable 1 is registered once the peer says whether it resumed.
      AppState_RegisterCallback(1, 0, Tessel_ChangeStateCallback, nullptr);
    }
    TesselPeerMajor_Install(-1);
  }
  void TearDown() override {
    TesselPeerMajor_Install(-1);
    // A test that stops at a failed ASSERT can leave its request open. Ending the operation here
    // and unsetting ork/execState/new keeps the next test's command from finding one still
    // pending.
    if (TesselBusyType() != TESSEL_BUSY_NONE) TesselEndBusyOp(TesselBusyPath(), 0, true);
    Vmdb_Unset(b.ctx(), "ork/execState/new");
  }

  // Allocates a fresh index under the array and returns its absolute path with a trailing slash,
  // so callers can append child names directly. The checks are EXPECT because gtest's ASSERT
  // cannot be used in a function that returns a value.
  std::string NewElement(const std::string &array) {
    char index[VMDB_PATH_BUF_SIZE], abs[VMDB_PATH_BUF_SIZE];
    EXPECT_GE(Vmdb_NewArrayIndex(b.ctx(), (array + "##").c_str(), index), 0);
    EXPECT_GE(Vmdb_ResolvePath(b.ctx(), index, abs), 0);
    std::string e = abs;
    if (e.back() != '/') e += '/';
    return e;
  }
  // Leaves a command as a console would, both writes in one transaction so that the operation
  // never shows without its option. For "reset" and "soft" it sets op to "reset" and
  // op/reset/in/softOption to "soft". The returned path is what Final and the status checks build
  // on.
  std::string Command(const std::string &op, const std::string &softOption) {
    std::string e = NewElement("cmd/");
    // The selector first: its branch's inputs exist only once it is chosen.
    Vmdb_TxBegin(b.ctx());
    Vmdb_Set(b.ctx(), (e + "op").c_str(), op.c_str());
    Vmdb_Set(b.ctx(), (e + "op/" + op + "/in/softOption").c_str(), softOption.c_str());
    Vmdb_TxEnd(b.ctx(), 1);
    return e;
  }
  // A command still waiting has no status, an empty one or "inProgress"; anything else, such as
  // "done" or "error", ends the wait.
  bool Final(const std::string &e) {
    std::string s = b.Get(e + "status");
    return s != "<unset>" && s != "" && s != "inProgress";
  }
  // Get reports an absent node either as "<unset>" or as "<err -19>". Folding the two lets a case
  // table write "<unset>" for both.
  std::string Node(const std::string &path) {
    std::string v = b.Get(path);
    return v == "<err -19>" ? "<unset>" : v;
  }

  BridgeProcess &b = Bridge();
};

// The peer: what each request does to the machine, reported afterwards.
std::deque<std::pair<int, int32_t>> gReports;
// Set for each case before its command is written; PeerPowerOn reads it to tell a resume from a
// plain power-on.
bool gSuspended = false;
// Only queues the report. The state changes later, when Deliver runs from the pump, and not inside
// the send that caused it.
void Report(int variable, int32_t value) { gReports.emplace_back(variable, value); }
// A resume clears variable 1 before it reports power, so the machine no longer counts as suspended
// when the powered-on report arrives.
void PeerPowerOn() {
  if (gSuspended) Report(1, 0);
  Report(0, TESSEL_APPSTATE_POWERED_ON);
}
void PeerPowerOff() { Report(0, TESSEL_APPSTATE_POWERED_OFF); }
// Two reports for one request: the powered-off one in the middle must not be what the command ends
// with, as the reset rows expect "poweredOn" afterwards.
void PeerReset() {
  Report(0, TESSEL_APPSTATE_POWERED_OFF);
  Report(0, TESSEL_APPSTATE_POWERED_ON);
}
// The powered-off report is the same one PeerPowerOff makes. Only variable 1, reported ahead of
// it, makes the outcome "suspended" rather than "poweredOff", so this order matters.
void PeerSuspend() {
  Report(1, TESSEL_APPSTATE_SUSPENDED_DISK);
  Report(0, TESSEL_APPSTATE_POWERED_OFF);
}
// Applies what the peer reported, as its messages would.
void Deliver() {
  // Reports are applied in the order they were queued. Each is copied and popped before it is
  // applied, so a callback that leads to another report finds the queue consistent, and the loop
  // picks that report up too.
  while (!gReports.empty()) {
    auto r = gReports.front();
    gReports.pop_front();
    AppState_SetValueFromPeer(r.first, r.second);
  }
}

// The rows are filled by position, with four flags and a number side by side, so a new field must
// go into each row at the same place.
struct PowerCase {
  const char *current;
  const char *op;
  const char *softOption;
  bool capability;
  bool scripts;  // every toolScripts flag
  int major;
  bool accepts;  // the guest's answer to a soft request
  bool refuses;  // the peer refuses and says why
  // The exact requests in order, each as its name, followed by a space and the arguments if it has
  // any, as in "APM_GUIRequestSuspend 0".
  std::vector<std::string> sent;
  const char *status;  // the command's
  const char *after;   // ork/execState/val
};

TEST_F(Power, EachOperationSendsItsFormAndEndsWithTheReportedState) {
  // "default" takes the soft form in the rows with tool scripts and the hard one in the power-off
  // row without them. Soft reset and power-off need the capability, while soft power-on goes out
  // without it. A refused soft halt is followed by ORK_RequestPowerOff; an accepted one ends the
  // command as done with the machine still "poweredOn". Soft suspend has its own request at major
  // 9 but not at 8.
  const PowerCase cases[] = {
      {"poweredOn", "powerOn", "default", false, false, 11, false, false, {}, "done", "poweredOn"},
      {"poweredOff", "powerOn", "hard", false, false, 11, false, false, {"ORK_RequestPowerOn"}, "done", "poweredOn"},
      {"poweredOff", "powerOn", "default", false, true, 11, false, false, {"ORK_RequestSoftPowerOn"}, "done", "poweredOn"},
      {"poweredOff", "powerOn", "soft", false, false, 11, false, false, {"ORK_RequestSoftPowerOn"}, "done", "poweredOn"},
      {"poweredOff", "reset", "hard", false, false, 11, false, false, {"ORK_RequestReset"}, "done", "poweredOn"},
      {"poweredOn", "reset", "default", true, true, 11, true, false, {"ORK_RequestSoftReboot"}, "done", "poweredOn"},
      {"poweredOn", "reset", "soft", false, false, 11, true, false, {"ORK_RequestReset"}, "done", "poweredOn"},
      {"poweredOn", "powerOff", "soft", true, false, 11, false, false, {"ORK_RequestSoftHalt", "ORK_RequestPowerOff"}, "done", "poweredOff"},
      {"poweredOn", "powerOff", "soft", true, false, 11, true, false, {"ORK_RequestSoftHalt"}, "done", "poweredOn"},
      {"poweredOn", "powerOff", "soft", false, false, 11, true, false, {"ORK_RequestPowerOff"}, "done", "poweredOff"},
      {"poweredOn", "powerOff", "default", true, false, 11, true, false, {"ORK_RequestPowerOff"}, "done", "poweredOff"},
      {"poweredOn", "suspend", "soft", true, false, 8, true, false, {"APM_GUIRequestSuspend 0"}, "done", "suspended"},
      {"poweredOn", "suspend", "soft", true, false, 9, true, false, {"ORK_RequestSoftSuspend"}, "done", "poweredOn"},
      {"poweredOn", "suspend", "hard", true, false, 11, true, false, {"APM_GUIRequestSuspend 0"}, "done", "suspended"},
      {"suspended", "resume", "hard", false, false, 11, false, false, {"ORK_RequestPowerOn"}, "done", "poweredOn"},
      {"suspended", "resume", "default", false, true, 11, false, false, {"ORK_RequestSoftResume"}, "done", "poweredOn"},
      {"poweredOff", "powerOn", "hard", false, false, 11, false, true, {"ORK_RequestPowerOn"}, "error", "poweredOff"},
  };
  // One sender serves all the rows, so its handlers and replies are set again on each pass and
  // Clear drops the messages of the row before.
  S sender;
  for (const PowerCase &c : cases) {
    SCOPED_TRACE(std::string(c.current) + " " + c.op + " " + c.softOption + " cap " +
                 std::to_string(c.capability) + " major " + std::to_string(c.major));
    sender.Clear();
    gReports.clear();
    gSuspended = std::string(c.current) == "suspended";
    Vmdb_Set(b.ctx(), "ork/execState/val", c.current);
    // The starting state is written in two places, the database text above and the bridge's last
    // value here, and both must name the same state. Whatever is neither suspended nor powered on
    // counts as powered off.
    TesselSetLastExecValue(gSuspended                              ? TESSEL_APPSTATE_SUSPENDED_DISK
                           : std::string(c.current) == "poweredOn" ? TESSEL_APPSTATE_POWERED_ON
                                                                   : TESSEL_APPSTATE_POWERED_OFF);
    Vmdb_SetBool(b.ctx(), "ork/caps/softExecStateChange", c.capability);
    for (const char *f : {"afterPowerOn", "afterResume", "beforePowerOff", "beforeSuspend"}) {
      Vmdb_SetBool(b.ctx(), (std::string("ork/cfgState/val/toolScripts/") + f).c_str(), c.scripts);
    }
    TesselPeerMajor_Install(c.major);
    // The same answer is set for all five soft requests, but it does not matter to each: the soft
    // power-on rows have accepts false and still expect that request alone, with no hard one after
    // it.
    for (const char *soft : {"ORK_RequestSoftHalt", "ORK_RequestSoftReboot", "ORK_RequestSoftSuspend",
                             "ORK_RequestSoftPowerOn", "ORK_RequestSoftResume"}) {
      sender.SetReply(soft, {S::Bool(c.accepts)});
    }
    if (c.refuses) {
      // A refusal is a dialog followed by a powered-off report. The dialog's text is what the
      // command must return as errMsg, with errCode -1, so it is queued before the report that
      // ends the command.
      sender.OnSend("ORK_RequestPowerOn", [] {
        Tessel_DialogQueue(0, 3, "The virtual machine cannot be powered on now.", nullptr, nullptr, 0);
        Report(0, TESSEL_APPSTATE_POWERED_OFF);
      });
    } else {
      sender.OnSend("ORK_RequestPowerOn", PeerPowerOn);
    }
    sender.OnSend("ORK_RequestSoftPowerOn", PeerPowerOn);
    sender.OnSend("ORK_RequestSoftResume", PeerPowerOn);
    sender.OnSend("ORK_RequestPowerOff", PeerPowerOff);
    sender.OnSend("ORK_RequestReset", PeerReset);
    sender.OnSend("APM_GUIRequestSuspend", PeerSuspend);
    std::string e = Command(c.op, c.softOption);
    // Deliver has to run inside the condition: nothing else moves the queued reports into the
    // application state, and without them the commands that wait for a state would not end.
    ASSERT_TRUE(b.Pump([&] {
      Deliver();
      return Final(e);
    }));
    std::vector<std::string> sent;
    for (const S::Sent &s : sender.sent()) sent.push_back(s.args.empty() ? s.name : s.name + " " + s.args);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(b.Get(e + "status"), c.status);
    if (std::string(c.status) == "error") {
      EXPECT_EQ(b.Get(e + "status/error/errCode"), "-1");
      EXPECT_EQ(b.Get(e + "status/error/errMsg"), "The virtual machine cannot be powered on now.");
    }
    EXPECT_EQ(b.Get("ork/execState/val"), c.after);
    // An ended command, failed or not, must leave no pending request and no busy operation, or the
    // next row would start with one in its way.
    EXPECT_EQ(b.Get("ork/execState/new"), "<unset>");
    EXPECT_EQ(TesselBusyType(), TESSEL_BUSY_NONE);
  }
}

TEST_F(Power, ASecondPowerCommandWhileOneIsPendingFails) {
  S sender;  // a peer that does not answer yet
  Vmdb_Set(b.ctx(), "ork/execState/val", "poweredOff");
  TesselSetLastExecValue(TESSEL_APPSTATE_POWERED_OFF);
  // Both in one change list: the first records its request, the second
  // finds it pending. (A later one would wait for the first to end.)
  std::string first = NewElement("cmd/"), second = NewElement("cmd/");
  Vmdb_TxBegin(b.ctx());
  Vmdb_Set(b.ctx(), (first + "op").c_str(), "powerOn");
  Vmdb_Set(b.ctx(), (second + "op").c_str(), "powerOff");
  Vmdb_TxEnd(b.ctx(), 1);
  // Waits for both effects, the second command's failure and the first one's request, since
  // neither implies that the other has already happened.
  ASSERT_TRUE(b.Pump([&] { return Final(second) && !sender.sent().empty(); }));
  EXPECT_EQ(b.Get(second + "status"), "error");
  EXPECT_EQ(b.Get(second + "status/error/errCode"), "-43");
  EXPECT_EQ(b.Get(second + "status/error/errMsg"), "A power operation is already in progress");
  // The rejection must not touch the first command: it stays without a status until the peer
  // reports the new state.
  EXPECT_EQ(b.Get(first + "status"), "<unset>");
  // The peer's report ends the first.
  AppState_SetValueFromPeer(0, TESSEL_APPSTATE_POWERED_ON);
  ASSERT_TRUE(b.Pump([&] { return Final(first); }));
  EXPECT_EQ(b.Get(first + "status"), "done");
  // The list is compared whole, so it also shows that the rejected powerOff sent nothing to the
  // peer.
  EXPECT_EQ(sender.Names(), std::vector<std::string>{"ORK_RequestPowerOn"});
}

// A request as the console or a command leaves it, with its status.
struct ReqStatusCase {
  const char *status;
  const char *errorId;    // null: none
  const char *errorText;  // null: none
  int progress;
  const char *cmdStatus;
  const char *errCode;
  const char *errMsg;
  // Whether the request element is still there after its status was passed on. Only the progress
  // row expects it, as that request has more to report.
  bool kept;
};

TEST_F(Power, ARequestsStatusReachesItsCommand) {
  // The error id becomes the command's code and picks the message: -20 gives "Stale data", and 12
  // is kept although it has no known text. With no id, or with "0", the code is -1; a text of the
  // request's own replaces the standard message. A cancelled request turns into an error with code
  // -48.
  const ReqStatusCase cases[] = {
      {"done", nullptr, nullptr, 0, "done", "<unset>", "<unset>", false},
      {"error", "-20", nullptr, 0, "error", "-20", "Stale data", false},
      {"error", "12", nullptr, 0, "error", "12", "Unrecognized VMDB error code", false},
      {"error", nullptr, nullptr, 0, "error", "-1", "Fail", false},
      {"error", "0", "its own words", 0, "error", "-1", "its own words", false},
      {"canceled", nullptr, nullptr, 0, "error", "-48", "Operation cancelled", false},
      {"progress", nullptr, nullptr, 40, "inProgress", "<unset>", "<unset>", true},
  };
  // Gives each request a name of its own (#rs0, #rs1 and so on), so an element from an earlier row
  // cannot be taken for this one.
  int n = 0;
  for (const ReqStatusCase &c : cases) {
    SCOPED_TRACE(c.status);
    std::string cmd = NewElement("cmd/");
    Vmdb_Set(b.ctx(), (cmd + "op").c_str(), "createSnapshot");  // no handler: stays pending
    std::string req = "ork/execState/req/#rs" + std::to_string(n++) + "/";
    // Path and status are committed together, so the bridge does not meet a status whose command
    // is not named yet.
    Vmdb_TxBegin(b.ctx());
    Vmdb_Set(b.ctx(), (req + "param/cmdPath").c_str(), cmd.c_str());
    Vmdb_Set(b.ctx(), (req + "status").c_str(), c.status);
    if (c.errorId) Vmdb_Set(b.ctx(), (req + "status/error/id").c_str(), c.errorId);
    if (c.errorText) Vmdb_Set(b.ctx(), (req + "status/error/text").c_str(), c.errorText);
    if (c.progress) Vmdb_SetInt(b.ctx(), (req + "status/progress").c_str(), c.progress);
    Vmdb_TxEnd(b.ctx(), 1);
    ASSERT_TRUE(b.Pump([&] { return b.Get(cmd + "status") == c.cmdStatus; }));
    EXPECT_EQ(Node(cmd + "status/error/errCode"), c.errCode);
    EXPECT_EQ(Node(cmd + "status/error/errMsg"), c.errMsg);
    if (c.progress) {
      EXPECT_EQ(b.Get(cmd + "status/inProgress/percentDone"), "40");
    }
    // The condition never holds, so the loop runs for the whole limit. That gives the removal time
    // to happen after the command's status has appeared, and a wrong removal of a kept request
    // time to show.
    b.Pump([] { return false; }, 100);
    EXPECT_EQ(Vmdb_TestExists(b.ctx(), req.c_str()) == VMDB_S_OK, c.kept);
  }
}

// Each request names a target that is not a command of this machine. The bridge must remove the
// request all the same, and write to nothing.
TEST_F(Power, ARequestNamingNoCommandOfItsOwnIsOnlyRemoved) {
  std::string host = TesselHostPath();
  std::string hostCmd = host + "util/disk/cmd/##x/";
  std::string otherVm = "/vm/#ffffffffffffffff/cmd/##1/";
  std::string cmd = NewElement("cmd/");
  Vmdb_Set(b.ctx(), (cmd + "op").c_str(), "createSnapshot");
  std::string missing = std::string(TesselVmPath()) + "cmd/##nothere/";
  // In order: a command of the host, one of another machine, a missing one of this machine, a node
  // that is no command, a node inside a real command, and a relative path that climbs out.
  const std::string targets[] = {hostCmd, otherVm, missing, std::string(TesselVmPath()) + "ork/",
                                 cmd + "op/", "../../../../cmd/##1/"};
  int n = 0;
  for (const std::string &t : targets) {
    SCOPED_TRACE(t);
    std::string req = "ork/execState/req/#bad" + std::to_string(n++) + "/";
    Vmdb_TxBegin(b.ctx());
    Vmdb_Set(b.ctx(), (req + "param/cmdPath").c_str(), t.c_str());
    Vmdb_Set(b.ctx(), (req + "status").c_str(), "done");
    Vmdb_TxEnd(b.ctx(), 1);
    ASSERT_TRUE(b.Pump([&] { return Vmdb_TestExists(b.ctx(), req.c_str()) != VMDB_S_OK; }));
  }
  // The fifth target lies inside this command, which must still have no status. The next check
  // shows that the host's command was not created by an attempt to write to it.
  EXPECT_EQ(b.Get(cmd + "status"), "<unset>");
  EXPECT_NE(Vmdb_TestExists(b.ctx(), hostCmd.c_str()), VMDB_S_OK);
}

// Both requests arrive in one change list; a handler that stopped after the first would leave the
// second command without a status and the wait would fail.
TEST_F(Power, EveryRequestOfOneDeliveryReachesItsCommand) {
  std::string cmds[2] = {NewElement("cmd/"), NewElement("cmd/")};
  Vmdb_TxBegin(b.ctx());
  for (int k = 0; k < 2; ++k) {
    Vmdb_Set(b.ctx(), (cmds[k] + "op").c_str(), "createSnapshot");
    std::string req = "ork/execState/req/#two" + std::to_string(k) + "/";
    Vmdb_Set(b.ctx(), (req + "param/cmdPath").c_str(), cmds[k].c_str());
    Vmdb_Set(b.ctx(), (req + "status").c_str(), "done");
  }
  Vmdb_TxEnd(b.ctx(), 1);
  ASSERT_TRUE(b.Pump([&] { return b.Get(cmds[0] + "status") == "done" && b.Get(cmds[1] + "status") == "done"; }));
}

// The message service's question, answered by the test.
int gAnswer = 0;
std::string gAsked;
std::vector<std::string> gButtons;
// Stands in for the question dialog: keeps the text and the null-terminated button list as copies
// for the checks, and returns gAnswer as the index of the chosen button.
int FakeQuestion(const char *const *buttons, const char *text, const char *) {
  gAsked = text;
  gButtons.clear();
  for (size_t i = 0; buttons[i] != nullptr; ++i) gButtons.push_back(buttons[i]);
  return gAnswer;
}

TEST_F(Power, TheToolsQuestionStartsTheInstallationOnlyOnInstall) {
  // The table is positional. Both question entries get the fake, and the others keep the bridge's
  // own functions.
  MsgCallbacks fake = {Tessel_Post, TesselChooseFile, FakeQuestion, TesselProgress,
                       TesselHint,  Tessel_Post,      FakeQuestion, TesselHint};
  Msg_SetCallbacks(&fake);
  struct Case {
    int answer;
    std::vector<std::string> sent;
    const char *status;
  };
  // With the buttons Cancel and Install, 0 declines and 1 installs. -1 ends the request as an
  // error, and 7, which matches no button, sends nothing and ends as done, just like Cancel.
  const Case cases[] = {
      {0, {}, "done"}, {1, {"ToolInstall_Begin"}, "done"}, {-1, {}, "error"}, {7, {}, "done"}};
  // The requests below are named the same in every run: none of an
  // earlier run may be left holding its status.
  ASSERT_GE(Vmdb_Unset(b.ctx(), "ork/guestTools/installState/req"), 0);
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer);
    S sender;
    gAnswer = c.answer;
    Vmdb_Set(b.ctx(), "ork/guestTools/installState/val", "none");
    // The path is absolute because it is also stored as a value in installState/new, which names
    // the request to act on.
    std::string req = std::string(TesselVmPath()) + "ork/guestTools/installState/req/#t" + std::to_string(n++) + "/";
    Vmdb_TxBegin(b.ctx());
    Vmdb_Set(b.ctx(), (req + "val").c_str(), "initiated");
    Vmdb_Set(b.ctx(), "ork/guestTools/installState/new", req.c_str());
    Vmdb_TxEnd(b.ctx(), 1);
    ASSERT_TRUE(b.Pump([&] { return b.Get(req + "status") != "<unset>"; }));
    EXPECT_EQ(b.Get(req + "status"), c.status);
    EXPECT_EQ(sender.Names(), c.sent);
    EXPECT_NE(gAsked.find("Installing the Pellor Tools package will greatly enhance"), std::string::npos);
    EXPECT_NE(gAsked.find("select Cancel and install the Pellor Tools package later."), std::string::npos);
    EXPECT_EQ(gButtons, (std::vector<std::string>{"Cancel", "Install"}));
  }
  // Back to none: no question, ToolInstall_End.
  S sender;
  // Forgets the question of the last case, so that an empty text at the end proves none was asked.
  gAsked.clear();
  Vmdb_Set(b.ctx(), "ork/guestTools/installState/val", "initiated");
  std::string req = std::string(TesselVmPath()) + "ork/guestTools/installState/req/#tend/";
  Vmdb_TxBegin(b.ctx());
  Vmdb_Set(b.ctx(), (req + "val").c_str(), "none");
  Vmdb_Set(b.ctx(), "ork/guestTools/installState/new", req.c_str());
  Vmdb_TxEnd(b.ctx(), 1);
  ASSERT_TRUE(b.Pump([&] { return b.Get(req + "status") == "done"; }));
  EXPECT_EQ(sender.Names(), std::vector<std::string>{"ToolInstall_End"});
  EXPECT_TRUE(gAsked.empty());
  TesselMsg();
}

TEST_F(Power, PriorityAndAccelerationAreForwarded) {
  S sender;
  Vmdb_Set(b.ctx(), "ork/cfgState/val/priority/grabbed", "high");
  ASSERT_TRUE(b.Pump([&] { return !sender.sent().empty(); }));
  // Runs on after the first message, so that a second one for the same change would be caught by
  // the count below.
  b.Pump([] { return false; }, 200);
  ASSERT_EQ(sender.sent().size(), 1u);
  EXPECT_EQ(sender.sent()[0].name, "Main_SetPriority");
  EXPECT_EQ(sender.sent()[0].args, "0");

  // The two majors lie on either side of the limit: 9 is sent the acceleration message, 8 is not.
  for (int major : {9, 8}) {
    sender.Clear();
    TesselPeerMajor_Install(major);
    Vmdb_SetBool(b.ctx(), "ork/cfgState/val/opt/disableAcceleration", 1);
    // For major 9 the wait ends at the first message and 20000 is only a ceiling. For major 8 no
    // message is expected, so the whole wait is spent and is kept short.
    b.Pump([&] { return !sender.sent().empty(); }, major > 8 ? 20000 : 300);
    if (major > 8) {
      ASSERT_EQ(sender.sent().size(), 1u);
      EXPECT_EQ(sender.sent()[0].name + " " + sender.sent()[0].args, "MonitorControl_DisableAccel 1");
    } else {
      EXPECT_TRUE(sender.sent().empty());
    }
    // Back to 0 so that setting 1 in the next pass is a change again. What this sends is drained
    // here and dropped by the Clear at the top of the loop.
    Vmdb_SetBool(b.ctx(), "ork/cfgState/val/opt/disableAcceleration", 0);
    b.Pump([] { return false; }, 200);
  }
}

TEST_F(Power, TheUsersPollListsTheConnectedUsers) {
  S sender;
  sender.SetReply("PUI_Who", {S::Int(3), S::Strings({"id", "user", "address", "1", "ann", "10.0.0.1",
                                                     "2", "bob", "10.0.0.2"})});
  TesselPollConnectedUsers(nullptr);
  EXPECT_EQ(b.Get("ork/connections/#1/username"), "ann");
  EXPECT_EQ(b.Get("ork/connections/#1/ipAddress"), "10.0.0.1");
  EXPECT_EQ(b.Get("ork/connections/#2/username"), "bob");
  EXPECT_EQ(b.Get("ork/connections/#2/ipAddress"), "10.0.0.2");
  EXPECT_EQ(Vmdb_TestExists(b.ctx(), "ork/connections/#0/"), VMDB_S_FALSE);

  // A table with nothing but its heading keeps the elements of the earlier users but empties the
  // name in #1.
  sender.SetReply("PUI_Who", {S::Int(1), S::Strings({"h", "x", "y"})});
  TesselPollConnectedUsers(nullptr);
  EXPECT_EQ(Vmdb_TestExists(b.ctx(), "ork/connections/#1/"), VMDB_S_OK);
  EXPECT_EQ(Vmdb_TestExists(b.ctx(), "ork/connections/#2/"), VMDB_S_OK);
  EXPECT_EQ(b.Get("ork/connections/#1/username"), "");

  // With a row count of 0 the strings do not matter, and the element kept by the previous poll is
  // gone.
  sender.SetReply("PUI_Who", {S::Int(0), S::Strings({"a", "b"})});
  TesselPollConnectedUsers(nullptr);
  EXPECT_EQ(Vmdb_TestExists(b.ctx(), "ork/connections/#1/"), VMDB_S_FALSE);
}

}  // namespace
