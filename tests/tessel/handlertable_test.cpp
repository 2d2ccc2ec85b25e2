// The bridge's handler table and the peer connection's fatal checks: the
// choose-file call answers with a text as its row says (the bridge has no
// chooser, so the text is none), and a peer thread that cannot be declared
// ends the process with the connection's fixed source number.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bridge_process.h"
#include "ipc/ipcthread.h"
#include "ipc/msgtable.h"
#include "runtime/poll.h"
#include "support/log_capture.h"
#include "support/panic_observe.h"
#include "tessel/entry.h"
#include "tessel/handlertable.h"
#include "tessel/ipcnames.h"
#include "tessel/peer.h"

namespace {

using ipcwire::Value;

// Runs before any bridge exists in this process: the child fills the IPC
// thread table, so the peer's thread cannot be declared.
TEST(PeerFatal, AnUndeclarableThreadNamesTheConnectionsSourceNumber) {
  ChildRun run = RunInChild([] {
    PanicObserve_Start();
    Poll_Setup(0);
    TesselInitIpc();
    IPCThreadDesc desc;
    IPC_InitThreadDesc(&desc, "filler", 1, 0x10000, false);
    for (int i = 0; i < IPC_MAX_THREADS && IPC_DeclareThread(&desc, nullptr) != nullptr; ++i) {
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) _exit(3);
    TesselSetPeerLink({sv[0], false});
    TesselConnect(nullptr);
    _exit(4);
  });
  EXPECT_TRUE(run.Exited(1)) << run.status << run.err;
  EXPECT_NE(run.err.find("NOT_IMPLEMENTED F(4511):"), std::string::npos) << run.err;
}

TEST(HandlerTable, ChooseFileIsRegisteredWithATextResult) {
  size_t count = 0;
  const TesselHandlerRow *rows = TesselHandlerTable(&count);
  const TesselHandlerRow *row = nullptr;
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].number == TesselMsgNumber("Msg_ChooseFile")) row = &rows[i];
  }
  ASSERT_NE(row, nullptr);
  EXPECT_NE(row->text, nullptr);
  EXPECT_EQ(row->none, nullptr);
  ASSERT_TRUE(Bridge().ok());
  EXPECT_NE(ORKferRow(row->number)->handlerString, nullptr);
}

// Over the link: the peer's call is answered with the null text, and the
// log says the chooser is missing.
TEST(HandlerTable, ThePeersChooseFileCallGetsNoFile) {
  BridgeProcess &b = Bridge();
  ASSERT_TRUE(b.ok());
  LogCapture log;
  for (int round = 0; round < 2; ++round) {
    uint32_t seq = b.Send("Msg_ChooseFile", {Value::Str("Open"), Value::Str("/vms/a.cfg")});
    std::vector<Value> reply;
    ASSERT_TRUE(b.AwaitReply(seq, &reply));
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].type, 's');
    EXPECT_FALSE(reply[0].s.has_value());
  }
  EXPECT_EQ(log.Count("The client side of Msg_ChooseFile is not implemented. Returning NULL"), 2u)
      << log.Text();
}

}  // namespace
