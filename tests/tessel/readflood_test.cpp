// The bridge in process under a peer that keeps reporting without a pause:
// its link never reads short, yet the bridge's loop keeps turning within a
// bounded number of reports, its timers run and the subscribed console
// keeps getting the changes, also while a call the bridge makes in the
// middle of the flood waits for its answer; every report lands, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bridge_process.h"
#include "ipc/marshal.h"
#include "ipc/msgtable.h"
#include "ipc/orkfer.h"
#include "ipc/transport.h"
#include "runtime/poll.h"
#include "tessel/db.h"
#include "tessel/peer.h"
#include "tessel/peerstate.h"
#include "tessel/watches.h"
#include "vmdb/vmdb.h"

namespace {

using ipcwire::Value;

const IPCMessageRowData *ReportRow() { return ipcwire::FindRowByName("Gui_ReplaceStatusMessage2"); }

// The reports of status message id whose texts are "from + 1" ... "from +
// count", seqs from firstSeq on, to be sent in one piece.
std::string Reports(int32_t id, int from, int count, uint32_t firstSeq) {
  std::string args = ipcwire::Split(ReportRow()->signature).args;
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    ipcwire::Header h;
    h.seq = firstSeq + static_cast<uint32_t>(i);
    h.type = static_cast<uint16_t>(ReportRow()->number);
    h.pri = 4;
    bytes += ipcwire::EncodeFrame(
        h, ipcwire::Encode(args, {Value::Int(id), Value::Str(std::to_string(from + i + 1)), Value::Int(0)}));
  }
  return bytes;
}

// The reports that have run through the bridge's own handler, and whether
// their texts came in the order sent (1, 2, 3, ...).
int64_t gApplied = 0;
bool gInOrder = true;
// What a report costs besides the bridge's own work, as a busier bridge's
// would: the peer then stays ahead of it however fast this machine is.
int64_t gReportCostUs = 0;

void CountingReport(IPCCall &call) {
  TesselOnGuiReplaceStatusMessage2(call);
  const char *text = call.Str(1);
  gInOrder = gInOrder && text != nullptr && std::to_string(gApplied + 1) == text;
  gApplied++;
  auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(gReportCostUs);
  while (std::chrono::steady_clock::now() < end) {
  }
}

class CountedReports {
 public:
  explicit CountedReports(int64_t costUs = 0) {
    gApplied = 0;
    gInOrder = true;
    gReportCostUs = costUs;
    ORKfer_SetHandler(ReportRow()->number, ReportRow()->destMask, CountingReport);
  }
  ~CountedReports() {
    ORKfer_SetHandler(ReportRow()->number, ReportRow()->destMask, TesselOnGuiReplaceStatusMessage2);
  }
};

// Reports the bridge has handed on: run, or queued to run later.
int64_t HandedOn() {
  int frames = 0;
  int64_t bytes = 0;
  IPC_GetIncomingQueueSize(TesselGetPeer(), &frames, &bytes);
  return gApplied + frames;
}

// The most reports the bridge may hand on between two turns of its loop,
// main loop or a wait's nested passes: a turn hands frames on in a few
// steps of at most IPC_FRAMES_PER_CALLBACK each (the main loop's queue
// callback and the read-on timer reading on, the read callback, a wait's
// step that reads on or runs held reports to make room for its answer).
constexpr int64_t kTurnBound = 6 * IPC_FRAMES_PER_CALLBACK;
// The most reports that may run between two messages to the console: what
// one turn commits the next one delivers at the latest. Reports a wait
// holds change nothing until they run, and they run together once it
// ends: at most the peer's share of the incoming queue.
constexpr int64_t kDeliveryBound = IPC_DEFAULT_INCOMING_FRAMES + 2 * kTurnBound;

// The loop's turns and the console's deliveries while the peer floods. A
// timer due at once, registered again each time it runs, in the main loop
// and in the nested passes of a wait, runs once in every pass; the
// console's end of the pipe is read from the same loop. A turn notes the
// reports handed on so far, a delivery those run: the longest stretch
// between two turns is what the flood had of the loop at once, between
// two deliveries what the console went without.
struct Watch {
  bool flooding = false;
  int turns = 0;
  int deliveries = 0;
  int64_t lastTurn = -1, lastDelivery = -1;
  int64_t longestBetweenTurns = 0, longestBetweenDeliveries = 0;
  // What the feeding thread may read.
  std::atomic<int64_t> handed{0};
  // A call's wait: its turns, and what was still queued for the peer at
  // its first.
  bool inCall = false;
  int turnsInCall = 0;
  int writesQueuedAtFirstTurnInCall = -1;

  static void Note(int64_t now, int64_t *last, int64_t *longest) {
    if (*last >= 0) *longest = std::max(*longest, now - *last);
    *last = now;
  }
};

void TurnTimer(void *data) {
  Watch *w = static_cast<Watch *>(data);
  Poll_AddCallback(POLL_CS_MAIN_AND_NESTED, 0, TurnTimer, w, POLL_REALTIME, 0, nullptr);
  int64_t handed = HandedOn();
  w->handed = handed;
  if (!w->flooding) return;
  w->turns++;
  Watch::Note(handed, &w->lastTurn, &w->longestBetweenTurns);
  if (w->inCall && w->turnsInCall++ == 0) {
    int64_t bytes = 0;
    IPC_GetWriteQueueSize(TesselGetPeer(), &w->writesQueuedAtFirstTurnInCall, &bytes);
  }
}

void ConsoleReadable(void *data) {
  Watch *w = static_cast<Watch *>(data);
  char buf[65536];
  if (read(Bridge().consoleFd(), buf, sizeof buf) > 0 && w->flooding) {
    w->deliveries++;
    Watch::Note(gApplied, &w->lastDelivery, &w->longestBetweenDeliveries);
  }
}

// Registers the turn timer and the console's reader for a test's life.
class Watching {
 public:
  explicit Watching(Watch *w) : w_(w) {
    Poll_AddCallback(POLL_CS_MAIN_AND_NESTED, 0, TurnTimer, w, POLL_REALTIME, 0, nullptr);
    Poll_AddCallback(POLL_CS_MAIN_AND_NESTED, POLL_FLAG_PERIODIC | POLL_FLAG_READ, ConsoleReadable,
                     w, POLL_DEVICE, Bridge().consoleFd(), nullptr);
  }
  ~Watching() {
    Poll_RemoveCallback(POLL_CS_MAIN_AND_NESTED, 0, TurnTimer, w_, POLL_REALTIME);
    Poll_RemoveCallback(POLL_CS_MAIN_AND_NESTED, POLL_FLAG_PERIODIC | POLL_FLAG_READ,
                        ConsoleReadable, w_, POLL_DEVICE);
  }

 private:
  Watch *w_;
};

// Main-loop passes until done() holds; false when the passes run out (a
// pass that waits for nothing is one of many thousands).
bool Turn(const std::function<bool()> &done, int passes = 2000000) {
  for (int i = 0; i < passes; i++) {
    if (done()) return true;
    Poll_Run(false, nullptr, 0, 10000);
  }
  return done();
}

class ReadFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(b.ok());
    b.AnswerTheUsersPoll();
    // Subscribed to the VM element, and from then on read by the test alone.
    ASSERT_TRUE(b.ConsoleCaughtUp());
  }
  void ExpectLinkUp() {
    EXPECT_FALSE(b.peer().Closed());
    EXPECT_FALSE(TesselPeerLinkEnded());
  }
  BridgeProcess &b = Bridge();
};

// Enough reports that the bridge takes seconds over them: the peer's
// writes stay far ahead of its reading all along, and the users poll, due
// every ten seconds, may come in the middle (on a loaded machine it does):
// its call then waits behind the rest of the flood, and the loop must
// keep turning through that wait too.
constexpr int kReports = 100000;

TEST_F(ReadFlood, TimersRunAndTheConsoleKeepsGettingChangesWhileThePeerFloods) {
  CountedReports counted;
  Watch w;
  Watching watching(&w);
  w.flooding = true;
  b.peer().Send(Reports(7100, 0, kReports, 700001));
  ASSERT_TRUE(Turn([] { return gApplied == kReports; })) << gApplied;
  w.flooding = false;
  EXPECT_TRUE(gInOrder);
  EXPECT_GT(w.turns, kReports / kTurnBound);
  EXPECT_LE(w.longestBetweenTurns, kTurnBound);
  EXPECT_GT(w.deliveries, kReports / kDeliveryBound);
  EXPECT_LE(w.longestBetweenDeliveries, kDeliveryBound);
  ExpectLinkUp();
}

// A peer that floods without end, as fast as the bridge takes its reports,
// and answers a call as soon as it reads it. A feeding thread keeps what
// the peer has written ahead of the bridge at about a window's worth, so
// that the answer is not queued behind the whole flood.
class Feeder {
 public:
  Feeder(ipcwire::RawPeer *peer, const Watch *w) : peer_(peer), w_(w) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Feeder() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool Flooding() const { return !stop_; }
  int64_t Sent() const { return sent_; }

 private:
  static constexpr int kPiece = 1024;
  static constexpr int64_t kWindow = 16384;

  void Run() {
    while (!stop_) {
      if (sent_ - w_->handed.load() >= kWindow) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      peer_->Send(Reports(7200, static_cast<int>(sent_), kPiece, 800001 + static_cast<uint32_t>(sent_)));
      sent_ += kPiece;
    }
  }

  ipcwire::RawPeer *peer_;
  const Watch *w_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> sent_{0};
};

struct UsersPollCall {
  Watch *w = nullptr;
  bool returned = false;
  int64_t handedAtCall = 0;
};

void UsersPollFromATimer(void *data) {
  UsersPollCall *c = static_cast<UsersPollCall *>(data);
  c->handedAtCall = HandedOn();
  c->w->inCall = true;
  TesselPollConnectedUsers(nullptr);
  c->w->inCall = false;
  c->returned = true;
}

// A timer of the bridge's loop makes its call (the users poll) while the
// peer floods; the peer answers at once, behind what it has written by
// then. The request has left before the wait's first turn of the loop
// (kept for the end of the timer's pass, it once waited for the flood to
// end); through the wait the loop keeps turning, and the console getting
// changes, within the same bounds as without a call; the answer lands
// while the peer still floods; every report lands, in order.
TEST_F(ReadFlood, ATimersCallToAFloodingPeerIsAnsweredAndTheConsoleKeepsGettingChanges) {
  CountedReports counted(30);
  Vmdb_Unset(b.ctx(), "ork/connections");
  std::atomic<bool> asked{false};
  std::string answer = UsersPollReply();
  b.peer().SetAnswer(ipcwire::FindRowByName("PUI_Who")->number,
                     [&asked, answer](const ipcwire::Frame &) {
                       asked = true;
                       return std::optional<std::string>(answer);
                     });
  Watch w;
  Watching watching(&w);
  w.flooding = true;
  UsersPollCall call;
  call.w = &w;
  Feeder feeder(&b.peer(), &w);
  // The call comes once the flood is in full swing.
  ASSERT_TRUE(Turn([] { return HandedOn() >= 20000; })) << HandedOn();
  Poll_AddCallback(PollClassSetOf(0), 0, UsersPollFromATimer, &call, POLL_REALTIME, 0, nullptr);
  ASSERT_TRUE(Turn([&] { return call.returned; }));
  bool floodingAtReturn = feeder.Flooding();
  int64_t handedAtReturn = HandedOn();
  // The loop goes on as before once the call has returned.
  ASSERT_TRUE(Turn([&] { return HandedOn() >= handedAtReturn + 10000; }));
  feeder.Stop();
  w.flooding = false;
  int64_t sent = feeder.Sent();
  ASSERT_TRUE(Turn([&] { return gApplied == sent; })) << gApplied << " of " << sent;
  b.AnswerTheUsersPoll();

  EXPECT_TRUE(asked);
  EXPECT_TRUE(floodingAtReturn);
  EXPECT_EQ(b.Get("ork/connections/#1/username"), "alice");
  EXPECT_EQ(w.writesQueuedAtFirstTurnInCall, 0);
  EXPECT_GT(w.turnsInCall, 0);
  EXPECT_GT(handedAtReturn, call.handedAtCall);
  EXPECT_LE(w.longestBetweenTurns, kTurnBound);
  EXPECT_LE(w.longestBetweenDeliveries, kDeliveryBound);
  EXPECT_TRUE(gInOrder);
  ExpectLinkUp();
}

}  // namespace
