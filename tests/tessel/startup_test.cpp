// tessel as a whole program through tessel-run: how it starts and how it
// ends. Orderly ends, option errors, bad database arguments, a log that
// cannot be opened, a pipe that is not open, refused negotiations and the
// access checks, each with the exit status and what the user was shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel_session.h"

namespace {


const std::string kVm = std::string("vm=") + kSessionVm;
const std::string kGoodRest = ";hostUUID=h;vmdbPipeHandle={pipe}";

TEST(Startup, ConsoleClosingEndsInOrderAndRemovesTheLog) {
  TempDir dir;
  TesselSession s;
  s.keepLog = false;
  s.consoleScript = ConsoleHead() + "show $vm/present/\n" + ConsoleAwaitsUp() + "close\n";
  s.peerScenario = "show ACL_AccessCheckORK\n" + PeerSaysUp() + "expect-close 20000\n";
  TesselResult r = RunTesselSession(dir, s);
  EXPECT_EQ(r.tessel, 0) << r.Explain();
  EXPECT_EQ(r.peer, 0) << r.Explain();
  EXPECT_EQ(r.console, 0) << r.Explain();
  EXPECT_FALSE(r.logExists) << r.Explain();
}

TEST(Startup, PeerClosingEndsInOrder) {
  TempDir dir;
  TesselSession s;
  // The peer closes once the console has acknowledged its post: the console
  // is then surely subscribed before tessel goes.
  s.consoleScript = ConsoleHead() + "answer auto\nexpect-event Closing\nexpect-closed 20000\n";
  s.peerScenario = "show ACL_AccessCheckORK\ncall Msg_PostRemote 0 \"Closing.\"\nclose\n";
  TesselResult r = RunTesselSession(dir, s);
  EXPECT_EQ(r.tessel, 0) << r.Explain();
  EXPECT_EQ(r.console, 0) << r.Explain();
  EXPECT_TRUE(Has(r.log, "Remote UI exit.")) << r.Explain();
}

struct OptionCase {
  const char *name;
  std::vector<std::string> args;
  const char *shown;  // what the usage post carries besides the usage text
};

TEST(Startup, OptionErrorsShowTheUsageAndEndWithStatus1) {
  const std::string good = kVm + kGoodRest;
  const OptionCase cases[] = {
      {"descriptor with trailing characters", {"-H", "7x", "-@", good}, ""},
      {"descriptor that is not open", {"-H", "99", "-@", good}, ""},
      {"empty descriptor", {"-H", "", "-@", good}, ""},
      {"unknown option", {"-Z", "-H", "{ipc}", "-@", good}, ""},
      {"missing argument", {"-H", "{ipc}", "-@", good, "-E"}, ""},
      {"blank option letter", {"- ", "-H", "{ipc}"}, "There is a space character in your options."},
      {"virtual machine without -H", {"-I", "-@", good}, ""},
  };
  for (const OptionCase &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TesselSession s;
    s.tesselArgs = c.args;
    TesselResult r = RunTesselSession(dir, s);
    EXPECT_EQ(r.tessel, 1) << r.Explain();
    EXPECT_TRUE(Has(r.tesselOut, "<flags> [[user@]host:]vm")) << r.Explain();
    EXPECT_TRUE(Has(r.tesselOut, c.shown)) << r.Explain();
    EXPECT_FALSE(r.logExists) << r.Explain();
  }
}

struct ArgCase {
  const char *name;
  std::string pairs;
  const char *logged;
};

// Each is refused before anything is published; the log says why.
TEST(Startup, BadDatabaseArgumentsEndWithStatus1) {
  const std::string longText(300, 'u');
  const ArgCase cases[] = {
      {"no host UUID", kVm + ";vmdbPipeHandle={pipe}", "TesselParseVmdbArgs: No hostUUID"},
      {"no pipe", kVm + ";hostUUID=h", "TesselParseVmdbArgs: Didn't see vmdbPipeHandle"},
      {"pipe not a number", kVm + ";hostUUID=h;vmdbPipeHandle=5a",
       "Invalid value for vmdbPipeHandle=5a"},
      {"empty pipe", kVm + ";hostUUID=h;vmdbPipeHandle=", "Invalid value for vmdbPipeHandle="},
      {"host UUID twice", kVm + ";hostUUID=h;hostUUID=g;vmdbPipeHandle={pipe}",
       "hostUUID= given more than once"},
      {"vm twice", kVm + ";" + kVm + kGoodRest, "vm= given more than once"},
      {"pipe twice", kVm + kGoodRest + ";vmdbPipeHandle={pipe}",
       "vmdbPipeHandle= given more than once"},
      {"empty host UUID", kVm + ";hostUUID=;vmdbPipeHandle={pipe}", "Empty hostUUID"},
      {"long host UUID", kVm + ";hostUUID=" + longText + ";vmdbPipeHandle={pipe}",
       "value of hostUUID= too long"},
      {"vm as a path", "vm=../../etc/passwd" + kGoodRest, "Invalid vm index"},
      {"vm with a slash", "vm=0123456789abcd/f" + kGoodRest, "Invalid vm index"},
      {"vm with an index", "vm=0123456789abc#1" + kGoodRest, "Invalid vm index"},
      {"vm in upper case", "vm=0123456789ABCDEF" + kGoodRest, "Invalid vm index"},
      {"vm too short", "vm=0123" + kGoodRest, "Invalid vm index"},
      {"empty vm", "vm=" + kGoodRest, "Invalid vm index"},
      {"long vm", "vm=" + longText + kGoodRest, "value of vm= too long"},
      {"pipe not open", kVm + ";hostUUID=h;vmdbPipeHandle=99",
       "TesselPublishOnPipe failed. The handle or FD 99 is not valid"},
  };
  for (const ArgCase &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TesselSession s;
    s.tesselArgs = {"-H", "{ipc}", "-I", "-@", c.pairs};
    TesselResult r = RunTesselSession(dir, s);
    EXPECT_EQ(r.tessel, 1) << r.Explain();
    EXPECT_TRUE(Has(r.log, c.logged)) << r.Explain();
    EXPECT_TRUE(Has(r.log, "Failed to initialize the Tessel VMDB instance")) << r.Explain();
  }
}

// A host name that holds "vm=" names no virtual machine: host mode.
TEST(Startup, VmTextInsideAnotherValueSelectsNoVirtualMachine) {
  TempDir dir;
  TesselSession s;
  s.tesselArgs = {"-H", "{ipc}", "-I", "-@",
                  std::string("hostName=vm=") + kSessionVm + ";hostUUID=" + kSessionHostUuid +
                      ";vmdbPipeHandle={pipe}"};
  s.consoleScript = std::string("handshake\nhost ") + kSessionHostUuid +
                    "\nsubscribe $host/\nshow $host/uuid/\nclose\n";
  TesselResult r = RunTesselSession(dir, s);
  EXPECT_EQ(r.tessel, 0) << r.Explain();
  EXPECT_EQ(r.console, 0) << r.Explain();
  EXPECT_TRUE(Has(r.log, "No vm index. Assuming connecting to brannockd")) << r.Explain();
  // Host mode looks for the host server on the -H link (closed here).
  EXPECT_TRUE(Has(r.log, "There was an error connecting to the specified server")) << r.Explain();
  EXPECT_FALSE(Has(r.log, "IPC version negotiation")) << r.Explain();
}

TEST(Startup, AnUnopenableLogEndsWithStatus1) {
  TempDir dir;
  TesselSession s;
  s.runArgs = {"--log", dir.Path("no/such/dir/tessel.log")};
  TesselResult r = RunTesselSession(dir, s);
  EXPECT_EQ(r.tessel, 1) << r.Explain();
  EXPECT_TRUE(Has(r.tesselOut, "Unable to proceed without a log file.")) << r.Explain();
}

struct NegotiationCase {
  const char *accept;
  const char *shown;
};

// The mismatch text reaches the console with the module walker's failure
// message; the log goes even though it would be kept.
TEST(Startup, RefusedNegotiationEndsWithStatus1AndRemovesTheLog) {
  const NegotiationCase cases[] = {
      {"12.0", "is older than the Pellor server"},
      {"none", "is newer than the Pellor server"},
  };
  for (const NegotiationCase &c : cases) {
    SCOPED_TRACE(c.accept);
    TempDir dir;
    TesselSession s;
    s.peerArgs = {"--model", "vm", "--accept", c.accept};
    s.peerScenario = "expect IPC_Farewell\nexpect-close 20000\n";
    s.consoleScript = ConsoleHead() +
                      "answer auto\nexpect-event Tessel\nshow $event/text/\nexpect-closed 20000\n";
    TesselResult r = RunTesselSession(dir, s);
    EXPECT_EQ(r.tessel, 1) << r.Explain();
    EXPECT_EQ(r.console, 0) << r.Explain();
    EXPECT_TRUE(Has(r.consoleOut, c.shown)) << r.Explain();
    EXPECT_TRUE(Has(r.consoleOut, "Module \\\"Tessel\\\" initialization failed.") ||
                Has(r.consoleOut, "Module \"Tessel\" initialization failed."))
        << r.Explain();
    EXPECT_FALSE(r.logExists) << r.Explain();
  }
}

// Until the peer names its paths (a first path that is not null) no access
// question is asked; the peer's unsafe call is served meanwhile, from the
// wait for the paths.
TEST(Startup, AccessChecksWaitForThePeersPaths) {
  TempDir dir;
  TesselSession s;
  s.peerArgs = {"--model", "vm", "--paths", "null"};
  s.peerScenario =
      "expect PUI_Register 10000 [5]\ncall IPCTest_ReturnInt 1\n"
      "send Gui_UpdatePaths \"/vms/late.cfg\" \"/vms\" null null\n"
      "expect ACL_AccessCheckORK\ncall IPCTest_ReturnInt 2\nclose\n";
  s.consoleScript = ConsoleHead() + "show $vm/present/\nexpect-closed 20000\n";
  TesselResult r = RunTesselSession(dir, s);
  EXPECT_EQ(r.tessel, 0) << r.Explain();
  EXPECT_EQ(r.peer, 0) << r.Explain();
  // The first call was answered before any access question came.
  size_t answered = r.transcript.find(R"("reply":"IPCTest_ReturnInt")");
  size_t asked = r.transcript.find(R"("msg":"ACL_AccessCheckCaller")");
  ASSERT_NE(answered, std::string::npos) << r.Explain();
  ASSERT_NE(asked, std::string::npos) << r.Explain();
  EXPECT_LT(answered, asked) << r.Explain();
}

struct AccessCase {
  const char *acl;
  int status;
  const char *id;    // the posted message's id, or "" for none
  const char *type;  // the event's type
  size_t callerChecks;
};

TEST(Startup, AccessChecksDecideWhetherTesselGoesOn) {
  const AccessCase cases[] = {
      {"0,1,1", 1, "msg.tessel.lackPermsRead", "error", 1},
      {"1,1,0", 1, "msg.tessel.lackPermsPower1", "info", 2},
      {"1,0,0", 1, "msg.tessel.lackPermsPower2", "error", 2},
      {"1,0,1", 0, "msg.tessel.lackPermsPower", "info", 2},
      {"1,1,1", 0, "", "", 2},
  };
  for (const AccessCase &c : cases) {
    SCOPED_TRACE(c.acl);
    TempDir dir;
    TesselSession s;
    s.keepLog = false;
    s.peerArgs = {"--model", "vm", "--acl", c.acl};
    s.peerScenario = (c.status == 0 ? PeerSaysUp() : "") + "expect-close 20000\n";
    std::string console = ConsoleHead() + "answer auto\n";
    if (*c.id != '\0') console += std::string("expect-event ") + c.id + "\nshow $event/type/\n";
    console += c.status == 0 ? "show $vm/present/\n" + ConsoleAwaitsUp() + "close\n"
                             : "expect-closed 20000\n";
    s.consoleScript = console;
    TesselResult r = RunTesselSession(dir, s);
    EXPECT_EQ(r.tessel, c.status) << r.Explain();
    EXPECT_EQ(r.console, 0) << r.Explain();
    if (*c.id != '\0') {
      EXPECT_TRUE(Has(r.consoleOut, std::string("type/ = \"") + c.type + "\"")) << r.Explain();
    } else {
      EXPECT_FALSE(Has(r.consoleOut, "console answers")) << r.Explain();
    }
    EXPECT_EQ(Received(r, "ACL_AccessCheckCaller").size(), c.callerChecks) << r.Explain();
    // These exits do not remove the log; the orderly exit does.
    EXPECT_EQ(r.logExists, c.status != 0) << r.Explain();
  }
}

}  // namespace
