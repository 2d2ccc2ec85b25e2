// Answers the console writes that no dialog waits for, in process: the
// peer's dialogs arrive over its socket and the console's answers are
// written into the bridge's database. Only an event the bridge made, still
// waiting, sends its answer back to the peer, and only once; an answer
// written below an event's number before the event is made answers
// nothing, and the event starts without it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "peer_dialogs.h"
#include "support/log_capture.h"
#include "tessel/dialog.h"

namespace {

using ipcwire::Value;

class DialogAnswers : public PeerDialogsTest {
 public:
  void Answer(const std::string &event, const char *choice) { Set(event + "input/choice", choice); }
};

struct StrayCase {
  const char *name;
  // Makes the case's event ready and returns the path of the answer's
  // event; the answer written there must not reach the peer.
  std::function<std::string(DialogAnswers *)> prepare;
};

TEST_F(DialogAnswers, AnAnswerNoDialogWaitsForNeverReachesThePeer) {
  LogCapture log;
  const StrayCase cases[] = {
      {"an event the bridge never made", [](DialogAnswers *) { return "msg/event/#_bogus/"; }},
      {"a number the bridge never issued",
       [](DialogAnswers *) { return "msg/event/#_ork7fff/"; }},
      {"a waiting event's number written with a leading zero",
       [](DialogAnswers *t) {
         std::string event = t->Queue(60);
         return "msg/event/#_ork0" + event.substr(event.find("#_ork") + 5);
       }},
      {"an event already answered",
       [](DialogAnswers *t) {
         std::string event = t->Queue(61);
         t->Answer(event, "0");
         EXPECT_EQ(t->NextReply(), "61,0,0");
         return event;
       }},
      {"an event the peer revoked",
       [](DialogAnswers *t) {
         std::string event = t->Queue(62);
         t->b.Send("Gui_DialogRevoke", {Value::Int(62), Value::Int(0), Value::Int(0)});
         t->Sync();
         return event;
       }},
  };
  int32_t marker = 100;
  for (const StrayCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string stray = c.prepare(this);
    Answer(stray, "1");
    // A dialog queued and answered after the stray answer: its reply is the
    // next the peer receives, so the stray one sent nothing before it.
    std::string event = Queue(++marker);
    Answer(event, "0");
    EXPECT_EQ(NextReply(), std::to_string(marker) + ",0,0");
  }
  // Logged, once however many there were.
  EXPECT_EQ(log.Count("answers no event that waits for one"), 1u) << log.Text();
}

struct LaterAnswerCase {
  const char *name;
  // Answers the dialog (seq) the first time, and returns the answer the
  // database must keep.
  std::function<std::string(DialogAnswers *, const std::string &event, int32_t seq)> first;
  // The console's later write; null: an unset.
  const char *later;
};

// Once the bridge has taken an event's answer (sent it to the peer, or
// written the peer's revoke), a console's later write changes nothing: the
// peer gets nothing more and the database shows again what the peer got,
// so that consoles and the peer agree on what was answered.
TEST_F(DialogAnswers, TheAnswerTakenIsTheOneTheDatabaseKeeps) {
  LogCapture log;
  const LaterAnswerCase cases[] = {
      {"a second answer",
       [](DialogAnswers *t, const std::string &event, int32_t seq) {
         t->Answer(event, "0");
         EXPECT_EQ(t->NextReply(), std::to_string(seq) + ",0,0");
         return std::string("0");
       },
       "1"},
      {"a choice after an empty answer",
       [](DialogAnswers *t, const std::string &event, int32_t seq) {
         t->Answer(event, "");
         EXPECT_EQ(t->NextReply(), std::to_string(seq) + ",0,0");
         return std::string("");
       },
       "0"},
      {"an unset after an answer",
       [](DialogAnswers *t, const std::string &event, int32_t seq) {
         t->Answer(event, "0");
         EXPECT_EQ(t->NextReply(), std::to_string(seq) + ",0,0");
         return std::string("0");
       },
       nullptr},
      {"an answer after the peer's revoke",
       [](DialogAnswers *t, const std::string &, int32_t seq) {
         t->b.Send("Gui_DialogRevoke", {Value::Int(seq), Value::Int(0), Value::Int(1)});
         t->Sync();
         return std::string("1");
       },
       "0"},
  };
  int32_t seq = 400;
  for (const LaterAnswerCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string event = Queue(++seq);
    std::string kept = c.first(this, event, seq);
    if (c.later != nullptr) {
      Answer(event, c.later);
    } else {
      EXPECT_GE(Vmdb_Unset(b.ctx(), (event + "input/choice").c_str()), 0);
    }
    // A dialog queued and answered after the later write: its reply is the
    // next the peer receives, and the answer watch has heard of both.
    int32_t marker = seq + 50;
    Answer(Queue(marker), "0");
    EXPECT_EQ(NextReply(), std::to_string(marker) + ",0,0");
    EXPECT_EQ(b.Get(event + "input/choice"), kept);
  }
  EXPECT_EQ(log.Count("was answered already"), std::size(cases)) << log.Text();
}

// The console writes an answer below the number the next event will get;
// the event is then made by the peer's message in a later pass, or at once
// (before the answer watch can hear of the write). Either way it starts
// unanswered, the peer gets nothing for the planted answer, and the
// console's real answer is the one that goes back.
TEST_F(DialogAnswers, AnAnswerWrittenBeforeItsEventExistsAnswersNothing) {
  const struct {
    const char *name;
    bool samePass;
  } cases[] = {{"made by the peer's message", false}, {"made at once", true}};
  int32_t seq = 200;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A yes/no question: neither the planted answer (1) nor its cancel
    // choice (1) reads as the console's real one (0).
    uint64_t before = TesselNewestEvent();
    std::string next = EventPath(before + 1);
    Answer(next, "1");
    ++seq;
    if (c.samePass) {
      const char *buttons[] = {"Yes", "No", nullptr};
      Tessel_DialogQueue(TESSEL_DIALOG_QUESTION, 0, "asked", nullptr, buttons, seq);
    } else {
      b.Send("Gui_DialogRemote", {Value::Int(TESSEL_DIALOG_QUESTION), Value::Int(0),
                                  Value::Str("asked"), Value::Strs({"Yes", "No"}), Value::Int(seq)});
      ASSERT_TRUE(b.Pump([&] { return TesselNewestEvent() > before; }));
    }
    std::string event = EventPath(TesselNewestEvent());
    ASSERT_EQ(event, next);
    EXPECT_EQ(b.Get(event + "input/choice"), "<unset>");
    EXPECT_EQ(b.Get(event + "text"), "asked");
    EXPECT_EQ(b.Get(event + "choiceType"), "yesNo");
    Sync();
    Answer(event, "0");
    EXPECT_EQ(NextReply(), std::to_string(seq) + ",0,0");
  }
}

// A post that waits for the console holds the peer's later one-way reports
// until it is acknowledged, though the console wrote an answer below its
// number before it was made.
TEST_F(DialogAnswers, APlantedAnswerDoesNotReleaseAWaitingPost) {
  const std::string led = "led/dev/#1b/key";
  // The test waits for the report to write the LED: one an earlier test
  // left goes first.
  ASSERT_GE(Vmdb_Unset(b.ctx(), "led/dev/#1b"), 0);
  uint64_t post = TesselNewestEvent() + 1;
  Answer(EventPath(post), "0");
  b.Send("Gui_WarnCollision", {});
  b.Send("GuiHost_AddLED", {Value::Int(27), Value::Str("held"), Value::Int(2)});
  // A call the peer may make while the post waits.
  uint32_t sync = b.Send("IPC_GetCurrentThreadID", {});
  bool synced = false;
  std::string ledBeforeAck = "?";
  // Bounded, so that a wait that never sees the call fails instead of
  // holding the test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  NestedStep ack([&] {
    if (TesselNewestEvent() < post) return false;
    synced = synced || b.peer().Expect(
                           [&](const ipcwire::Frame &x) { return x.IsReply() && x.header.seq == sync; },
                           0, nullptr);
    if (!synced && std::chrono::steady_clock::now() < deadline) return false;
    EXPECT_TRUE(synced);
    // The call behind the report has run; the report has not.
    ledBeforeAck = b.Get(led);
    return Vmdb_Set(b.ctx(), EventPath(post, "input/choice").c_str(), "0") >= 0;
  });
  ASSERT_TRUE(b.Pump([&] { return b.Get(led) == "held"; }));
  EXPECT_TRUE(ack.done());
  EXPECT_EQ(ledBeforeAck, "<unset>");
  EXPECT_NE(b.Get(EventPath(post, "text")).find("tried to apply your configuration changes"),
            std::string::npos);
  // The acknowledgement's reply, and none for the planted answer.
  EXPECT_EQ(NextReply(), "0,0,0");
  Sync();
  EXPECT_FALSE(b.peer().Expect(
      [](const ipcwire::Frame &x) {
        return !x.IsReply() && x.Number() == ipcwire::FindRowByName("PUI_DialogReply")->number;
      },
      0, nullptr));
}

}  // namespace
