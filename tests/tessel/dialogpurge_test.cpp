// The purge of answered message events in process: the peer's dialogs
// arrive over its socket, the console's answers are written into the
// bridge's database, and their replies go back to the peer. An empty answer
// is an answer: the peer gets the event's cancel choice, the purge removes
// the event like any other answered one, and the peer can no longer revoke
// it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "peer_dialogs.h"
#include "support/log_capture.h"
#include "tessel/dialog.h"

namespace {

using ipcwire::Value;

int CountEvents(VmdbCtx *ctx) {
  int n = 0;
  EXPECT_GE(Vmdb_CountElements(ctx, "msg/event/#", &n), 0);
  return n;
}

class DialogPurge : public PeerDialogsTest {
 protected:
  // A post of the peer, answered by the console with answer; the reply the
  // peer gets back.
  std::vector<Value> PostAndAnswer(int32_t seq, const std::string &answer) {
    uint64_t before = TesselNewestEvent();
    b.Send("Gui_DialogRemote", {Value::Int(0), Value::Int(0), Value::Str("post " + std::to_string(seq)),
                                Value::Strs({}), Value::Int(seq)});
    EXPECT_TRUE(b.Pump([&] { return TesselNewestEvent() > before; }));
    EXPECT_GE(Vmdb_Set(b.ctx(), (EventPath(TesselNewestEvent()) + "input/choice").c_str(), answer.c_str()), 0);
    std::vector<Value> reply;
    EXPECT_TRUE(b.AwaitMessage("PUI_DialogReply", &reply));
    return reply;
  }
};

TEST_F(DialogPurge, EmptyAnswersAreAnsweredForThePurge) {
  for (int32_t seq = 1; seq <= 25; ++seq) {
    SCOPED_TRACE(seq);
    std::vector<Value> reply = PostAndAnswer(seq, "");
    // The post's cancel choice, 0.
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[0].i, seq);
    EXPECT_EQ(reply[1].i, 0);
    // The kept ones and the newest; the purged ones leave no record behind
    // (the records would grow for the whole session).
    EXPECT_LE(CountEvents(b.ctx()), static_cast<int>(TESSEL_EVENTS_KEPT) + 1);
    EXPECT_EQ(TesselDialogRecordsForTest(), static_cast<size_t>(CountEvents(b.ctx())));
  }
  EXPECT_EQ(TesselNewestEvent(), 25u);
  EXPECT_EQ(CountEvents(b.ctx()), static_cast<int>(TESSEL_EVENTS_KEPT) + 1);
  EXPECT_EQ(Vmdb_TestExists(b.ctx(), EventPath(4).c_str()), VMDB_S_FALSE);
  EXPECT_EQ(b.Get(EventPath(5) + "text"), "post 5");
}

// The oldest dialog of a full window is revoked and a post follows at once,
// before the answer watch has heard of the revoke's write: the revoked
// event stays until the watch has heard of it (the write would otherwise
// reach the watch for an event the bridge no longer knows), and the next
// post after that purges it.
TEST_F(DialogPurge, ARevokedEventStaysUntilTheAnswerWatchHasHeardOfTheRevoke) {
  LogCapture log;
  const uint64_t window = TESSEL_EVENTS_KEPT + 1;
  for (uint64_t seq = 1; seq <= window; ++seq) Queue(static_cast<int32_t>(seq));
  ASSERT_EQ(TesselNewestEvent(), window);
  // One burst: nothing is delivered between the two.
  Tessel_ReplyDialog(1, 0, false);
  Tessel_DialogQueue(TESSEL_DIALOG_POST, 0, "after the revoke", nullptr, nullptr, 500);
  EXPECT_EQ(b.Get(EventPath(1, "revoked")), "1");
  EXPECT_EQ(b.Get(EventPath(1, "input/choice")), "0");
  EXPECT_EQ(TesselDialogRecordsForTest(), window + 1);
  // The console answers the second dialog: once its reply is in, the
  // answer watch has heard of the revoke's write too.
  Set(EventPath(2, "input/choice"), "0");
  EXPECT_EQ(NextReply(), "2,0,0");
  Tessel_DialogQueue(TESSEL_DIALOG_POST, 0, "heard", nullptr, nullptr, 501);
  EXPECT_EQ(b.Get(EventPath(1, "text")), "<unset>");
  EXPECT_EQ(b.Get(EventPath(2, "text")), "<unset>");
  EXPECT_EQ(b.Get(EventPath(3, "text")), "post");
  EXPECT_EQ(TesselDialogRecordsForTest(), window);
  // Nothing went back for the revoked dialog, and its revoke's write was
  // no stray answer.
  Sync();
  EXPECT_FALSE(b.peer().Expect(
      [](const ipcwire::Frame &x) {
        return !x.IsReply() && x.Number() == ipcwire::FindRowByName("PUI_DialogReply")->number;
      },
      0, nullptr));
  EXPECT_FALSE(log.Contains("answers no event that waits for one")) << log.Text();
}

TEST_F(DialogPurge, AnEventAnsweredEmptyIsNotRevokedAfterwards) {
  PostAndAnswer(40, "");
  uint64_t n = TesselNewestEvent();
  b.Send("Gui_DialogRevoke", {Value::Int(40), Value::Int(0), Value::Int(1)});
  // The peer's revocation has run once its next call is answered.
  std::vector<Value> reply;
  ASSERT_TRUE(b.AwaitReply(b.Send("IPCTest_ReturnInt", {Value::Int(1)}), &reply));
  EXPECT_EQ(b.Get(EventPath(n) + "input/choice"), "");
  EXPECT_EQ(b.Get(EventPath(n) + "revoked"), "<unset>");
}

}  // namespace
