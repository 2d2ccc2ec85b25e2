// The end of a peer's link across a socketpair: every whole frame the peer
// sent before its link ended runs before the loss is reported, whether the
// end is read in ground state, inside a handler that waits, or found by a
// write; and the library tells how a link ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "ipc/ipcthread.h"
#include "ipc/msgtable.h"
#include "ipc/orkfer.h"
#include "ipc/transport.h"
#include "ipc_fixture.h"
#include "ipcwire.h"
#include "support/log_capture.h"

namespace {

using ipcwire::Value;

constexpr int kMarkModified = 283;  // one-way, any sender, >d
constexpr int kPostRemote = 360;    // unsafe call, any sender, >d>s<v
constexpr int kGetVMID = 537;       // safe call to ORK, <d
constexpr int kRequestCommit = 126; // one-way to ORK, >s>d>d
constexpr int kFrames = 20;
constexpr int kRuns = 100;

std::vector<std::string> gEvents;

std::string Marks(int count) {
  std::string out;
  for (int i = 0; i < count; i++) out += FrameOf(kMarkModified, ArgsOf(kMarkModified, {Value::Int(i)}));
  return out;
}

IPCLinkEnd gEnd;

void NoteLost(IPCThread *thread, void *, bool) {
  gEvents.push_back("lost");
  gEnd = IPC_GetLinkEnd(thread);
}

bool WriteAll(int fd, const std::string &bytes) {
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::vector<std::string> Expected(const char *first) {
  std::vector<std::string> out;
  if (first != nullptr) out.push_back(first);
  for (int i = 0; i < kFrames; i++) out.push_back("mark " + std::to_string(i));
  out.push_back("lost");
  return out;
}

IPCThread *gCaller;

// The peer writes its last frames and closes in one go (as a peer sends a
// command's completion and goes). Wherever this process stands when it
// reads the end, the frames run first and the loss comes last.
TEST(LinkEnd, FramesSentBeforeTheEndRunBeforeTheLossIsReported) {
  enum Where { kGroundState, kInsideAWaitingHandler, kFoundByAWrite };
  struct Case {
    const char *name;
    Where where;
    const char *first;  // what this process does before the marks
  };
  const Case cases[] = {
      {"ground state", kGroundState, nullptr},
      {"inside a waiting handler", kInsideAWaitingHandler, "post ends, loss not reported"},
      {"found by a write", kFoundByAWrite, "call vanished"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (int run = 0; run < kRuns; run++) {
      SCOPED_TRACE(run);
      gEvents.clear();
      gEnd = IPC_LINK_UP;
      IPCProcess process;
      ORKfer_SetHandler(kMarkModified, 6, [](IPCCall &call) {
        gEvents.push_back("mark " + std::to_string(call.Int(0)));
      });
      // A handler that waits, in nested passes, until the link is down.
      ORKfer_SetHandler(kPostRemote, 6, [](IPCCall &) {
        while (!IPC_ThreadVanished(gCaller)) ORKfer_Dispatch(false);
        bool reported = !gEvents.empty() && gEvents.back() == "lost";
        gEvents.push_back(reported ? "post ends, loss reported" : "post ends, loss not reported");
      });
      IPCLink *link = process.ConnectRaw("ORK", 1, 0x10000);
      gCaller = link->thread;
      IPC_SetDisconnectCallback(link->thread, NoteLost, nullptr);
      std::string bytes = Marks(kFrames);
      if (c.where == kInsideAWaitingHandler) {
        bytes = FrameOf(kPostRemote, ArgsOf(kPostRemote, {Value::Int(0), Value::Str("x")})) + bytes;
      }
      ASSERT_TRUE(WriteAll(link->far, bytes));
      close(link->far);
      link->far = -1;
      if (c.where == kFoundByAWrite) {
        int32_t vmid = -1;
        if (ORKfer_Send(kGetVMID, link->thread, &vmid) == IPC_SEND_VANISHED) {
          gEvents.push_back("call vanished");
        }
      }
      ASSERT_TRUE(process.PumpUntil([] { return !gEvents.empty() && gEvents.back() == "lost"; }));
      EXPECT_EQ(gEvents, Expected(c.first));
      EXPECT_EQ(gEnd, IPC_LINK_CLOSED_BY_PEER);
      if (HasFailure()) return;
    }
  }
}

// How an orderly end is told (the faults are told where each is tested:
// malformed frames, time-outs, write limits, a failed handshake).
TEST(LinkEnd, TellsHowTheLinkEnded) {
  struct Case {
    const char *name;
    std::function<void(IPCLink *)> end;
    IPCLinkEnd expected;
    bool abnormal;
  };
  const Case cases[] = {
      {"peer closes", [](IPCLink *l) { close(l->far); l->far = -1; }, IPC_LINK_CLOSED_BY_PEER,
       false},
      {"disconnected here", [](IPCLink *l) { IPC_DisconnectThread(l->thread); },
       IPC_LINK_CLOSED_HERE, false},
      {"peer closes leaving data unread", [](IPCLink *l) {
         // The read then fails (connection reset): still the peer's close.
         ORKfer_Send(kRequestCommit, l->thread, "x", 1, 2);
         close(l->far);
         l->far = -1;
       },
       IPC_LINK_CLOSED_BY_PEER, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    IPCProcess process;
    IPCLink *link = process.ConnectRaw("ORK", 1, 0x10000);
    EXPECT_EQ(IPC_GetLinkEnd(link->thread), IPC_LINK_UP);
    c.end(link);
    ASSERT_TRUE(process.PumpUntil([&] { return link->disconnected; }));
    EXPECT_EQ(link->end, c.expected) << IPC_LinkEndText(link->end);
    EXPECT_EQ(IPC_LinkEndIsAbnormal(link->end), c.abnormal);
  }
  EXPECT_STREQ(IPC_LinkEndText(IPC_LINK_CLOSED_BY_PEER), "closed by the peer");
  EXPECT_STREQ(IPC_LinkEndText(IPC_LINK_HANDSHAKE), "secure handshake failed");
}

void NoteEnd(IPCThread *thread, void *data, bool) {
  *static_cast<IPCLinkEnd *>(data) = IPC_GetLinkEnd(thread);
}

// A descriptor that cannot be read as a stream (a directory) fails its
// first read: a fault, not a close.
TEST(LinkEnd, AFailedReadIsAnIOError) {
  IPCProcess process;
  int fd = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, "ORK", 1, 0x10000, false);
  IPCThread *thread = IPC_DeclareThread(&desc, IPC_CreateTransport(IPC_TRANSPORT_FD, fd, false));
  ASSERT_NE(thread, nullptr);
  IPCLinkEnd end = IPC_LINK_UP;
  IPC_SetDisconnectCallback(thread, NoteEnd, &end);
  IPC_StartThread(thread);
  ASSERT_TRUE(process.PumpUntil([&] { return end != IPC_LINK_UP; }));
  EXPECT_EQ(end, IPC_LINK_IO_ERROR);
  EXPECT_TRUE(IPC_LinkEndIsAbnormal(end));
}

}  // namespace
