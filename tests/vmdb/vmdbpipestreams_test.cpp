#include "vmdb/vmdbpipestreams.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/wire_codec.h"
#include "vmdb/ovl.h"

namespace {

// Reads whatever the peer end holds until a deadline passes with nothing new.
std::string Drain(int fd, size_t want, int maxIdle = 200) {
  std::string out;
  char buf[65536];
  for (int idle = 0; out.size() < want && idle < maxIdle;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) {
      ++idle;
      continue;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void WriteAll(int fd, const std::string &bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EAGAIN) {
      struct pollfd p = {fd, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
}

class PipeStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds_));
    s_ = VmdbPipeStreams_New(static_cast<uintptr_t>(fds_[0]), 0);
    ASSERT_NE(nullptr, s_);
    VmdbPipeStreams_Retain(s_);
    VmdbAllocator_InitProcessHeap(&heap_);
  }
  void TearDown() override {
    if (s_ != nullptr) VmdbPipeStreams_Release(s_);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  // Sends raw bytes from the peer and pumps until they are taken.
  void Send(const std::string &bytes) {
    WriteAll(fds_[1], bytes);
    for (int i = 0; i < 100 && !(s_->state & (VMDB_PIPE_READABLE | VMDB_PIPE_BROKEN)); ++i) {
      struct pollfd p = {fds_[0], POLLIN, 0};
      poll(&p, 1, 20);
      if (VmdbPipeStreams_Pump(s_) < 0) break;
    }
  }
  // Writes a message of 1 MiB that the descriptor (its send buffer made
  // small) cannot take at once, leaving the write pending; its content.
  std::string StartPendingWrite() {
    int small = 4096;
    setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string big(1 << 20, 'q');
    EXPECT_EQ(VMDB_S_OK, VmdbPipeStreams_WriteStr(s_, big.c_str()));
    EXPECT_EQ(VMDB_S_OK, VmdbPipeStreams_Flush(s_, 0));
    return big;
  }
  std::string Read(size_t size = 256) {
    std::string buf(size, '\0');
    VmdbResult rc = VmdbPipeStreams_ReadStr(s_, buf.data(), size);
    if (rc != VMDB_S_OK) return "<" + std::to_string(rc) + ">";
    return std::string(buf.c_str());
  }
  int fds_[2] = {-1, -1};
  VmdbPipeStreams *s_ = nullptr;
  VmdbAllocator heap_;
};

TEST(OvlTest, StatusesOfAChannel) {
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_NONBLOCK));
  OVLChannel *ch = nullptr;
  // Without a user the layer refuses everything.
  ASSERT_EQ(OVL_STATUS_NOT_INITIALIZED, OVL_Create(fds[0], 0, &ch));
  ASSERT_EQ(1, OVL_Init());
  EXPECT_EQ(OVL_STATUS_INVALID_ARG, OVL_Create(fds[0], 2, &ch));
  ASSERT_EQ(OVL_STATUS_SUCCESS, OVL_Create(fds[0], 0, &ch));
  int fd = 7;
  EXPECT_EQ(OVL_STATUS_INVALID_ARG, OVL_GetOSHandle(ch, 2, &fd));
  EXPECT_EQ(-1, fd);
  EXPECT_EQ(OVL_STATUS_SUCCESS, OVL_GetOSHandle(ch, 1, &fd));
  EXPECT_EQ(fds[0], fd);
  size_t n = 0;
  char buf[8];
  EXPECT_EQ(OVL_STATUS_NOT_PENDING, OVL_Complete(ch, 0, &n));
  EXPECT_EQ(OVL_STATUS_PENDING, OVL_Start(ch, 0, buf, sizeof buf, &n));
  EXPECT_EQ(OVL_STATUS_BUSY, OVL_Start(ch, 0, buf, sizeof buf, &n));
  EXPECT_EQ(OVL_STATUS_PENDING, OVL_Complete(ch, 0, &n));
  ASSERT_EQ(3, write(fds[1], "abc", 3));
  EXPECT_EQ(OVL_STATUS_SUCCESS, OVL_Complete(ch, 0, &n));
  EXPECT_EQ(3u, n);
  EXPECT_EQ(0, memcmp(buf, "abc", 3));
  close(fds[1]);
  EXPECT_EQ(OVL_STATUS_EOF, OVL_Start(ch, 0, buf, sizeof buf, &n));
  EXPECT_EQ(OVL_STATUS_SUCCESS, OVL_Destroy(ch));  // closes fds[0]
  OVL_Exit();
}

TEST_F(PipeStreamsTest, TokensAndMessagesOnTheWire) {
  EXPECT_EQ(VMDB_PIPE_WRITABLE, VmdbPipeStreams_GetState(s_));
  EXPECT_EQ(O_NONBLOCK, fcntl(fds_[0], F_GETFL) & O_NONBLOCK);
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_WriteStr(s_, "VERSION"));
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_WriteStr(s_, "\n"));
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_Flush(s_, 0));
  EXPECT_EQ(std::string("7 VERSION1 \n\0", 13), Drain(fds_[1], 13));
  // A flush with nothing written sends nothing, not even the zero byte.
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_Flush(s_, 0));
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_WriteStr(s_, "abc"));
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_WriteStr(s_, nullptr));
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_WriteStr(s_, ""));
  std::string big(300, 'x');
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_WriteStr(s_, big.c_str()));
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_Flush(s_, 1));
  std::string want = std::string("3 abc0 0 12c ") + big + std::string(1, '\0');
  EXPECT_EQ(want, Drain(fds_[1], want.size()));
}

// A batch of tokens puts on the wire exactly what writing them one at a
// time would, heads of one to three digits and empty tokens included, also
// when the batch lands where the output must grow: the buffer then grows
// once, to what the capacity rule gives for the whole batch.
TEST_F(PipeStreamsTest, ABatchOfTokensIsWrittenAsOneStepAcrossAGrowth) {
  std::string s15(15, 'a'), s16(16, 'b'), s17(17, 'c'), s255(255, 'd'), s256(256, 'e');
  std::string s4k(4096, 'f');
  std::vector<VmdbPipeToken> batch = {
      {"x", 1},          {nullptr, 0},          {"", 0},           {s15.data(), 15},
      {s16.data(), 16},  {s17.data(), 17},      {s255.data(), 255}, {s256.data(), 256},
      {s4k.data(), 4096}, {"7 bytes", 7},       {"\n", 1},
  };
  wire::Msg want;
  // Fill the output to just below a growth (65,536 bytes hold it, the
  // batch does not fit the room that is left).
  std::string filler(65536 - 100, 'z');
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_WriteStr(s_, filler.c_str()));
  want.T(filler);
  size_t before = s_->out.used;
  EXPECT_EQ(65536u, s_->out.capacity);
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreamsWriteTokens(s_, batch.data(), static_cast<int>(batch.size())));
  size_t batchBytes = 0;
  for (const VmdbPipeToken &t : batch) {
    std::string content = t.bytes != nullptr ? std::string(t.bytes, t.length) : std::string();
    want.T(content);
    char head[32];
    batchBytes += static_cast<size_t>(snprintf(head, sizeof head, "%zx ", t.length)) + t.length;
  }
  EXPECT_EQ(before + batchBytes, s_->out.used);
  EXPECT_EQ(VmdbPipeStreamsGrowSize(before + batchBytes), s_->out.capacity);
  // A batch of nothing adds nothing.
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreamsWriteTokens(s_, batch.data(), 0));
  EXPECT_EQ(before + batchBytes, s_->out.used);
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_Flush(s_, 0));
  std::string wantBytes = want.Bytes();
  EXPECT_EQ(wantBytes, Drain(fds_[1], wantBytes.size()));
}

TEST_F(PipeStreamsTest, ABatchIsRefusedWholeAtTheCapAndWhileAWriteIsPending) {
  VmdbPipeStreams_SetMessageCap(s_, 4096);
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_WriteStr(s_, "kept"));
  std::string big(4080, 'a');  // with the rest, 4,104 bytes: past the cap
  VmdbPipeToken batch[] = {{"small", 5}, {big.data(), big.size()}, {"after", 5}};
  size_t used = s_->out.used;
  LogCapture log;
  EXPECT_EQ(VMDB_E_PIPE_WRITE_FAILED, VmdbPipeStreamsWriteTokens(s_, batch, 3));
  EXPECT_EQ(used, s_->out.used);  // nothing of the batch stays
  EXPECT_TRUE(s_->state & VMDB_PIPE_BROKEN);
  EXPECT_TRUE(log.Contains("could not buffer 3 token(s) of 4090 bytes"));
  // A stream whose last message is still being written takes no batch.
  TearDown();
  SetUp();
  StartPendingWrite();
  ASSERT_FALSE(s_->state & VMDB_PIPE_WRITABLE);
  EXPECT_EQ(VMDB_E_PIPE_WOULD_BLOCK, VmdbPipeStreamsWriteTokens(s_, batch, 1));
}

TEST_F(PipeStreamsTest, ReadingFragmentedAndCoalescedMessages) {
  EXPECT_EQ("<-26>", Read());
  std::string m1 = wire::Msg().T("abc").T("").T(std::string(300, 'y')).Bytes();
  std::string m2 = wire::Msg().T("second").Bytes();
  // One byte at a time: readable only once the zero byte is in.
  for (size_t i = 0; i + 1 < m1.size(); ++i) {
    WriteAll(fds_[1], m1.substr(i, 1));
    struct pollfd p = {fds_[0], POLLIN, 0};
    poll(&p, 1, 1000);
    ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_Pump(s_));
    ASSERT_FALSE(s_->state & VMDB_PIPE_READABLE) << i;
  }
  Send(m1.substr(m1.size() - 1) + m2);
  EXPECT_EQ("abc", Read());
  char *p = reinterpret_cast<char *>(1);
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_AllocReadStr(s_, &heap_, &p));
  EXPECT_EQ(nullptr, p);  // an empty token reads as none
  EXPECT_EQ("<-23>", Read(256));  // too long: left unread
  EXPECT_EQ(std::string(300, 'y'), Read(512));
  // Both messages came in one read: the second is readable at once.
  EXPECT_TRUE(s_->state & VMDB_PIPE_READABLE);
  EXPECT_EQ("second", Read());
  EXPECT_FALSE(s_->state & VMDB_PIPE_READABLE);
  EXPECT_FALSE(s_->state & VMDB_PIPE_BROKEN);
}

// Input taken while a whole message waits (a TLS session hands out what it
// holds even then) leaves that message readable, however it is cut.
TEST_F(PipeStreamsTest, MoreInputKeepsAWholeMessageReadable) {
  std::string m1 = wire::Msg().T("first").T("x").Bytes();
  std::string m2 = wire::Msg().T("second").Bytes();
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreamsFeed(s_, m1.data(), m1.size()));
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreamsFeed(s_, m2.data(), 4));
  EXPECT_TRUE(s_->state & VMDB_PIPE_READABLE);
  EXPECT_EQ("first", Read());
  EXPECT_EQ("x", Read());
  // The rest of the second message has not come: it waits.
  EXPECT_EQ("<-26>", Read());
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreamsFeed(s_, m2.data() + 4, m2.size() - 4));
  EXPECT_EQ("second", Read());
  EXPECT_FALSE(s_->state & VMDB_PIPE_READABLE);
  EXPECT_FALSE(s_->state & VMDB_PIPE_BROKEN);
}

// Length prefixes the reader must refuse: each breaks the stream with -32.
TEST_F(PipeStreamsTest, MalformedLengthsBreakTheStream) {
  const std::string cases[] = {
      std::string("x abc\0", 6),          // not hexadecimal
      std::string("3abc\0", 5),           // no blank after the number
      std::string("-3 abc\0", 7),         // sign
      std::string(" 3 abc\0", 7),         // leading blank
      std::string("000000003 abc\0", 14), // nine digits
      std::string("ffffffff a\0", 11),    // longer than the message
      std::string("5 ab\0cdefg", 10),     // runs past the zero byte
      std::string("2 a\0\0", 5),          // a zero byte inside the content
      std::string("\0", 1),               // a message without a token (found by fuzzing)
  };
  for (const auto &c : cases) {
    TearDown();
    SetUp();
    LogCapture log;
    Send(c);
    EXPECT_EQ("<-32>", Read()) << c;
    EXPECT_TRUE(s_->state & VMDB_PIPE_BROKEN) << c;
    EXPECT_TRUE(log.Contains("VmdbPipeStreams_ReadStr: Couldn't parse the string\n")) << c;
    // A broken stream sends nothing.
    EXPECT_NE(VMDB_S_OK, VmdbPipeStreams_WriteStr(s_, "x"));
    VmdbPipeStreams_Flush(s_, 0);
    EXPECT_EQ("", Drain(fds_[1], 1, 2));
  }
}

TEST_F(PipeStreamsTest, PeerClosingBreaksTheStream) {
  LogCapture log;
  close(fds_[1]);
  fds_[1] = -1;
  EXPECT_EQ(VMDB_E_PIPE_READ_FAILED, VmdbPipeStreams_Pump(s_));
  EXPECT_TRUE(s_->state & VMDB_PIPE_BROKEN);
  EXPECT_TRUE(log.Contains("vmdbPipe_Streams Couldn't read: OVL_STATUS_EOF\n"));
}

TEST_F(PipeStreamsTest, WritingToAPeerThatLeftFailsWithoutSigpipe) {
  close(fds_[1]);
  fds_[1] = -1;
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_WriteStr(s_, "abc"));
  EXPECT_EQ(VMDB_E_PIPE_WRITE_FAILED, VmdbPipeStreams_Flush(s_, 0));  // alive: no SIGPIPE
  EXPECT_TRUE(s_->state & VMDB_PIPE_BROKEN);
}

TEST_F(PipeStreamsTest, WaitsAndBufferSizes) {
  EXPECT_EQ(VMDB_E_TIMEOUT, VmdbPipeStreams_WaitTimeout(s_, VMDB_PIPE_WAIT_READABLE, 250));
  EXPECT_EQ(VMDB_S_OK, VmdbPipeStreams_WaitTimeout(s_, VMDB_PIPE_WAIT_WRITABLE, 0));
  EXPECT_EQ(2048u, s_->in.capacity);
  EXPECT_EQ(1024u, s_->out.capacity);
  std::string big(100 * 1024, 'z');
  WriteAll(fds_[1], wire::Msg().T(big).Bytes());
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_WaitTimeout(s_, VMDB_PIPE_WAIT_READABLE, 10000));
  EXPECT_EQ(big, Read(big.size() + 1));
  EXPECT_EQ(2048u, s_->in.capacity);
  EXPECT_EQ(1024u, VmdbPipeStreamsGrowSize(1));
  EXPECT_EQ(2048u, VmdbPipeStreamsGrowSize(1025));
  EXPECT_EQ(65536u, VmdbPipeStreamsGrowSize(65535));
  EXPECT_EQ(131072u, VmdbPipeStreamsGrowSize(65537));
}

TEST_F(PipeStreamsTest, BackPressureHoldsTheNextMessageUntilTheWriteCompletes) {
  std::string big = StartPendingWrite();
  ASSERT_FALSE(s_->state & VMDB_PIPE_WRITABLE);
  EXPECT_EQ(VMDB_E_PIPE_WOULD_BLOCK, VmdbPipeStreams_WriteStr(s_, "next"));
  std::string got;
  char buf[65536];
  while (!(s_->state & VMDB_PIPE_WRITABLE)) {
    ssize_t n = read(fds_[1], buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_Pump(s_));
  }
  got += Drain(fds_[1], wire::Msg().T(big).Bytes().size() - got.size());
  EXPECT_EQ(wire::Msg().T(big).Bytes(), got);
  EXPECT_EQ(1024u, s_->out.capacity);
}

TEST_F(PipeStreamsTest, MessageCapBreaksTheStream) {
  VmdbPipeStreams_SetMessageCap(s_, 4096);
  LogCapture log;
  Send(std::string(8192, '1'));
  EXPECT_TRUE(s_->state & VMDB_PIPE_BROKEN);
  // Output past the cap is refused whole, and nothing is sent.
  TearDown();
  SetUp();
  VmdbPipeStreams_SetMessageCap(s_, 4096);
  EXPECT_EQ(VMDB_E_PIPE_WRITE_FAILED, VmdbPipeStreams_WriteStr(s_, std::string(5000, 'a').c_str()));
  VmdbPipeStreams_Flush(s_, 0);
  EXPECT_EQ("", Drain(fds_[1], 1, 2));
}

// A stream gives itself up for what it will not carry, and says why; when
// its peer's end closes or fails it breaks too, but the refusal is not its
// own. Its owner tells a peer it dropped from one that left by that.
TEST_F(PipeStreamsTest, ABrokenStreamSaysWhetherThisEndRefusedIt) {
  const char *const kOverCapOut = "a message for the peer would pass the stream's message cap";
  const char *const kOverCapIn =
      "a message from the peer passes the stream's message cap or is not well compressed";
  const char *const kNotTokens = "the peer's input is not a token stream";
  struct Case {
    const char *name;
    std::function<void()> breakIt;
    const char *refusal;  // null: not this end's
  };
  const Case cases[] = {
      {"a message to send over the cap",
       [this] {
         VmdbPipeStreams_SetMessageCap(s_, 4096);
         VmdbPipeStreams_WriteStr(s_, std::string(5000, 'a').c_str());
       },
       kOverCapOut},
      {"a message that ends over the cap",
       [this] {
         VmdbPipeStreams_SetMessageCap(s_, 4096);
         // Its tokens fit exactly; the zero byte that ends it does not.
         ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_WriteStr(s_, std::string(4092, 'a').c_str()));
         VmdbPipeStreams_Flush(s_, 0);
       },
       kOverCapOut},
      {"a message received over the cap",
       [this] {
         VmdbPipeStreams_SetMessageCap(s_, 4096);
         Send(std::string(8192, '1'));
       },
       kOverCapIn},
      {"input that is not a token",
       [this] {
         Send(std::string("x abc\0", 6));
         Read();
       },
       kNotTokens},
      {"the peer closes its end",
       [this] {
         close(fds_[1]);
         fds_[1] = -1;
         VmdbPipeStreams_Pump(s_);
       },
       nullptr},
      {"a write to a peer that left",
       [this] {
         close(fds_[1]);
         fds_[1] = -1;
         VmdbPipeStreams_WriteStr(s_, "abc");
         VmdbPipeStreams_Flush(s_, 0);
       },
       nullptr},
  };
  EXPECT_EQ(nullptr, VmdbPipeStreams_Refusal(s_));  // a working stream refused nothing
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.breakIt();
    ASSERT_TRUE(s_->state & VMDB_PIPE_BROKEN);
    if (c.refusal == nullptr) {
      EXPECT_EQ(nullptr, VmdbPipeStreams_Refusal(s_));
    } else {
      ASSERT_NE(nullptr, VmdbPipeStreams_Refusal(s_));
      EXPECT_STREQ(c.refusal, VmdbPipeStreams_Refusal(s_));
    }
  }
}

// What the descriptor took is counted as it takes it, a write left pending
// included: a writer tells a slow reader from one that reads nothing so.
TEST_F(PipeStreamsTest, WrittenCountsWhatTheDescriptorTook) {
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_WriteStr(s_, "abc"));
  EXPECT_EQ(0u, s_->written);  // buffered, not yet handed over
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_Flush(s_, 0));
  EXPECT_EQ(wire::Msg().T("abc").Bytes().size(), s_->written);
  EXPECT_EQ(wire::Msg().T("abc").Bytes(), Drain(fds_[1], 6));
  uint64_t before = s_->written;
  std::string big = StartPendingWrite();
  uint64_t whole = wire::Msg().T(big).Bytes().size();
  EXPECT_LT(s_->written - before, whole);
  EXPECT_EQ(s_->written - before, whole - VmdbPipeStreamsUnwritten(s_));
  char buf[65536];
  while (!(s_->state & VMDB_PIPE_WRITABLE)) {
    (void)!read(fds_[1], buf, sizeof buf);
    ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_Pump(s_));
  }
  EXPECT_EQ(whole, s_->written - before);
}

TEST_F(PipeStreamsTest, CompressedStreamsRoundTrip) {
  VmdbPipeStreams *peer = VmdbPipeStreams_New(static_cast<uintptr_t>(fds_[1]), 0);
  ASSERT_NE(nullptr, peer);
  VmdbPipeStreams_Retain(peer);
  fds_[1] = -1;
  ASSERT_EQ(1, VmdbPipeStreams_StartCompression(s_));
  ASSERT_EQ(1, VmdbPipeStreams_StartCompression(peer));
  std::string big(200000, 'b');
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_WriteStr(peer, "hello"));
    ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_WriteStr(peer, big.c_str()));
    ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_Flush(peer, 0));
    while (!(peer->state & VMDB_PIPE_WRITABLE) || !(s_->state & VMDB_PIPE_READABLE)) {
      ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_Pump(peer));
      ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_Pump(s_));
    }
    EXPECT_EQ("hello", Read());
    EXPECT_EQ(big, Read(big.size() + 1));
    EXPECT_FALSE(s_->state & VMDB_PIPE_READABLE);
  }
  // A batch goes through the deflater as its tokens would one by one.
  VmdbPipeToken batch[] = {{"one", 3}, {nullptr, 0}, {big.data(), big.size()}};
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreamsWriteTokens(peer, batch, 3));
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_Flush(peer, 0));
  while (!(peer->state & VMDB_PIPE_WRITABLE) || !(s_->state & VMDB_PIPE_READABLE)) {
    ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_Pump(peer));
    ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_Pump(s_));
  }
  EXPECT_EQ("one", Read());
  char *none = reinterpret_cast<char *>(1);
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_AllocReadStr(s_, &heap_, &none));
  EXPECT_EQ(nullptr, none);
  EXPECT_EQ(big, Read(big.size() + 1));
  // An inflated message past the cap breaks the reader (a small compressed
  // message cannot make memory grow without bound).
  VmdbPipeStreams_SetMessageCap(s_, 100000);
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_WriteStr(peer, big.c_str()));
  ASSERT_EQ(VMDB_S_OK, VmdbPipeStreams_Flush(peer, 1));
  for (int i = 0; i < 100 && !(s_->state & VMDB_PIPE_BROKEN); ++i) {
    struct pollfd p = {fds_[0], POLLIN, 0};
    poll(&p, 1, 20);
    VmdbPipeStreams_Pump(s_);
  }
  EXPECT_TRUE(s_->state & VMDB_PIPE_BROKEN);
  VmdbPipeStreams_Release(peer);
}

TEST_F(PipeStreamsTest, GarbageCompressedInputBreaksTheStream) {
  ASSERT_EQ(1, VmdbPipeStreams_StartCompression(s_));
  Send(std::string("\x78\x01garbage that is not deflate data", 34));
  EXPECT_TRUE(s_->state & VMDB_PIPE_BROKEN);
}

}  // namespace
