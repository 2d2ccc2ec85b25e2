// The bridge under a peer that keeps reporting, in process: the legacy peer
// played over a real socketpair floods one-way reports while the bridge
// waits (for the console's answer to the peer's question; for the reply to
// one of its own synchronous calls). The peer keeps its link, gets its
// reply, every report is applied to the database in the order sent, and what the
// bridge holds of the peer never passes its queue's limit. A console that
// subscribed and stopped reading is owed no more than the live tree, however
// many status messages come and go.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bridge_process.h"
#include "nested_step.h"
#include "ipc/ipcthread.h"
#include "ipc/orkfer.h"
#include "runtime/poll.h"
#include "tessel/db.h"
#include "tessel/dialog.h"
#include "tessel/peer.h"
#include "tessel/peerstate.h"
#include "tessel/watches.h"
#include "ipc/msgtable.h"
#include "vmdb/vmdbcnx.h"

namespace {

using ipcwire::Value;

constexpr int kFlood = 100000;

// Every text the database holds right after each report of a status
// message has run: the report's row runs the bridge's own handler, then
// reads the database back.
class AppliedTexts {
 public:
  AppliedTexts() {
    gSelf = this;
    ORKfer_SetHandler(Row()->number, Row()->destMask, Recording);
  }
  ~AppliedTexts() {
    ORKfer_SetHandler(Row()->number, Row()->destMask, TesselOnGuiReplaceStatusMessage2);
    gSelf = nullptr;
  }
  const std::vector<std::string> &values() const { return values_; }
  bool Reached(int count) const {
    return !values_.empty() && values_.back() == std::to_string(count);
  }

 private:
  static const IPCMessageRowData *Row() {
    return ipcwire::FindRowByName("Gui_ReplaceStatusMessage2");
  }
  static void Recording(IPCCall &call) {
    TesselOnGuiReplaceStatusMessage2(call);
    char rel[VMDB_PATH_BUF_SIZE];
    TesselStatusMsgPath(call.Int(0), rel);
    char value[64] = "";
    Vmdb_Get(Bridge().ctx(), (std::string(rel) + "/text").c_str(), value, sizeof value);
    gSelf->values_.push_back(value);
  }
  static inline AppliedTexts *gSelf = nullptr;
  std::vector<std::string> values_;
};

// The texts "1" ... "count" in order, or the first place they differ.
std::string InOrder(const std::vector<std::string> &values, int count) {
  if (values.size() != static_cast<size_t>(count)) {
    return "got " + std::to_string(values.size()) + " values";
  }
  for (int i = 0; i < count; ++i) {
    if (values[static_cast<size_t>(i)] != std::to_string(i + 1)) {
      return "value " + std::to_string(i) + " is " + values[static_cast<size_t>(i)];
    }
  }
  return "";
}

class Flow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Bridge().ok());
    // The users poll comes every ten seconds, within a long test too.
    b.AnswerTheUsersPoll();
  }
  void ExpectQueueWithinItsLimit() {
    int frames = 0;
    int64_t bytes = 0;
    IPC_GetIncomingQueuePeak(TesselGetPeer(), &frames, &bytes);
    EXPECT_GT(frames, 0);
    EXPECT_LE(frames, IPC_DEFAULT_INCOMING_FRAMES);
  }
  BridgeProcess &b = Bridge();
};

// While the peer's question waits for the console, 100,000 reports arrive;
// the console answers once the bridge has stopped reading the peer (its
// queue full). The peer gets its reply and keeps its link; the reports all
// land, in order, after the answer. The reports are sent once the question
// waits: sent with it, a users poll that comes first (a slow start) would
// run them all before the question.
TEST_F(Flow, ReportsSentWhileAQuestionWaitsAllLandInOrder) {
  const int32_t id = 7001;
  AppliedTexts texts;
  uint64_t question = TesselNewestEvent() + 1;
  uint32_t asked =
      b.Send("Msg_QuestionRemote", {Value::Strs({std::string("Yes"), std::string("No")}),
                                    Value::Str("Many reports are on their way. Go on?")});
  bool flooded = false;
  size_t appliedBeforeAnswer = 0;
  NestedStep answer([&] {
    if (TesselNewestEvent() < question) return false;
    if (!flooded) {
      b.peer().Send(StatusReportFlood(id, kFlood, 500001));
      flooded = true;
    }
    if (!IPC_IsReadingPaused(TesselGetPeer())) return false;
    appliedBeforeAnswer = texts.values().size();
    return Vmdb_Set(b.ctx(), EventPath(question, "input/choice").c_str(), "0") >= 0;
  });
  std::vector<Value> reply;
  // The reply follows a queue filled to its cap: on a loaded machine that
  // takes longer than a lone message's wait.
  ASSERT_TRUE(b.AwaitReply(asked, &reply, 120000));
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].i, 0);
  EXPECT_TRUE(answer.done());
  EXPECT_EQ(appliedBeforeAnswer, 0u);
  ASSERT_TRUE(b.Pump([&] { return texts.Reached(kFlood); }, 120000));
  EXPECT_EQ(InOrder(texts.values(), kFlood), "");
  ExpectQueueWithinItsLimit();
  EXPECT_FALSE(b.peer().Closed());
  EXPECT_FALSE(TesselPeerLinkEnded());
}

// The same flood ahead of the reply to the bridge's own synchronous call
// (the users poll): the call is answered and written, every report lands in
// order.
TEST_F(Flow, ReportsAheadOfASynchronousCallsReplyAllLandInOrder) {
  const int32_t id = 7002;
  AppliedTexts texts;
  const IPCMessageRowData *who = ipcwire::FindRowByName("PUI_Who");
  std::string flood = StatusReportFlood(id, kFlood, 500001);
  std::string answer = UsersPollReply();
  ipcwire::RawPeer &peer = b.peer();
  // The reply goes behind the whole flood.
  peer.SetAnswer(who->number, [&peer, &flood, answer](const ipcwire::Frame &f) {
    peer.Send(flood);
    peer.SendReply(f, answer);
    return std::optional<std::string>();
  });
  Vmdb_Unset(b.ctx(), "ork/connections");
  TesselPollConnectedUsers(nullptr);
  b.AnswerTheUsersPoll();
  EXPECT_EQ(b.Get("ork/connections/#1/username"), "alice");
  ASSERT_TRUE(b.Pump([&] { return texts.Reached(kFlood); }, 120000));
  EXPECT_EQ(InOrder(texts.values(), kFlood), "");
  ExpectQueueWithinItsLimit();
  EXPECT_FALSE(TesselPeerLinkEnded());
}

// A console subscribes and then reads nothing while the peer adds and
// removes 100,000 status messages, each with a fresh id: what waits for the
// console stays the size of the live tree.
TEST_F(Flow, AConsoleThatStoppedReadingIsOwedNoMoreThanTheLiveTree) {
  ASSERT_TRUE(b.ConsoleCaughtUp());

  const IPCMessageRowData *add = ipcwire::FindRowByName("Gui_AddStatusMessageWithId");
  const IPCMessageRowData *remove = ipcwire::FindRowByName("Gui_RemoveStatusMessage2");
  std::string bytes;
  for (int i = 0; i < kFlood; ++i) {
    ipcwire::Header h;
    h.pri = 4;
    h.seq = static_cast<uint32_t>(900000 + 2 * i);
    h.type = static_cast<uint16_t>(add->number);
    bytes += ipcwire::EncodeFrame(
        h, ipcwire::Encode(ipcwire::Split(add->signature).args,
                           {Value::Str("busy " + std::to_string(i)), Value::Int(20000 + i), Value::Int(0)}));
    h.seq++;
    h.type = static_cast<uint16_t>(remove->number);
    bytes += ipcwire::EncodeFrame(
        h, ipcwire::Encode(ipcwire::Split(remove->signature).args, {Value::Int(20000 + i), Value::Int(0)}));
  }
  b.peer().Send(bytes);
  // A call behind the flood: its reply says every report has been applied.
  uint32_t last = b.Send("IPCTest_ReturnInt", {Value::Int(1)});
  VmdbDb *db = VmdbCtx_GetDb(b.ctx());
  uint64_t most = 0;
  std::vector<Value> reply;
  bool replied = false;
  ASSERT_TRUE(b.Pump(
      [&] {
        uint64_t pending = 0;
        EXPECT_EQ(VmdbCnx_CountPending(db, TesselCnxPath(), &pending), 0);
        most = std::max(most, pending);
        ipcwire::Frame f;
        replied = replied || b.peer().Expect(
                                 [&](const ipcwire::Frame &x) { return x.IsReply() && x.header.seq == last; },
                                 0, &f);
        return replied;
      },
      120000));
  uint64_t pending = 0;
  ASSERT_EQ(VmdbCnx_CountPending(db, TesselCnxPath(), &pending), 0);
  EXPECT_LE(pending, 8u);
  EXPECT_LE(most, 64u);
}

}  // namespace
