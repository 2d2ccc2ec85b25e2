// What the bridge owes its console, in process at the real figures: the
// peer asks its question and, while the answer waits, sends status texts of
// the largest frame size until reading pauses at the held-frame cap (the
// same figure as the console pipe's message cap). Once the answer comes
// they all run: every text reaches a console that reads, in order, the
// console keeps its connection and the peer gets its reply.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridge_process.h"
#include "ipc/ipcbuffer.h"
#include "ipc/orkfer.h"
#include "nested_step.h"
#include "pipe_reader.h"
#include "runtime/poll.h"
#include "tessel/db.h"
#include "tessel/dialog.h"
#include "tessel/peer.h"
#include "tessel/peerstate.h"

namespace {

using ipcwire::Value;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The bridge ends the process when it loses its console, with status 0 when
// it takes that for the console leaving: inside a test either is a failure.
class ProcessMustNotEnd {
 public:
  ProcessMustNotEnd() {
    static bool registered = false;
    if (!registered) std::atexit(Check);
    registered = true;
    active_ = true;
  }
  ~ProcessMustNotEnd() { active_ = false; }

 private:
  static void Check() {
    if (!active_) return;
    fprintf(stderr, "the bridge ended the process in the middle of the test\n");
    _exit(1);
  }
  static inline bool active_ = false;
};

// The path, relative to the VM element, of the text of status id.
std::string TextPath(int32_t id) {
  char rel[VMDB_PATH_BUF_SIZE];
  TesselStatusMsgPath(id, rel);
  return std::string(rel) + "/text/";
}

// The console of the process's bridge, subscribed to the VM element once: a
// run of the test again finds it so.
PipeReader *SubscribedConsole(BridgeProcess &b) {
  static PipeReader *reader = nullptr;
  if (reader == nullptr) {
    auto *r = new PipeReader(b.consoleFd());
    if (!r->Handshake() || !r->Subscribe(TesselVmPath())) {
      delete r;
      return nullptr;
    }
    reader = r;
  }
  return reader;
}

// One pass of the bridge's loop, and what reached the console meanwhile.
bool Pass(BridgeProcess &b, PipeReader &console) {
  Poll_Run(false, nullptr, 0, 0);
  struct pollfd p = {b.consoleFd(), POLLIN, 0};
  poll(&p, 1, 1);
  return console.ReadSome();
}

TEST(ConsoleFlow, AHeldFloodOfTheLargestFramesReachesTheConsoleAndThePeerItsReply) {
  ProcessMustNotEnd guard;
  BridgeProcess &b = Bridge();
  ASSERT_TRUE(b.ok());
  b.AnswerTheUsersPoll();
  PipeReader *reader = SubscribedConsole(b);
  ASSERT_NE(reader, nullptr);
  PipeReader &console = *reader;

  // More than the held-frame cap takes: 63 frames are held, one is kept
  // aside, and the rest wait in the peer's socket. Each run of the test its
  // own ids.
  constexpr int kTexts = 70;
  static int32_t runs = 0;
  const int32_t kFirstId = 9000 + 100 * runs++;
  const IPCMessageRowData *status = ipcwire::FindRowByName("Gui_ReplaceStatusMessage2");
  ASSERT_EQ(ipcwire::Encode(ipcwire::Split(status->signature).args,
                            {Value::Int(0), Value::Str(FullStatusText(0)), Value::Int(0)})
                .size(),
            IPC_MAX_PAYLOAD);
  uint64_t question = TesselNewestEvent() + 1;
  uint32_t asked = b.Send("Msg_QuestionRemote", {Value::Strs({"Yes", "No"}), Value::Str("flood")});
  // From inside the question's wait (where the loop's timers do not run,
  // the users poll among them) the peer floods, and the console answers
  // once reading from the peer has paused: everything the bridge can hold
  // is held, to run at once after the answer. A fallback keeps a failing
  // run from waiting for ever; the test then fails.
  bool flooded = false, answeredHeld = false;
  int64_t giveUp = NowMs() + 180000;
  NestedStep answer([&] {
    if (TesselNewestEvent() < question) return false;
    if (!flooded) {
      SendFullStatusTexts(b.peer(), kFirstId, kTexts);
      flooded = true;
    }
    IPCThread *peer = TesselGetPeer();
    bool held = peer != nullptr && IPC_IsReadingPaused(peer);
    if (!held && NowMs() < giveUp) return false;
    answeredHeld = held;
    return Vmdb_Set(b.ctx(), EventPath(question, "input/choice").c_str(), "1") >= 0;
  });

  ipcwire::Frame reply;
  bool replied = false;
  auto allThere = [&] {
    for (int i = 0; i < kTexts; ++i) {
      if (console.values().count(TextPath(kFirstId + i)) == 0) return false;
    }
    return true;
  };
  int64_t deadline = NowMs() + 240000;
  while (NowMs() < deadline && !(replied && allThere())) {
    if (!Pass(b, console)) break;
    auto isReply = [&](const ipcwire::Frame &x) { return x.IsReply() && x.header.seq == asked; };
    replied = replied || b.peer().Expect(isReply, 0, &reply);
  }
  EXPECT_TRUE(answer.done());
  EXPECT_TRUE(answeredHeld);
  ASSERT_TRUE(replied);
  std::vector<Value> values;
  ASSERT_TRUE(ipcwire::Decode(
      ipcwire::Split(ipcwire::FindRowByName("Msg_QuestionRemote")->signature).reply,
      reply.payload, &values));
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].i, 1);
  EXPECT_FALSE(console.closed());
  EXPECT_FALSE(console.malformed());
  EXPECT_STREQ(TesselConsoleDropped(), "");
  EXPECT_FALSE(TesselPeerLinkEnded());
  // Every text whole, and none in a message before one sent ahead of it.
  size_t previous = 0;
  for (int i = 0; i < kTexts; ++i) {
    SCOPED_TRACE(i);
    auto it = console.values().find(TextPath(kFirstId + i));
    ASSERT_NE(it, console.values().end());
    EXPECT_TRUE(it->second.value == FullStatusText(i)) << it->second.value.substr(0, 16);
    EXPECT_GE(it->second.message, previous);
    previous = it->second.message;
  }
  // No one message could carry them all.
  EXPECT_GT(console.values().at(TextPath(kFirstId + kTexts - 1)).message,
            console.values().at(TextPath(kFirstId)).message);

  // The texts go again, so that another run starts from the same tree.
  for (int i = 0; i < kTexts; ++i) {
    b.Send("Gui_RemoveStatusMessage2", {Value::Int(kFirstId + i), Value::Int(0)});
  }
  char last[VMDB_PATH_BUF_SIZE];
  TesselStatusMsgPath(kFirstId + kTexts - 1, last);
  deadline = NowMs() + 60000;
  while (NowMs() < deadline && Vmdb_TestExists(b.ctx(), last) == VMDB_S_OK) {
    if (!Pass(b, console)) break;
  }
  EXPECT_NE(Vmdb_TestExists(b.ctx(), last), VMDB_S_OK);
}

}  // namespace
