// ork-sim (independent, on ipcwire) against ipc-testpeer (on the library),
// each in its own process: scripted sessions over a plain and a TLS link,
// negotiation refusal, and faults the library must survive or refuse.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "support/tempdir.h"

namespace {

struct SessionRun {
  // Stays -1 when the shell did not exit normally, so a run ended by a signal cannot pass for an
  // exit status of 0 or 1.
  int status = -1;
  std::string out;         // both programs' standard output and error
  std::string transcript;  // ork-sim's JSON lines
};

// Runs one session to its end: writes the script and a fixed config into dir, starts ork-sim,
// which spawns the test peer from the words after "--", and reads back what was written. The file
// names are fixed, so a second session in the same dir would overwrite the first one's files.
// simArgs and peerArgs enter the shell command unquoted: spaces split them into options, and shell
// characters would take effect.
SessionRun Session(const TempDir &dir, const std::string &scenario, const std::string &simArgs,
            const std::string &peerArgs) {
  WriteFileBytes(dir.Path("scenario.txt"), scenario);
  WriteFileBytes(dir.Path("config.txt"), "ethernet0.present = \"TRUE\"\nnumvcpus = 2\n");
  // timeout ends a hung session after 120 seconds and exits with 124, which fails the checks for 0
  // or 1 instead of blocking the suite. The file redirection stands before 2>&1, so standard error
  // lands in out.txt too.
  std::string cmd = std::string("timeout 120 ") + ORK_SIM_PATH + " --scenario " +
                    dir.Path("scenario.txt") + " --transcript " + dir.Path("t.jsonl") +
                    " --config " + dir.Path("config.txt") + " " + simArgs + " --spawn -- " +
                    IPC_TESTPEER_PATH + " --fd {fd} " + peerArgs + " > " + dir.Path("out.txt") +
                    " 2>&1";
  SessionRun r;
  int ws = system(cmd.c_str());
  // system() returns a wait status, not an exit code: on Linux an exit with 1 arrives as 256 and
  // has to be unpacked.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.out = ReadFileBytes(dir.Path("out.txt"));
  r.transcript = ReadFileBytes(dir.Path("t.jsonl"));
  return r;
}

bool Has(const std::string &text, const std::string &needle) {
  return text.find(needle) != std::string::npos;
}

// Needs a peer started with --ask-config and --power-on, since the expect lines for
// ConfigGetString and ORK_RequestPowerOn wait for the messages those options cause. The farewell
// must precede the close for the peer to report a departure after farewell.
const char *kSession = R"(expect IPC_CallerID
call IPCTest_ReturnInt 41
call IPCTest_ArrayMixed3 b:00 3 [5]
send MKSServer_RequestInitial
call Msg_PostRemote 1 "hello"
call Msg_QuestionRemote ["Yes","No"] "sure?"
send GuiHost_MarkModified 7
expect ConfigGetString
expect ORK_RequestPowerOn
send IPC_Farewell
delay 100
close
)";

TEST(TwoProcess, ScriptedSessionDownToAnOlderInterface) {
  for (const char *version : {"11.4", "8.10", "2.0"}) {
    SCOPED_TRACE(version);
    TempDir dir;
    SessionRun r = Session(dir, kSession, std::string("--accept ") + version,
                    "--ask-config ethernet0.present --power-on");
    EXPECT_EQ(r.status, 0) << r.out << r.transcript;
    EXPECT_TRUE(Has(r.out, std::string("negotiated remoteUI-temp ") + version)) << r.out;
    EXPECT_TRUE(Has(r.out, "config ethernet0.present = TRUE")) << r.out;
    EXPECT_TRUE(Has(r.out, "recv GuiHost_MarkModified 7")) << r.out;
    EXPECT_TRUE(Has(r.out, "recv Gui_AppStateChangeStateCallback 0 1")) << r.out;
    // Dialogs are unsafe calls answered in turn; a message the sender's role
    // may not send is dropped without costing the link.
    EXPECT_FALSE(Has(r.out, "recv MKSServer_RequestInitial")) << r.out;
    EXPECT_TRUE(Has(r.out, "dialog post 1 \"hello\"")) << r.out;
    EXPECT_TRUE(Has(r.out, "dialog question \"sure?\" 2 choices")) << r.out;
    EXPECT_TRUE(Has(r.transcript, R"("reply":"Msg_QuestionRemote","seq":)")) << r.transcript;
    EXPECT_TRUE(Has(r.out, "peer gone after farewell")) << r.out;
    // IPCTest_ReturnInt is the script's first call, hence sequence number 1, and its argument 41
    // comes back as the reply's one value. Another call put ahead of it in kSession would shift
    // the number.
    EXPECT_TRUE(Has(r.transcript, R"("reply":"IPCTest_ReturnInt","seq":1,"values":[41])"))
        << r.transcript;
    EXPECT_TRUE(Has(r.transcript, R"([[0.450000,1.450000,12.000000,75.500000],[true,false,true,true,true],"single string",3])"))
        << r.transcript;
  }
}

TEST(TwoProcess, RefusedInterfaceEndsTheSession) {
  TempDir dir;
  SessionRun r = Session(dir, "expect IPC_Farewell\n", "--accept none", "");
  EXPECT_TRUE(Has(r.out, "negotiation failed (11.4)")) << r.out;
  // The peer's exit status tells the endings apart: 1 for a failed negotiation here, 3 in the
  // fault tests, where the library drops a running link.
  EXPECT_TRUE(Has(r.out, "child exited with status 1")) << r.out;
  EXPECT_EQ(r.status, 1);
}

TEST(TwoProcess, MismatchedInitialVersionIsRefused) {
  TempDir dir;
  SessionRun r = Session(dir, "expect IPC_Farewell\n", "--initial 3.1", "");
  EXPECT_TRUE(Has(r.out, "negotiation failed")) << r.out;
  EXPECT_EQ(r.status, 1);
}

TEST(TwoProcess, ByteSizedWritesAndAFlood) {
  TempDir dir;
  SessionRun r = Session(dir, "expect IPC_CallerID\nsend IPC_Farewell\ndelay 200\nclose\n",
                  "--byte-writes --flood 40", "");
  EXPECT_EQ(r.status, 0) << r.out;
  size_t marks = 0;
  // at++ steps past the start of the last hit, so no line is counted twice. The script itself
  // sends no GuiHost_MarkModified, so the 40 come from --flood, and a lost or repeated message
  // changes the count.
  for (size_t at = 0; (at = r.out.find("recv GuiHost_MarkModified", at)) != std::string::npos; at++) {
    marks++;
  }
  EXPECT_EQ(marks, 40u) << r.out;
}

TEST(TwoProcess, HostServerMode) {
  TempDir dir;
  SessionRun r = Session(dir,
                         "expect IPC_CallerID\nexpect Brannockd_Get\nsend IPC_Farewell\n"
                         "delay 100\nclose\n",
                         "--host", "--host --host-get ethernet0 present");
  EXPECT_EQ(r.status, 0) << r.out << r.transcript;
  EXPECT_TRUE(Has(r.out, "negotiated tarvelink-temp 11.4")) << r.out;
  EXPECT_TRUE(Has(r.out, "host ethernet0.present = TRUE (0)")) << r.out;
}

// A message whose role set leaves out the sender's role is refused on
// receipt, unrun; the session goes on. The one-way message behind it shows
// that the queue got past it.
TEST(TwoProcess, WrongRoleSenderIsRefusedAndTheSessionGoesOn) {
  struct Mode {
    const char *simArgs, *peerArgs, *refused;
  };
  for (Mode m : {Mode{"--wrong-role", "", "recv MKSServer_RequestInitial"},
                 Mode{"--wrong-role --host", "--host", "recv Gui_AppStateChangeStateCallback"}}) {
    SCOPED_TRACE(m.simArgs);
    TempDir dir;
    SessionRun r = Session(dir,
                           "expect IPC_CallerID\nsend GuiHost_MarkModified 7\n"
                           "call IPC_GetCurrentThreadID\ndelay 200\nsend IPC_Farewell\n"
                           "delay 100\nclose\n",
                           m.simArgs, m.peerArgs);
    EXPECT_EQ(r.status, 0) << r.out << r.transcript;
    // The check that m.refused is absent would also pass if the message had never been sent; the
    // fault in the transcript rules that out.
    EXPECT_TRUE(Has(r.transcript, R"("fault":"wrong role")")) << r.transcript;
    EXPECT_TRUE(Has(r.out, "recv GuiHost_MarkModified 7")) << r.out;
    EXPECT_FALSE(Has(r.out, m.refused)) << r.out;
    EXPECT_TRUE(Has(r.out, "peer gone after farewell")) << r.out;
  }
}

struct Fault {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char *name;
  const char *scenario;
  const char *logLine;  // the library's reason, as its log gives it
};

class TwoProcessFault : public ::testing::TestWithParam<Fault> {};

TEST_P(TwoProcessFault, CostsThePeerItsLinkAndNothingElse) {
  TempDir dir;
  SessionRun r = Session(dir, GetParam().scenario, "", "");
  // The library drops the link; ork-sim sees it close and the test peer
  // leaves its loop normally instead of crashing, says why on standard
  // error and fails.
  EXPECT_TRUE(Has(r.transcript, R"("event":"closed")")) << r.transcript;
  EXPECT_TRUE(Has(r.out, "peer gone: the library disconnected it")) << r.out;
  EXPECT_TRUE(Has(r.out, GetParam().logLine)) << r.out;
  EXPECT_TRUE(Has(r.out, "child exited with status 3")) << r.out;
  // Standard error is captured as well, so a sanitizer report would show up in r.out. The check
  // tells something only in a build with AddressSanitizer on.
  EXPECT_FALSE(Has(r.out, "ERROR: AddressSanitizer")) << r.out;
}

// The three frames share one pattern and each departs from it in a single group: bad_magic in the
// first, oversize in the second, undeclared_number in the fourth. That way each fault is met on
// its own, with its own log line.
INSTANTIATE_TEST_SUITE_P(
    All, TwoProcessFault,
    ::testing::ValuesIn(std::vector<Fault>{
        {"bad_magic", "expect IPC_CallerID\nraw 78563412 00000000 01000000 1b01 0400 0000000000000000\nexpect-close\n",
         "IPC Magic number does not match -- disconnecting thread ORK."},
        {"oversize", "expect IPC_CallerID\nraw 76179112 01001000 01000000 1b01 0400 0000000000000000\nexpect-close\n",
         "exceeds 1048576 -- disconnecting thread."},
        {"undeclared_number", "expect IPC_CallerID\nraw 76179112 00000000 01000000 5601 0400 0000000000000000\nexpect-close\n",
         "Message number -1 is out of the range of valid messages -- disconnecting thread ORK."},
    }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TwoProcess, LibraryLogGoesToTheNamedFile) {
  TempDir dir;
  SessionRun r = Session(dir,
                         "expect IPC_CallerID\nraw 78563412 00000000 01000000 1b01 0400 "
                         "0000000000000000\nexpect-close\n",
                         "", "--log " + dir.Path("peer.log"));
  std::string log = ReadFileBytes(dir.Path("peer.log"));
  EXPECT_TRUE(Has(log, "IPC Magic number does not match -- disconnecting thread ORK.")) << log;
  // With --log the reason moves to the file rather than being copied there, so the line that the
  // bad_magic case finds in the output must be missing here.
  EXPECT_FALSE(Has(r.out, "IPC Magic number does not match")) << r.out;
  EXPECT_TRUE(Has(r.out, "child exited with status 3")) << r.out;
}

// A throwaway authority and server certificate for the TLS session.
bool MakeCerts(const TempDir &dir) {
  // The && chain matters: signing srv.csr needs the authority's key and certificate from the first
  // step. -nodes leaves the keys unencrypted, so no passphrase prompt can stall the test. The cd
  // runs in a subshell and leaves the test's own directory alone.
  std::string d = dir.path();
  std::string cmd =
      "(cd " + d +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2"
      " -subj /CN=test-ca && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr"
      " -subj /CN=rui && openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key"
      " -CAcreateserial -out srv.crt -days 2) >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

TEST(TwoProcess, SessionOverTls) {
  TempDir dir;
  ASSERT_TRUE(MakeCerts(dir));
  SessionRun r = Session(dir, kSession,
                  "--tls-cert " + dir.Path("srv.crt") + " --tls-key " + dir.Path("srv.key"),
                  "--tls --trust " + dir.Path("ca.crt") + " --ask-config ethernet0.present --power-on");
  EXPECT_EQ(r.status, 0) << r.out << r.transcript;
  // Without this check, a session that ran over a plain link would pass the others.
  EXPECT_TRUE(Has(r.transcript, R"("event":"tls")")) << r.transcript;
  EXPECT_TRUE(Has(r.out, "config ethernet0.present = TRUE")) << r.out;
}

TEST(TwoProcess, TlsPeerWithAnUntrustedCertificateIsRefused) {
  TempDir dir;
  ASSERT_TRUE(MakeCerts(dir));
  // The test peer's trust file holds no certificate at all (a key), so the
  // server's certificate cannot verify.
  SessionRun r = Session(dir, "expect IPC_CallerID 3000\n",
                  "--tls-cert " + dir.Path("srv.crt") + " --tls-key " + dir.Path("srv.key"),
                  "--tls --trust " + dir.Path("ca.key"));
  // Any non-zero status will do, even -1 or the time limit's 124, so the next check matters as
  // well. A "negotiation failed" line would not trip it, as that text does not contain
  // "negotiated".
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_FALSE(Has(r.out, "negotiated")) << r.out;
}

}  // namespace
