// Frames across a real socketpair between the library and the raw peer:
// assembly from pieces, bad frames that must cost the peer its link and
// nothing else, write queues and limits, and the TLS transport.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "ipc/ipcbuffer.h"
#include "ipc/msgtable.h"
#include "ipc/orkfer.h"
#include "vmdb/securesock.h"
#include "ipc/transport.h"
#include "ipc_fixture.h"
#include "runtime/poll.h"
#include "ipcwire.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace {

using ipcwire::Value;

constexpr int kMarkModified = 283;  // one-way, any sender, >d
std::vector<int32_t> gMarks;

void MarkModified(IPCCall &call) { gMarks.push_back(call.Int(0)); }

std::string MarkFrame(int32_t v, uint32_t seq = 1) {
  ipcwire::Header h;
  h.seq = seq;
  h.type = kMarkModified;
  h.pri = 4;
  return ipcwire::EncodeFrame(h, ArgsOf(kMarkModified, {Value::Int(v)}));
}

class Framing : public ::testing::Test {
 protected:
  void SetUp() override {
    gMarks.clear();
    ORKfer_SetHandler(kMarkModified, 6, MarkModified);
    link = process.Connect("ORK", 1, 0x10000);
  }
  IPCProcess process;
  IPCLink *link = nullptr;
};

TEST_F(Framing, FramesSentAByteAtATimeAreAssembled) {
  link->peer->Send(MarkFrame(41) + MarkFrame(42), true);
  ASSERT_TRUE(process.PumpUntil([] { return gMarks.size() == 2; }));
  EXPECT_EQ(gMarks, (std::vector<int32_t>{41, 42}));
  EXPECT_FALSE(link->disconnected);
}

TEST_F(Framing, CoalescedFramesAreAllDeliveredInOrder) {
  std::string burst;
  for (int i = 0; i < 50; i++) burst += MarkFrame(i, static_cast<uint32_t>(i));
  link->peer->Send(burst);
  ASSERT_TRUE(process.PumpUntil([] { return gMarks.size() == 50; }));
  for (int i = 0; i < 50; i++) EXPECT_EQ(gMarks[static_cast<size_t>(i)], i);
}

// A read that takes everything the descriptor has ends the read loop
// without another read; what arrives later, a frame's second half
// included, is read when the descriptor is readable again.
TEST_F(Framing, FramesArrivingAfterADrainingReadAreReadOnTheNextReadiness) {
  for (int32_t i = 0; i < 5; i++) {
    link->peer->Send(MarkFrame(i));
    ASSERT_TRUE(process.PumpUntil([i] { return gMarks.size() == static_cast<size_t>(i) + 1; }));
  }
  std::string split = MarkFrame(5) + MarkFrame(6);
  link->peer->Send(split.substr(0, 30));
  ASSERT_TRUE(process.PumpUntil([] { return gMarks.size() == 6; }));
  link->peer->Send(split.substr(30));
  ASSERT_TRUE(process.PumpUntil([] { return gMarks.size() == 7; }));
  EXPECT_EQ(gMarks, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(link->disconnected);
}

// The start of a frame left read ahead is not a frame to run: the passes
// that wait for input must still wait, not come back to read it again.
TEST_F(Framing, AFramesStartReadAheadLeavesPassesWaitingForItsRest) {
  std::string second = MarkFrame(2);
  for (size_t cut : {size_t{3}, second.size() - 1}) {
    SCOPED_TRACE(cut);
    gMarks.clear();
    link->peer->Send(MarkFrame(1) + second.substr(0, cut));
    ASSERT_TRUE(process.PumpUntil([] { return gMarks.size() == 1; }));
    EXPECT_FALSE(IPCReadBuffered());
    link->peer->Send(second.substr(cut));
    ASSERT_TRUE(process.PumpUntil([] { return gMarks.size() == 2; }));
    EXPECT_EQ(gMarks, (std::vector<int32_t>{1, 2}));
  }
  EXPECT_FALSE(link->disconnected);
}

TEST_F(Framing, OneMessagePerReadLeavesTheRestInTheDescriptor) {
  IPC_SetOneMessagePerRead(true);
  link->peer->Send(MarkFrame(1) + MarkFrame(2) + MarkFrame(3));
  bool all = process.PumpUntil([] { return gMarks.size() == 3; });
  IPC_SetOneMessagePerRead(false);
  ASSERT_TRUE(all);
  EXPECT_EQ(gMarks, (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(Framing, LargeFramesGrowTheirBuffer) {
  // Gui_UpdatePaths >s>s>s>s with 300 KB of text.
  std::string big(300000, 'p');
  ipcwire::Header h;
  h.type = 296;
  std::string got;
  static std::string *sink;
  sink = &got;
  ORKfer_SetHandler(296, 6, [](IPCCall &call) { *sink = call.Str(1); });
  link->peer->Send(ipcwire::EncodeFrame(
      h, ArgsOf(296, {Value::Str("a"), Value::Str(big), Value::Str("c"), Value::Str("d")})));
  ASSERT_TRUE(process.PumpUntil([&] { return !got.empty(); }));
  EXPECT_EQ(got, big);
}

// One burst of frames of every size, whole ones lying in the read-ahead
// area, others cut by its end or larger than it: each arrives whole, in
// order, in a buffer that holds it (16,384 payload bytes fit the smallest
// class, one more does not).
TEST_F(Framing, ABurstOfMixedSizesIsDeliveredFrameByFrame) {
  // Gui_UpdatePaths >s>s>s>s: the payload is the second string's length + 23.
  static std::vector<std::string> *seen;
  std::vector<std::string> got;
  seen = &got;
  ORKfer_SetHandler(296, 6, [](IPCCall &call) { seen->push_back(call.Str(1)); });
  const size_t lengths[] = {0, 1, 100, 16361, 16362, 40000, 70000, 5, 65536 - 24 - 23, 3};
  std::string burst;
  std::vector<std::string> want;
  for (size_t i = 0; i < sizeof lengths / sizeof lengths[0]; i++) {
    std::string text(lengths[i], static_cast<char>('a' + i));
    want.push_back(text);
    ipcwire::Header h;
    h.type = 296;
    h.seq = static_cast<uint32_t>(i);
    burst += ipcwire::EncodeFrame(
        h, ArgsOf(296, {Value::Str("a"), Value::Str(text), Value::Str("c"), Value::Str("d")}));
    burst += MarkFrame(static_cast<int32_t>(i));
  }
  link->peer->Send(burst);
  ASSERT_TRUE(process.PumpUntil([&] { return got.size() == want.size(); }));
  EXPECT_EQ(got, want);
  ASSERT_EQ(gMarks.size(), want.size());
  for (size_t i = 0; i < gMarks.size(); i++) EXPECT_EQ(gMarks[i], static_cast<int32_t>(i));
  EXPECT_FALSE(link->disconnected);
}

// A frame runs where it was read when it can: its arguments point into the
// read-ahead area. They must stay whole while its handler lets nested passes
// read more from the same peer (the area is read into again) and after the
// handler closes its peer (the area's owner goes).
struct WhileRunning {
  const char *name;
  void (*during)(IPCLink *link);
};

IPCLink *gRunningLink = nullptr;
void (*gDuring)(IPCLink *) = nullptr;
std::string gSeenAfter;

std::vector<WhileRunning> WhileRunningCases() {
  return {
      {"nested_passes_read_more",
       [](IPCLink *link) {
         std::string burst;
         for (int i = 0; i < 200; i++) burst += MarkFrame(i, static_cast<uint32_t>(i));
         link->peer->Send(burst);
         // The nested passes run the marks: every byte of them was read.
         while (gMarks.size() < 201) ORKfer_DispatchPass(true, true);
       }},
      {"handler_closes_its_peer", [](IPCLink *link) { IPC_CloseThread(link->thread); }},
  };
}

class FramingWhileRunning : public Framing, public ::testing::WithParamInterface<WhileRunning> {};

// A frame whose handler runs the case's step, then records three of its
// arguments (the second is text).
std::string StepThenRecordFrame(void (*during)(IPCLink *), const std::string &text) {
  gDuring = during;
  ORKfer_SetHandler(296, 6, [](IPCCall &call) {
    gDuring(gRunningLink);
    gSeenAfter = std::string(call.Str(0)) + "|" + call.Str(1) + "|" + call.Str(3);
  });
  ipcwire::Header h;
  h.type = 296;
  return ipcwire::EncodeFrame(
      h, ArgsOf(296, {Value::Str("first"), Value::Str(text), Value::Str("c"), Value::Str("last")}));
}

TEST_P(FramingWhileRunning, AHandlersArgumentsStayWhole) {
  gRunningLink = link;
  gSeenAfter.clear();
  std::string text(3000, 't');
  // Behind another frame of the same read.
  link->peer->Send(MarkFrame(-1) + StepThenRecordFrame(GetParam().during, text));
  ASSERT_TRUE(process.PumpUntil([] { return !gSeenAfter.empty(); }));
  EXPECT_EQ(gSeenAfter, "first|" + text + "|last");
}

// The same for the frame that begins a read, and for one whose start came
// in an earlier read: both run where the area holds them.
TEST_P(FramingWhileRunning, AHandlersArgumentsStayWholeWhenItsFrameBeginsARead) {
  std::string text(3000, 't');
  std::string frame = StepThenRecordFrame(GetParam().during, text);
  // Each case on a link of its own: the handler may close it. A mark runs
  // first, alone or with the frame's start.
  for (size_t cut : {size_t{0}, size_t{10}, size_t{1500}}) {
    SCOPED_TRACE(cut);
    IPCLink *own = cut == 0 ? link : process.Connect("ORK", 1, 0x10000);
    gRunningLink = own;
    gSeenAfter.clear();
    gMarks.clear();
    own->peer->Send(MarkFrame(-1) + frame.substr(0, cut));
    ASSERT_TRUE(process.PumpUntil([] { return gMarks.size() == 1; }));
    EXPECT_TRUE(gSeenAfter.empty());
    own->peer->Send(frame.substr(cut));
    ASSERT_TRUE(process.PumpUntil([] { return !gSeenAfter.empty(); }));
    EXPECT_EQ(gSeenAfter, "first|" + text + "|last");
  }
}

INSTANTIATE_TEST_SUITE_P(All, FramingWhileRunning, ::testing::ValuesIn(WhileRunningCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A handler may shut the library down (as the process's exit does) and
// return: the frame it ran from is freed once, whether it ran where it was
// read, from the queue or from a buffer of its own, so the buffer pool
// never hands one buffer out twice. The library goes on to its shutdown.
struct ShutdownCase {
  const char *name;
  void (*shut)();
};

const ShutdownCase kShutdowns[] = {
    {"frees_its_own_thread", [] { IPC_FreeThread(IPC_MyThread()); }},
    {"exits_and_frees_all_threads",
     [] {
       IPC_exit();
       IPC_FreeAllThreads();
     }},
    // The records go later, as the process's exit frees them.
    {"exits_only", [] { IPC_exit(); }},
};

struct RunPath {
  const char *name;
  size_t text;  // bytes of the frame's text
  bool held;    // queued first, run when the hold ends
};

const RunPath kRunPaths[] = {
    {"in_place", 100, false},
    {"from_the_queue", 100, true},
    {"own_buffer", 300000, false},
};

void (*gShut)() = nullptr;
bool gShutRan = false;

TEST(FramingShutdown, AHandlerThatShutsIPCDownFreesItsFrameOnce) {
  for (const RunPath &path : kRunPaths) {
    for (const ShutdownCase &c : kShutdowns) {
      SCOPED_TRACE(std::string(path.name) + " " + c.name);
      IPCProcess process;
      IPCLink *link = process.Connect("ORK", 1, 0x10000);
      gShut = c.shut;
      gShutRan = false;
      ORKfer_SetHandler(296, 6, [](IPCCall &) {
        gShut();
        gShutRan = true;
      });
      if (path.held) ORKfer_HoldMessages(true);
      ipcwire::Header h;
      h.type = 296;
      std::string text(path.text, 's');
      link->peer->Send(ipcwire::EncodeFrame(
          h, ArgsOf(296, {Value::Str("a"), Value::Str(text), Value::Str("c"), Value::Str("d")})));
      if (path.held) {
        ASSERT_TRUE(process.PumpUntil([&] {
          int frames = 0;
          int64_t bytes = 0;
          IPC_GetIncomingQueueSize(link->thread, &frames, &bytes);
          return frames == 1;
        }));
        ORKfer_HoldMessages(false);
      }
      ASSERT_TRUE(process.PumpUntil([] { return gShutRan; }));
      // What a shutdown left of the thread records goes now.
      IPC_FreeAllThreads();
      std::vector<IPCMessageBuffer *> taken;
      for (int i = 0; i < 4; i++) {
        taken.push_back(IPC_AllocBuffer(static_cast<uint32_t>(path.text + 64)));
        for (int j = 0; j < i; j++) EXPECT_NE(taken[j], taken[i]) << "allocations " << j << ", " << i;
      }
      for (IPCMessageBuffer *b : taken) IPC_FreeBuffer(b);
    }
  }
}

struct BadFrame {
  const char *name;
  std::string bytes;
  const char *logLine;
};

std::vector<BadFrame> BadFrames() {
  auto frame = [](uint32_t magic, uint16_t type, const std::string &payload) {
    ipcwire::Header h;
    h.magic = magic;
    h.type = type;
    return ipcwire::EncodeFrame(h, payload);
  };
  ipcwire::Header oversize;
  oversize.type = kMarkModified;
  oversize.length = 1048577;
  return {
      {"bad_magic", frame(0x12345678, kMarkModified, std::string(4, '\0')),
       "IPC Magic number does not match -- disconnecting thread ORK."},
      {"reply_with_bad_magic", frame(0x1, 0x8000 | kMarkModified, ""),
       "IPC Magic number does not match"},
      {"number_0", frame(ipcwire::kMagic, 0, ""), "Message number 0 is out of the range"},
      {"number_1024", frame(ipcwire::kMagic, 1024, ""),
       "Message type translation failed for message -1 (1024)"},
      {"undeclared_translated_number", frame(ipcwire::kMagic, 342, ""),
       "Message type translation failed for message -1 (342)"},
      {"undeclared_number", frame(ipcwire::kMagic, 100, ""),
       "Message number 100 is out of the range"},
      {"oversize_length", ipcwire::EncodeHeader(oversize), "exceeds 1048576"},
      {"payload_short_of_signature", frame(ipcwire::kMagic, kMarkModified, "\x01\x02"),
       "Could not unmarshall message (number 283)"},
      {"string_without_nul", frame(ipcwire::kMagic, 290, std::string("\x02\0\0\0ab", 6)),
       "Could not unmarshall message (number 290)"},
      {"huge_array_count", frame(ipcwire::kMagic, 298, std::string("\0\0\0\x40\0\0\0\0", 8)),
       "Could not unmarshall message (number 298)"},
  };
}

class FramingBad : public Framing, public ::testing::WithParamInterface<BadFrame> {};

TEST_P(FramingBad, DisconnectsThePeerAndKeepsRunning) {
  LogCapture log;
  ORKfer_SetHandler(290, 6, [](IPCCall &) {});
  ORKfer_SetHandler(298, 6, [](IPCCall &) {});
  link->peer->Send(GetParam().bytes);
  ASSERT_TRUE(process.PumpUntil([&] { return link->disconnected; })) << log.Text();
  EXPECT_EQ(link->end, IPC_LINK_PROTOCOL);
  EXPECT_TRUE(log.Contains(GetParam().logLine)) << log.Text();
  EXPECT_TRUE(gMarks.empty());
  EXPECT_TRUE(link->peer->WaitClosed(5000));
  // The process goes on serving a second peer.
  IPCLink *other = process.Connect("ORK", 1, 0x10000);
  other->peer->Send(MarkFrame(7));
  ASSERT_TRUE(process.PumpUntil([] { return gMarks.size() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(All, FramingBad, ::testing::ValuesIn(BadFrames()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Framing, WriteLimitDisconnectsWhenThePeerStopsReading) {
  LogCapture log;
  IPC_SetWriteLimits(2, 0);
  link->peer->PauseReading(true);
  std::string text(60000, 'x');
  bool refused = false;
  for (int i = 0; i < 200 && !refused; i++) {
    // ORK_RequestCommit, one-way to the ORK peer.
    ORKfer_Send(126, link->thread, text.c_str(), 1, 2);
    refused = link->disconnected;
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(link->end, IPC_LINK_LIMIT);
  EXPECT_TRUE(log.Contains("IPC: IPCThread (ORK) exceeded write buffer limit: 3 packets"))
      << log.Text();
  IPC_SetWriteLimits(0, 0);
}

// Without any limit set, a peer that sends calls and never reads their
// answers is dropped once its unread answers pass the default limits: in
// bytes for large answers, in frames for small ones.
TEST_F(Framing, DefaultWriteLimitsDropAPeerThatNeverReads) {
  struct Case {
    const char *name;
    int number;
    std::vector<Value> args;
    int calls;
  };
  const Case cases[] = {
      {"bytes", 179, {Value::Str(std::string(512 * 1024, 'z'))},
       static_cast<int>(2 * IPC_DEFAULT_WRITE_BYTES / (512 * 1024))},
      // The answers of one pass leave in one gathered write, which costs
      // the kernel's buffer little: it takes many times the limit before
      // writes back up.
      {"packets", 177, {Value::Int(5)}, 32 * IPC_DEFAULT_WRITE_PACKETS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    IPCLink *peer = process.Connect("ORK", 1, 0x10000);
    peer->peer->PauseReading(true);
    LogCapture log;
    std::string payload = ArgsOf(c.number, c.args);
    for (int i = 0; i < c.calls; i++) peer->peer->SendMessage(c.number, payload);
    ASSERT_TRUE(process.PumpUntil([&] { return peer->disconnected; }));
    std::string text = log.Text();
    size_t at = text.find("IPC: IPCThread (ORK) exceeded write buffer limit: ");
    ASSERT_NE(at, std::string::npos) << text;
    int packets = 0;
    long long bytes = 0;
    ASSERT_EQ(sscanf(text.c_str() + at, "IPC: IPCThread (ORK) exceeded write buffer limit: %d "
                                        "packets, %lld bytes.",
                     &packets, &bytes),
              2);
    if (c.number == 177) {
      EXPECT_EQ(packets, IPC_DEFAULT_WRITE_PACKETS + 1);
    } else {
      EXPECT_GT(bytes, IPC_DEFAULT_WRITE_BYTES);
      EXPECT_LE(bytes, IPC_DEFAULT_WRITE_BYTES + 512 * 1024 + 64);
    }
  }
  EXPECT_FALSE(link->disconnected);
}

// What one pass queues for a peer leaves in one write as the pass ends
// (the far end here keeps each write a record of its own): the answer to a
// call and a message sent after it, in their order. Outside a pass a frame
// goes at once, and a link closed in the pass that queued a frame still
// writes it first.
struct PassSends {
  IPCThread *thread;
  bool close = false;
};

void SendTwoInAPass(void *data) {
  auto *p = static_cast<PassSends *>(data);
  std::string a(10, 'a'), b(20, 'b');
  ORKfer_Send(126, p->thread, a.c_str(), 1, 2);
  ORKfer_Send(126, p->thread, b.c_str(), 3, 4);
  if (p->close) IPC_DisconnectThread(p->thread);
}

std::vector<size_t> RecordSizes(int fd) {
  std::vector<size_t> sizes;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    sizes.push_back(static_cast<size_t>(n));
  }
  return sizes;
}

TEST(FramingWrites, FramesOfOnePassLeaveInOneWrite) {
  IPCProcess process;
  for (bool closeInPass : {false, true}) {
    SCOPED_TRACE(closeInPass);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv));
    IPCThreadDesc desc;
    IPC_InitThreadDesc(&desc, "ORK", 1, 0x10000, false);
    IPCThread *t = IPC_DeclareThread(&desc, IPC_CreateTransport(IPC_TRANSPORT_FD, sv[0], false));
    IPC_SetDisconnectCallback(t, [](IPCThread *, void *, bool) {}, nullptr);
    IPC_StartThread(t);
    // Outside a pass: one write a frame.
    std::string c(5, 'c');
    ORKfer_Send(126, t, c.c_str(), 5, 6);
    ORKfer_Send(126, t, c.c_str(), 7, 8);
    std::vector<size_t> sizes = RecordSizes(sv[1]);
    ASSERT_EQ(2u, sizes.size());
    size_t one = sizes[0];
    // Inside a pass: both in one write, made before the pass waits.
    PassSends sends{t, closeInPass};
    Poll_AddCallback(POLL_CS_MAIN, 0, SendTwoInAPass, &sends, POLL_MAIN_LOOP, 0, nullptr);
    Poll_Run(false, nullptr, 0, 0);
    sizes = RecordSizes(sv[1]);
    ASSERT_EQ(1u, sizes.size());
    // Header and length-prefixed string, one 10 and one 20 bytes longer.
    EXPECT_EQ(2 * one + 5 + 15, sizes[0]);
    if (!closeInPass) IPC_DisconnectThread(t);
    ORKferProcessQueue();
    close(sv[1]);
  }
}

TEST_F(Framing, QueuedWritesDrainOnceThePeerReads) {
  link->peer->PauseReading(true);
  std::string text(60000, 'y');
  for (int i = 0; i < 20; i++) ORKfer_Send(126, link->thread, text.c_str(), i, 0);
  int packets = 0;
  int64_t bytes = 0;
  IPC_GetWriteQueueSize(link->thread, &packets, &bytes);
  EXPECT_GT(packets, 0);
  link->peer->PauseReading(false);
  ASSERT_TRUE(process.PumpUntil([&] {
    IPC_GetWriteQueueSize(link->thread, &packets, &bytes);
    return packets == 0;
  }));
  EXPECT_EQ(bytes, 0);
  for (int i = 0; i < 20; i++) {
    ipcwire::Frame f;
    ASSERT_TRUE(link->peer->ExpectNumber(126, 5000, &f));
    std::vector<Value> v;
    ASSERT_TRUE(ipcwire::Decode(">s>d>d", f.payload, &v));
    EXPECT_EQ(v[1].i, i);
  }
}

// A throwaway certificate authority and a certificate it signed.
struct Certs {
  TempDir dir;
  std::string ca, cert, key, otherCa;
  Certs() {
    std::string d = dir.path();
    std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2"
        " -subj /CN=test-ca"
        " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=rui"
        " && openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out"
        " srv.crt -days 2"
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.crt"
        " -days 2 -subj /CN=other-ca) >/dev/null 2>&1";
    ok = system(("(" + cmd).c_str()) == 0;
    ca = dir.Path("ca.crt");
    cert = dir.Path("srv.crt");
    key = dir.Path("srv.key");
    otherCa = dir.Path("other.crt");
  }
  bool ok = false;
};

TEST(FramingTls, ConnectingSideTalksToAVerifiedPeer) {
  Certs certs;
  ASSERT_TRUE(certs.ok);
  SecureSockPaths paths;
  paths.trustFile = certs.ca;
  SecureSockSetPaths(paths);
  IPCProcess process;
  ipcwire::RawPeer::TLS tls{certs.cert, certs.key};
  IPCLink *link = process.Connect("ORK", 1, 0x10000, false, IPC_TRANSPORT_SSL_CLIENT, &tls);
  link->peer->SetAnswer(537, [](const ipcwire::Frame &) { return ReplyOf(537, {Value::Int(77)}); });
  int32_t vmid = 0;
  EXPECT_EQ(ORKfer_Send(537, link->thread, &vmid), IPC_SEND_REPLIED);
  EXPECT_EQ(vmid, 77);
  EXPECT_FALSE(link->peer->TlsFailed());
  std::string reason = "unset";
  EXPECT_EQ(IPC_GetHandshakeFailure(link->thread, &reason), SECURESOCK_FAILED_NOT);
  EXPECT_EQ(reason, "");
}

TEST(FramingTls, CertificateFromAnotherAuthorityIsRefused) {
  Certs certs;
  ASSERT_TRUE(certs.ok);
  SecureSockPaths paths;
  paths.trustFile = certs.otherCa;
  paths.handshakeTimeoutMs = 10000;
  SecureSockSetPaths(paths);
  LogCapture log;
  IPCProcess process;
  ipcwire::RawPeer::TLS tls{certs.cert, certs.key};
  IPCLink *link = process.Connect("ORK", 1, 0x10000, false, IPC_TRANSPORT_SSL_CLIENT, &tls);
  EXPECT_TRUE(log.Contains("SSL: connect failed")) << log.Text();
  int32_t vmid = -5;
  // The failed record fails the first write: the thread closes, nothing is sent.
  EXPECT_EQ(ORKfer_Send(537, link->thread, &vmid), IPC_SEND_VANISHED);
  EXPECT_EQ(vmid, -5);
  EXPECT_TRUE(link->disconnected);
  EXPECT_EQ(link->end, IPC_LINK_HANDSHAKE);
  EXPECT_TRUE(link->peer->WaitClosed(5000));
  // Why, still known once the link is closed: what tells the user reads it.
  std::string reason;
  EXPECT_EQ(IPC_GetHandshakeFailure(link->thread, &reason), SECURESOCK_FAILED_UNVERIFIED);
  EXPECT_EQ(reason.rfind("certificate verify failed (", 0), 0u) << reason;
}

// A plain link has no handshake to fail; a peer that closes its end while
// this side connects is told apart from one that fails verification.
TEST(FramingTls, APeerClosingDuringTheHandshakeIsToldApart) {
  Certs certs;
  ASSERT_TRUE(certs.ok);
  SecureSockPaths paths;
  paths.trustFile = certs.ca;
  paths.handshakeTimeoutMs = 10000;
  SecureSockSetPaths(paths);
  IPCProcess process;
  IPCLink *plain = process.ConnectRaw("ORK", 1, 0x10000);
  EXPECT_EQ(IPC_GetHandshakeFailure(plain->thread), SECURESOCK_FAILED_NOT);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The far end reads the client's greeting and closes without a word.
  std::thread closer([fd = sv[1]] {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    if (poll(&p, 1, 20000) == 1) (void)!read(fd, buf, sizeof buf);
    close(fd);
  });
  LogCapture log;
  IPCTransport *transport = IPC_CreateTransport(IPC_TRANSPORT_SSL_CLIENT, sv[0], false);
  closer.join();
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, "ORK", 1, 0x10000, false);
  IPCThread *thread = IPC_DeclareThread(&desc, transport);
  ASSERT_NE(thread, nullptr);
  std::string reason;
  EXPECT_EQ(IPC_GetHandshakeFailure(thread, &reason), SECURESOCK_FAILED_CLOSED) << log.Text();
  EXPECT_EQ(reason, "the peer closed the link during the handshake");
  IPC_SetDisconnectCallback(thread, [](IPCThread *, void *, bool) {}, nullptr);
  IPC_DisconnectThread(thread);
  IPC_FreeThread(thread);
}

}  // namespace
