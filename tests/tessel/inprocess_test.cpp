// The bridge inside the test process, its legacy peer played over a
// socketpair by the independent ipcwire codec: how questions become events,
// what a waiting question lets through, how answers go back to the peer,
// the peer's null and overlong dialog arguments, the removable-device
// lookup, and the messages the bridge accepts and ignores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "bridge_process.h"
#include "nested_step.h"
#include "ipc/ipcthread.h"
#include "ipc/msgtable.h"
#include "ipc/orkfer.h"
#include "runtime/poll.h"
#include "support/log_capture.h"
#include "tessel/db.h"
#include "tessel/dialog.h"
#include "tessel/handlertable.h"
#include "tessel/ignored.h"
#include "tessel/peer.h"
#include "tessel/peerstate.h"
#include "tessel/devconnect.h"

namespace {

using ipcwire::Value;

Value Strings(std::vector<std::optional<std::string>> items) { return Value::Strs(std::move(items)); }

uint64_t Newest() { return TesselNewestEvent(); }

class InProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Bridge().ok()); }
  BridgeProcess &b = Bridge();
};

struct QuestionCase {
  std::vector<const char *> buttons;
  const char *choiceType;
  const char *defaultChoice;
  const char *cancelChoice;
  std::vector<const char *> custom;  // the choice elements' texts by index ("" none)
};

TEST_F(InProcess, ButtonsDecideTheQuestionsChoices) {
  const QuestionCase cases[] = {
      {{"YES", "no"}, "yesNo", "0", "1", {}},
      {{"OK"}, "ok", "0", "0", {}},
      {{"OK", "Cancel"}, "okCancel", "0", "1", {}},
      {{"Retry", "Cancel"}, "retryCancel", "0", "1", {}},
      {{"Retry", "Abort"}, "retryAbort", "0", "-1", {}},
      {{"Save", "Cancel", "Discard"}, "custom", "0", "1", {"Save", "", "Discard"}},
      {{"Yes", "No", "Maybe"}, "custom", "0", "-1", {"Yes", "No", "Maybe"}},
      {{}, "custom", "0", "-1", {}},
  };
  for (const QuestionCase &c : cases) {
    std::vector<const char *> list = c.buttons;
    list.push_back(nullptr);
    Tessel_DialogQueue(TESSEL_DIALOG_QUESTION, 0, "which?", nullptr, list.data(), 40);
    std::string e = EventPath(Newest());
    SCOPED_TRACE(e);
    EXPECT_EQ(b.Get(e + "type"), "question");
    EXPECT_EQ(b.Get(e + "choiceType"), c.choiceType);
    // Unwritten nodes read as their defaults (0 and -1).
    char buf[32];
    Vmdb_Get(b.ctx(), (e + "defaultChoice").c_str(), buf, sizeof buf);
    EXPECT_STREQ(buf, c.defaultChoice);
    Vmdb_Get(b.ctx(), (e + "cancelChoice").c_str(), buf, sizeof buf);
    EXPECT_STREQ(buf, c.cancelChoice);
    for (size_t i = 0; i < c.custom.size(); ++i) {
      std::string el = e + "choiceType/custom/choice/#" + std::to_string(i) + "/";
      EXPECT_EQ(b.Get(el + "text"), *c.custom[i] != '\0' ? c.custom[i] : "<unset>") << i;
      if (*c.custom[i] != '\0') {
        EXPECT_EQ(b.Get(el + "id"), std::to_string(i));
      }
    }
  }
}

// While a question waits for the console, only the peer's synchronous calls
// run; a one-way dialog sent meanwhile is applied once the answer came.
TEST_F(InProcess, OneWayMessagesWaitForTheAnswer) {
  uint64_t question = Newest() + 1;
  uint32_t asked = b.Send("Msg_QuestionRemote", {Strings({"Yes", "No"}), Value::Str("wait here")});
  b.Send("Gui_DialogRemote", {Value::Int(0), Value::Int(0), Value::Str("queued"), Strings({}),
                              Value::Int(9)});
  uint32_t sync = b.Send("IPC_GetCurrentThreadID", {});
  bool synced = false, queuedBeforeAnswer = true;
  NestedStep answer([&] {
    if (Newest() < question) return false;
    ipcwire::Frame f;
    synced = synced || b.peer().Expect(
                           [&](const ipcwire::Frame &x) { return x.IsReply() && x.header.seq == sync; },
                           0, &f);
    if (!synced) return false;
    // The dialog's frame came before the call that was answered.
    queuedBeforeAnswer = Vmdb_TestExists(b.ctx(), EventPath(question + 1).c_str()) == VMDB_S_OK;
    return Vmdb_Set(b.ctx(), EventPath(question, "input/choice").c_str(), "1") >= 0;
  });
  std::vector<Value> reply;
  ASSERT_TRUE(b.AwaitReply(asked, &reply));
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].i, 1);
  EXPECT_TRUE(answer.done());
  EXPECT_FALSE(queuedBeforeAnswer);
  ASSERT_TRUE(b.Pump([&] { return b.Get(EventPath(question + 1, "text")) == "queued"; }));
}

// The peer may revoke only its own dialogs: the bridge's waiting question
// (sequence number 0) stays the console's to answer.
TEST_F(InProcess, ThePeerCannotRevokeTheBridgesOwnQuestion) {
  uint64_t question = Newest() + 1;
  uint32_t asked = b.Send("Msg_QuestionRemote", {Strings({"Yes", "No"}), Value::Str("mine")});
  std::string choiceAfterRevoke = "?";
  NestedStep step([&] {
    if (Newest() < question) return false;
    Tessel_ReplyDialog(0, 1, true);
    choiceAfterRevoke = b.Get(EventPath(question, "input/choice"));
    return Vmdb_Set(b.ctx(), EventPath(question, "input/choice").c_str(), "0") >= 0;
  });
  std::vector<Value> reply;
  ASSERT_TRUE(b.AwaitReply(asked, &reply));
  EXPECT_EQ(choiceAfterRevoke, "<unset>");
  EXPECT_EQ(reply[0].i, 0);
  EXPECT_EQ(b.Get(EventPath(question, "revoked")), "<unset>");
}

// Two events answered before one delivery both reach the peer.
TEST_F(InProcess, EveryAnswerOfADeliveryReachesThePeer) {
  const char *yesNo[] = {"Yes", "No", nullptr};
  Tessel_DialogQueue(TESSEL_DIALOG_QUESTION, 0, "first", nullptr, yesNo, 21);
  Tessel_DialogQueue(TESSEL_DIALOG_QUESTION, 0, "second", nullptr, yesNo, 22);
  uint64_t n = Newest();
  ASSERT_GE(Vmdb_TxBegin(b.ctx()), 0);
  Vmdb_Set(b.ctx(), EventPath(n - 1, "input/choice").c_str(), "0");
  Vmdb_Set(b.ctx(), EventPath(n, "input/choice").c_str(), "1");
  ASSERT_EQ(Vmdb_TxEnd(b.ctx(), 1), 0);
  // Replies to the bridge's own questions (sequence number 0) may still
  // be on their way from earlier tests.
  std::set<std::string> got;
  while (got.size() < 2) {
    std::vector<Value> v;
    ASSERT_TRUE(b.AwaitMessage("PUI_DialogReply", &v));
    if (v[0].i == 0) continue;
    got.insert(std::to_string(v[0].i) + "," + std::to_string(v[1].i) + "," + std::to_string(v[2].i));
  }
  EXPECT_EQ(got, (std::set<std::string>{"21,0,0", "22,1,0"}));
}

// A null text is the empty text, a null button an empty one; a dialog
// carries at most nine buttons, whatever its count says.
TEST_F(InProcess, NullAndOverlongDialogArgumentsAreMadeSafe) {
  uint64_t first = Newest() + 1;
  b.Send("Gui_DialogRemote", {Value::Int(2), Value::Int(0), Value::Str(std::nullopt),
                              Strings({std::nullopt, std::string("B")}), Value::Int(31)});
  std::vector<std::optional<std::string>> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("b" + std::to_string(i));
  b.Send("Gui_DialogRemote", {Value::Int(2), Value::Int(0), Value::Str("many"), Strings(twelve),
                              Value::Int(32)});
  ASSERT_TRUE(b.Pump([&] { return b.Get(EventPath(first + 1, "text")) == "many"; }));
  EXPECT_EQ(b.Get(EventPath(first, "seq")), "31");
  EXPECT_EQ(Vmdb_TestEqual(b.ctx(), EventPath(first, "text").c_str(), ""), VMDB_S_OK);
  EXPECT_EQ(b.Get(EventPath(first, "choiceType/custom/choice/#1/text")), "B");
  std::string many = EventPath(first + 1, "choiceType/custom/choice/#");
  EXPECT_EQ(b.Get(many + "8/text"), "b8");
  EXPECT_EQ(b.Get(many + "9/text"), "<unset>");
}

TEST_F(InProcess, RemovableDevicesAreFoundByKeyIgnoringCase) {
  // A registration lasts the session: start without the ones an earlier
  // test made, as a reset of the machine does.
  ASSERT_GE(Vmdb_Unset(b.ctx(), "ork/remDev"), 0);
  VmdbCtx *ctx = nullptr;
  ASSERT_GE(TesselNewCtx(nullptr, nullptr, &ctx), 0);
  EXPECT_EQ(TesselFindRemDev(ctx, "ide1:0"), 1);
  ASSERT_GE(Vmdb_Set(b.ctx(), "ork/remDev/#a/key", "ide1:0"), 0);
  ASSERT_GE(Vmdb_Set(b.ctx(), "ork/remDev/#b/key", "Sound"), 0);
  EXPECT_EQ(TesselFindRemDev(ctx, "SOUND"), 0);
  char here[VMDB_PATH_BUF_SIZE];
  Vmdb_GetCurrentPath(ctx, here);
  EXPECT_EQ(std::string(here), std::string(TesselVmPath()) + "ork/remDev/#b/");
  EXPECT_EQ(TesselFindRemDev(ctx, "ide1:1"), 1);
  VmdbCtx_Free(ctx);
}

// Zero values for a signature's argument part, texts "x".
std::vector<Value> ZeroArgs(const IPCMessageRowData *row) {
  std::vector<Value> out = ipcwire::ZeroValues(ipcwire::Split(row->signature).args);
  for (Value &v : out) {
    if (v.type == 's' && !v.array) v.s = "x";
  }
  return out;
}

// Every message the bridge ignores that the peer may send is consumed
// without a database write or a log line; calls are answered.
TEST_F(InProcess, IgnoredMessagesChangeNothing) {
  size_t count = 0;
  const TesselHandlerRow *rows = TesselHandlerTable(&count);
  std::vector<const IPCMessageRowData *> sent;
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].none != TesselIgnore && rows[i].none != TesselOnGuiGetDiskVersionDone) continue;
    const IPCMessageRowData *row = ipcwire::FindRow(rows[i].number);
    // The IPC library refuses what the peer's role may not send.
    if (row->roleSet != -1 && (row->roleSet & 0x10000) == 0) continue;
    sent.push_back(row);
  }
  ASSERT_GE(sent.size(), 35u);
  std::string before = b.Snapshot();
  LogCapture log;
  std::vector<uint32_t> calls;
  for (const IPCMessageRowData *row : sent) {
    uint32_t seq = b.Send(row->name, ZeroArgs(row));
    if (row->kind != 'O' && ipcwire::Split(row->signature).hasReply) calls.push_back(seq);
  }
  for (uint32_t seq : calls) {
    std::vector<Value> reply;
    EXPECT_TRUE(b.AwaitReply(seq, &reply)) << seq;
  }
  // One more call answered once everything sent before it has run.
  uint32_t last = b.Send("IPCTest_ReturnInt", {Value::Int(5)});
  std::vector<Value> reply;
  ASSERT_TRUE(b.AwaitReply(last, &reply));
  EXPECT_EQ(b.Snapshot(), before);
  EXPECT_EQ(log.Text(), "");
}

// The peer's farewell marks it as having said goodbye, as the library's own
// farewell message does.
TEST_F(InProcess, GuiFarewellMarksThePeer) {
  // The mark stays with the link, which lasts as long as the bridge.
  IPCForgetFarewellForTest(TesselGetPeer());
  LogCapture log;
  b.Send("Gui_Farewell", {});
  b.Send("Gui_Farewell", {});
  std::vector<Value> reply;
  ASSERT_TRUE(b.AwaitReply(b.Send("IPCTest_ReturnInt", {Value::Int(1)}), &reply));
  EXPECT_EQ(log.Count("has already said goodbye"), 1u) << log.Text();
}

}  // namespace
