// tessel against peers of every interface version it speaks, over TLS and
// plain links, and in host mode: what the legacy peer receives while tessel
// starts, and what the console then reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tls_certs.h"
#include "tessel_session.h"

namespace {

std::vector<std::string> Values(const std::vector<std::string> &lines) {
  std::vector<std::string> out;
  for (const std::string &l : lines) {
    size_t at = l.find("\"values\":");
    out.push_back(at == std::string::npos ? l : l.substr(at + 9, l.size() - at - 10));
  }
  return out;
}

struct VersionCase {
  const char *version;
  std::vector<std::string> queried;  // AppState_QueryState variables, in order
  bool resumedSession;
  bool class24;
  bool accessChecks;
};

TEST(Versions, WhatThePeerReceivesAtEachInterfaceVersion) {
  const VersionCase cases[] = {
      {"11.4", {"[0]", "[2]"}, true, true, true},
      {"10.34", {"[0]", "[2]"}, true, true, true},
      {"9.11", {"[0]", "[2]"}, true, true, true},
      {"8.10", {"[0]", "[2]"}, true, true, true},
      {"6.20", {"[0]", "[1]", "[2]"}, false, false, true},
      {"4.2", {"[0]", "[1]", "[2]"}, false, false, false},
  };
  const std::vector<std::string> classes = {"[10]", "[9]",  "[3]",  "[7]",  "[8]",  "[11]",
                                            "[12]", "[13]", "[14]", "[15]", "[16]", "[18]",
                                            "[19]", "[20]", "[21]", "[22]", "[17]", "[5]"};
  for (const VersionCase &c : cases) {
    SCOPED_TRACE(c.version);
    TempDir dir;
    TesselSession s;
    s.peerArgs = {"--model", "vm", "--accept", c.version};
    // An unsafe call runs only once the start-up is over; its answer tells
    // the peer that everything of the start-up has been sent.
    s.peerScenario = std::string("expect IPC_CallerID\n") +
                     (c.accessChecks ? "expect ACL_AccessCheckORK\n" : "") +
                     "call IPCTest_ReturnInt 7\nclose\n";
    s.consoleScript = ConsoleHead() + "show $vm/present/\nexpect-closed 20000\n";
    TesselResult r = RunTesselSession(dir, s);
    EXPECT_EQ(r.tessel, 0) << r.Explain();
    EXPECT_EQ(r.peer, 0) << r.Explain();
    EXPECT_EQ(Values(Received(r, "AppState_QueryState")), c.queried) << r.Explain();
    EXPECT_EQ(Received(r, "PUI_GetResumedSession").size(), c.resumedSession ? 1u : 0u)
        << r.Explain();
    std::vector<std::string> want = classes;
    if (c.class24) want.push_back("[24]");
    EXPECT_EQ(Values(Received(r, "PUI_Register")), want) << r.Explain();
    EXPECT_EQ(Received(r, "ACL_AccessCheckORK").size(), c.accessChecks ? 1u : 0u) << r.Explain();
  }
}

// The peer's link over TLS, tessel on the connecting side verifying the
// peer against the host setting ssl.trustFile.
class TlsLink : public ::testing::Test {
 protected:
  TesselResult Run(const std::string &trust, const std::string &peer, const std::string &console,
                   bool keepLog = true) {
    WriteFileBytes(etc_.Path("pellor-console/config"), "ssl.trustFile = \"" + trust + "\"\n");
    TesselSession s;
    s.program = TESSEL_TEST_PATH;
    s.plain = false;
    s.keepLog = keepLog;
    s.runArgs = {"--env", "PELLOR_TEST_ETC=" + etc_.path()};
    s.peerArgs = {"--model", "vm", "--tls-cert", certs_.cert, "--tls-key", certs_.key};
    s.peerScenario = peer;
    s.consoleScript = ConsoleHead() + console;
    return RunTesselSession(dir_, s);
  }
  TlsCerts certs_;
  TempDir etc_, dir_;
};

TEST_F(TlsLink, ATrustedPeerIsServed) {
  ASSERT_TRUE(certs_.ok);
  TesselResult r =
      Run(certs_.ca, "show ACL_AccessCheckORK\n" + PeerSaysUp() + "expect-close 20000\n",
          "show $vm/present/\n" + ConsoleAwaitsUp() + "close\n");
  EXPECT_EQ(r.tessel, 0) << r.Explain();
  EXPECT_EQ(r.peer, 0) << r.Explain();
  EXPECT_TRUE(Has(r.transcript, "\"event\":\"tls\"")) << r.Explain();
  EXPECT_EQ(Received(r, "ACL_AccessCheckORK").size(), 1u) << r.Explain();
}

// A certificate tessel does not trust fails the start-up: the console is
// told that the peer's certificate could not be verified (not of a protocol
// mismatch), tessel ends with status 1, and the log that says why stays
// although it was not to be kept.
TEST_F(TlsLink, AnUntrustedPeerFailsTheStartUp) {
  ASSERT_TRUE(certs_.ok);
  TesselResult r = Run(certs_.otherCa, "expect-close 20000\n",
                       "answer auto\nexpect-event Tessel 20000\nexpect-closed 20000\n", false);
  EXPECT_EQ(r.tessel, 1) << r.Explain();
  EXPECT_TRUE(Has(r.consoleOut, "The certificate of the Pellor server to which you are trying to "
                                "connect could not be verified"))
      << r.Explain();
  EXPECT_FALSE(Has(r.consoleOut, "protocol mismatch")) << r.Explain();
  EXPECT_TRUE(Received(r, "IPC_InitialMessage").empty()) << r.Explain();
  ASSERT_TRUE(r.logExists) << r.Explain();
  EXPECT_TRUE(Has(r.log, "certificate verify failed")) << r.Explain();
  EXPECT_TRUE(Has(r.log, "secure handshake failed")) << r.Explain();
}

// A plain peer offered TLS (no -I) cannot be the peer either: without the
// host's trust file (none on a test machine) nothing can be verified.
TEST(Versions, APlainPeerOnATlsLinkFailsTheStartUp) {
  TempDir dir;
  TesselSession s;
  s.plain = false;
  s.peerScenario = "expect-close 20000\n";
  s.consoleScript = ConsoleHead() + "answer auto\nexpect-event Tessel 20000\nexpect-closed 20000\n";
  TesselResult r = RunTesselSession(dir, s);
  EXPECT_EQ(r.tessel, 1) << r.Explain();
  EXPECT_TRUE(Has(r.consoleOut, "could not be verified")) << r.Explain();
}

// Host mode: the -H link serves only the host server's list (closed with
// a farewell during set-up) and the Tessel row connects nowhere; the host
// element is published and the virtual machine's is not.
TEST(Versions, HostModePublishesTheHostElementOnly) {
  TempDir dir;
  TesselSession s;
  s.tesselArgs = {"-H", "{ipc}", "-I", "-@",
                  std::string("hostUUID=") + kSessionHostUuid + ";hostName=h;vmdbPipeHandle={pipe}"};
  s.peerArgs = {"--host"};
  s.peerScenario = "expect IPC_Farewell 20000\nexpect-close 20000\n";
  s.consoleScript = ConsoleHead() + "show $host/uuid/\nexpect-unset $vm/present/\nclose\n";
  TesselResult r = RunTesselSession(dir, s);
  EXPECT_EQ(r.tessel, 0) << r.Explain();
  EXPECT_EQ(r.console, 0) << r.Explain();
  EXPECT_TRUE(Has(r.consoleOut, std::string("host/uuid/ = \"") + kSessionHostUuid)) << r.Explain();
  EXPECT_TRUE(Received(r, "PUI_Register").empty()) << r.Explain();
  EXPECT_TRUE(Has(r.log, "No vm index. Assuming connecting to brannockd")) << r.Explain();
}

}  // namespace
