// Sending, receiving and dispatch against the raw peer: synchronous calls
// that wait while other messages arrive, holds, the unsafe-call rules, the
// protocol faults that cost a peer its link, version negotiation and the
// built-in messages.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "ipc/ipcthread.h"
#include "ipc/ipcversion.h"
#include "ipc/msgtable.h"
#include "ipc/orkfer.h"
#include "ipc/transport.h"
#include "ipc_fixture.h"
#include "ipcwire.h"
#include "runtime/hostinfo.h"
#include "support/log_capture.h"
#include "support/panic_observe.h"

namespace {

using ipcwire::Frame;
using ipcwire::Value;

constexpr int kGetVMID = 537;        // safe call to ORK, <d
constexpr int kMarkModified = 283;   // one-way from anyone, >d
constexpr int kPostRemote = 360;     // unsafe call from anyone, >d>s<v
constexpr int kAppStateCb = 270;     // one-way, only from role 0x10000
// What the handlers did, in the order they ran. The handlers capture nothing, so they report
// through this global; it outlives a test and must be cleared before each use.
std::vector<std::string> gEvents;

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    gEvents.clear();
    ORKfer_SetHandler(kMarkModified, 6, [](IPCCall &c) {
      gEvents.push_back("mark " + std::to_string(c.Int(0)));
    });
    ORKfer_SetHandler(kPostRemote, 6, [](IPCCall &c) {
      gEvents.push_back(std::string("post ") + c.Str(1));
    });
    ORKfer_SetHandler(kAppStateCb, 6, [](IPCCall &) { gEvents.push_back("appstate"); });
    link = process.Connect("ORK", 1, 0x10000);
  }

  // Every frame built here carries sequence number 500, which is what the tests look for in
  // replies. The default priority, 4, is that of the ORK role the fixture's peer plays.
  std::string Frame1(int number, const std::string &payload, int16_t pri = 4) {
    return FrameOf(number, payload, 500, pri);
  }

  IPCProcess process;
  IPCLink *link = nullptr;
};

bool gSafeCallRan = false;

TEST_F(Dispatch, SafeCallsBehindAWaitingHandlerAreServed) {
  // An unsafe call and a safe call arrive in one write; the unsafe call's
  // handler waits in nested passes, where the safe call must run although
  // its frame was read before the handler started.
  constexpr int kSetResumedSession = 278;  // safe call from role 0x10000, >d
  gSafeCallRan = false;
  ORKfer_SetHandler(kSetResumedSession, 2, [](IPCCall &) { gSafeCallRan = true; });
  ORKfer_SetHandler(kPostRemote, 6, [](IPCCall &) {
    // Bounds the nested wait: if the safe call were held back, the handler would record "not
    // served" and the test would fail instead of hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!gSafeCallRan && std::chrono::steady_clock::now() < deadline) ORKfer_Dispatch(false);
    gEvents.push_back(gSafeCallRan ? "served inside" : "not served");
  });
  // Both frames go out in one Send, so that the second is likely to have been read already when
  // the first one's handler starts.
  link->peer->Send(Frame1(kPostRemote, ArgsOf(kPostRemote, {Value::Int(0), Value::Str("x")})) +
                   Frame1(kSetResumedSession, ArgsOf(kSetResumedSession, {Value::Int(1)})));
  ASSERT_TRUE(process.PumpUntil([] { return !gEvents.empty(); }));
  EXPECT_EQ(gEvents, std::vector<std::string>{"served inside"});
}

// Messages that run inside another's handler (safe calls read in the same
// burst, one with a reply) have argument and reply lists of their own: the
// outer handler still reads its own arguments after them, every call gets
// its own answer, and the one-way message waits for the outer to end.
TEST_F(Dispatch, NestedMessagesKeepTheirOwnArgumentsAndReplies) {
  constexpr int kSetResumedSession = 278;  // safe call from role 0x10000, >d
  ORKfer_SetHandler(kSetResumedSession, 2, [](IPCCall &c) {
    gEvents.push_back("inner " + std::to_string(c.Int(0)));
  });
  ORKfer_SetHandler(kPostRemote, 6, [](IPCCall &c) {
    // The arguments are copied to text before any nested dispatch and read again afterwards. If a
    // nested message reused the outer call's argument list, the two texts would differ.
    std::string before = std::to_string(c.Int(0)) + " " + c.Str(1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (gEvents.empty() && std::chrono::steady_clock::now() < deadline) ORKfer_Dispatch(false);
    std::string after = std::to_string(c.Int(0)) + " " + c.Str(1);
    gEvents.push_back(before == after ? "outer " + after : "outer changed to " + after);
  });
  ipcwire::Header h;
  h.type = IPC_MSG_CALLER_ID;
  // Differs from the 500 of the other frames, so the reply's sequence number shows which call was
  // answered.
  h.seq = 601;
  link->peer->Send(
      Frame1(kPostRemote, ArgsOf(kPostRemote, {Value::Int(7), Value::Str("outer text")})) +
      Frame1(kSetResumedSession, ArgsOf(kSetResumedSession, {Value::Int(42)})) +
      ipcwire::EncodeFrame(h, "") + Frame1(kMarkModified, ArgsOf(kMarkModified, {Value::Int(9)})));
  ASSERT_TRUE(process.PumpUntil([] { return gEvents.size() == 3; }));
  // The safe call runs inside the outer handler and so is recorded first. The one-way message
  // arrived in the same burst but comes last, since it has to wait for the outer handler to
  // return.
  EXPECT_EQ(gEvents, (std::vector<std::string>{"inner 42", "outer 7 outer text", "mark 9"}));
  Frame callerId, post;
  // The first reply must be the caller id's: it is answered inside the outer handler, whose own
  // reply is sent only once that handler is done.
  ASSERT_TRUE(link->peer->Expect([](const Frame &f) { return f.IsReply(); }, 20000, &callerId));
  ASSERT_TRUE(link->peer->Expect([](const Frame &f) { return f.IsReply(); }, 20000, &post));
  EXPECT_EQ(callerId.Number(), IPC_MSG_CALLER_ID);
  EXPECT_EQ(callerId.header.seq, 601u);
  std::vector<Value> id;
  ASSERT_TRUE(ipcwire::Decode("<d", callerId.payload, &id));
  EXPECT_EQ(id[0].i, link->thread->id);
  EXPECT_EQ(post.Number(), kPostRemote);
  EXPECT_EQ(post.payload, "");
  EXPECT_FALSE(link->disconnected);
}

TEST_F(Dispatch, CallWaitsWhileOtherMessagesArrive) {
  // While answering, the peer first sends a one-way message and a safe call
  // of its own; the safe call is answered inside the wait, the one-way
  // message runs only after the call returned.
  ipcwire::RawPeer *peer = link->peer.get();
  int32_t vmid = -1;
  // The test's thread is blocked in ORKfer_Send, so another thread plays the answering side. It
  // holds back the value 31 until it has seen the library's reply 201 to the peer's own call. If
  // safe calls were not served during the wait, that reply would never come and the send could not
  // succeed.
  std::thread answerer([peer] {
    Frame call, callerIdReply;
    if (!peer->ExpectNumber(kGetVMID, 20000, &call)) return;
    if (!peer->Expect([](const Frame &f) { return f.IsReply() && f.Number() == 201; }, 20000,
                      &callerIdReply)) {
      return;
    }
    peer->SendReply(call, ReplyOf(kGetVMID, {Value::Int(31)}));
  });
  // The answer rule records the call, then the test's thread replies.
  peer->SetAnswer(kGetVMID, [peer](const Frame &) {
    peer->Send([] {
      ipcwire::Header h;
      h.type = kMarkModified;
      return ipcwire::EncodeFrame(h, ArgsOf(kMarkModified, {Value::Int(9)}));
    }());
    peer->Send([] {
      ipcwire::Header h;
      h.type = IPC_MSG_CALLER_ID;
      h.seq = 77;
      return ipcwire::EncodeFrame(h, "");
    }());
    // No value means the rule itself sends no reply; the answerer thread does that later.
    return std::optional<std::string>();
  });
  EXPECT_EQ(ORKfer_Send(kGetVMID, nullptr, &vmid), IPC_SEND_REPLIED);
  // Joined before the checks, so the thread is finished with the peer whatever they find.
  answerer.join();
  EXPECT_EQ(vmid, 31);
  EXPECT_TRUE(gEvents.empty()) << "the one-way message ran inside the wait";
  // The one-way message was only queued during the wait; this pass over the queue is what runs it.
  EXPECT_TRUE(ORKferProcessQueue());
  EXPECT_EQ(gEvents, (std::vector<std::string>{"mark 9"}));
}

TEST_F(Dispatch, CallTimesOutAndDisconnects) {
  LogCapture log;
  IPC_SetCallTimeout(link->thread, 300000);
  int32_t vmid = -1;
  EXPECT_EQ(ORKfer_Send(kGetVMID, link->thread, &vmid), IPC_SEND_TIMED_OUT);
  // A call that fails leaves the caller's variable alone, which is why it starts at -1 and not at
  // a value a reply might hold.
  EXPECT_EQ(vmid, -1);
  EXPECT_TRUE(link->disconnected);
  EXPECT_EQ(link->end, IPC_LINK_TIMEOUT);
  EXPECT_TRUE(log.Contains("IPC: Call timeout, disconnecting thread ORK.")) << log.Text();
}

TEST_F(Dispatch, CallEndsWhenThePeerGoesAway) {
  // The peer closes after it has received the call, so the wait is under way. The send must then
  // end as VANISHED, and the link is marked as closed by the peer and unexpected, in contrast to a
  // time-out.
  link->peer->SetAnswer(kGetVMID, [this](const Frame &) {
    link->peer->Close();
    return std::optional<std::string>();
  });
  int32_t vmid = -1;
  EXPECT_EQ(ORKfer_Send(kGetVMID, link->thread, &vmid), IPC_SEND_VANISHED);
  EXPECT_EQ(vmid, -1);
  EXPECT_TRUE(link->disconnected);
  EXPECT_TRUE(link->unexpected);
  EXPECT_EQ(link->end, IPC_LINK_CLOSED_BY_PEER);
}

TEST_F(Dispatch, SendToAVanishedPeerIsLoggedAndNotWritten) {
  // Kept after it vanishes, so the sends below reach it.
  IPC_SetDisposeCallback(link->thread, [](IPCThread *, void *) {}, nullptr);
  link->peer->Close();
  // The library learns of the close only by reading, so it is pumped until it has noticed; the
  // sends below then meet a thread already marked as disconnected.
  ASSERT_TRUE(process.PumpUntil([&] { return link->disconnected; }));
  LogCapture log;
  int32_t vmid = -1;
  EXPECT_EQ(ORKfer_Send(kGetVMID, link->thread, &vmid), IPC_SEND_VANISHED);
  EXPECT_EQ(ORKfer_Send(126, link->thread, "x", 1, 2), IPC_SEND_VANISHED);
  EXPECT_EQ(vmid, -1);
  // Two lines, one for the call 537 and one for message 126, which has no reply: both kinds of
  // send are refused in the same way.
  EXPECT_EQ(log.Count("UI IPCWrite: Ignoring write to vanished thread 'ORK'"), 2u) << log.Text();
}

TEST_F(Dispatch, ShortReplyDisconnectsAndLeavesTheVariable) {
  LogCapture log;
  link->peer->SetAnswer(kGetVMID, [](const Frame &) { return std::string("\x01", 1); });
  int32_t vmid = -1;
  EXPECT_EQ(ORKfer_Send(kGetVMID, link->thread, &vmid), IPC_SEND_MALFORMED);
  EXPECT_EQ(vmid, -1);
  EXPECT_TRUE(link->disconnected);
  EXPECT_EQ(link->end, IPC_LINK_PROTOCOL);
  // The number logged is the frame's type with the reply bit still set: 0x8000 + 537 = 33305.
  EXPECT_TRUE(log.Contains("Could not unmarshall message reply (number 33305)")) << log.Text();
}

// Builds a reply by hand, so that it can name any message and any sequence number whether or not a
// call was made. The bit 0x8000 marks a reply: 537 goes out as 0x8219.
std::string ReplyFrame(int number, uint32_t seq, const std::string &payload) {
  ipcwire::Header h;
  h.type = static_cast<uint16_t>(0x8000 | number);
  h.seq = seq;
  return ipcwire::EncodeFrame(h, payload);
}

// Replies that no send waits for are dropped on arrival, whatever their
// number: kept, they would fill the incoming queue until it cost the peer
// its link.
TEST_F(Dispatch, RepliesThatNoCallAwaitsAreDropped) {
  LogCapture log;
  link->peer->Send(ReplyFrame(kGetVMID, 12345, ReplyOf(kGetVMID, {Value::Int(1)})));
  link->peer->Send(ReplyFrame(1500, 7, ""));  // no message has that number
  std::string flood;
  // Four frames more than the default limit on queued ones, so if these replies were kept the
  // queue would pass its limit.
  for (int i = 0; i < IPC_DEFAULT_INCOMING_FRAMES + 4; i++) {
    flood += ReplyFrame(kGetVMID, static_cast<uint32_t>(20000 + i), ReplyOf(kGetVMID, {Value::Int(i)}));
  }
  link->peer->Send(flood);
  // Serves as a marker: it is sent behind the flood on the same link, so once its handler has run,
  // all the replies before it have been read.
  link->peer->Send(Frame1(kMarkModified, ArgsOf(kMarkModified, {Value::Int(2)})));
  ASSERT_TRUE(process.PumpUntil([] { return !gEvents.empty(); }));
  EXPECT_TRUE(log.Contains("IPC: dropping reply to message 537 (seq 12345) from thread ORK that no "
                           "call awaits"))
      << log.Text();
  EXPECT_TRUE(log.Contains("dropping reply to message 1500 (seq 7)")) << log.Text();
  EXPECT_EQ(link->thread->queuedIncoming, 0);
  EXPECT_FALSE(link->disconnected);
  EXPECT_EQ(gEvents, (std::vector<std::string>{"mark 2"}));
}

TEST_F(Dispatch, SecondCopyOfAReplyIsDropped) {
  ipcwire::RawPeer *peer = link->peer.get();
  // One call gets two answers: 31 is sent directly, then the returned 32 goes out as a second
  // reply with the same sequence number. The first ends the call, and the second finds nobody
  // waiting.
  peer->SetAnswer(kGetVMID, [peer](const Frame &f) {
    peer->SendReply(f, ReplyOf(kGetVMID, {Value::Int(31)}));
    return ReplyOf(kGetVMID, {Value::Int(32)});
  });
  LogCapture log;
  int32_t vmid = -1;
  EXPECT_EQ(ORKfer_Send(kGetVMID, link->thread, &vmid), IPC_SEND_REPLIED);
  EXPECT_EQ(vmid, 31);
  // The second copy may still be unread when the send returns, so pumping goes on until its drop
  // is logged.
  ASSERT_TRUE(process.PumpUntil([&] { return log.Contains("dropping reply to message 537"); }))
      << log.Text();
  EXPECT_EQ(link->thread->queuedIncoming, 0);
  EXPECT_FALSE(link->disconnected);
}

// A reply is taken only from the thread the call went to: another peer's
// frame with the same sequence number and message is not the answer.
TEST_F(Dispatch, ReplyIsMatchedOnTheThreadTheCallWentTo) {
  IPCLink *other = process.Connect("MKS", 8, 0x100000);
  ipcwire::RawPeer *peer = link->peer.get();
  ipcwire::RawPeer *forger = other->peer.get();
  // The order makes the test meaningful. The forged reply, a copy of the real one but for its
  // value 99, goes first, and the genuine 31 is sent only after the library has shown that it read
  // past the forgery. Accepting the wrong thread's frame would give 99.
  std::thread answerer([peer, forger] {
    Frame call, idReply;
    if (!peer->ExpectNumber(kGetVMID, 20000, &call)) return;
    forger->SendReply(call, ReplyOf(kGetVMID, {Value::Int(99)}));
    // A safe call behind the forged reply: once it is answered, the library
    // has read the forged frame.
    forger->SendMessage(IPC_MSG_GET_CURRENT_THREAD_ID, "", 6);
    if (!forger->Expect([](const Frame &f) { return f.IsReply(); }, 20000, &idReply)) return;
    peer->SendReply(call, ReplyOf(kGetVMID, {Value::Int(31)}));
  });
  LogCapture log;
  int32_t vmid = -1;
  EXPECT_EQ(ORKfer_Send(kGetVMID, link->thread, &vmid), IPC_SEND_REPLIED);
  answerer.join();
  EXPECT_EQ(vmid, 31);
  EXPECT_TRUE(log.Contains("dropping reply to message 537")) << log.Text();
  EXPECT_TRUE(log.Contains("from thread MKS that no call awaits")) << log.Text();
  EXPECT_FALSE(other->disconnected);
  EXPECT_FALSE(link->disconnected);
}

// A message no handler serves is still decoded like any other; a caller
// gets the empty answer instead of waiting for ever; one line per number.
TEST_F(Dispatch, MessageWithoutAHandlerIsCheckedAndAnswered) {
  struct Case {
    int number;
    std::string payload;
    std::string reply;  // the empty answer's payload; "-" for no reply
  };
  const Case cases[] = {
      {284, "", "-"},                        // GuiHost_UpdateSessionState, one-way
      {kGetVMID, "", std::string(4, '\0')},  // ORK_GetVMID <d
      {575, "", std::string(8, '\0')},       // PUI_Who <d&s<d<v: 0, an empty array
      {kGetVMID, "", std::string(4, '\0')},  // again: no second log line
  };
  LogCapture log;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.number);
    link->peer->Send(Frame1(c.number, c.payload));
    // A marker carrying the case's own number follows each message. Once it has run, the message
    // before it has been dealt with, so looking for a missing reply is not just looking too early.
    link->peer->Send(Frame1(kMarkModified, ArgsOf(kMarkModified, {Value::Int(c.number)})));
    std::string mark = "mark " + std::to_string(c.number);
    ASSERT_TRUE(process.PumpUntil([&] { return !gEvents.empty() && gEvents.back() == mark; }));
    Frame reply;
    if (c.reply == "-") {
      // Nothing pumps the library during this short wait; a reply would have been written already
      // by the time the marker ran.
      EXPECT_FALSE(link->peer->Expect([](const Frame &f) { return f.IsReply(); }, 100, &reply));
      continue;
    }
    ASSERT_TRUE(process.PumpUntil([&] {
      return link->peer->Expect([](const Frame &f) { return f.IsReply(); }, 0, &reply);
    }));
    EXPECT_EQ(reply.Number(), c.number);
    EXPECT_EQ(reply.header.seq, 500u);
    EXPECT_EQ(reply.payload, c.reply);
  }
  // 537 was sent twice and answered both times, yet it is logged once.
  EXPECT_EQ(log.Count("no handler for message #537 (ORK_GetVMID) from thread ORK -- answered "
                      "with empty values"),
            1u)
      << log.Text();
  EXPECT_EQ(log.Count("no handler for message #284 (GuiHost_UpdateSessionState) from thread ORK "
                      "-- ignored"),
            1u)
      << log.Text();
  EXPECT_FALSE(link->disconnected);

  // A malformed payload costs the peer its link, served or not.
  link->peer->Send(Frame1(284, "x"));
  ASSERT_TRUE(process.PumpUntil([&] { return link->disconnected; }));
  EXPECT_TRUE(log.Contains("Could not unmarshall message (number 284) -- disconnecting thread ORK"))
      << log.Text();
}

TEST_F(Dispatch, FullReferenceStackRefusesTheFrameAndItsPeer) {
  LogCapture log;
  std::vector<IPCThread *> holders(IPC_MAX_THREAD_REFS, nullptr);
  int pushed = 0;
  // Stops at the first refusal as well as at the limit, since some entries may be in use before
  // the test starts; pushed counts only those that succeeded.
  while (pushed < IPC_MAX_THREAD_REFS && IPC_PushThreadRef(&holders[static_cast<size_t>(pushed)])) {
    pushed++;
  }
  EXPECT_FALSE(IPC_PushThreadRef(&holders[0]));
  link->peer->Send(Frame1(kMarkModified, ArgsOf(kMarkModified, {Value::Int(1)})));
  bool gone = process.PumpUntil([&] { return link->disconnected; });
  // The entries refer to elements of the local vector, so they are popped before ASSERT_TRUE can
  // leave the function, and only as many as were pushed.
  for (int i = 0; i < pushed; i++) IPC_PopThreadRef();
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gEvents.empty());
  EXPECT_TRUE(log.Contains("nested too deep")) << log.Text();
}

TEST_F(Dispatch, DestroyedThreadReadsAsNullThroughPushedVariables) {
  IPCThread *a = link->thread, *b = link->thread;
  // What is registered is the address of the variable, not the thread it holds. Freeing the thread
  // can then null both a and b, even though they named the same one.
  ASSERT_TRUE(IPC_PushThreadRef(&a));
  ASSERT_TRUE(IPC_PushThreadRef(&b));
  IPC_DisconnectThread(link->thread);
  IPC_FreeThread(link->thread);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  // One pop for each push; the variables are locals and must be off the stack before the test
  // returns.
  IPC_PopThreadRef();
  IPC_PopThreadRef();
  // The link still holds the freed thread's address, so it is cleared here by hand; it is not one
  // of the pushed variables.
  link->thread = nullptr;
}

TEST_F(Dispatch, IllegalSenderIsLoggedAndNotRun) {
  LogCapture log;
  IPCLink *host = process.Connect("brannockd", 34, 0x800000);
  // The sender's role set 0x800000 shares no bit with the message's 0x10000, so the message is not
  // run. Unlike a malformed payload this does not cost the link: the next message from the same
  // peer still runs.
  host->peer->Send(Frame1(kAppStateCb, ArgsOf(kAppStateCb, {Value::Int(1), Value::Int(2)})));
  host->peer->Send(Frame1(kMarkModified, ArgsOf(kMarkModified, {Value::Int(3)})));
  ASSERT_TRUE(process.PumpUntil([] { return !gEvents.empty(); }));
  EXPECT_EQ(gEvents, (std::vector<std::string>{"mark 3"}));
  EXPECT_TRUE(log.Contains("(UI) Illegal message from brannockd: 'Gui_AppStateChangeStateCallback' "
                           "(threadRoleSet 0x800000 msgRoleSet 0x10000)"))
      << log.Text();
}

TEST_F(Dispatch, UnsafeCallFromAHigherPriorityPeerRunsAndIsAnswered) {
  link->peer->Send(Frame1(kPostRemote, ArgsOf(kPostRemote, {Value::Int(0), Value::Str("hi")}), 4));
  Frame reply;
  // Expect is called with a wait of 0, so it only looks. The library runs in this same thread, and
  // blocking here would keep it from reading the request and writing the reply.
  ASSERT_TRUE(process.PumpUntil([&] {
    return link->peer->Expect([](const Frame &f) { return f.IsReply(); }, 0, &reply);
  }));
  // An unsafe call is answered even if its signature returns nothing: "<v" gives a reply with an
  // empty payload.
  EXPECT_EQ(reply.Number(), kPostRemote);
  EXPECT_EQ(reply.header.seq, 500u);
  EXPECT_EQ(reply.payload, "");
  EXPECT_EQ(gEvents, (std::vector<std::string>{"post hi"}));
}

TEST_F(Dispatch, UnsafeCallFromALowerPriorityPeerCostsItsLink) {
  LogCapture log;
  IPCLink *host = process.Connect("brannockd", 34, 0x800000);
  // The frame's priority, -1, is below this process's own, which is 2 for the UI role; the same
  // call sent with 4 is served.
  host->peer->Send(Frame1(kPostRemote, ArgsOf(kPostRemote, {Value::Int(0), Value::Str("x")}), -1));
  ASSERT_TRUE(process.PumpUntil([&] { return host->disconnected; }));
  EXPECT_TRUE(gEvents.empty());
  EXPECT_TRUE(log.Contains("Unsafe call (Msg_PostRemote) from lower priority process")) << log.Text();
  EXPECT_FALSE(link->disconnected);
}

TEST_F(Dispatch, UnsafeCallArrivingDuringAWaitRunsAfterIt) {
  LogCapture log;
  IPCLink *mks = process.Connect("MKS", 8, 0x100000);
  // The second peer sends its unsafe call from inside the answer rule, which is sure to fall
  // within the wait for 537. No value is returned, so the wait lasts until the time-out.
  link->peer->SetAnswer(kGetVMID, [mks](const Frame &) {
    ipcwire::Header h;
    h.type = kPostRemote;
    h.pri = 6;
    mks->peer->Send(ipcwire::EncodeFrame(h, ArgsOf(kPostRemote, {Value::Int(0), Value::Str("x")})));
    return std::optional<std::string>();
  });
  // Held during the wait, the unsafe call runs once the hold is gone.
  IPC_SetCallTimeout(link->thread, 500000);
  int32_t vmid = 0;
  ORKfer_Send(kGetVMID, link->thread, &vmid);
  // The send has timed out by now, and the unsafe call was held the whole time. It is neither run
  // during the wait nor counted against its sender.
  EXPECT_TRUE(gEvents.empty());
  ASSERT_TRUE(process.PumpUntil([] { return !gEvents.empty(); }));
  EXPECT_FALSE(mks->disconnected);
}

// Outside ground state (a hold, here a dispatch pass that lets listed
// threads run) an unsafe call runs only from the thread whose call chain is
// being served; from any other it costs that peer its link.
TEST_F(Dispatch, UnsafeCallOutsideGroundStateRunsOnlyForTheServedCaller) {
  struct Case {
    const char *innerFrom;
    bool innerRuns;
  };
  for (Case c : {Case{"served", true}, Case{"other", false}}) {
    SCOPED_TRACE(c.innerFrom);
    gEvents.clear();
    IPCLink *served = process.Connect("MKS", 8, 0x100000);
    IPCLink *other = process.Connect("MKS", 8, 0x100000);
    // Static, so that the handler below can use them without capturing anything; they are set
    // afresh for both rounds.
    static IPCLink *gInner;
    static IPCThread *gAllowed[2];
    gInner = c.innerRuns ? served : other;
    gAllowed[0] = served->thread;
    gAllowed[1] = other->thread;
    // The outer unsafe call, run in ground state, has the inner one sent
    // and then pumps, holding, until it ran or its sender is gone.
    ORKfer_SetHandler(kPostRemote, 6, [](IPCCall &call) {
      std::string text = call.Str(1);
      gEvents.push_back("post " + text);
      // The same handler runs for the inner call too. Returning here keeps that one from sending
      // and pumping in its turn.
      if (text != "outer") return;
      ipcwire::Header h;
      h.type = kPostRemote;
      h.pri = 6;
      gInner->peer->Send(
          ipcwire::EncodeFrame(h, ArgsOf(kPostRemote, {Value::Int(0), Value::Str("inner")})));
      int64_t deadline = Hostinfo_MonotonicUs() + 20 * 1000000ll;
      // Ends when the inner call has run, when its sender has lost its link, or at the deadline,
      // so neither round can hang.
      while (gEvents.back() != "post inner" && !gInner->disconnected &&
             Hostinfo_MonotonicUs() < deadline) {
        // Both threads are on the allowed list in both rounds. The refusal of the second peer
        // therefore comes from its not being the caller served, not from its being left off the
        // list.
        ORKfer_DispatchAllowing(false, 2, gAllowed);
      }
    });
    LogCapture log;
    served->peer->Send(
        Frame1(kPostRemote, ArgsOf(kPostRemote, {Value::Int(0), Value::Str("outer")}), 6));
    ASSERT_TRUE(process.PumpUntil([&] {
      return !gEvents.empty() && (gEvents.back() == "post inner" || gInner->disconnected);
    }));
    if (c.innerRuns) {
      EXPECT_EQ(gEvents, (std::vector<std::string>{"post outer", "post inner"}));
      EXPECT_FALSE(gInner->disconnected);
    } else {
      EXPECT_EQ(gEvents, (std::vector<std::string>{"post outer"}));
      EXPECT_TRUE(gInner->disconnected);
      // The thread named in the log is the one being served, not the sender that was refused.
      EXPECT_TRUE(log.Contains("Attempt to handle unsafe call to Msg_PostRemote while not in "
                               "ground state (logical " +
                               std::to_string(served->thread->id)))
          << log.Text();
    }
    EXPECT_FALSE(served->disconnected);
    // The next round connects two more peers with the same name and type, so this round's are
    // taken down first. The refused one is disconnected already and is skipped.
    IPC_DisconnectThread(served->thread);
    if (!other->disconnected) IPC_DisconnectThread(other->thread);
  }
}

TEST_F(Dispatch, HeldMessagesWaitAndThePerPeerCapHolds) {
  ORKfer_HoldMessages(true);
  IPC_SetIncomingLimits(3, 0);
  for (int i = 0; i < 3; i++) {
    link->peer->Send(Frame1(kMarkModified, ArgsOf(kMarkModified, {Value::Int(i)})));
  }
  int queued = 0;
  int64_t bytes = 0;
  // Pumping still reads frames while messages are held; only running them is put off. All three
  // must be queued before the hold is lifted.
  ASSERT_TRUE(process.PumpUntil([&] {
    IPC_GetIncomingQueueSize(link->thread, &queued, &bytes);
    return queued == 3;
  }));
  EXPECT_TRUE(gEvents.empty());
  ORKfer_HoldMessages(false);
  EXPECT_TRUE(ORKferProcessQueue());
  EXPECT_EQ(gEvents.size(), 3u);
  // Past the cap the peer is read no further until the held ones run: it
  // is slowed down, not dropped.
  gEvents.clear();
  ORKfer_HoldMessages(true);
  // One frame more than the cap of three: the fourth stays unread, which the paused flag shows.
  for (int i = 0; i < 4; i++) {
    link->peer->Send(Frame1(kMarkModified, ArgsOf(kMarkModified, {Value::Int(i)})));
  }
  ASSERT_TRUE(process.PumpUntil([&] { return IPC_IsReadingPaused(link->thread); }));
  IPC_GetIncomingQueueSize(link->thread, &queued, &bytes);
  EXPECT_EQ(queued, 3);
  ORKfer_HoldMessages(false);
  // Running the held messages makes room, so reading resumes and the fourth arrives. The order is
  // still 0 to 3, and the pause is over.
  ASSERT_TRUE(process.PumpUntil([] { return gEvents.size() == 4; }));
  EXPECT_EQ(gEvents, (std::vector<std::string>{"mark 0", "mark 1", "mark 2", "mark 3"}));
  EXPECT_FALSE(IPC_IsReadingPaused(link->thread));
  EXPECT_FALSE(link->disconnected);
}

TEST_F(Dispatch, BuiltinTestMessagesAnswerTheirFixedValues) {
  struct Case {
    int number;
    std::vector<Value> args;
    std::function<void(const std::vector<Value> &)> check;
  };
  Value ints;
  ints.type = 'd';
  ints.array = true;
  Value strs;
  strs.type = 's';
  strs.array = true;
  // A null element follows a real string, so the array covers both kinds.
  strs.strs = {"a", std::nullopt};
  Value doubles;
  doubles.type = 'f';
  doubles.array = true;
  Value longs;
  longs.type = 'l';
  longs.array = true;
  longs.ints = {5};
  // The index r[k] counts values, not signature items: an array takes one place and its count
  // none. That is why r[0] and r[1] are two arrays in case 175. Scalar arguments mostly come back
  // unchanged, as 2.5 does there and the 3 in case 176.
  std::vector<Case> cases = {
      {171, {}, [](const std::vector<Value> &r) {
         EXPECT_EQ(r[0].i, 1);
         EXPECT_EQ(r[1].i, 6);
         EXPECT_EQ(r[2].f, 0.35);
         // Compared as unsigned, because the top bit is set and the decoded int64_t is negative.
         EXPECT_EQ(static_cast<uint64_t>(r[3].i), 0xDEADBEEFD00DF00Dull);
         EXPECT_EQ(r[4].s, "single string");
         EXPECT_EQ(r[5].blob.size(), 20u);
         EXPECT_EQ(r[5].blob[16], 15);
       }},
      {172, {Value::Int(8), Value::Str("s"), Value::Int64(1)}, [](const std::vector<Value> &r) {
         EXPECT_EQ(r[0].f, 0.35);
         EXPECT_EQ(r[1].i, 1);
         EXPECT_EQ(r[3].i, 8);
       }},
      {174, {doubles, Value::Int(0), Value::Blob("")}, [](const std::vector<Value> &r) {
         EXPECT_EQ(r[3].f, 0.0);  // an empty double array answers 0.0
       }},
      {175, {Value::Double(2.5), strs, Value::Int(1), Value::Blob("zz")},
       [](const std::vector<Value> &r) {
         EXPECT_EQ(r[0].ints, (std::vector<int64_t>{18, 19, 20}));
         EXPECT_EQ(r[1].ints.size(), 3u);
         EXPECT_EQ(r[2].strs, (std::vector<std::optional<std::string>>{"s1", "s2", std::nullopt}));
         EXPECT_EQ(r[3].f, 2.5);
       }},
      {176, {Value::Blob("b"), Value::Int(3), longs}, [](const std::vector<Value> &r) {
         EXPECT_EQ(r[0].doubles, (std::vector<double>{0.45, 1.45, 12.0, 75.5}));
         EXPECT_EQ(r[1].bools, (std::vector<uint8_t>{1, 0, 1, 1, 1}));
         EXPECT_EQ(r[2].s, "single string");
         EXPECT_EQ(r[3].i, 3);
       }},
      {179, {Value::Str(std::nullopt)}, [](const std::vector<Value> &r) { EXPECT_FALSE(r[0].s); }},
      {178, {Value::Double(-1.5)}, [](const std::vector<Value> &r) { EXPECT_EQ(r[0].f, -1.5); }},
      {IPC_MSG_CALLER_ID, {}, [this](const std::vector<Value> &r) {
         EXPECT_EQ(r[0].i, link->thread->id);
       }},
      {IPC_MSG_GET_THREAD_ID_USERNAME, {Value::Int(IPC_MyThreadID())},
       [](const std::vector<Value> &r) { EXPECT_FALSE(r[0].s); }},
  };
  // All cases share one link, and each waits for its reply before the next is sent, so a reply
  // cannot be taken for another case's.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.number);
    link->peer->Send(Frame1(c.number, ArgsOf(c.number, c.args)));
    Frame reply;
    ASSERT_TRUE(process.PumpUntil([&] {
      return link->peer->Expect([](const Frame &f) { return f.IsReply(); }, 0, &reply);
    }));
    std::vector<Value> values;
    std::string why;
    // Only the reply half of the declared signature is used, so the answer is also checked against
    // the table's own description.
    ASSERT_TRUE(ipcwire::Decode(ipcwire::Split(ipcwire::FindRow(c.number)->signature).reply,
                                reply.payload, &values, &why))
        << why;
    c.check(values);
  }
  EXPECT_FALSE(link->disconnected);
}

TEST(DispatchVersion, NegotiatesDownToTheVersionThePeerAccepts) {
  IPCProcess process;
  // Connected with true, the thread has not negotiated a version yet; the tests here do that step
  // themselves or watch what happens without it.
  IPCLink *link = process.Connect("ORK", 1, 0x10000, true);
  std::vector<std::string> asked;
  AnswerAs(link->peer.get(), 8, 10, &asked);  // a peer that speaks 8.10 only
  // A message from 128 up sent before negotiation waits in the queue.
  gEvents.clear();
  ORKfer_SetHandler(300, 6, [](IPCCall &) { gEvents.push_back("configure"); });
  ORKfer_SetHandler(533, 0, [](IPCCall &) { gEvents.push_back("poweron"); });
  ipcwire::Header early;
  // The frame carries the number that version 8.10 gives to message 300. The library cannot
  // translate it until the peer's version is known, which is why it has to wait in the queue.
  early.type = static_cast<uint16_t>(IPCVersionOutgoing(IPCVersionFind(8, 10), 300));
  link->peer->Send(ipcwire::EncodeFrame(early, ""));
  ASSERT_TRUE(process.PumpUntil([&] { return link->thread->queuedIncoming == 1; }));
  EXPECT_TRUE(gEvents.empty());

  ASSERT_TRUE(IPC_CheckInitial(link->thread));
  int major = 0, minor = 0;
  ASSERT_TRUE(IPC_VersionNegotiateThread(link->thread, "remoteUI-temp", &major, &minor));
  // Versions are offered from the newest down, and each refusal leads to the next, until 8.10 is
  // accepted.
  EXPECT_EQ(asked, (std::vector<std::string>{"11.4", "10.34", "9.11", "8.10"}));
  int got = 0;
  EXPECT_EQ(IPC_GetThreadVersion(link->thread, &got), 8);
  EXPECT_EQ(got, 10);
  // The early frame can now be translated back to 300, so its handler runs from the queue.
  ORKferProcessQueue();
  EXPECT_EQ(gEvents, (std::vector<std::string>{"configure"}));

  ORKfer_Send(533, link->thread);
  Frame f;
  // Message 533 travels as 653 in version 8.10. The frame sent back below with type 653 must reach
  // the handler for 533, so the translation is checked in both directions.
  ASSERT_TRUE(link->peer->Expect([](const Frame &x) { return x.Number() == 653; }, 10000, &f));
  ipcwire::Header in;
  in.type = 653;
  link->peer->Send(ipcwire::EncodeFrame(in, ""));
  ASSERT_TRUE(process.PumpUntil([] { return gEvents.size() == 2; }));
  EXPECT_EQ(gEvents[1], "poweron");
}

TEST(DispatchVersion, PeerThatNeverNegotiates) {
  IPCProcess process;
  IPCLink *link = process.Connect("ORK", 1, 0x10000, true);
  IPC_SetCallTimeout(link->thread, 300000);
  LogCapture log;
  // A message from 128 up waits for negotiation; the time-out ends the wait,
  // drops the unsent frame and the peer.
  EXPECT_EQ(ORKfer_Send(533, link->thread), IPC_SEND_TIMED_OUT);
  EXPECT_TRUE(log.Contains("ORkfer: Waiting for version negotiation..."));
  EXPECT_TRUE(log.Contains("IPC: Call timeout (ORK_RequestPowerOn), disconnecting thread ORK."))
      << log.Text();
  EXPECT_TRUE(link->disconnected);
  // Confirms that the waiting frame was discarded and not written when the wait ended.
  EXPECT_FALSE(link->peer->ExpectNumber(533, 200, nullptr));
}

TEST(DispatchVersion, EarlyReplyIsDroppedNotQueued) {
  IPCProcess process;
  IPCLink *link = process.Connect("ORK", 1, 0x10000, true);
  LogCapture log;
  // Unlike an early request, which is queued until the version is known, a reply is dropped at
  // once: no call can be waiting for it.
  link->peer->Send(ReplyFrame(300, 3, ""));
  ASSERT_TRUE(process.PumpUntil([&] { return log.Contains("dropping reply to message 300 (seq 3)"); }))
      << log.Text();
  EXPECT_EQ(link->thread->queuedIncoming, 0);
  EXPECT_FALSE(link->disconnected);
}

TEST(DispatchVersion, InitialCheckFailsWhenThePeerStaysSilent) {
  IPCProcess process;
  IPCLink *link = process.Connect("ORK", 1, 0x10000, true);
  // The peer has no rule for the initial message, so only this time-out ends the wait; the check
  // then reports the disconnect, not a mismatch.
  IPC_SetCallTimeout(link->thread, 300000);
  LogCapture log;
  EXPECT_FALSE(IPC_CheckInitial(link->thread));
  EXPECT_TRUE(log.Contains("IPC_CheckInitial: IPC protocol version negotiation failed because "
                           "thread disconnected."))
      << log.Text();
}

TEST(DispatchVersion, MismatchedInitialAnswerFails) {
  IPCProcess process;
  IPCLink *link = process.Connect("ORK", 1, 0x10000, true);
  link->peer->SetAnswer(IPC_MSG_INITIAL, [](const Frame &) {
    // The minor number comes first: the values 1 and 3 are logged as ORK version 3.1.
    return ReplyOf(IPC_MSG_INITIAL, {Value::Int(1), Value::Int(3)});
  });
  LogCapture log;
  EXPECT_FALSE(IPC_CheckInitial(link->thread));
  EXPECT_TRUE(log.Contains("IPC version negotiation version mismatch: UI: 2.1, ORK: 3.1"))
      << log.Text();
}

TEST(DispatchVersion, AnswersQueriesFor114Only) {
  IPCProcess process;
  IPCLink *link = process.Connect("ORK", 1, 0x10000, true);
  // Asks for 10.34 first and 11.4 second. Both replies name 11.4 as the version spoken; only the
  // last value says whether the one asked for is accepted. A refusal leaves the link open for the
  // second query.
  for (int minor : {34, 4}) {
    ipcwire::Header h;
    h.type = IPC_MSG_QUERY_INTERFACE;
    h.seq = static_cast<uint32_t>(minor);
    link->peer->Send(ipcwire::EncodeFrame(
        h, ArgsOf(2, {Value::Str("remoteUI-temp"), Value::Int(minor == 4 ? 11 : 10),
                      Value::Int(minor)})));
    Frame reply;
    ASSERT_TRUE(process.PumpUntil([&] {
      return link->peer->Expect([](const Frame &f) { return f.IsReply(); }, 0, &reply);
    }));
    std::vector<Value> r;
    ASSERT_TRUE(ipcwire::Decode("<d<d<d<a", reply.payload, &r));
    EXPECT_EQ(r[0].i, 11);
    EXPECT_EQ(r[1].i, 4);
    EXPECT_EQ(r[3].i, minor == 4 ? 1 : 0);
  }
  // Answering the accepted query also sets the version for this thread, with no query from this
  // side.
  EXPECT_EQ(link->thread->versionRow, IPCVersionNewest());
}

TEST(DispatchThreads, IdsPrioritiesAndLookups) {
  IPCProcess process;
  IPCLink *ork = process.Connect("ORK", 1, 0x10000);
  EXPECT_EQ(IPC_RolePriority("UI"), 2);
  EXPECT_EQ(IPC_RolePriority("ORK"), 4);
  EXPECT_EQ(IPC_RolePriority("brannockd"), -1);
  // The list holds the peers only: entry 0 is the ORK thread, although this process's own thread
  // exists too.
  EXPECT_EQ(IPCThreadListEntry(0), ork->thread);
  // This process is found under both type 2 and type 4.
  EXPECT_EQ(IPC_FindThreadByType(2), IPC_MyThread());
  EXPECT_EQ(IPC_FindThreadByType(4), IPC_MyThread());
  EXPECT_EQ(IPC_FindThreadByType(1), ork->thread);
  EXPECT_EQ(IPC_FindThreadByType(8), nullptr);
  EXPECT_EQ(IPC_MyThreadRoleSet(), 0x40000u);
  EXPECT_EQ(ork->thread->id, IPC_MyThreadID() + 1);
  // The process first has an id it chose itself, one below the peer's. IPC_LearnMyID asks the peer
  // and takes over the answer, 7, as both its thread id and its logical id.
  ork->peer->SetAnswer(IPC_MSG_CALLER_ID, [](const Frame &) {
    return ReplyOf(IPC_MSG_CALLER_ID, {Value::Int(7)});
  });
  IPC_LearnMyID(ork->thread);
  EXPECT_EQ(IPC_MyThreadID(), 7);
  EXPECT_EQ(IPC_MyThread()->logicalId, 7);
}

TEST(DispatchThreads, DefaultDisconnectExitsOnAnUnexpectedClose) {
  // Run in a child process because the default callback ends the process it runs in, with status
  // 1.
  ChildRun run = RunInChild([] {
    PanicObserve_EchoLog();
    IPCProcess process;
    IPCLink *link = process.Connect("ORK", 1, 0x10000);
    IPC_SetDisconnectCallback(link->thread, nullptr, nullptr);  // the default again
    link->peer->Close();
    // The condition is never true, so the pump goes on until the close is noticed and the callback
    // exits. Should that not happen, the child ends in some other way and Exited(1) fails.
    process.PumpUntil([] { return false; });
  });
  EXPECT_TRUE(run.Exited(1)) << run.err;
  EXPECT_NE(run.err.find("UI IPC Exiting because the \"ORK\" thread is unexpectedly gone."),
            std::string::npos)
      << run.err;
}

TEST(DispatchThreads, DefaultDisconnectAfterGoodbyeIsClean) {
  IPCProcess process;
  IPCLink *link = process.Connect("ORK", 1, 0x10000);
  IPC_SetDisconnectCallback(link->thread, nullptr, nullptr);
  LogCapture log;
  // The disconnect starts on this side and so is not unexpected: the default callback only logs,
  // and the test process goes on.
  IPC_DisconnectThread(link->thread);
  EXPECT_TRUE(log.Contains("UI IPC The \"ORK\" thread exited cleanly.")) << log.Text();
}

TEST(DispatchThreads, PoolHolds128Threads) {
  IPCProcess process;
  LogCapture log;
  std::vector<IPCThread *> made;
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, "AIO", 16, 0x200000, false);
  // Together with this process's own thread, 127 peers fill the pool of 128.
  for (int i = 0; i < 127; i++) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    IPCThread *t = IPC_DeclareThread(&desc, IPC_CreateTransport(IPC_TRANSPORT_FD, sv[0], true));
    ASSERT_NE(t, nullptr) << i;
    made.push_back(t);
  }
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  IPCTransport *transport = IPC_CreateTransport(IPC_TRANSPORT_FD, sv[0], true);
  EXPECT_EQ(IPC_DeclareThread(&desc, transport), nullptr);
  EXPECT_TRUE(log.Contains("IPC_DeclareThread failed (null) (was bug 5615)"));
  // A refused declaration does not take over the transport, so the caller still has to free it.
  IPC_FreeTransport(transport);
  close(sv[1]);
  // A freed peer's slot is reused from a count of listed peers.
  for (IPCThread *t : made) IPC_SetDisconnectCallback(t, [](IPCThread *, void *, bool) {}, nullptr);
  IPC_DisconnectThread(made[0]);
  IPC_FreeThread(made[0]);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[1]);
  IPCThread *again = IPC_DeclareThread(&desc, IPC_CreateTransport(IPC_TRANSPORT_FD, sv[0], true));
  ASSERT_NE(again, nullptr);
  // Freeing made[0] left 126 listed peers, at 0 to 125, so the new one is at 126, the end of the
  // list, and not in the place of the one that went.
  EXPECT_EQ(IPCThreadListEntry(126), again);
  IPC_SetDisconnectCallback(again, [](IPCThread *, void *, bool) {}, nullptr);
}

// Tearing the library down from inside a handler would free what the
// frame's run goes on with: either way is a fatal check, never a use of
// freed memory.
bool gResetInHandler = false;

TEST(DispatchDeathTest, ShutdownOrResetInsideAHandlerIsAFatalCheck) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "IPC_Reset" : "IPC_Shutdown");
    // Set before the death test starts its child, where the handler, which captures nothing, reads
    // it.
    gResetInHandler = reset;
    // The exit status tells the outcomes apart: 1 is the fatal check this test wants, 3 means the
    // frame could not be written, and 4 means the pump came back without the check having fired.
    EXPECT_EXIT(
        {
          PanicObserve_Start();
          IPCProcess process;
          IPCLink *raw = process.ConnectRaw("ORK", 1, 0x10000);
          ORKfer_SetHandler(kMarkModified, 6, [](IPCCall &) {
            if (gResetInHandler) IPC_Reset();
            else IPC_Shutdown();
          });
          std::string frame = FrameOf(kMarkModified, ArgsOf(kMarkModified, {Value::Int(1)}));
          if (write(raw->far, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
            _exit(3);
          }
          process.PumpUntil([] { return false; }, 20);
          _exit(4);
        },
        ::testing::ExitedWithCode(1), "ASSERT F\\([0-9]+\\):[0-9]+");
  }
}

}  // namespace
