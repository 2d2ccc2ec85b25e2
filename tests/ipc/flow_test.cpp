// Flow control of the incoming queue across a socketpair with the raw peer:
// a peer that sends faster than its messages may run is read no further
// while its share of the queue is full, and is never dropped for it. Its
// messages all run, in order, once they may; a call waiting for its reply
// still gets it; what is malformed still costs the peer its link.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ipc/ipcthread.h"
#include "ipc/ipcversion.h"
#include "ipc/msgtable.h"
#include "ipc/orkfer.h"
#include "ipc_fixture.h"
#include "ipcwire.h"
#include "runtime/hostinfo.h"
#include "support/log_capture.h"

namespace {

using ipcwire::Frame;
using ipcwire::Value;

constexpr int kMarkModified = 283;  // one-way, any sender, >d
constexpr int kPostRemote = 360;    // unsafe call, any sender, >d>s<v
constexpr int kGetVMID = 537;       // safe call to ORK, <d
constexpr int kFlood = 100000;
constexpr int kMarkFrameBytes = 28;

std::vector<int32_t> gMarks;

std::string Marks(int from, int count) {
  std::string out;
  out.reserve(static_cast<size_t>(count) * kMarkFrameBytes);
  for (int i = from; i < from + count; i++) {
    out += FrameOf(kMarkModified, ArgsOf(kMarkModified, {Value::Int(i)}));
  }
  return out;
}

// Where the marks first leave the order 0, 1, 2, ... (count when they never do).
size_t FirstOutOfOrder(size_t count) {
  for (size_t i = 0; i < gMarks.size(); i++) {
    if (gMarks[i] != static_cast<int32_t>(i)) return i;
  }
  return gMarks.size() == count ? count : gMarks.size();
}

class Flow : public ::testing::Test {
 protected:
  void SetUp() override {
    gMarks.clear();
    ORKfer_SetHandler(kMarkModified, 6, [](IPCCall &c) { gMarks.push_back(c.Int(0)); });
    link = process.Connect("ORK", 1, 0x10000);
  }

  int Queued() const {
    int frames = 0;
    int64_t bytes = 0;
    IPC_GetIncomingQueueSize(link->thread, &frames, &bytes);
    return frames;
  }
  int Peak() const {
    int frames = 0;
    int64_t bytes = 0;
    IPC_GetIncomingQueuePeak(link->thread, &frames, &bytes);
    return frames;
  }

  IPCProcess process;
  IPCLink *link = nullptr;
};

IPCThread *gPeerThread;
bool gPausedInWait;
size_t gMarksInWait;

// The peer asks something (its unsafe call) and floods one-way messages
// while this process waits for the answer from elsewhere, as a question
// waits for the console: nested passes in which only safe calls run. The
// flood fills the queue, reading pauses, and the answer comes: the peer
// gets its reply and every message then runs, in order.
TEST_F(Flow, FloodWhileAWaitHoldsMessagesIsReadAsTheyRun) {
  gPeerThread = link->thread;
  gPausedInWait = false;
  gMarksInWait = 1;
  ORKfer_SetHandler(kPostRemote, 6, [](IPCCall &) {
    int64_t deadline = Hostinfo_MonotonicUs() + 60 * 1000000ll;
    while (!IPC_IsReadingPaused(gPeerThread) && !IPC_ThreadVanished(gPeerThread) &&
           Hostinfo_MonotonicUs() < deadline) {
      ORKfer_Dispatch(false);
    }
    // Further passes read nothing more and run nothing held.
    for (int i = 0; i < 50; i++) ORKfer_DispatchPass(false, false);
    gPausedInWait = IPC_IsReadingPaused(gPeerThread);
    gMarksInWait = gMarks.size();
  });
  LogCapture log;
  link->peer->Send(FrameOf(kPostRemote, ArgsOf(kPostRemote, {Value::Int(0), Value::Str("q")}), 9) +
                   Marks(0, kFlood));
  ASSERT_TRUE(process.PumpUntil([] { return gMarks.size() == kFlood; }, 120)) << gMarks.size();
  EXPECT_TRUE(gPausedInWait);
  EXPECT_EQ(gMarksInWait, 0u);
  Frame reply;
  ASSERT_TRUE(link->peer->Expect([](const Frame &f) { return f.IsReply(); }, 20000, &reply));
  EXPECT_EQ(reply.Number(), kPostRemote);
  EXPECT_EQ(reply.header.seq, 9u);
  EXPECT_EQ(FirstOutOfOrder(kFlood), static_cast<size_t>(kFlood));
  EXPECT_EQ(Peak(), IPC_DEFAULT_INCOMING_FRAMES);
  EXPECT_EQ(Queued(), 0);
  EXPECT_FALSE(IPC_IsReadingPaused(link->thread));
  EXPECT_FALSE(link->disconnected);
  EXPECT_FALSE(log.Contains("disconnecting")) << log.Text();
}

// The peer answers a call only after a flood of one-way messages, which
// may not run during the call's wait and cannot all be kept. The wait lets
// the oldest of them run, in order, as room is needed: the call gets its
// reply, nothing is dropped, and the queue stays within its limit.
TEST_F(Flow, FloodAheadOfACallsReplyRunsInOrderAndTheCallIsAnswered) {
  ipcwire::RawPeer *peer = link->peer.get();
  peer->SetAnswer(kGetVMID, [peer](const Frame &call) {
    peer->Send(Marks(0, kFlood));
    peer->SendReply(call, ReplyOf(kGetVMID, {Value::Int(31)}));
    return std::optional<std::string>();
  });
  LogCapture log;
  int32_t vmid = -1;
  EXPECT_EQ(ORKfer_Send(kGetVMID, link->thread, &vmid), IPC_SEND_REPLIED);
  EXPECT_EQ(vmid, 31);
  EXPECT_LE(Queued(), IPC_DEFAULT_INCOMING_FRAMES);
  ASSERT_TRUE(process.PumpUntil([] { return gMarks.size() == kFlood; }, 120)) << gMarks.size();
  EXPECT_EQ(FirstOutOfOrder(kFlood), static_cast<size_t>(kFlood));
  EXPECT_EQ(Peak(), IPC_DEFAULT_INCOMING_FRAMES);
  EXPECT_FALSE(link->disconnected);
  EXPECT_FALSE(log.Contains("disconnecting")) << log.Text();
}

// The same at a small cap, counted: the wait runs only as many of the
// messages ahead of the reply as make room for it, whichever cap is full,
// and the rest wait for the call to return, still in order.
TEST_F(Flow, ACallsWaitRunsOnlyTheMessagesThatMakeRoomForItsReply) {
  struct Case {
    const char *name;
    int frames;
    int64_t bytes;
  };
  constexpr int kCap = 16;
  constexpr int kAhead = 20;
  const Case cases[] = {
      {"frames", kCap, 1 << 20},
      {"bytes", 1000, kCap * kMarkFrameBytes},  // the reply's frame is as long as a mark's
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    gMarks.clear();
    IPC_SetIncomingLimits(c.frames, c.bytes);
    IPCLink *own = process.Connect("ORK", 1, 0x10000);
    ipcwire::RawPeer *peer = own->peer.get();
    peer->SetAnswer(kGetVMID, [peer](const Frame &call) {
      peer->Send(Marks(0, kAhead));
      peer->SendReply(call, ReplyOf(kGetVMID, {Value::Int(31)}));
      return std::optional<std::string>();
    });
    int32_t vmid = -1;
    EXPECT_EQ(ORKfer_Send(kGetVMID, own->thread, &vmid), IPC_SEND_REPLIED);
    EXPECT_EQ(vmid, 31);
    // The reply took the last place: every message ahead of it but those
    // that had to make room still waits.
    EXPECT_EQ(gMarks.size(), static_cast<size_t>(kAhead + 1 - kCap));
    ASSERT_TRUE(process.PumpUntil([] { return gMarks.size() == kAhead; }));
    EXPECT_EQ(FirstOutOfOrder(kAhead), static_cast<size_t>(kAhead));
    EXPECT_FALSE(own->disconnected);
  }
}

constexpr int kRemoveStatus = 286;  // one-way, any sender, >d>d: 32-byte frames
constexpr int kPairFrameBytes = 32;
constexpr int kVMIDReplyBytes = 28;
bool gInCall;
size_t gPairsInCall;

std::string Pairs(int from, int count) {
  std::string out;
  for (int i = from; i < from + count; i++) {
    out += FrameOf(kRemoveStatus, ArgsOf(kRemoveStatus, {Value::Int(i), Value::Int(0)}));
  }
  return out;
}

// A reply shorter than the frames around it, read in one burst with frames
// behind it: making room for the reply takes as many handlers as frames
// ahead of it exceed the cap, and once the reply is in the wait runs
// nothing more. The frame read behind the reply that does not fit stays
// kept aside until the call returns, which is no full queue to disconnect
// for; then every frame runs, in order.
TEST_F(Flow, ACallsWaitRunsNoMessageOnceItsReplyIsIn) {
  constexpr int kCap = 16;
  constexpr int kAhead = 20;
  constexpr int kBehind = 5;
  gInCall = false;
  gPairsInCall = 0;
  ORKfer_SetHandler(kRemoveStatus, 6, [](IPCCall &c) {
    gMarks.push_back(c.Int(0));
    if (gInCall) gPairsInCall++;
  });
  ASSERT_EQ(Pairs(0, 1).size(), static_cast<size_t>(kPairFrameBytes));
  IPC_SetIncomingLimits(1000, kCap * kPairFrameBytes + kVMIDReplyBytes);
  IPCLink *own = process.Connect("ORK", 1, 0x10000);
  ipcwire::RawPeer *peer = own->peer.get();
  peer->SetAnswer(kGetVMID, [peer](const Frame &call) {
    ipcwire::Header h = call.header;
    h.type |= ipcwire::kReplyBit;
    std::string reply = ipcwire::EncodeFrame(h, ReplyOf(kGetVMID, {Value::Int(31)}));
    EXPECT_EQ(reply.size(), static_cast<size_t>(kVMIDReplyBytes));
    // One write: the library reads the reply and what follows it together.
    peer->Send(Pairs(0, kAhead) + reply + Pairs(kAhead, kBehind));
    return std::optional<std::string>();
  });
  LogCapture log;
  int32_t vmid = -1;
  gInCall = true;
  IPCSendStatus status = ORKfer_Send(kGetVMID, own->thread, &vmid);
  gInCall = false;
  EXPECT_EQ(status, IPC_SEND_REPLIED);
  EXPECT_EQ(vmid, 31);
  EXPECT_EQ(gPairsInCall, static_cast<size_t>(kAhead - kCap));
  EXPECT_TRUE(IPC_IsReadingPaused(own->thread));
  ASSERT_TRUE(process.PumpUntil([] { return gMarks.size() == kAhead + kBehind; }));
  EXPECT_EQ(FirstOutOfOrder(kAhead + kBehind), static_cast<size_t>(kAhead + kBehind));
  EXPECT_FALSE(IPC_IsReadingPaused(own->thread));
  EXPECT_FALSE(own->disconnected);
  EXPECT_FALSE(log.Contains("disconnecting")) << log.Text();
}

// Held messages fill the peer's share of the queue, by frames or by bytes;
// reading pauses there and nothing is dropped. Once the hold ends they run
// in order, and a malformed frame behind them still costs the peer its
// link, after them.
TEST_F(Flow, FullQueuePausesReadingAndAMalformedFrameStillDisconnects) {
  struct Case {
    const char *name;
    int frames;
    int64_t bytes;
  };
  const Case cases[] = {
      {"frames", 3, 1 << 20},
      {"bytes", 1000, 3 * kMarkFrameBytes + kMarkFrameBytes - 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    gMarks.clear();
    IPC_SetIncomingLimits(c.frames, c.bytes);
    IPCLink *peer = process.Connect("ORK", 1, 0x10000);
    ORKfer_HoldMessages(true);
    std::string badMagic = FrameOf(kMarkModified, ArgsOf(kMarkModified, {Value::Int(99)}));
    badMagic[0] = 0x11;
    LogCapture log;
    peer->peer->Send(Marks(0, 10) + badMagic + Marks(100, 1));
    ASSERT_TRUE(process.PumpUntil([&] { return IPC_IsReadingPaused(peer->thread); }));
    for (int i = 0; i < 20; i++) ORKfer_DispatchPass(false, false);
    int frames = 0, peak = 0;
    int64_t bytes = 0, peakBytes = 0;
    IPC_GetIncomingQueueSize(peer->thread, &frames, &bytes);
    IPC_GetIncomingQueuePeak(peer->thread, &peak, &peakBytes);
    EXPECT_EQ(frames, 3);
    EXPECT_EQ(bytes, 3 * kMarkFrameBytes);
    EXPECT_EQ(peak, 3);
    EXPECT_TRUE(gMarks.empty());
    EXPECT_FALSE(peer->disconnected);
    ORKfer_HoldMessages(false);
    ASSERT_TRUE(process.PumpUntil([&] { return peer->disconnected; }));
    EXPECT_EQ(gMarks, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(peer->end, IPC_LINK_PROTOCOL);
    EXPECT_TRUE(log.Contains("IPC Magic number does not match -- disconnecting thread ORK."))
        << log.Text();
    EXPECT_TRUE(log.Contains("IPC: thread ORK has 3 frames")) << log.Text();
  }
  EXPECT_FALSE(link->disconnected);
}

// A call waits for its reply behind a full queue of messages that cannot
// run during the wait (messages numbered from 128 up, sent before the
// peer's interface version was agreed): no room can be made, and the peer
// goes instead of both sides waiting for ever.
TEST(FlowStuck, QueueThatCannotMakeRoomForACallsReplyCostsThePeerItsLink) {
  IPCProcess process;
  IPCLink *link = process.Connect("ORK", 1, 0x10000, true);
  IPC_SetIncomingLimits(16, 0);
  ipcwire::RawPeer *peer = link->peer.get();
  peer->SetAnswer(IPC_MSG_INITIAL, [peer](const Frame &call) {
    std::string early;
    for (int i = 0; i < 40; i++) early += FrameOf(kMarkModified, ArgsOf(kMarkModified, {Value::Int(i)}));
    peer->Send(early);
    peer->SendReply(call, ReplyOf(IPC_MSG_INITIAL, {Value::Int(0), Value::Int(2)}));
    return std::optional<std::string>();
  });
  LogCapture log;
  EXPECT_FALSE(IPC_CheckInitial(link->thread));
  ASSERT_TRUE(process.PumpUntil([&] { return link->disconnected; }));
  EXPECT_EQ(link->end, IPC_LINK_LIMIT);
  EXPECT_TRUE(log.Contains("IPC: thread ORK filled its incoming queue (16 frames"))
      << log.Text();
}

}  // namespace
