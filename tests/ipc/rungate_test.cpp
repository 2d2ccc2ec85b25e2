// The application's run gate across a socketpair with the raw peer: while
// it is shut the peer's messages wait, in order, whether they arrive to an
// empty queue or find one, and reading from the peer pauses at the
// held-frame cap; a call whose reply lies behind them waits for the gate
// instead of giving the peer up; once the gate opens every message runs,
// in order, each asked about once with its frame's size.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/ipcthread.h"
#include "ipc/msgtable.h"
#include "ipc/orkfer.h"
#include "ipc_fixture.h"
#include "ipcwire.h"
#include "runtime/poll.h"
#include "support/log_capture.h"

namespace {

using ipcwire::Frame;
using ipcwire::Value;

constexpr int kMarkModified = 283;  // one-way, any sender, >d
constexpr int kGetVMID = 537;       // safe call to ORK, <d
constexpr int kMarkFrameBytes = 28;
constexpr int kCap = 16;

std::vector<int32_t> gMarks;
bool gOpen = true;
int64_t gLetThrough = 0;  // frame bytes the gate let through

bool Gate(uint32_t frameBytes) {
  if (!gOpen) return false;
  gLetThrough += frameBytes;
  return true;
}

std::string Marks(int from, int count) {
  std::string out;
  for (int i = from; i < from + count; i++) {
    out += FrameOf(kMarkModified, ArgsOf(kMarkModified, {Value::Int(i)}));
  }
  return out;
}

bool InOrder(size_t count) {
  if (gMarks.size() != count) return false;
  for (size_t i = 0; i < count; i++) {
    if (gMarks[i] != static_cast<int32_t>(i)) return false;
  }
  return true;
}

class RunGate : public ::testing::Test {
 protected:
  void SetUp() override {
    gMarks.clear();
    gOpen = true;
    gLetThrough = 0;
    ORKfer_SetHandler(kMarkModified, 6, [](IPCCall &c) { gMarks.push_back(c.Int(0)); });
    IPC_SetIncomingLimits(kCap, 1 << 20);
    IPC_SetRunGate(Gate);
    link = process.Connect("ORK", 1, 0x10000);
    ASSERT_EQ(Marks(0, 1).size(), static_cast<size_t>(kMarkFrameBytes));
  }
  void TearDown() override {
    IPC_SetRunGate(nullptr);
    IPC_SetIncomingLimits(IPC_DEFAULT_INCOMING_FRAMES, IPC_DEFAULT_INCOMING_BYTES);
  }

  int Queued() const {
    int frames = 0;
    int64_t bytes = 0;
    IPC_GetIncomingQueueSize(link->thread, &frames, &bytes);
    return frames;
  }

  IPCProcess process;
  IPCLink *link = nullptr;
};

TEST_F(RunGate, AShutGateHoldsThePeersMessagesAndOpeningRunsThemInOrder) {
  constexpr int kSent = 40;
  gOpen = false;
  link->peer->Send(Marks(0, kSent));
  ASSERT_TRUE(process.PumpUntil([&] { return IPC_IsReadingPaused(link->thread); }));
  // Further passes run nothing and read nothing more.
  for (int i = 0; i < 20; i++) Poll_Run(false, nullptr, 0, 0);
  EXPECT_TRUE(gMarks.empty());
  EXPECT_EQ(Queued(), kCap);
  gOpen = true;
  ASSERT_TRUE(process.PumpUntil([] { return gMarks.size() == kSent; })) << gMarks.size();
  EXPECT_TRUE(InOrder(kSent));
  EXPECT_EQ(gLetThrough, int64_t{kSent} * kMarkFrameBytes);
  EXPECT_FALSE(IPC_IsReadingPaused(link->thread));
  EXPECT_FALSE(link->disconnected);
}

// Counted from the nested passes of the call's wait.
struct InWait {
  IPCThread *thread = nullptr;
  int pausedPasses = 0;
  size_t marksWhenOpened = SIZE_MAX;
};

void WatchTheWait(void *data) {
  auto *w = static_cast<InWait *>(data);
  if (gOpen || !IPC_IsReadingPaused(w->thread)) return;
  // A second pass with the gate shut and the queue full: the wait goes on.
  if (++w->pausedPasses == 2) {
    w->marksWhenOpened = gMarks.size();
    gOpen = true;
  }
}

TEST_F(RunGate, ACallWhoseReplyIsBehindHeldMessagesWaitsForTheGate) {
  constexpr int kAhead = 20;
  ipcwire::RawPeer *peer = link->peer.get();
  peer->SetAnswer(kGetVMID, [peer](const Frame &call) {
    peer->Send(Marks(0, kAhead));
    peer->SendReply(call, ReplyOf(kGetVMID, {Value::Int(31)}));
    return std::optional<std::string>();
  });
  InWait w;
  w.thread = link->thread;
  Poll_AddCallback(PollClassSetOf(1), POLL_FLAG_PERIODIC, WatchTheWait, &w, POLL_MAIN_LOOP, 0,
                   nullptr);
  LogCapture log;
  gOpen = false;
  int32_t vmid = -1;
  IPCSendStatus status = ORKfer_Send(kGetVMID, link->thread, &vmid);
  Poll_RemoveCallback(PollClassSetOf(1), POLL_FLAG_PERIODIC, WatchTheWait, &w, POLL_MAIN_LOOP);
  EXPECT_EQ(status, IPC_SEND_REPLIED);
  EXPECT_EQ(vmid, 31);
  // Nothing ran while the gate was shut; then only what made room.
  EXPECT_EQ(w.marksWhenOpened, 0u);
  EXPECT_EQ(gMarks.size(), static_cast<size_t>(kAhead + 1 - kCap));
  ASSERT_TRUE(process.PumpUntil([] { return gMarks.size() == kAhead; }));
  EXPECT_TRUE(InOrder(kAhead));
  EXPECT_FALSE(link->disconnected);
  EXPECT_FALSE(log.Contains("disconnecting")) << log.Text();
}

}  // namespace
