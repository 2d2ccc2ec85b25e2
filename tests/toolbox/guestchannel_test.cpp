// The message channel's state machine against the recording simulation:
// piecewise and block transfers, restarts, empty receives, buffer growth,
// wrong channel answers, the failure report, refused close, the open
// fallback, the size cap; then the four Tcl commands in an interpreter
// without Tk.
#include <gtest/gtest.h>

#include <tcl.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/simport.h"
#include "toolbox/guestchannel.h"
#include "toolbox/tbcommands.h"

namespace {

using hostsim::Op;

// The sub-command (or block operation) of each recorded channel call, and
// its ebx, as "s<sub>:<ebx>" / "send:<n>" / "recv:<n>".
std::vector<std::string> Trace(const hostsim::Hypervisor &hv, size_t from = 0) {
  // For an ordinary call the upper half of ecx is the sub-command and ebx is printed in hex
  // without leading zeros; for a block operation ecx is the byte count, printed in decimal. A
  // block send of 1000 bytes therefore reads "s1:3E8", "send:1000". Passing a start index leaves
  // out the calls recorded before it.
  std::vector<std::string> out;
  for (size_t i = from; i < hv.calls.size(); ++i) {
    const hostsim::CallRecord &c = hv.calls[i];
    char b[48];
    if (c.op == Op::Call) {
      snprintf(b, sizeof b, "s%u:%X", c.in.ecx >> 16, c.in.ebx);
    } else {
      snprintf(b, sizeof b, "%s:%u", c.op == Op::SendBlock ? "send" : "recv", c.in.ecx);
    }
    out.push_back(b);
  }
  return out;
}

using V = std::vector<std::string>;

// Each test has its own simulated port and so its own call record. The port must be declared
// before hv, which is a reference into it. Open sets mark behind its own calls, so Trace(hv, mark)
// starts with the first call made after opening.
class Channel : public ::testing::Test {
 protected:
  SimPort port;
  hostsim::Hypervisor &hv = port.hv;
  Message_Channel *Open(uint32_t proto = kGuestChannelRpci) {
    Message_Channel *ch = GuestChannel_Open(proto);
    EXPECT_NE(nullptr, ch);
    mark = hv.calls.size();
    return ch;
  }
  // Clears refuseClose first, so that a test which made the host refuse can still release its
  // channel here.
  void Close(Message_Channel *ch) {
    hv.refuseClose = false;
    EXPECT_TRUE(GuestChannel_Close(ch));
  }
  size_t mark = 0;
};

// The second channel is examined because its id is 1; with id 0, a missing id in edx would go
// unnoticed. Block support is off so that the last call is an ordinary piece, with 30 in the low
// half of ecx and sub-command 2 in the high half. The cookies travel in esi and edi.
TEST_F(Channel, OpenCarriesIdAndCookiesIntoEveryCall) {
  hv.blockSupport = false;
  Message_Channel *first = Open();
  Message_Channel *ch = Open();
  ASSERT_EQ(2u, hv.OpenChannels());
  EXPECT_EQ(1, ch->id);
  EXPECT_EQ(hv.calls[1].in.ebx, kGuestChannelRpci | 0x80000000u);
  ASSERT_TRUE(GuestChannel_Send(ch, "x", 1));
  const hostsim::Regs &in = hv.calls.back().in;
  EXPECT_EQ(1u, in.edx >> 16);
  EXPECT_EQ(ch->cookieHigh, in.esi);
  EXPECT_EQ(ch->cookieLow, in.edi);
  EXPECT_EQ(30u | (2u << 16), in.ecx);
  Close(first);
  Close(ch);
}

// The open is tried with bit 0x80000000 set and, when that is refused, once more without it, which
// makes two calls. With one channel open and the limit at 1, the next open returns null.
TEST_F(Channel, OpenFallsBackWithoutTheHighBitAndFailsAtTheLimit) {
  hv.acceptHighBitOpen = false;
  Message_Channel *ch = Open(kGuestChannelTclo);
  ASSERT_EQ(2u, hv.calls.size());
  EXPECT_EQ(kGuestChannelTclo | 0x80000000u, hv.calls[0].in.ebx);
  EXPECT_EQ(kGuestChannelTclo, hv.calls[1].in.ebx);
  hv.channelLimit = 1;
  EXPECT_EQ(nullptr, GuestChannel_Open(kGuestChannelRpci));
  Close(ch);
}

// Pieces carry four bytes, lowest byte first: "hell" becomes 6C6C6568, and the remaining "o" goes
// alone as 6F with the upper bytes zero. The size announced in the first call tells the host that
// only one byte of the last piece counts.
TEST_F(Channel, PiecewiseSendOfFiveBytes) {
  hv.blockSupport = false;
  Message_Channel *ch = Open();
  ASSERT_TRUE(GuestChannel_Send(ch, "hello", 5));
  EXPECT_EQ((V{"s1:5", "s2:6C6C6568", "s2:6F"}), Trace(hv, mark));
  EXPECT_EQ((V{"hello"}), hv.rpciRequests);
  Close(ch);
}

TEST_F(Channel, BlockSendCarriesBufferAndSwappedCookies) {
  Message_Channel *ch = Open();
  std::string msg(1000, 'q');
  ASSERT_TRUE(GuestChannel_Send(ch, msg.data(), msg.size()));
  EXPECT_EQ((V{"s1:3E8", "send:1000"}), Trace(hv, mark));
  // esi now holds the data pointer, so the high cookie moves from esi to ebp while the low one
  // stays in edi. The pointer equals msg.data(), so the message is sent straight from the caller's
  // memory, without a copy.
  const hostsim::Regs &in = hv.calls.back().in;
  EXPECT_EQ(0x10000u, in.ebx);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(msg.data()), in.esi);
  EXPECT_EQ(ch->cookieLow, in.edi);
  EXPECT_EQ(ch->cookieHigh, in.ebp);
  EXPECT_EQ(msg, hv.rpciRequests.at(0));
  // An empty message is done at its size when the host offers blocks.
  mark = hv.calls.size();
  ASSERT_TRUE(GuestChannel_Send(ch, "", 0));
  EXPECT_EQ((V{"s1:0"}), Trace(hv, mark));
  Close(ch);
}

TEST_F(Channel, RestartOnTheThirdPieceSendsTheWholeMessageAgain) {
  hv.blockSupport = false;
  Message_Channel *ch = Open();
  // The count runs over calls, not pieces: the third call after arming is the second piece. The
  // sender then goes back to the size call and repeats all 12 bytes, and the host records one
  // request, not a partial one as well.
  hv.ArmRestart(3);
  ASSERT_TRUE(GuestChannel_Send(ch, "abcdefghijkl", 12));
  EXPECT_EQ((V{"s1:C", "s2:64636261", "s2:68676665", "s1:C", "s2:64636261", "s2:68676665",
               "s2:6C6B6A69"}),
            Trace(hv, mark));
  EXPECT_EQ((V{"abcdefghijkl"}), hv.rpciRequests);
  // A block send restarted by the host begins again at its size.
  hv.blockSupport = true;
  // Call 1 is the size and call 2 the block, so the restart hits the block itself.
  hv.ArmRestart(2);
  mark = hv.calls.size();
  ASSERT_TRUE(GuestChannel_Send(ch, "xyz", 3));
  EXPECT_EQ((V{"s1:3", "send:3", "s1:3", "send:3"}), Trace(hv, mark));
  Close(ch);
}

TEST_F(Channel, SendFailsWhenTheHostRefuses) {
  Message_Channel *ch = Open();
  // The cookie is changed in a copy, so the real channel keeps its own and can still be closed at
  // the end.
  Message_Channel copy = *ch;
  copy.cookieLow ^= 1;  // the host knows no such channel
  EXPECT_FALSE(GuestChannel_Send(&copy, "a", 1));
  Close(ch);
}

TEST_F(Channel, ReceiveEmptyPiecewiseAndBlock) {
  Message_Channel *ch = Open();
  const char *msg = nullptr;
  // A size of 99 and a null pointer are values that the call has to replace: an empty receive
  // gives size 0 and a valid empty string. It ends after the size call, with no payload and no
  // acknowledgement.
  size_t size = 99;
  ASSERT_TRUE(GuestChannel_Receive(ch, &msg, &size));
  EXPECT_EQ(0u, size);
  EXPECT_STREQ("", msg);
  EXPECT_EQ((V{"s3:0"}), Trace(hv, mark));

  hv.blockSupport = false;
  // The reply has 7 bytes, so it takes two pieces of up to four, followed by the acknowledgement
  // s5. The send has to come first, since the host answers a request.
  hv.rpciDefaultReply = "1 hello";
  ASSERT_TRUE(GuestChannel_Send(ch, "q", 1));
  mark = hv.calls.size();
  ASSERT_TRUE(GuestChannel_Receive(ch, &msg, &size));
  EXPECT_EQ(std::string("1 hello"), std::string(msg, size));
  EXPECT_EQ((V{"s3:0", "s4:1", "s4:1", "s5:1"}), Trace(hv, mark));

  hv.blockSupport = true;
  ASSERT_TRUE(GuestChannel_Send(ch, "q", 1));
  mark = hv.calls.size();
  ASSERT_TRUE(GuestChannel_Receive(ch, &msg, &size));
  EXPECT_EQ(std::string("1 hello"), std::string(msg, size));
  EXPECT_EQ((V{"s3:0", "recv:7", "s5:1"}), Trace(hv, mark));
  // The call after the size is the block receive. Here edi holds the destination, so the cookies
  // sit in esi (high) and ebp (low), unlike in a block send.
  const hostsim::Regs &in = hv.calls[mark + 1].in;
  EXPECT_EQ(0x10000u, in.ebx);
  EXPECT_EQ(ch->cookieHigh, in.esi);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ch->buffer), in.edi);
  EXPECT_EQ(ch->cookieLow, in.ebp);
  Close(ch);
}

// The buffer is one byte larger than the longest message so far, to hold a final NUL: 10 gives 11,
// 100 gives 101, and 50 leaves it at 101. In that last round msg[50] still held an 'r' from the
// message before, so the check also shows that the NUL is written on each receive.
TEST_F(Channel, BufferGrowsToTheLargestMessageAndIsReused) {
  Message_Channel *ch = Open();
  const char *msg;
  size_t size;
  for (auto [len, want] : std::vector<std::pair<size_t, uint32_t>>{{10, 11}, {100, 101}, {50, 101}}) {
    hv.rpciDefaultReply = std::string(len, 'r');
    ASSERT_TRUE(GuestChannel_Send(ch, "q", 1));
    ASSERT_TRUE(GuestChannel_Receive(ch, &msg, &size));
    EXPECT_EQ(len, size);
    EXPECT_EQ(want, ch->bufferSize);
    EXPECT_EQ('\0', msg[size]);
  }
  Close(ch);
}

TEST_F(Channel, ReceiveRestartsFromTheSize) {
  hv.blockSupport = false;
  hv.rpciDefaultReply = "1 abcdef";
  Message_Channel *ch = Open();
  ASSERT_TRUE(GuestChannel_Send(ch, "q", 1));
  // Armed after the send, so that counting starts with the receive. Call 3 is the second of the
  // two pieces that the 8 bytes need; the receiver asks for the size again and reads both pieces
  // anew.
  hv.ArmRestart(3);
  mark = hv.calls.size();
  const char *msg;
  size_t size;
  ASSERT_TRUE(GuestChannel_Receive(ch, &msg, &size));
  EXPECT_EQ("1 abcdef", std::string(msg, size));
  EXPECT_EQ((V{"s3:0", "s4:1", "s4:1", "s3:0", "s4:1", "s4:1", "s5:1"}), Trace(hv, mark));
  Close(ch);
}

TEST_F(Channel, WrongChannelAnswersAndTheFailureReport) {
  const char *msg;
  size_t size;
  hv.rpciDefaultReply = "1 abcdef";
  Message_Channel *ch = Open();
  // wrongEdxAt counts calls from the size request, and 0 leaves the wrong answer unarmed. In the
  // traces an ebx of 1 goes with a good step and 0 with the failure report, which is sent as s4
  // while bytes are still counted as unread and as s5 once none are.
  struct Row {
    const char *name;
    bool block;
    int wrongEdxAt;
    bool failStatus;
    V trace;
  } rows[] = {
      // A wrong answer to the size: failure without a report.
      {"size", false, 1, false, {"s3:0"}},
      // A wrong answer to a piece: the report names the bytes still to read.
      {"piece", false, 2, false, {"s3:0", "s4:1", "s4:0"}},
      // The host refuses the acknowledgement after all pieces: report by status.
      {"ack piecewise", false, 0, true, {"s3:0", "s4:1", "s4:1", "s5:1", "s5:0"}},
      // A block receive does not lower the count: the report is a payload call.
      {"ack block", true, 0, true, {"s3:0", "recv:8", "s5:1", "s4:0"}},
  };
  // The rows share one channel, so each send also shows that the failed receive before it left the
  // channel usable.
  for (const Row &r : rows) {
    hv.blockSupport = r.block;
    hv.failReceiveStatus = r.failStatus;
    ASSERT_TRUE(GuestChannel_Send(ch, "q", 1));
    if (r.wrongEdxAt) hv.ArmWrongEdx(r.wrongEdxAt);
    mark = hv.calls.size();
    EXPECT_FALSE(GuestChannel_Receive(ch, &msg, &size)) << r.name;
    EXPECT_EQ(r.trace, Trace(hv, mark)) << r.name;
  }
  Close(ch);
}

TEST_F(Channel, HostSizeBeyondTheCapFailsWithTheReport) {
  Message_Channel *ch = Open();
  hv.rpciDefaultReply = "1 x";
  const char *msg;
  size_t size;
  // The two sizes are the largest 32-bit value and the first one above the cap.
  for (uint64_t announced : {uint64_t{0xFFFFFFFF}, kGuestChannelMaxMessage + 1}) {
    ASSERT_TRUE(GuestChannel_Send(ch, "q", 1));
    hv.forceReplySize = announced;
    mark = hv.calls.size();
    EXPECT_FALSE(GuestChannel_Receive(ch, &msg, &size));
    EXPECT_EQ((V{"s3:0", "s4:0"}), Trace(hv, mark));
    // The size is refused before any buffer is allocated, and the trace shows no piece being read.
    EXPECT_EQ(0u, ch->bufferSize);
  }
  // At the cap the message is taken.
  hv.forceReplySize = kGuestChannelMaxMessage;
  ASSERT_TRUE(GuestChannel_Send(ch, "q", 1));
  EXPECT_TRUE(GuestChannel_Receive(ch, &msg, &size));
  EXPECT_EQ(kGuestChannelMaxMessage, size);
  Close(ch);
}

// After a refused close the channel object still exists and still belongs to the caller, who may
// send on it and must close it again. Only an accepted close releases it.
TEST_F(Channel, RefusedCloseKeepsTheChannelUsable) {
  Message_Channel *ch = Open();
  hv.refuseClose = true;
  EXPECT_FALSE(GuestChannel_Close(ch));
  EXPECT_TRUE(GuestChannel_Send(ch, "still", 5));
  Close(ch);
  EXPECT_EQ(0u, hv.OpenChannels());
}

// Runs the commands in a bare interpreter on the simulated port. Eval gives the completion code
// and Result the text, which has to be read before the next Eval replaces it.
class MessageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    interp = Tcl_CreateInterp();
    ToolboxCommands_Register(interp);
  }
  void TearDown() override { Tcl_DeleteInterp(interp); }
  int Eval(const std::string &script) { return Tcl_Eval(interp, script.c_str()); }
  std::string Result() { return Tcl_GetStringResult(interp); }
  SimPort port;
  Tcl_Interp *interp = nullptr;
};

TEST_F(MessageCommands, RoundTripInAProcedure) {
  port.hv.rpciReplies.push_back({"tools.set.version", "1 \xE9t\xE9"});
  ASSERT_EQ(TCL_OK, Eval(R"(
    proc rpc {text} {
      set h [Message_Open 0x49435052]
      if {$h eq "Message_Channel_p_0x00000000"} { error "no channel" }
      set req $text
      if {![Message_Send $h req]} { error "send" }
      if {![Message_Receive $h reply]} { error "receive" }
      Message_Close $h
      return $reply
    }
    rpc "tools.set.version 5190 \u00e9"
  )")) << Result();
  // Text crosses the channel as one byte per character: the host's E9 arrives as a character that
  // Tcl's UTF-8 result shows as C3 A9, and the request goes out with a single E9.
  EXPECT_EQ("1 \xC3\xA9t\xC3\xA9", Result());
  EXPECT_EQ("tools.set.version 5190 \xE9", port.hv.rpciRequests.at(0));
  EXPECT_EQ(0u, port.hv.OpenChannels());
}

TEST_F(MessageCommands, EmptyReceiveSetsTheEmptyText) {
  // The variable starts as "old" so that an empty message has to overwrite it, not just leave it
  // alone. The command still returns 1, because an empty receive is a success.
  ASSERT_EQ(TCL_OK, Eval("set h [Message_Open 1330402132]; set v old; Message_Receive $h v"));
  EXPECT_EQ("1", Result());
  ASSERT_EQ(TCL_OK, Eval("set v"));
  EXPECT_EQ("", Result());
  EXPECT_EQ(TCL_OK, Eval("Message_Close $h"));
}

// The number of arguments is checked before the handle, as "Message_Send a" shows. A handle must
// have the right prefix and also name an open channel: 0x7FFFFFFF is well formed but was not
// handed out, and it is rejected, not used as a pointer.
TEST_F(MessageCommands, ArgumentErrors) {
  struct Row {
    const char *script;
    int code;
    const char *result;
  } rows[] = {
      {"Message_Open", TCL_ERROR, "Invalid number of arguments"},
      {"Message_Open 1 2", TCL_ERROR, "Invalid number of arguments"},
      {"Message_Open word", TCL_ERROR, "Invalid 1st argument"},
      {"Message_Send Message_Channel_p_0x00000000 v", TCL_ERROR, "Invalid 1st argument"},
      {"Message_Send Message_Channel_p_0x7FFFFFFF v", TCL_ERROR, "Invalid 1st argument"},
      {"Message_Send 0x1234 v", TCL_ERROR, "Invalid 1st argument"},
      {"Message_Send a", TCL_ERROR, "Invalid number of arguments"},
      {"Message_Receive Message_Channel_p_0x00000000 v", TCL_ERROR, "Invalid 1st argument"},
      {"Message_Close Message_Channel_p_0x00000000", TCL_ERROR, "Invalid 1st argument"},
      {"Message_Close", TCL_ERROR, "Invalid number of arguments"},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(r.code, Eval(r.script)) << r.script;
    EXPECT_EQ(r.result, Result()) << r.script;
  }
  // A variable that cannot be read, or set: Tcl's own message.
  ASSERT_EQ(TCL_OK, Eval("set h [Message_Open 0x49435052]"));
  EXPECT_EQ(TCL_ERROR, Eval("Message_Send $h nosuchvar"));
  EXPECT_EQ("can't read \"nosuchvar\": no such variable", Result());
  port.hv.rpciDefaultReply = "1 ";
  // The send leaves a reply waiting, so the receive below gets as far as storing it. An empty
  // array is enough to make a plain set of arr fail.
  ASSERT_EQ(TCL_OK, Eval("set m x; Message_Send $h m; array set arr {}"));
  EXPECT_EQ(TCL_ERROR, Eval("Message_Receive $h arr"));
  EXPECT_EQ("can't set \"arr\": variable is array", Result());
  EXPECT_EQ(TCL_OK, Eval("Message_Close $h"));
}

// Follows a handle through its life. A refused open is no Tcl error but gives the all-zero handle.
// A refused close returns 0 and keeps the handle valid, so the next close can return 1. After that
// the handle is no longer known, and a third close is an argument error.
TEST_F(MessageCommands, FailedOpenCloseAndStaleHandles) {
  port.hv.channelLimit = 0;
  ASSERT_EQ(TCL_OK, Eval("Message_Open 0x49435052"));
  EXPECT_EQ("Message_Channel_p_0x00000000", Result());
  port.hv.channelLimit = 8;
  ASSERT_EQ(TCL_OK, Eval("set h [Message_Open 0x49435052]"));
  port.hv.refuseClose = true;
  ASSERT_EQ(TCL_OK, Eval("Message_Close $h"));
  EXPECT_EQ("0", Result());
  port.hv.refuseClose = false;
  ASSERT_EQ(TCL_OK, Eval("Message_Close $h"));
  EXPECT_EQ("1", Result());
  EXPECT_EQ(TCL_ERROR, Eval("Message_Close $h"));
  EXPECT_EQ("Invalid 1st argument", Result());
}

}  // namespace
