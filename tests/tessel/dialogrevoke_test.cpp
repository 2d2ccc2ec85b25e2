// The peer's revoke in process: its dialogs arrive over its socket, the
// console's writes go into the bridge's database. A revoke answers only
// the peer's own dialog, never an element a console made or an event of
// the bridge's own questions; its write is no console's answer, so a real
// stray answer after it is still logged; and a revoke whose commit fails
// leaves the dialog to the console.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "peer_dialogs.h"
#include "support/log_capture.h"
#include "tessel/dialog.h"
#include "vmdb/vmdbdb.h"

namespace {

using ipcwire::Value;

constexpr const char *kStrayLine = "answers no event that waits for one";

class DialogRevoke : public PeerDialogsTest {
 public:
  // The peer's revoke of seq with choice, run once the peer's next call is
  // answered.
  void Revoke(int32_t seq, int32_t choice) {
    b.Send("Gui_DialogRevoke", {Value::Int(seq), Value::Int(0), Value::Int(choice)});
    Sync();
  }

  // A dialog queued and answered now: its reply must be the next the peer
  // receives, so nothing written before it sent one.
  void ExpectNothingSentBefore(int32_t marker) {
    Set(Queue(marker) + "input/choice", "0");
    EXPECT_EQ(NextReply(), std::to_string(marker) + ",0,0");
  }
};

TEST_F(DialogRevoke, AStrayAnswerAfterARevokeIsStillLogged) {
  LogCapture log;
  std::string event = Queue(70);
  Revoke(70, 1);
  EXPECT_EQ(b.Get(event + "revoked"), "1");
  EXPECT_EQ(b.Get(event + "input/choice"), "1");
  // Once the next answer's reply is in, the answer watch has heard of the
  // revoke's write too: one delivery takes every change pending.
  ExpectNothingSentBefore(71);
  // The revoke's own write is no stray answer; this one is.
  Set("msg/event/#_late/input/choice", "0");
  ExpectNothingSentBefore(72);
  EXPECT_EQ(log.Count(kStrayLine), 1u) << log.Text();
  EXPECT_TRUE(log.Contains("#_late/input/choice")) << log.Text();
}

TEST_F(DialogRevoke, ARevokeReachesOnlyThePeersOwnDialog) {
  // An event of the bridge's own question, sequence number 0, answered.
  uint64_t question = TesselNewestEvent() + 1;
  uint32_t asked = b.Send("Msg_QuestionRemote", {Value::Strs({"OK"}), Value::Str("mine")});
  NestedStep answer([&] {
    return TesselNewestEvent() >= question &&
           Vmdb_Set(b.ctx(), EventPath(question, "input/choice").c_str(), "0") >= 0;
  });
  std::vector<Value> reply;
  ASSERT_TRUE(b.AwaitReply(asked, &reply));
  EXPECT_EQ(NextReply(), "0,0,0");
  // An element a console made: its sequence number reads 0, and it sorts
  // before the bridge's events.
  Set("msg/event/#_bogus/input/choice", "1");
  std::string dialog = Queue(0, "post0");
  Revoke(0, 0);
  EXPECT_EQ(b.Get(dialog + "revoked"), "1");
  EXPECT_EQ(b.Get(dialog + "input/choice"), "0");
  for (const std::string &other : {std::string("msg/event/#_bogus/"), EventPath(question)}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(b.Get(other + "revoked"), "<unset>");
  }
  EXPECT_EQ(b.Get("msg/event/#_bogus/input/choice"), "1");
  // The console's later answer to the revoked dialog goes nowhere.
  Set(dialog + "input/choice", "1");
  ExpectNothingSentBefore(81);
}

// Refuses, while one lives, every commit that marks an event revoked. A
// database keeps its access table for good: the table is installed once
// and lets everything through while none lives.
class RefuseRevokes {
 public:
  explicit RefuseRevokes(VmdbDb *db) {
    static VmdbAccessOps ops = {
        [](VmdbAccessOps *) {},
        [](VmdbAccessOps *) {},
        [](VmdbAccessOps *, int) {},
        [](VmdbAccessOps *, const char *, const char *, int, const char *, uint32_t *,
           uint32_t *) { return VMDB_S_OK; },
        [](VmdbAccessOps *, const char *, uint32_t *, VmdbStatement *list) {
          for (VmdbStatement *s = list; refusing && s != nullptr; s = s->next) {
            if (s->path != nullptr && strstr(s->path, "/revoked/") != nullptr) {
              return VMDB_E_PERMISSION_DENIED;
            }
          }
          return VMDB_S_OK;
        }};
    static const bool installed = VmdbDb_SetAccessOps(db, &ops) >= 0;
    EXPECT_TRUE(installed);
    refusing = true;
  }
  ~RefuseRevokes() { refusing = false; }
  RefuseRevokes(const RefuseRevokes &) = delete;
  RefuseRevokes &operator=(const RefuseRevokes &) = delete;

 private:
  static inline bool refusing = false;
};

TEST_F(DialogRevoke, ARevokeThatCannotBeCommittedLeavesTheDialogToTheConsole) {
  std::string event = Queue(90);
  {
    LogCapture log;
    RefuseRevokes refuse(VmdbCtx_GetDb(b.ctx()));
    Revoke(90, 1);
    EXPECT_TRUE(log.Contains("Tessel_ReplyDialog failed.")) << log.Text();
  }
  EXPECT_EQ(b.Get(event + "revoked"), "<unset>");
  EXPECT_EQ(b.Get(event + "input/choice"), "<unset>");
  Set(event + "input/choice", "0");
  EXPECT_EQ(NextReply(), "90,0,0");
  // Revoked later, it is answered already: nothing changes.
  Revoke(90, 1);
  EXPECT_EQ(b.Get(event + "revoked"), "<unset>");
  ExpectNothingSentBefore(91);
}

}  // namespace
