// tessel as a whole program when its start-up fails: a refused access
// check, a peer whose link closes at once, a peer whose certificate is not
// trusted. However the console takes the failure (it acknowledges it, or
// leaves without), tessel ends with status 1 and says why on standard
// error; and a failed secure handshake tells the console the certificate
// text only when the certificate was what failed, the log naming the TLS
// library's reason either way.
#include <gtest/gtest.h>

#include <string>

#include "support/tls_certs.h"
#include "tessel_session.h"

namespace {

class StartupFailure : public ::testing::Test {
 protected:
  // tessel-test trusting `trust`, over TLS unless plain; no peer when
  // peerArgs is empty (the link's far end closed at once).
  TesselResult Run(bool plain, const std::string &trust, const std::vector<std::string> &peerArgs,
                   const std::string &console) {
    WriteFileBytes(etc_.Path("pellor-console/config"), "ssl.trustFile = \"" + trust + "\"\n");
    TesselSession s;
    s.program = TESSEL_TEST_PATH;
    s.plain = plain;
    s.keepLog = false;
    s.runArgs = {"--env", "PELLOR_TEST_ETC=" + etc_.path()};
    if (!peerArgs.empty()) {
      s.peerArgs = peerArgs;
      s.peerScenario = "expect-close 20000\n";
    }
    s.consoleScript = ConsoleHead() + console;
    return RunTesselSession(dir_, s);
  }
  std::vector<std::string> TlsPeer() const {
    return {"--model", "vm", "--tls-cert", certs_.cert, "--tls-key", certs_.key};
  }
  TlsCerts certs_;
  TempDir etc_, dir_;
};

struct FailureCase {
  const char *name;
  bool plain;
  bool trusted;  // the peer's authority is the trusted one
  std::vector<std::string> peerArgs;
  const char *event;  // what the console waits for in the failure's event
  const char *why;  // tessel's line on standard error
  // Whether the log stays when the console acknowledged the failure (a
  // console that leaves without always leaves it).
  bool keptWhenAcknowledged;
};

TEST_F(StartupFailure, EndsWithStatus1WhetherOrNotTheConsoleAcknowledges) {
  ASSERT_TRUE(certs_.ok);
  const FailureCase cases[] = {
      {"refused access check", true, true, {"--model", "vm", "--acl", "0,1,1"},
       "msg.tessel.lackPermsRead",
       "the peer refused access: no permission to connect to the virtual machine", true},
      {"peer closing at once", true, true, {}, "Tessel",
       "the peer's link ended before an interface was agreed (closed by the peer)", false},
      {"untrusted certificate", false, false, TlsPeer(), "certificate",
       "the peer's certificate could not be verified: certificate verify failed", true},
  };
  for (const FailureCase &c : cases) {
    for (bool acknowledges : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (acknowledges ? ", acknowledged" : ", console left"));
      std::string console = std::string(acknowledges ? "answer auto\n" : "") + "expect-event " +
                            c.event + " 20000\n" + (acknowledges ? "expect-closed 20000\n" : "close\n");
      TesselResult r = Run(c.plain, c.trusted ? certs_.ca : certs_.otherCa, c.peerArgs, console);
      EXPECT_EQ(r.tessel, 1) << r.Explain();
      EXPECT_EQ(r.console, 0) << r.Explain();
      EXPECT_TRUE(Has(r.tesselOut, std::string(": ") + c.why)) << r.Explain();
      EXPECT_EQ(r.logExists, acknowledges ? c.keptWhenAcknowledged : true) << r.Explain();
      if (!acknowledges) {
        EXPECT_TRUE(Has(r.log, std::string("UI: exiting: the start-up failed (") + c.why))
            << r.Explain();
      }
    }
  }
}

struct HandshakeCase {
  const char *name;
  std::vector<std::string> peerArgs;  // empty: the link's far end closed at once
  bool certificateText;  // else the protocol text
  const char *logged;  // the log's failure line
  const char *why;  // tessel's line on standard error
};

TEST_F(StartupFailure, OnlyAnUnverifiedCertificateIsToldAsOne) {
  ASSERT_TRUE(certs_.ok);
  const HandshakeCase cases[] = {
      // A plain IPC peer that speaks first: its frame is no TLS record.
      {"plain peer", {"--model", "vm", "--flood", "1"}, false,
       "SSL: connect failed: wrong version number",
       "the secure connection to the peer failed: wrong version number"},
      {"peer closing early", {}, false,
       "SSL: connect failed: the peer closed the link during the handshake",
       "the secure connection to the peer failed: the peer closed the link during the handshake"},
      {"untrusted certificate", TlsPeer(), true,
       "SSL: connect failed: certificate verify failed (",
       "the peer's certificate could not be verified: certificate verify failed ("},
  };
  for (const HandshakeCase &c : cases) {
    SCOPED_TRACE(c.name);
    TesselResult r = Run(false, certs_.otherCa, c.peerArgs,
                         "answer auto\nexpect-event Tessel 20000\nshow $event/text/\n"
                         "expect-closed 20000\n");
    EXPECT_EQ(r.tessel, 1) << r.Explain();
    EXPECT_EQ(Has(r.consoleOut, "could not be verified, so no secure connection was made"),
              c.certificateText)
        << r.Explain();
    EXPECT_EQ(Has(r.consoleOut, "(protocol mismatch)"), !c.certificateText) << r.Explain();
    EXPECT_TRUE(Has(r.log, c.logged)) << r.Explain();
    EXPECT_TRUE(Has(r.tesselOut, std::string(": ") + c.why)) << r.Explain();
    // A failed handshake is a fault of the link: the log stays.
    EXPECT_TRUE(r.logExists) << r.Explain();
  }
}

}  // namespace
