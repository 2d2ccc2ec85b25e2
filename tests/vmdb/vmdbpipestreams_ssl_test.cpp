// Token pipe streams carried by TLS sessions across a real socketpair: a
// publisher connection on the accepting side (the host's certificate) and a
// console stream on the connecting side that verifies it, a certificate the
// console must refuse, and input that breaks a session after its handshake.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/poll.h"
#include "support/log_capture.h"
#include "support/tls_certs.h"
#include "support/vmdb_fixture.h"
#include "support/wire_codec.h"
#include "vmdb/ovl.h"
#include "vmdb/securesock.h"
#include "vmdb/vmdballoc.h"
#include "vmdb/vmdbcnx.h"

namespace {

using wire::Msg;

constexpr int kKindSecureSock = 1;

// Runs both handshakes on the two ends of a fresh socketpair; each side's
// result is stored, the records are returned even when they failed.
struct TlsPair {
  SecureSock *accepting = nullptr;
  SecureSock *connecting = nullptr;
  int accepted = -1;
  int connected = -1;
  int fds[2] = {-1, -1};
  bool Open() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
    accepting = SecureSock_New(fds[1], true);
    connecting = SecureSock_New(fds[0], true);
    std::thread t([this] { accepted = SecureSock_Accept(accepting); });
    connected = SecureSock_Connect(connecting);
    t.join();
    return true;
  }
};

// The console's side: tokens in and out through its own stream.
class Console {
 public:
  explicit Console(VmdbPipeStreams *s) : s_(s) { VmdbAllocator_InitProcessHeap(&heap_); }
  ~Console() {
    if (s_ != nullptr) s_->ops.release(s_);
  }
  // Writes the message's tokens and hands them to the session; false when
  // the stream refused them.
  VmdbResult Send(const std::string &bytes) {
    wire::Decoder dec;
    dec.Feed(bytes);
    std::vector<std::string> tokens;
    if (dec.Next(&tokens) != 1) return VMDB_E_PIPE_WRITE_FAILED;
    for (const std::string &t : tokens) {
      VmdbResult rc = s_->ops.writeStr(s_, t.c_str());
      if (rc < 0) return rc;
    }
    VmdbResult rc = s_->ops.flush(s_, VMDB_PIPE_FLUSH_START);
    for (int i = 0; rc == 0 && i < 2000 && !(s_->ops.getState(s_) & VMDB_PIPE_WRITABLE); ++i) {
      Poll_Run(false, nullptr, 0, 0);
      rc = s_->ops.waitTimeout(s_, VMDB_PIPE_WAIT_WRITABLE, 10);
      if (rc == VMDB_E_TIMEOUT) rc = 0;
    }
    return rc;
  }
  // The next whole message rendered (wire::Render), "<none>" when none came
  // before the deadline, "<broken>" when the stream failed.
  std::string Next() {
    std::vector<std::string> tokens;
    uint64_t done = s_->messagesDone;
    for (int i = 0; i < 2000; ++i) {
      while (s_->ops.getState(s_) & VMDB_PIPE_READABLE) {
        char *tok = nullptr;
        if (s_->ops.allocReadStr(s_, &heap_, &tok) < 0) return "<broken>";
        tokens.push_back(tok != nullptr ? tok : "");
        if (tok != nullptr) heap_.free(&heap_, tok);
        if (s_->messagesDone != done) return wire::Render(tokens);
      }
      Poll_Run(false, nullptr, 0, 0);
      VmdbResult rc = s_->ops.waitTimeout(s_, VMDB_PIPE_WAIT_READABLE, 10);
      if (rc < 0 && rc != VMDB_E_TIMEOUT) return "<broken>";
    }
    return "<none>";
  }
  VmdbPipeStreams *stream() const { return s_; }

 private:
  VmdbAllocator heap_{};
  VmdbPipeStreams *s_;
};

std::string Version() { return Msg().T("VERSION").NL().Rec({"1", "2"}).NL().Bytes(); }

class SslStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, f_.setupResult);
    ASSERT_TRUE(certs_.ok);
  }
  void TearDown() override {
    console_.reset();
  }
  // Opens the TLS pair with the console trusting `trust` and, when the
  // accepting side came up, serves the publisher over it.
  void Open(const std::string &trust = "") {
    SecureSockPaths paths = TlsPathsFor(certs_, trust);
    paths.handshakeTimeoutMs = 10000;
    SecureSockSetPaths(paths);
    SecureSock_Startup("/usr/lib/pellor", "libdir");
    ASSERT_TRUE(pair_.Open());
    VmdbPipeStreams *pub =
        VmdbPipeStreams_New(reinterpret_cast<uintptr_t>(pair_.accepting), kKindSecureSock);
    ASSERT_NE(nullptr, pub);
    pub->ops.retain(pub);
    VmdbPollOps *ops = VmdbPollOps_New(POLL_CS_MAIN_AND_NESTED);
    connectResult_ = VmdbCnx_Connect(f_.db, VMDB_CNX_PUBLISHER, pub, ops, node_);
    pub->ops.release(pub);
    ops->release(ops);
    VmdbPipeStreams *con =
        VmdbPipeStreams_New(reinterpret_cast<uintptr_t>(pair_.connecting), kKindSecureSock);
    ASSERT_NE(nullptr, con);
    con->ops.retain(con);
    console_ = std::make_unique<Console>(con);
  }
  void RunLoop(int passes) {
    for (int i = 0; i < passes; ++i) Poll_Run(false, nullptr, 0, 1000);
  }
  bool ConnectionGone() {
    for (int i = 0; i < 200 && VmdbCnx_Find(f_.db, "/db/connection/#1/") != nullptr; ++i) {
      Poll_Run(false, nullptr, 0, 10000);
    }
    return VmdbCnx_Find(f_.db, "/db/connection/#1/") == nullptr;
  }
  VmdbFixture f_;
  TlsCerts certs_;
  TlsPair pair_;
  VmdbResult connectResult_ = -1;
  char node_[VMDB_PATH_BUF_SIZE] = "";
  std::unique_ptr<Console> console_;
};

TEST_F(SslStreamTest, SubscribeSessionOverVerifiedTls) {
  Open();
  ASSERT_EQ(1, pair_.accepted);
  ASSERT_EQ(1, pair_.connected);
  ASSERT_EQ(0, connectResult_);
  EXPECT_STREQ("/db/connection/#1/", node_);
  ASSERT_EQ(0, console_->Send(Version()));
  EXPECT_EQ("VERSION\n1|2\n-\nSTATUS|0\n-\n", console_->Next());

  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/name", "sealed"));
  ASSERT_EQ(0, console_->Send(
                   Msg().T("SUBSCRIBE").NL().Rec({"/t/name/"}).Rec({"/t/cmd/"}).NL().Bytes()));
  std::string answer = console_->Next();
  EXPECT_NE(std::string::npos, answer.find("TUPLES|/t/name/\n1|0||1|sealed\n-\n")) << answer;

  // Larger than one TLS record and than the staging area: the publisher's
  // message arrives in many pieces, all of it taken.
  std::string big(40000, 'q');
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/name", big.c_str()));
  EXPECT_EQ("TUPLES|/t/name/\n1|0||2|" + big + "\n-\n", console_->Next());

  ASSERT_EQ(0, console_->Send(
                   Msg().T("TUPLES").T("/t/cmd/").NL().Rec({"1", "0", "##2/op/", "1", "stop"}).NL().Bytes()));
  EXPECT_EQ("STATUS|0\n-\n", console_->Next());
  EXPECT_EQ("stop", f_.Get("/t/cmd/##1_2/op"));
}

// The overlapped layer's TLS kind: a session that needs more bytes is a
// pending operation like a descriptor that would block, and the channel
// polls the SecureSock's own descriptor in both directions.
TEST(SslStreamRecord, OverlappedChannelOverASession) {
  TlsCerts certs;
  ASSERT_TRUE(certs.ok);
  SecureSockSetPaths(TlsPathsFor(certs));
  SecureSock_Startup("/usr/lib/pellor", "libdir");
  TlsPair pair;
  ASSERT_TRUE(pair.Open());
  ASSERT_EQ(1, pair.accepted);
  ASSERT_EQ(1, pair.connected);
  int fd = SecureSock_GetFd(pair.accepting);
  ASSERT_EQ(0, fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK));
  ASSERT_EQ(1, OVL_Init());
  OVLChannel *ch = nullptr;
  ASSERT_EQ(OVL_STATUS_SUCCESS,
            OVL_Create(reinterpret_cast<uintptr_t>(pair.accepting), OVL_KIND_SECURESOCK, &ch));
  int rfd = -1, wfd = -1;
  EXPECT_EQ(OVL_STATUS_SUCCESS, OVL_GetOSHandle(ch, OVL_DIR_READ, &rfd));
  EXPECT_EQ(OVL_STATUS_SUCCESS, OVL_GetOSHandle(ch, OVL_DIR_WRITE, &wfd));
  EXPECT_EQ(fd, rfd);
  EXPECT_EQ(fd, wfd);

  char buf[64] = {};
  size_t n = 0;
  EXPECT_EQ(OVL_STATUS_PENDING, OVL_Start(ch, OVL_DIR_READ, buf, sizeof buf, &n));
  EXPECT_EQ(OVL_STATUS_BUSY, OVL_Start(ch, OVL_DIR_READ, buf, sizeof buf, &n));
  ASSERT_EQ(5, SecureSock_Write(pair.connecting, "hello", 5));
  int status = OVL_STATUS_PENDING;
  for (int i = 0; i < 100 && status == OVL_STATUS_PENDING; ++i) {
    struct pollfd p = {rfd, POLLIN, 0};
    poll(&p, 1, 100);
    status = OVL_Complete(ch, OVL_DIR_READ, &n);
  }
  ASSERT_EQ(OVL_STATUS_SUCCESS, status);
  EXPECT_EQ("hello", std::string(buf, n));
  EXPECT_EQ(OVL_STATUS_NOT_PENDING, OVL_Complete(ch, OVL_DIR_READ, &n));
  EXPECT_EQ(OVL_STATUS_SUCCESS, OVL_Start(ch, OVL_DIR_WRITE, const_cast<char *>("back"), 4, &n));
  EXPECT_EQ(4u, n);
  char got[8] = {};
  EXPECT_EQ(4, SecureSock_Read(pair.connecting, got, sizeof got));
  EXPECT_STREQ("back", got);

  // The peer's plain close is the channel's end of file.
  SecureSock_Close(pair.connecting);
  status = OVL_Start(ch, OVL_DIR_READ, buf, sizeof buf, &n);
  for (int i = 0; i < 100 && status == OVL_STATUS_PENDING; ++i) {
    struct pollfd p = {rfd, POLLIN, 0};
    poll(&p, 1, 100);
    status = OVL_Complete(ch, OVL_DIR_READ, &n);
  }
  EXPECT_EQ(OVL_STATUS_EOF, status);
  EXPECT_EQ(OVL_STATUS_SUCCESS, OVL_Destroy(ch));  // closes the SecureSock and its descriptor
  OVL_Exit();
}

// A short message and a long one sealed in one TLS record. A user that
// pumps when poll(2) reports the descriptor readable takes the first message
// whole; the rest of the record must then be buffered or signalled, not held
// inside the session where no poll can see it.
TEST(SslStreamRecord, RestOfARecordIsNeverHiddenFromPoll) {
  TlsCerts certs;
  ASSERT_TRUE(certs.ok);
  SecureSockSetPaths(TlsPathsFor(certs));
  SecureSock_Startup("/usr/lib/pellor", "libdir");
  TlsPair pair;
  ASSERT_TRUE(pair.Open());
  ASSERT_EQ(1, pair.accepted);
  ASSERT_EQ(1, pair.connected);
  VmdbPipeStreams *s =
      VmdbPipeStreams_New(reinterpret_cast<uintptr_t>(pair.accepting), kKindSecureSock);
  ASSERT_NE(nullptr, s);
  s->ops.retain(s);
  std::string both = Version() + Msg().T("LONG").T(std::string(3000, 'w')).NL().Bytes();
  ASSERT_EQ(static_cast<ssize_t>(both.size()),
            SecureSock_Write(pair.connecting, both.data(), both.size()));

  int fd = s->ops.getOSHandle(s, 0);
  auto fdReadable = [fd](int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  };
  ASSERT_TRUE(fdReadable(10000));
  ASSERT_EQ(0, s->ops.pump(s));
  char tok[4096];
  std::vector<std::string> first;
  while (s->messagesDone == 0) {
    ASSERT_EQ(0, s->ops.readStr(s, tok, sizeof tok));
    first.push_back(tok);
  }
  EXPECT_EQ("VERSION\n1|2\n-\n", wire::Render(first));
  // Either the next message is buffered whole, or the descriptor says so.
  if (!(s->ops.getState(s) & VMDB_PIPE_READABLE)) {
    ASSERT_TRUE(fdReadable(2000)) << "the rest of the record is out of sight";
    ASSERT_EQ(0, s->ops.pump(s));
  }
  ASSERT_TRUE(s->ops.getState(s) & VMDB_PIPE_READABLE);
  ASSERT_EQ(0, s->ops.readStr(s, tok, sizeof tok));
  EXPECT_STREQ("LONG", tok);
  ASSERT_EQ(0, s->ops.readStr(s, tok, sizeof tok));
  EXPECT_EQ(std::string(3000, 'w'), tok);
  s->ops.release(s);
  SecureSock_Close(pair.connecting);
}

// A console that went away: the TLS library's write meets a closed socket,
// which must fail the write, not end the process with SIGPIPE.
TEST(SslStreamRecord, WriteToAVanishedPeerFailsTheStream) {
  TlsCerts certs;
  ASSERT_TRUE(certs.ok);
  SecureSockSetPaths(TlsPathsFor(certs));
  SecureSock_Startup("/usr/lib/pellor", "libdir");
  TlsPair pair;
  ASSERT_TRUE(pair.Open());
  ASSERT_EQ(1, pair.accepted);
  ASSERT_EQ(1, pair.connected);
  VmdbPipeStreams *s =
      VmdbPipeStreams_New(reinterpret_cast<uintptr_t>(pair.accepting), kKindSecureSock);
  ASSERT_NE(nullptr, s);
  s->ops.retain(s);
  SecureSock_Close(pair.connecting);
  LogCapture log;
  ASSERT_EQ(0, s->ops.writeStr(s, "VERSION"));
  EXPECT_EQ(VMDB_E_PIPE_WRITE_FAILED, s->ops.flush(s, VMDB_PIPE_FLUSH_START));
  EXPECT_TRUE(s->ops.getState(s) & VMDB_PIPE_BROKEN);
  EXPECT_TRUE(log.Contains("vmdbPipe_Streams: Couldn't initiate write")) << log.Text();
  s->ops.release(s);
}

TEST_F(SslStreamTest, CertificateFromAnotherAuthorityIsRefused) {
  LogCapture log;
  Open(certs_.otherCa);
  EXPECT_EQ(0, pair_.connected);
  EXPECT_TRUE(log.Contains("SSL: connect failed")) << log.Text();
  EXPECT_TRUE(SecureSock_IsFailed(pair_.connecting));
  // Nothing leaves the refused side, and its stream breaks at once.
  VmdbPipeStreams *con = console_->stream();
  EXPECT_EQ(VMDB_E_PIPE_WRITE_FAILED, console_->Send(Version()));
  EXPECT_TRUE(con->ops.getState(con) & VMDB_PIPE_BROKEN);
  EXPECT_EQ(VMDB_E_PIPE_READ_FAILED, con->ops.pump(con));
  // The publisher's side ends its connection and the database stays usable.
  if (connectResult_ == 0) {
    EXPECT_TRUE(ConnectionGone());
  }
  EXPECT_EQ(0, Vmdb_Set(f_.c, "/t/name", "still"));
  EXPECT_EQ("still", f_.Get("/t/name"));
}

struct BadInput {
  const char *name;
  bool underTls;  // sealed by the session, or raw bytes under it
  std::string bytes;
  const char *logLine;
};

class SslBadInputTest : public SslStreamTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(SslBadInputTest, BreaksTheStreamAndEndsOnlyItsConnection) {
  Open();
  ASSERT_EQ(1, pair_.connected);
  ASSERT_EQ(0, connectResult_);
  ASSERT_EQ(0, console_->Send(Version()));
  ASSERT_EQ("VERSION\n1|2\n-\nSTATUS|0\n-\n", console_->Next());
  ASSERT_EQ(0, Vmdb_Set(f_.c, "/t/name", "kept"));
  LogCapture log;
  const BadInput &in = GetParam();
  if (in.underTls) {
    ASSERT_EQ(static_cast<ssize_t>(in.bytes.size()),
              SecureSock_Write(pair_.connecting, in.bytes.data(), in.bytes.size()));
  } else {
    ASSERT_EQ(static_cast<ssize_t>(in.bytes.size()),
              write(pair_.fds[0], in.bytes.data(), in.bytes.size()));
  }
  EXPECT_TRUE(ConnectionGone());
  EXPECT_TRUE(log.Contains(in.logLine)) << log.Text();
  EXPECT_EQ("<unset>", f_.Get("/db/connection/#1/type"));
  EXPECT_EQ("kept", f_.Get("/t/name"));
}

std::vector<BadInput> BadInputs() {
  return {
      {"NotATlsRecord", false, std::string("\x17\x03\x03\x00\x05garbage", 12),
       "vmdbPipe_Streams: Couldn't read"},
      {"TruncatedRecordHeader", false, std::string("\x16\x03", 2) + std::string(1, '\0') +
       std::string("\xff\xff", 2) + std::string(64, 'x'), "vmdbPipe_Streams: Couldn't read"},
      {"BadLengthPrefix", true, std::string("zz VERSION\0", 11), "Couldn't parse the string"},
      {"LengthPastTheMessage", true, std::string("40 VERSION\0", 11), "(-32) Pipe: Read failed"},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, SslBadInputTest, ::testing::ValuesIn(BadInputs()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
