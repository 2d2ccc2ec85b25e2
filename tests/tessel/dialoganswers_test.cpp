// Answers the console writes that no dialog waits for, in process: the
// peer's dialogs arrive over its socket and the console's answers are
// written into the bridge's database. Only an event the bridge made, still
// waiting, sends its answer back to the peer, and only once.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bridge_process.h"
#include "nested_step.h"
#include "support/log_capture.h"
#include "tessel/dialog.h"

namespace {

using ipcwire::Value;

class DialogAnswers : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_TRUE(Bridge().ok()); }

  // A post of the peer with sequence number seq, queued without waiting;
  // its event's path.
  std::string Queue(int32_t seq) {
    uint64_t before = TesselNewestEvent();
    b.Send("Gui_DialogRemote", {Value::Int(0), Value::Int(0), Value::Str("post"),
                                Value::Strs({}), Value::Int(seq)});
    EXPECT_TRUE(b.Pump([&] { return TesselNewestEvent() > before; }));
    return EventPath(TesselNewestEvent());
  }

  void Answer(const std::string &event, const char *choice) {
    EXPECT_GE(Vmdb_Set(b.ctx(), (event + "input/choice").c_str(), choice), 0) << event;
  }

  // The peer's frames run in order: once its next call is answered, what
  // it sent before has run.
  void Sync() {
    std::vector<Value> reply;
    ASSERT_TRUE(b.AwaitReply(b.Send("IPCTest_ReturnInt", {Value::Int(1)}), &reply));
  }

  // The next PUI_DialogReply the peer receives, as "seq,choice,suppress".
  std::string NextReply() {
    std::vector<Value> v;
    if (!b.AwaitMessage("PUI_DialogReply", &v) || v.size() != 3) return "<none>";
    return std::to_string(v[0].i) + "," + std::to_string(v[1].i) + "," + std::to_string(v[2].i);
  }

  BridgeProcess &b = Bridge();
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

}  // namespace
