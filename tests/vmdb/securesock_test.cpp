// The SSL layer across a real socketpair: both sides of a verified session,
// a silent peer, a corrupted session and the plain record.
#include "vmdb/securesock.h"

#include <gtest/gtest.h>
// For the library's own error codes and verdicts only (macros); the layer
// under test loads the library itself.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "support/log_capture.h"
#include "support/tls_certs.h"

namespace {

// The library started with the test authority as its trust and the test
// certificate as the accepting side's.
void StartWith(const TlsCerts &certs, int64_t handshakeTimeoutMs = 0) {
  SecureSockPaths paths;
  paths.trustFile = certs.ca;
  paths.serverCert = certs.cert;
  paths.serverKey = certs.key;
  paths.handshakeTimeoutMs = handshakeTimeoutMs;
  SecureSockSetPaths(paths);
  SecureSock_Startup("/usr/lib/pellor", "libdir");
}

TEST(SecureSock, LibraryAcceptingAndConnectingSidesAgree) {
  TlsCerts certs;
  ASSERT_TRUE(certs.ok);
  StartWith(certs);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  SecureSock *server = SecureSock_New(sv[1], true);
  int accepted = -1;
  std::thread t([&] { accepted = SecureSock_Accept(server); });
  SecureSock *client = SecureSock_New(sv[0], true);
  EXPECT_EQ(SecureSock_Connect(client), 1);
  t.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(SecureSock_Write(client, "hello", 5), 5);
  char buf[8] = {};
  EXPECT_EQ(SecureSock_Read(server, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
  SecureSock_Close(client);
  // The client never read the server's session tickets, so its close may
  // reach the server as a reset rather than a plain end of file.
  EXPECT_LE(SecureSock_Read(server, buf, sizeof buf), 0);
  SecureSock_Close(server);
}

TEST(SecureSock, HandshakeWithASilentPeerEndsAtTheDeadline) {
  SecureSockPaths paths;
  paths.trustFile = "/nonexistent-but-unused";
  paths.handshakeTimeoutMs = 300;
  SecureSockSetPaths(paths);
  SecureSock_Startup("/usr/lib/pellor", "libdir");
  TlsCerts certs;
  ASSERT_TRUE(certs.ok);
  paths.trustFile = certs.ca;
  SecureSockSetPaths(paths);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  LogCapture log;
  SecureSock *client = SecureSock_New(sv[0], true);
  EXPECT_EQ(SecureSock_Connect(client), 0);
  EXPECT_TRUE(log.Contains("SSL: handshake timed out")) << log.Text();
  EXPECT_TRUE(SecureSock_IsFailed(client));
  char b;
  EXPECT_EQ(SecureSock_Read(client, &b, 1), -1);
  EXPECT_EQ(errno, EPERM);
  SecureSock_Close(client);
  close(sv[1]);
}

TEST(SecureSock, GarbageInsideASessionFailsTheRecordForGood) {
  TlsCerts certs;
  ASSERT_TRUE(certs.ok);
  StartWith(certs);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  SecureSock *server = SecureSock_New(sv[1], true);
  std::thread t([&] { SecureSock_Accept(server); });
  SecureSock *client = SecureSock_New(sv[0], true);
  ASSERT_EQ(SecureSock_Connect(client), 1);
  t.join();
  // Bytes that are no TLS record, written past the session.
  ASSERT_EQ(write(sv[1], "\x17\x03\x03\x00\x05garbage", 12), 12);
  char buf[16];
  ssize_t n;
  do {
    n = SecureSock_Read(client, buf, sizeof buf);
  } while (n < 0 && errno == EAGAIN);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, EPROTO);
  EXPECT_TRUE(SecureSock_IsFailed(client));
  EXPECT_EQ(SecureSock_Read(client, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EPERM);
  SecureSock_Close(client);
  SecureSock_Close(server);
}

TEST(SecureSock, PlainRecordIsTheDescriptorAndCloseKeepsAForeignOne) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  SecureSock *s = SecureSock_New(sv[0], false);
  EXPECT_EQ(SecureSock_Write(s, "ab", 2), 2);
  char buf[2];
  EXPECT_EQ(read(sv[1], buf, 2), 2);
  EXPECT_EQ(SecureSock_Close(s), 0);
  EXPECT_EQ(write(sv[0], "c", 1), 1);  // still open
  close(sv[0]);
  close(sv[1]);
}

// A peer that goes away during the handshake is no protocol fault: told
// apart whether it closed between records or in the middle of one (the
// TLS library then reports an unexpected end of input), while one that
// answers with what is no TLS record is a protocol fault.
TEST(SecureSock, APeerClosingDuringTheHandshakeIsToldApartFromAProtocolFault) {
  TlsCerts certs;
  ASSERT_TRUE(certs.ok);
  StartWith(certs, 20000);
  struct Case {
    const char *name;
    std::string answer;  // what the far end writes after the greeting, then it closes
    SecureSockFailure failure;
    const char *reason;
  };
  const Case cases[] = {
      {"closed between records", "", SECURESOCK_FAILED_CLOSED,
       "the peer closed the link during the handshake"},
      {"closed inside a record", std::string("\x16\x03\x03\x00\x40\x02\x00", 7),
       SECURESOCK_FAILED_CLOSED, "the peer closed the link during the handshake"},
      {"no TLS at all", "HTTP/1.0 400 Bad Request\r\n\r\n", SECURESOCK_FAILED_PROTOCOL, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread far([fd = sv[1], answer = c.answer] {
      char buf[4096];
      (void)!read(fd, buf, sizeof buf);
      if (!answer.empty()) (void)!write(fd, answer.data(), answer.size());
      close(fd);
    });
    LogCapture log;
    SecureSock *client = SecureSock_New(sv[0], true);
    EXPECT_EQ(SecureSock_Connect(client), 0);
    far.join();
    std::string reason;
    EXPECT_EQ(SecureSock_Failure(client, &reason), c.failure) << reason << "\n" << log.Text();
    if (c.reason != nullptr) {
      EXPECT_EQ(reason, c.reason);
    }
    EXPECT_TRUE(SecureSock_IsFailed(client));
    SecureSock_Close(client);
  }
}

// The library's own codes, as its headers make them, reach the classifier
// of a failed handshake: an unexpected end of input is the peer closing
// its end, whatever the last step's verdict, while the library's other
// reasons are protocol faults in its words.
TEST(SecureSock, AnUnexpectedEndOfInputCodeIsThePeerClosingNotAProtocolFault) {
  TlsCerts certs;
  ASSERT_TRUE(certs.ok);
  StartWith(certs);
  const std::string kClosed = "the peer closed the link during the handshake";
  struct Case {
    const char *name;
    int sslError;
    int err;
    unsigned long code;
    SecureSockFailure failure;
    std::string reason;
  };
  const Case cases[] = {
      {"unexpected end of input", SSL_ERROR_SSL, 0,
       ERR_PACK(ERR_LIB_SSL, 0, SSL_R_UNEXPECTED_EOF_WHILE_READING), SECURESOCK_FAILED_CLOSED,
       kClosed},
      {"unexpected end of input in a system call", SSL_ERROR_SYSCALL, 0,
       ERR_PACK(ERR_LIB_SSL, 0, SSL_R_UNEXPECTED_EOF_WHILE_READING), SECURESOCK_FAILED_CLOSED,
       kClosed},
      {"wrong version number", SSL_ERROR_SSL, 0,
       ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER), SECURESOCK_FAILED_PROTOCOL,
       "wrong version number"},
      {"unexpected message", SSL_ERROR_SSL, 0, ERR_PACK(ERR_LIB_SSL, 0, SSL_R_UNEXPECTED_MESSAGE),
       SECURESOCK_FAILED_PROTOCOL, "unexpected message"},
      {"a reset without a code", SSL_ERROR_SYSCALL, ECONNRESET, 0, SECURESOCK_FAILED_CLOSED,
       kClosed},
      {"an I/O error without a code", SSL_ERROR_SYSCALL, EIO, 0, SECURESOCK_FAILED_OTHER,
       strerror(EIO)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    SecureSockFailure failure = SecureSockClassifyForTest(c.sslError, c.err, c.code, &reason);
    EXPECT_EQ(failure, c.failure) << reason;
    EXPECT_EQ(reason, c.reason);
  }
}

}  // namespace
