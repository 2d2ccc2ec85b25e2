// The bridge's command framework and busy operations in process, against
// its real database: commands dispatched by the console's op, their final
// statuses, one busy operation at a time, the requests of one delivery
// served in turn, the application-state transitions, and the command wait
// on a stepped clock.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bridge_process.h"
#include "ipc/orkfer.h"
#include "runtime/poll.h"
#include "scripted_sender.h"
#include "support/log_capture.h"
#include "tessel/busy.h"
#include "tessel/cmd.h"
#include "tessel/db.h"
#include "tessel/dialog.h"
#include "tessel/power.h"
#include "vmdb/vmdbpath.h"

namespace {

// Tests write commands or state requests into the bridge's database, pump its main loop and read
// the outcome back from the database nodes. Write puts commands down in one transaction and
// returns their elements, and AwaitStatus pumps until such an element has a final status. Commands
// with a test handler end up in TestHandler, whose behaviour the globals gBody and gResult choose;
// the request tests call the busy functions directly. The busy operation outlives a single test,
// so SetUp insists that none is open and TearDown ends one left behind.
class Framework : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Bridge().ok());
    ASSERT_EQ(TesselBusyType(), TESSEL_BUSY_NONE);
  }
  // The end is given the path the bridge itself reports as busy, because an end for a different
  // path returns 1 and leaves the operation open.
  void TearDown() override {
    // Nothing may stay busy for the next test.
    if (TesselBusyType() != TESSEL_BUSY_NONE) TesselEndBusyOp(TesselBusyPath(), 0, true);
  }

  // Writes commands (op name -> inputs) as one change list; their elements.
  std::vector<std::string> Write(const std::string &array, const std::vector<std::string> &ops) {
    std::vector<std::string> elements;
    VmdbCtx *ctx = b.ctx();
    // One transaction makes the ops reach the bridge as a single change list, in the order of the
    // vector.
    EXPECT_GE(Vmdb_TxBegin(ctx), 0);
    for (const std::string &op : ops) {
      char index[VMDB_PATH_BUF_SIZE];
      EXPECT_GE(Vmdb_NewArrayIndex(ctx, (array + "##").c_str(), index), 0);
      char abs[VMDB_PATH_BUF_SIZE];
      // Handlers receive absolute paths, so the element is resolved before the tests build their
      // expected paths from it.
      EXPECT_GE(Vmdb_ResolvePath(ctx, index, abs), 0);
      std::string element = abs;
      // Callers append names such as "status" directly and rely on the closing slash.
      if (element.back() != '/') element += '/';
      EXPECT_GE(Vmdb_Set(ctx, (element + "op").c_str(), op.c_str()), 0);
      elements.push_back(element);
    }
    EXPECT_GE(Vmdb_TxEnd(ctx, 1), 0);
    return elements;
  }
  std::string Status(const std::string &element) { return b.Get(element + "status"); }
  // A node below a selector's branch that is not selected reads as unset.
  std::string Node(const std::string &path) {
    std::string v = b.Get(path);
    return v == "<err -19>" ? "<unset>" : v;
  }
  // Unset, empty and "inProgress" count as still running. Any other value ends the wait, "error"
  // as well as "done", so the caller has to check which one came.
  bool AwaitStatus(const std::string &element) {
    return b.Pump([&] {
      std::string s = Status(element);
      return s != "<unset>" && s != "" && s != "inProgress";
    });
  }

  BridgeProcess &b = Bridge();
};

// Test handlers, registered on operations the bridge leaves without one.
std::vector<std::string> gCalls;
int gResult = 0;
// When set, it takes the place of gResult. The tests store lambdas that refer to their own locals,
// so it has to be cleared before those locals go.
std::function<int(VmdbCtx *, const char *)> gBody;
int TestHandler(VmdbCtx *ctx, const char *opPath) {
  gCalls.push_back(opPath);
  return gBody ? gBody(ctx, opPath) : gResult;
}

// The registrations outlast a single test, so the static flag lets the first caller make them and
// turns later calls into no-ops.
void RegisterTestHandlers() {
  static bool done = false;
  if (done) return;
  done = true;
  char saved[VMDB_PATH_BUF_SIZE];
  Vmdb_GetCurrentPath(TesselCtxMain(), saved);
  // The patterns below are relative; the main context stands on the VM's path while they are
  // registered and then returns to the saved one.
  Vmdb_SetCurrentPath(TesselCtxMain(), TesselVmPath());
  ASSERT_GE(TesselCmd_Register("cmd/##/op/createSnapshot", TestHandler), 0);
  ASSERT_GE(TesselCmd_Register("cmd/##/op/revertToSnapshot", TestHandler), 0);
  Vmdb_SetCurrentPath(TesselCtxMain(), saved);
}

// Zero and a positive result such as 7 end the command as done, a negative one ends it as an error
// with that code, and 1 leaves it open. The empty status in the row for 1 is not compared, as the
// loop checks that row separately.
struct ResultCase {
  int result;
  bool ownError;  // the handler writes its own error first
  const char *status;
  const char *errCode;
  const char *errMsg;
};

TEST_F(Framework, AHandlersResultBecomesTheCommandsStatus) {
  RegisterTestHandlers();
  const ResultCase cases[] = {
      {0, false, "done", "<unset>", "<unset>"},
      {7, false, "done", "<unset>", "<unset>"},
      {-20, false, "error", "-20", "Stale data"},
      {-6, true, "error", "-6", "own words"},
      {1, false, "", "<unset>", "<unset>"},
  };
  for (const ResultCase &c : cases) {
    SCOPED_TRACE(c.result);
    gCalls.clear();
    gBody = [&](VmdbCtx *ctx, const char *opPath) {
      // The framework must keep an error the handler has already written: for -6 the message stays
      // "own words".
      if (c.ownError) TesselCmdSetStatusError(ctx, opPath, c.result, false, "own %s", "words");
      return c.result;
    };
    std::string e = Write("cmd/", {"createSnapshot"})[0];
    ASSERT_TRUE(b.Pump([&] { return !gCalls.empty(); }));
    EXPECT_EQ(gCalls[0], e + "op/createSnapshot/");
    if (c.result == 1) {
      // Pending: nothing is written until someone else ends it.
      b.Pump([] { return false; }, 200);
      EXPECT_EQ(b.Get(e + "status"), "<unset>");
      // This row stands last, as a command left open could hold back the next one. Whatever is
      // still busy is ended in TearDown.
      continue;
    }
    ASSERT_TRUE(AwaitStatus(e));
    EXPECT_EQ(Status(e), c.status);
    EXPECT_EQ(Node(e + "status/error/errCode"), c.errCode);
    EXPECT_EQ(Node(e + "status/error/errMsg"), c.errMsg);
    EXPECT_EQ(TesselBusyType(), TESSEL_BUSY_NONE);
  }
  gBody = nullptr;
}

TEST_F(Framework, TwoCommandsOfOneChangeListRunInListOrder) {
  RegisterTestHandlers();
  gCalls.clear();
  gResult = 0;
  // The order is the reverse of the registrations, so running the handlers by registration would
  // fail the checks below.
  std::vector<std::string> e = Write("cmd/", {"revertToSnapshot", "createSnapshot"});
  ASSERT_TRUE(AwaitStatus(e[0]) && AwaitStatus(e[1]));
  ASSERT_EQ(gCalls.size(), 2u);
  EXPECT_EQ(gCalls[0], e[0] + "op/revertToSnapshot/");
  EXPECT_EQ(gCalls[1], e[1] + "op/createSnapshot/");
}

TEST_F(Framework, OperationsWithoutHandlerKeepAnEmptyStatus) {
  std::string e = Write("cmd/", {"setRawCfgState"})[0];
  // The predicate is never true, so the loop simply runs for 300 ms: that nothing happens can't be
  // awaited, just given time.
  b.Pump([] { return false; }, 300);
  EXPECT_EQ(Status(e), "<unset>");
}

TEST_F(Framework, FourOperationsAreNotImplemented) {
  std::string host = TesselHostPath();
  for (const char *array : {"util/disk/cmd/", "util/vm/cmd/", "util/cdrom/cmd/", "util/tip/cmd/"}) {
    const char *op = std::string(array) == "util/disk/cmd/"  ? "reparentDisk"
                     : std::string(array) == "util/vm/cmd/" ? "createVMCfg"
                     : std::string(array) == "util/cdrom/cmd/" ? "getRawSupport"
                                                               : "getNextTip";
    SCOPED_TRACE(op);
    // These arrays hang below the host, so the path is absolute, unlike the relative "cmd/" of the
    // other tests.
    std::string e = Write(host + array, {op})[0];
    ASSERT_TRUE(AwaitStatus(e));
    EXPECT_EQ(Status(e), "error");
    EXPECT_EQ(b.Get(e + "status/error/errCode"), "-3");
    EXPECT_EQ(b.Get(e + "status/error/errMsg"), "Not implemented");
  }
}

TEST_F(Framework, ACommandWrittenWhileBusyWaitsForTheEnd) {
  RegisterTestHandlers();
  gCalls.clear();
  gResult = 0;
  // The hold is taken for a request that was never written to the database; the path alone is
  // enough to hold commands back.
  std::string busy = std::string(TesselVmPath()) + "ork/execState/req/#busy/";
  TesselBeginBusyOp(TESSEL_BUSY_STATE_REQUEST, busy.c_str());
  std::string e = Write("cmd/", {"createSnapshot"})[0];
  b.Pump([] { return false; }, 300);
  EXPECT_TRUE(gCalls.empty());
  EXPECT_EQ(Status(e), "<unset>");
  // Ending the hold is what gets the waiting command delivered; nothing is written to the command
  // again.
  EXPECT_EQ(TesselEndBusyOp(busy.c_str(), 0, true), 0);
  ASSERT_TRUE(AwaitStatus(e));
  EXPECT_EQ(Status(e), "done");
}

TEST_F(Framework, AFinalStatusIsNeverOverwritten) {
  // An operation without a handler leaves every status write to the test itself.
  std::string e = Write("cmd/", {"setRawCfgState"})[0];
  std::string op = e + "op/setRawCfgState/";
  VmdbCtx *ctx = b.ctx();
  EXPECT_GE(TesselCmdSetStatusProgress(ctx, op.c_str(), 10), 0);
  // Progress may replace progress, here 10 by 40; the first final status then closes the command.
  EXPECT_GE(TesselCmdSetStatusProgress(ctx, op.c_str(), 40), 0);
  EXPECT_EQ(Status(e), "inProgress");
  EXPECT_EQ(b.Get(e + "status/inProgress/percentDone"), "40");
  EXPECT_GE(TesselCmdSetStatusError(ctx, op.c_str(), -1, false, "first"), 0);
  // Reports after the final status still return success, so a late caller sees no failure, but
  // they change nothing: status and message stay those of the first error.
  EXPECT_GE(TesselCmdSetStatusDone(ctx, op.c_str(), false), 0);
  EXPECT_GE(TesselCmdSetStatusProgress(ctx, op.c_str(), 90), 0);
  EXPECT_EQ(Status(e), "error");
  EXPECT_EQ(b.Get(e + "status/error/errMsg"), "first");
  // The element's index is the bridge's own: the removal leaves it.
  EXPECT_GE(TesselCmdSetStatusDone(ctx, op.c_str(), true), 0);
  EXPECT_EQ(Status(e), "error");
  // Once dropped, a later report does not make the command anew.
  ASSERT_GE(Vmdb_LocalArrayUnset(ctx, e.c_str(), 1), 0);
  EXPECT_GE(TesselCmdSetStatusError(ctx, op.c_str(), -3, true, "late"), 0);
  EXPECT_EQ(Vmdb_TestExists(ctx, e.c_str()), VMDB_S_FALSE);
}

// A state request as the console would leave it: val and the X/new link.
std::string Request(BridgeProcess &b, const std::string &index, const char *val) {
  // Writes val alone and returns the absolute path with its closing slash. Tests that need the
  // link set ork/execState/new themselves.
  std::string req = std::string(TesselVmPath()) + "ork/execState/req/#" + index + "/";
  Vmdb_Set(b.ctx(), (req + "val").c_str(), val);
  return req;
}

TEST_F(Framework, EndingABusyOperationWritesItsStatusOnce) {
  // A success gives "done" whatever the code. A failure gives "canceled" for -48 and otherwise
  // "error" with the code as id, plus a text if one was noted. An earlier "progress" is replaced,
  // while an earlier "canceled" stays, even when the end reports -1.
  struct Case {
    bool success;
    int code;
    const char *errorText;
    const char *before;  // status already written
    const char *status;
    const char *errorId;
    const char *errorTextNode;
  };
  const Case cases[] = {
      {true, 0, "", "", "done", "<unset>", "<unset>"},
      {true, -48, "", "", "done", "<unset>", "<unset>"},  // success wins over the code
      {false, -48, "", "", "canceled", "<unset>", "<unset>"},
      {false, -1, "", "", "error", "-1", "<unset>"},
      {false, -1, "it broke", "progress", "error", "-1", "it broke"},
      {false, -1, "", "canceled", "canceled", "<unset>", "<unset>"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(n);
    // Each case gets an index of its own, so a status left by the case before can't be mistaken
    // for its result.
    std::string req = Request(b, "end" + std::to_string(n++), "poweredOn");
    if (*c.before) Vmdb_Set(b.ctx(), (req + "status").c_str(), c.before);
    Vmdb_Set(b.ctx(), "ork/execState/new", req.c_str());
    TesselBeginBusyOp(TESSEL_BUSY_STATE_REQUEST, req.c_str());
    if (*c.errorText) TesselBusyNoteError(c.errorText);
    // Another path only logs.
    EXPECT_EQ(TesselEndBusyOp("/vm/#0000000000000000/ork/execState/req/#x/", 0, true), 1);
    EXPECT_EQ(TesselBusyType(), TESSEL_BUSY_STATE_REQUEST);
    EXPECT_EQ(TesselEndBusyOp(req.c_str(), c.code, c.success), 0);
    EXPECT_EQ(TesselBusyType(), TESSEL_BUSY_NONE);
    EXPECT_EQ(b.Get(req + "status"), c.status);
    EXPECT_EQ(Node(req + "status/error/id"), c.errorId);
    EXPECT_EQ(Node(req + "status/error/text"), c.errorTextNode);
    // The end also clears the link that named the request, whether the operation succeeded, failed
    // or was cancelled.
    EXPECT_EQ(b.Get("ork/execState/new"), "<unset>");
  }
}

TEST_F(Framework, AnEndWhoseWritesFailStillReleasesTheHold) {
  RegisterTestHandlers();
  // A path outside the schema: every write of the end fails.
  const char *bad = "/nowhere/#1/";
  TesselBeginBusyOp(TESSEL_BUSY_STATE_REQUEST, bad);
  LogCapture log;
  EXPECT_LT(TesselEndBusyOp(bad, 0, true), 0);
  EXPECT_TRUE(log.Contains("TesselEndBusyOp failed: ret = "));
  // The negative result speaks of the failed writes alone. If the hold stayed as well, commands
  // written later would wait for an end that never comes.
  EXPECT_EQ(TesselBusyType(), TESSEL_BUSY_NONE);
  // Commands are delivered again.
  gCalls.clear();
  gResult = 0;
  std::string e = Write("cmd/", {"createSnapshot"})[0];
  ASSERT_TRUE(AwaitStatus(e));
  EXPECT_EQ(Status(e), "done");
}

// The application-state values the peer reports.
constexpr int32_t kOff = TESSEL_APPSTATE_POWERED_OFF;
constexpr int32_t kPowering = TESSEL_APPSTATE_POWERING;
constexpr int32_t kOn = TESSEL_APPSTATE_POWERED_ON;
constexpr int32_t kSuspended = TESSEL_APPSTATE_SUSPENDED_FIRST;
// Both suspended values show as "suspended"; they differ in ork/caps/hasSuspendedDisk, which
// becomes 1 for this one and 0 for the other.
constexpr int32_t kSuspendedDisk = TESSEL_APPSTATE_SUSPENDED_DISK;

// Reports for variables 0 and 1 can move the execution state; the rows with 2, 9 and -1 must leave
// everything as it was, lastExecValue included.
struct StateCase {
  int variable;
  int32_t oldValue, newValue;
  int32_t lastBefore;  // lastExecValue before
  bool reset;
  const char *execBefore;
  const char *exec;        // ork/execState/val after
  const char *suspendedDisk;  // ork/caps/hasSuspendedDisk after
  int32_t lastAfter;
};

TEST_F(Framework, ApplicationStateBecomesTheExecutionState) {
  // For variable 0, kPowering and the unknown 4242 are remembered in lastExecValue but leave the
  // visible state alone. When variable 1 falls back to 0 the machine stays suspended and the disk
  // flag is still written: it goes from the preset 0 to 1 if the last value was kSuspendedDisk.
  const StateCase cases[] = {
      {0, 0, kOn, 0, false, "poweredOff", "poweredOn", "0", kOn},
      {0, kOn, kOff, kOn, false, "poweredOn", "poweredOff", "0", kOff},
      {0, kOff, kPowering, kOff, false, "poweredOff", "poweredOff", "0", kPowering},
      {0, 0, 4242, kOff, false, "poweredOff", "poweredOff", "0", 4242},
      // A suspended machine's process ends: it stays suspended.
      {0, kOn, kOff, kSuspendedDisk, false, "suspended", "suspended", "0", kSuspendedDisk},
      // A reset passes through powered off unseen.
      {0, kOn, kOff, kOn, true, "poweredOn", "poweredOn", "0", kOff},
      {1, 0, kSuspendedDisk, kOn, false, "poweredOn", "suspended", "1", kSuspendedDisk},
      {1, 0, kSuspended, kOn, false, "poweredOn", "suspended", "1", kSuspended},
      {1, kSuspendedDisk, 0, kSuspendedDisk, false, "suspended", "suspended", "1", kSuspendedDisk},
      {1, kSuspended, 0, kSuspended, false, "suspended", "suspended", "0", kSuspended},
      {2, 0, kOn, kOff, false, "poweredOff", "poweredOff", "0", kOff},
      {9, 0, kOn, kOff, false, "poweredOff", "poweredOff", "0", kOff},
      {-1, 0, kOn, kOff, false, "poweredOff", "poweredOff", "0", kOff},
  };
  for (const StateCase &c : cases) {
    SCOPED_TRACE(std::to_string(c.variable) + ": " + std::to_string(c.oldValue) + " -> " +
                 std::to_string(c.newValue));
    // The rows share one database and one set of bridge variables, so everything the checks read
    // is set anew before each report.
    Vmdb_Set(b.ctx(), "ork/execState/val", c.execBefore);
    Vmdb_SetBool(b.ctx(), "ork/caps/hasSuspendedDisk", 0);
    Vmdb_Set(b.ctx(), "ork/guestTools/runningStatus", "running");
    TesselSetLastExecValue(c.lastBefore);
    TesselSetResetPending(c.reset);
    Tessel_ChangeStateCallback(c.variable, c.oldValue, c.newValue, nullptr);
    EXPECT_EQ(b.Get("ork/execState/val"), c.exec);
    EXPECT_EQ(b.Get("ork/caps/hasSuspendedDisk"), c.suspendedDisk);
    EXPECT_EQ(TesselLastExecValue(), c.lastAfter);
    // Powered off during a reset uses up the pending mark and clears the tools' status, while the
    // execution state keeps showing "poweredOn".
    if (c.reset) {
      EXPECT_FALSE(TesselIsResetPending());
      EXPECT_EQ(b.Get("ork/guestTools/runningStatus"), "<unset>");
    }
  }
  TesselSetResetPending(false);
}

TEST_F(Framework, TheReportedStateEndsThePendingRequest) {
  // The request fails only if the wanted state was not reached and a reason was posted. With
  // "poweredOn" wanted and kOff reported, the posted text gives "error", and no text gives "done".
  struct Case {
    const char *wanted;
    int32_t reported;
    const char *posted;
    const char *status;
  };
  const Case cases[] = {
      {"poweredOn", kOn, "", "done"},
      {"poweredOn", kOff, "could not power on", "error"},
      {"poweredOn", kOff, "", "done"},  // no reason given: done
      // The state reached, whatever the peer posted on the way: done. The
      // state is read as the same report writes it.
      {"poweredOn", kOn, "a device is busy", "done"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(n);
    Vmdb_Set(b.ctx(), "ork/execState/val", "poweredOff");
    TesselSetLastExecValue(kOff);
    std::string req = Request(b, "st" + std::to_string(n++), c.wanted);
    Vmdb_Set(b.ctx(), "ork/execState/new", req.c_str());
    TesselBeginBusyOp(TESSEL_BUSY_STATE_REQUEST, req.c_str());
    if (*c.posted) TesselBusyNoteError(c.posted);
    Tessel_ChangeStateCallback(0, 0, c.reported, nullptr);
    // No explicit end was called: the state report itself has closed the request.
    EXPECT_EQ(TesselBusyType(), TESSEL_BUSY_NONE);
    EXPECT_EQ(b.Get(req + "status"), c.status);
    EXPECT_EQ(b.Get("ork/execState/new"), "<unset>");
    if (strcmp(c.status, "error") == 0) {
      EXPECT_EQ(b.Get(req + "status/error/id"), "-1");
      EXPECT_EQ(b.Get(req + "status/error/text"), c.posted);
    }
  }
}

// A progress report lands on the VM's status and on the busy operation's
// own: the start says whether it may be cancelled, a percentage is kept
// until the console cancels, the end shows the machine running again.
TEST_F(Framework, ProgressReportsLandOnTheRequestAndTheVmStatus) {
  Vmdb_Set(b.ctx(), "ork/execState/val", "poweredOff");
  std::string req = Request(b, "progress", "poweredOn");
  Vmdb_Set(b.ctx(), "ork/execState/new", req.c_str());
  TesselBeginBusyOp(TESSEL_BUSY_STATE_REQUEST, req.c_str());

  // The percentage -1 marks the start of an operation, 0 to 100 would be its course, and 101 its
  // end.
  EXPECT_EQ(TesselProgress("Powering on", -1, true), 0);
  EXPECT_EQ(b.Get("status"), "busy");
  EXPECT_EQ(b.Get("status/busy/text"), "Powering on");
  EXPECT_EQ(b.Get("status/busy/op"), req);
  EXPECT_EQ(b.Get(req + "allowCancel"), "1");
  EXPECT_EQ(b.Get(req + "status"), "progress");

  EXPECT_EQ(TesselProgress("Powering on", 40, true), 0);
  EXPECT_EQ(b.Get("status/busy/progress"), "40");
  EXPECT_EQ(b.Get(req + "status/progress"), "40");

  EXPECT_EQ(TesselProgress("Powering on", 101, true), 0);
  EXPECT_EQ(b.Get("status"), "running");
  // The 101 ends the busy display of the VM alone; the request stays open until its own end or a
  // cancel.
  EXPECT_EQ(b.Get(req + "status"), "progress");

  // Setting the node does nothing by itself. The next report finds it, returns 1 to tell its
  // caller of the cancel, and closes the request.
  Vmdb_SetBool(b.ctx(), (req + "cancel").c_str(), 1);
  EXPECT_EQ(TesselProgress("Powering on", 60, true), 1);
  EXPECT_EQ(b.Get(req + "status"), "canceled");
  EXPECT_EQ(b.Get("status"), "running");
  EXPECT_EQ(b.Get("ork/execState/new"), "<unset>");
  EXPECT_EQ(TesselBusyType(), TESSEL_BUSY_NONE);
}

TEST_F(Framework, ACancelledProgressReportFailsTheBusyCommand) {
  RegisterTestHandlers();
  std::vector<int> answers;
  std::vector<std::string> seen;
  gBody = [&](VmdbCtx *, const char *opPath) {
    char element[VMDB_PATH_BUF_SIZE];
    // Climbs from the op path, such as "cmd/#1/op/createSnapshot/", two levels up to the command's
    // element.
    VmdbPath_Join(opPath, "../..", element);
    std::string e = element;
    answers.push_back(TesselProgress("Snapshot", -1, false));
    seen.push_back(b.Get(e + "allowCancel") + " " + b.Get(e + "status"));
    // Not allowed: the cancel is not taken.
    Vmdb_SetBool(b.ctx(), (e + "cancel").c_str(), 1);
    // The cancel is already set, yet the report returns 0 because it does not allow cancelling.
    answers.push_back(TesselProgress("Snapshot", 30, false));
    seen.push_back(b.Get(e + "status/inProgress/percentDone") + " " + b.Get("status/busy/progress"));
    // From here on cancelling is allowed. The start itself still returns 0; the report of 50 then
    // takes the cancel that was set earlier and returns 1.
    answers.push_back(TesselProgress("Snapshot", -1, true));
    answers.push_back(TesselProgress("Snapshot", 50, true));
    // Read while the handler is still on the stack: the cancel has already put the VM's status
    // back to "running".
    seen.push_back(std::to_string(TesselBusyType()) + " " + b.Get("status"));
    return 0;
  };
  std::string e = Write("cmd/", {"createSnapshot"})[0];
  ASSERT_TRUE(AwaitStatus(e));
  gBody = nullptr;
  EXPECT_EQ(answers, (std::vector<int>{0, 0, 0, 1}));
  EXPECT_EQ(seen, (std::vector<std::string>{"0 inProgress", "30 30", "0 running"}));
  // The handler returned 0, which would mean "done", but the cancel had already written the final
  // error -48.
  EXPECT_EQ(Status(e), "error");
  EXPECT_EQ(b.Get(e + "status/error/errCode"), "-48");
}

// Serves a queued request: begins its busy operation and keeps it open.
std::vector<std::string> gServed;
void ServeAndKeep(VmdbStatement *one) {
  char path[VMDB_PATH_BUF_SIZE];
  VmdbCtx *ctx = nullptr;
  // A result of 0 means the request was taken and path holds its name. The operation is left open
  // on purpose, so that the test decides when the next one may follow.
  if (TesselBeginBusyOpFromVmdbUpdate(TESSEL_BUSY_STATE_REQUEST, one, path, &ctx) == 0) {
    gServed.push_back(path);
  }
  // The context handed out for the request is freed here, although the busy operation goes on.
  VmdbCtx_Free(ctx);
}

TEST_F(Framework, RequestsOfOneDeliveryAreServedInTurn) {
  gServed.clear();
  std::string vm = TesselVmPath();
  std::string reqA = vm + "ork/remDev/#a/connectState/req/#1/";
  std::string reqB = vm + "ork/remDev/#b/connectState/req/#1/";
  std::string newA = vm + "ork/remDev/#a/connectState/new/";
  std::string newB = vm + "ork/remDev/#b/connectState/new/";
  // The list is linked by hand, last statement first, since the first one points to it. Each says
  // that a "new" link was set to a request.
  VmdbStatement second = {nullptr, VMDB_OP_SET, 0, newB.data(), reqB.data(), 0, 0, 0, 0, 0};
  VmdbStatement first = {&second, VMDB_OP_SET, 0, newA.data(), reqA.data(), 0, 0, 0, 0, 0};
  TesselBusyQueueRequests(&first, ServeAndKeep);
  ASSERT_EQ(gServed.size(), 1u);
  EXPECT_EQ(gServed[0], reqA);
  // The first request was served within the call; the second waits in the queue because the first
  // still holds the busy operation.
  EXPECT_EQ(TesselBusyQueuedCount(), 1u);
  EXPECT_EQ(TesselEndBusyOp(reqA.c_str(), 0, true), 0);
  // The next one is served from the main loop.
  ASSERT_TRUE(b.Pump([] { return gServed.size() == 2; }));
  EXPECT_EQ(gServed[1], reqB);
  EXPECT_EQ(TesselEndBusyOp(reqB.c_str(), 0, true), 0);
  EXPECT_EQ(TesselBusyQueuedCount(), 0u);
}

TEST_F(Framework, ALinkToAnythingButItsOwnRequestIsDropped) {
  gServed.clear();
  std::string vm = TesselVmPath();
  std::string newPath = vm + "ork/execState/new/";
  // The values name a request of a different state, a command, and a relative path; none lies
  // below ork/execState/req/, where the link belongs.
  for (std::string value : {vm + "ork/cfgState/req/#1/", vm + "cmd/#1/", std::string("../../val")}) {
    SCOPED_TRACE(value);
    VmdbStatement s = {nullptr, VMDB_OP_SET, 0, newPath.data(), value.data(), 0, 0, 0, 0, 0};
    // A capture for each value, so that the line logged for one can't satisfy the check of the
    // next.
    LogCapture log;
    TesselBusyQueueRequests(&s, ServeAndKeep);
    EXPECT_TRUE(gServed.empty());
    EXPECT_EQ(TesselBusyType(), TESSEL_BUSY_NONE);
    EXPECT_TRUE(log.Contains("names no request"));
  }
}

// A command handler that waits for the peer's completion; step runs in
// the wait's nested passes with the fake time since the wait began.
std::function<void()> gNested;
void RunNested(void *) {
  // The timer also fires outside a wait, when no step is set.
  if (gNested) gNested();
}

// The limits are in fake time. A wait that runs out takes at least 40000 ms, and the upper limit
// leaves room for the 5000 ms steps in which the clock moves.
struct WaitCase {
  const char *what;
  bool otherCommand;  // the wait is for another command than the busy one
  std::function<void(int64_t elapsedMs)> step;
  int result;
  int64_t minMs, maxMs;  // the fake time the wait took
};

TEST_F(Framework, TheCommandWaitEndsByCompletionOrTimeOut) {
  RegisterTestHandlers();
  FakeClock clock;
  clock.SetStep(5000);
  // A short timer: each nested pass returns at once instead of idling.
  Poll_AddCallback(PollClassSetOf(1), POLL_FLAG_PERIODIC, RunNested, nullptr, POLL_REALTIME, 5000,
                   nullptr);
  // Lets the wait be extended once. Without it each pass after 35 s would start the wait anew and
  // it would never run out. The extension gives the lower limit of that row: 35000 + 40000 =
  // 75000.
  bool restarted = false;
  const WaitCase cases[] = {
      {"completed", false, [](int64_t) { TesselCmdCompleted(true); }, 0, 0, 39999},
      {"failed", false, [](int64_t) { TesselCmdCompleted(false); }, -1, 0, 39999},
      {"silent", false, [](int64_t) {}, -41, 40000, 49999},
      {"another command's completion", true, [](int64_t) { TesselCmdCompleted(true); }, -41, 40000,
       49999},
      {"extended at 35 s", false,
       [&](int64_t ms) {
         if (ms >= 35000 && !restarted) {
           restarted = true;
           TesselRestartCmdWait();
         }
       },
       -41, 75000, 89999},
  };
  for (const WaitCase &c : cases) {
    SCOPED_TRACE(c.what);
    int result = 99;
    // Stays negative until the handler's wait has returned, which is what the pump below looks
    // for.
    int64_t took = -1;
    gBody = [&](VmdbCtx *ctx, const char *opPath) {
      int64_t start = clock.NowMs();
      gNested = [&] { c.step(clock.NowMs() - start); };
      // While the wait is for this path, the command actually running is a different one. A
      // completion reported meanwhile must not end the wait, which runs out with -41.
      std::string other = std::string(TesselVmPath()) + "cmd/#other/op/createSnapshot/";
      result = TesselAwaitCmdCompletion(ctx, c.otherCommand ? other.c_str() : opPath);
      took = clock.NowMs() - start;
      // The closure refers to locals of this handler, so it is dropped before they go.
      gNested = nullptr;
      // However the wait ended, the bridge must no longer hold a pending command.
      EXPECT_EQ(TesselPendingCmdPath(), nullptr);
      return 0;
    };
    std::string e = Write("cmd/", {"createSnapshot"})[0];
    ASSERT_TRUE(b.Pump([&] { return took >= 0; }, 60000));
    EXPECT_EQ(result, c.result);
    EXPECT_GE(took, c.minMs);
    EXPECT_LE(took, c.maxMs);
    // The handler returns 0 here too, so the error "Fail" was written when the failed completion
    // came in, and the later 0 does not replace it.
    if (c.result == -1) {
      ASSERT_TRUE(AwaitStatus(e));
      EXPECT_EQ(Status(e), "error");
      EXPECT_EQ(b.Get(e + "status/error/errMsg"), "Fail");
    }
  }
  gBody = nullptr;
  // Removed with the same class, flags, function and data as it was added; a periodic timer left
  // behind would go on firing in later tests.
  Poll_RemoveCallback(PollClassSetOf(1), POLL_FLAG_PERIODIC, RunNested, nullptr, POLL_REALTIME);
}

}  // namespace
