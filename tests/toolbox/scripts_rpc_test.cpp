// The RPC scripts and the script library in an interpreter without X: the
// RPCI object and the TCLO loop over the toolbox's own message-channel
// commands, answered by the simulated hypervisor (requests, replies, the
// TCLO command table, reset with queued to-do commands, unknown and
// malformed commands, a failing channel), and the library's helpers.
#include <gtest/gtest.h>
#include <tcl.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/simport.h"
#include "toolbox/tbcommands.h"

namespace {

const std::string kScripts = std::string(PELLOR_SOURCE_DIR) + "/toolbox/scripts/";

class Scripts : public ::testing::Test {
 protected:
  void SetUp() override {
    interp_ = Tcl_CreateInterp();
    ASSERT_EQ(Tcl_Init(interp_), TCL_OK) << Tcl_GetStringResult(interp_);
    ToolboxCommands_Register(interp_);
    // Standard output goes to a list the test reads.
    Eval("rename puts tcl_puts; set ::printed {};"
         "proc puts {args} {lappend ::printed [lindex $args end]}");
  }
  void TearDown() override { Tcl_DeleteInterp(interp_); }

  std::string Eval(const std::string &script) {
    int code = Tcl_EvalEx(interp_, script.c_str(), -1, TCL_EVAL_GLOBAL);
    std::string result = Tcl_GetStringResult(interp_);
    return code == TCL_OK ? result : "ERROR: " + result;
  }
  void Source(const std::string &name) {
    std::string result = Eval("source {" + kScripts + name + "}");
    ASSERT_EQ(result.rfind("ERROR", 0), std::string::npos) << result;
  }
  // Runs the event loop until the condition holds (or 30 s have passed).
  bool PumpUntil(const std::function<bool()> &done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (!Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) Tcl_Sleep(5);
    }
    return true;
  }
  // The non-empty results the host received over TCLO, in order.
  std::vector<std::string> Answers() const {
    std::vector<std::string> out;
    for (const auto &r : sim_.hv.tcloResults) {
      if (!r.empty()) out.push_back(r);
    }
    return out;
  }

  SimPort sim_;
  Tcl_Interp *interp_ = nullptr;
};

TEST_F(Scripts, RpcOutRequestsAndReplies) {
  Source("rpcTcl.tcl");
  sim_.hv.rpciReplies = {{"good", "1 result text"}, {"refused", "0 not allowed here"},
                         {"odd", "2 what"}, {"empty", ""}};
  EXPECT_EQ(Eval("RpcOut out; out start"), "");
  EXPECT_EQ(Eval("out send {good day}"), "result text");
  EXPECT_EQ(Eval("out send refused"), "ERROR: not allowed here");
  EXPECT_EQ(Eval("out send odd"), "ERROR: out send: Protocol error. \"1\" reply expected");
  EXPECT_EQ(Eval("out send empty"),
            "ERROR: out send: Protocol error. No reply available after a request");
  EXPECT_EQ(Eval("out frobnicate"), "ERROR: out: Unknown method frobnicate");
  ASSERT_GE(sim_.hv.rpciRequests.size(), 2u);
  EXPECT_EQ(sim_.hv.rpciRequests[0], "good day");
  EXPECT_EQ(Eval("out stop"), "1");
  EXPECT_EQ(sim_.hv.OpenChannels(), 0u);
  // Without a channel the close command refuses the no-channel handle.
  EXPECT_EQ(Eval("out stop"), "ERROR: Invalid 1st argument");
  sim_.hv.channelLimit = 0;
  EXPECT_EQ(Eval("out start"), "ERROR: out start: Unable to open the channel");
}

// The host's commands go through the command table: a TCLO procedure with
// its arguments, the built-in reset and to-do queue, and errors for every
// other word. Nothing in a command text is ever substituted or evaluated.
TEST_F(Scripts, TcloCommandTable) {
  Source("rpcTcl.tcl");
  Eval("set ::calls {};"
       "proc Set_Option {name value} {lappend ::calls [list Set_Option $name $value]; return $value};"
       "proc Capabilities_Register {} {error {Not implemented}};"
       "proc onReset {name} {lappend ::calls [list reset $name]};"
       "proc onError {name status} {lappend ::calls [list error $name $status]};"
       "proc notListed {} {set ::pwned 1};"
       "set ::RpcIn::tcloProcs {Set_Option Capabilities_Register}");
  for (const char *c : {"Set_Option synctime 1", "Capabilities_Register", "bogus word",
                        "notListed", "Set_Option [set ::pwned 1] 1",
                        "Set_Option {$::pwned} \"[notListed]\"", "{unbalanced",
                        "todo {Set_Option copypaste 1}", "todo {bogus}", "todo",
                        "reset", "Set_Option autohide 0"}) {
    sim_.hv.tcloCommands.push_back(c);
  }
  ASSERT_EQ(Eval("RpcIn in toolbox-ui 20 onReset onError; in start"), "");
  ASSERT_TRUE(PumpUntil([&] { return Answers().size() >= 12; }));
  ASSERT_FALSE(sim_.hv.tcloResults.empty());
  EXPECT_EQ(sim_.hv.tcloResults[0], "");  // the first pass announces the application
  std::vector<std::string> expected = {
      "OK 1",
      "ERROR Not implemented",
      "ERROR Unknown Command",
      "ERROR Unknown Command",
      "ERROR wrong # args: should be \"Set_Option name value\"",
      "OK [notListed]",
      "ERROR Unknown Command",
      "OK {Set_Option copypaste 1}",
      "OK {Set_Option copypaste 1} bogus",
      "ERROR wrong # args: should be \"::RpcIn::Todo instance command\"",
      "OK ATR toolbox-ui",
      "OK 0",
  };
  EXPECT_EQ(Answers(), expected);
  EXPECT_EQ(Eval("info exists ::pwned"), "0");
  // The queued command ran before the reset procedure, the failing one was
  // passed over.
  EXPECT_EQ(Eval("set ::calls"),
            "{Set_Option synctime 1} {Set_Option {$::pwned} {[notListed]}} "
            "{Set_Option copypaste 1} {reset in} {Set_Option autohide 0}");
  EXPECT_EQ(Eval("in stop"), "1");
  EXPECT_EQ(Eval("in bogus"), "ERROR: in: Unknown method bogus");
}

// A reset queued as a to-do command runs inside the host's reset: the
// reset procedure runs once per reset, the host gets one answer for it, and
// whatever the host sends the loop keeps one pass pending at a time (every
// pass starts with no other pass or deferred reset waiting).
TEST_F(Scripts, ResetQueuedInsideAResetKeepsOnePass) {
  Source("rpcTcl.tcl");
  Eval("set ::resets 0; set ::passes 0; set ::overlaps 0;"
       "proc onReset {name} {incr ::resets};"
       "proc onError {name status} {};"
       "trace add execution ::RpcIn::Pass enter {apply {args {"
       "  incr ::passes;"
       "  foreach id [after info] {"
       "    if {[string match {::RpcIn::*} [lindex [after info $id] 0]]} {incr ::overlaps}}}}}");
  for (const char *c : {"todo reset", "reset", "todo reset", "todo reset", "reset"}) {
    sim_.hv.tcloCommands.push_back(c);
  }
  ASSERT_EQ(Eval("RpcIn in toolbox-ui 10 onReset onError; in start"), "");
  ASSERT_TRUE(PumpUntil([&] { return Answers().size() >= 5; }));
  // Twenty more polls: a second chain of passes would show in each of them.
  int target = std::stoi(Eval("set ::passes")) + 20;
  ASSERT_TRUE(PumpUntil([&] { return std::stoi(Eval("set ::passes")) >= target; }));
  std::vector<std::string> expected = {"OK reset", "OK ATR toolbox-ui", "OK reset",
                                       "OK reset reset", "OK ATR toolbox-ui"};
  EXPECT_EQ(Answers(), expected);
  EXPECT_EQ(Eval("list $::resets $::overlaps"), "2 0");
  EXPECT_EQ(Eval("in stop"), "1");
  EXPECT_EQ(Eval("after info"), "");
}

TEST_F(Scripts, TcloLoopStopsForGoodWhenTheChannelFails) {
  Source("rpcTcl.tcl");
  Eval("set ::calls {};"
       "proc onReset {name} {};"
       "proc onError {name status} {lappend ::calls $name $status}");
  ASSERT_EQ(Eval("RpcIn in toolbox-ui 10 onReset onError; in start"), "");
  ASSERT_TRUE(PumpUntil([&] { return sim_.hv.tcloResults.size() >= 2; }));
  sim_.hv.failReceiveStatus = true;  // taking the next command fails
  sim_.hv.tcloCommands.push_back("reset");
  ASSERT_TRUE(PumpUntil([&] { return Eval("set ::calls") != ""; }));
  EXPECT_EQ(Eval("set ::calls"), "in {in: Unable to receive}");
  EXPECT_EQ(sim_.hv.OpenChannels(), 0u);
  size_t sent = sim_.hv.tcloResults.size();
  Eval("after 100 {set ::waited 1}; vwait ::waited");
  EXPECT_EQ(sim_.hv.tcloResults.size(), sent);  // not restarted
  // A stopped object starts again on a new channel.
  sim_.hv.failReceiveStatus = false;
  EXPECT_EQ(Eval("in start"), "");
  ASSERT_TRUE(PumpUntil([&] { return sim_.hv.tcloResults.size() > sent; }));
  EXPECT_EQ(Eval("in stop"), "1");
}

TEST_F(Scripts, DebugAndWarn) {
  Source("util.tcl");
  Eval("catch {unset ::env(PELLOR_DEBUG)}; debug one;"
       "set ::env(PELLOR_DEBUG) {}; debug two;"
       "set ::env(PELLOR_DEBUG) 1; debug three; unset ::env(PELLOR_DEBUG)");
  EXPECT_EQ(Eval("set ::printed"), "three");
  EXPECT_EQ(Eval("warn careful; set ::printed"), "three careful");
}

TEST_F(Scripts, LibraryHelpers) {
  Source("lib/util.tcl");
  Source("lib/shell.tcl");
  struct Row {
    const char *script, *result;
  } rows[] = {
      {"lreverse {a b {c d}}", "{c d} b a"},
      {"set l {a b c}; list [lshift l] $l", "a {b c}"},
      {"set l {a b c}; list [lpop l] $l", "c {a b}"},
      {"set l {b}; lunshift l a; lpush l c; set l", "a b c"},
      {"set l {c}; lprepend l a b", "a b c"},
      {"set l {a b c d}; list [lsplice l 1 2] $l", "{b c} {a d}"},
      {"set l {a d}; list [lsplice l 1 0 b c] $l", "{} {a b c d}"},
      {"list [lmax {3 9 2}] [lmin {3 9 2}] [max 4 1 7] [min 4 1 7]", "9 2 7 1"},
      {"map {1 2 3} {expr 2*}", "2 4 6"},
      {"list [string_delete abcdef 1] [string_delete abcdef 1 3]", "acdef aef"},
      {"list [rinset {0 0 10 10} 2] [roffset {0 0 10 10} 3]", "{2 2 8 8} {3 3 13 13}"},
      {"list [rintersect {0 0 10 10} {5 5 15 15}] [runion {0 0 10 10} {5 5 15 15}]",
       "{5 5 10 10} {0 0 15 15}"},
      {"assert {1 + 1 == 2}", ""},
      {"assert {1 > 2}", "ERROR: ASSERT failed"},
      {"Shell_DoesBinaryExist sh", "0"},
      {"Shell_DoesBinaryExist /tmp", "1"},
      {"Shell_DoesBinaryExist no-such-program-here", "1"},
      {"Shell_internal_which /bin/sh", "/bin/sh"},
  };
  for (const Row &r : rows) EXPECT_EQ(Eval(r.script), r.result) << r.script;
  // The generator stays within its range and is reproducible from a seed.
  EXPECT_EQ(Eval("set s {}; for {set i 0} {$i < 500} {incr i} {lappend s [random 10]};"
                 "list [lmin $s] [lmax $s]"),
            "0 9");
  EXPECT_EQ(Eval("random 1000 42"), Eval("random 1000 42"));
}

}  // namespace
