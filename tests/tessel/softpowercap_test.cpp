// The soft power call at the cap of the peer's incoming queue, in process
// with the legacy peer played over a real socketpair: the guest's answer
// to the soft halt lies behind more reports than the queue may hold. The
// call's wait runs only the reports that make room for the answer. A state
// report further back runs after the call, so the hard request the refusal
// brings goes out while the machine is still the one the request was
// served for, and the report then ends the request; a state report among
// those that had to run ends the request inside the call, and no hard
// request follows it.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "bridge_process.h"
#include "ipc/msgtable.h"
#include "ipc/orkfer.h"
#include "runtime/appstate.h"
#include "tessel/busy.h"
#include "tessel/ipcsend.h"
#include "tessel/peer.h"
#include "tessel/peerstate.h"
#include "tessel/power.h"

namespace {

using ipcwire::Value;

constexpr int kCap = 16;
// Frames the peer sends ahead of its answer; one of them reports the new state.
constexpr int kAhead = 20;
// Reports that run inside the call to make room for the answer.
constexpr int kInside = kAhead + 1 - kCap;

std::vector<std::string> gEvents;

IPCSendStatus RecordingSend(int msgNumber, IPCThread *peer, va_list args) {
  IPCMessageEntry *row = ORKferRow(msgNumber);
  std::string name = row != nullptr && row->name != nullptr ? row->name : "?";
  bool power = name.rfind("ORK_Request", 0) == 0;
  if (power) gEvents.push_back("send " + name);
  IPCSendStatus status = ORKfer_SendV(msgNumber, peer, args);
  if (power) gEvents.push_back("returned " + name);
  return status;
}

const IPCMessageRowData *Row(const char *name) { return ipcwire::FindRowByName(name); }

void RecordReport(IPCCall &call) {
  gEvents.push_back("report " + std::string(call.Str(1)));
  TesselOnGuiReplaceStatusMessage2(call);
}

void RecordState(IPCCall &call) {
  gEvents.push_back("state");
  TesselOnGuiAppStateChangeStateCallback(call);
}

std::string PeerFrame(const char *name, const std::vector<Value> &values, uint32_t seq) {
  const IPCMessageRowData *row = Row(name);
  ipcwire::Header h;
  h.seq = seq;
  h.type = static_cast<uint16_t>(row->number);
  h.pri = 4;
  return ipcwire::EncodeFrame(h, ipcwire::Encode(ipcwire::Split(row->signature).args, values));
}

// The frames ahead of the answer: status reports numbered by their place,
// the state report at its own.
std::string Ahead(int stateAt) {
  std::string bytes;
  for (int i = 1; i <= kAhead; i++) {
    bytes += i == stateAt ? PeerFrame("Gui_AppStateChangeStateCallback",
                                       {Value::Int(0), Value::Int(TESSEL_APPSTATE_POWERED_OFF)},
                                       700000 + i)
                           : PeerFrame("Gui_ReplaceStatusMessage2",
                                       {Value::Int(8001), Value::Str(std::to_string(i)), Value::Int(0)},
                                       700000 + i);
  }
  return bytes;
}

class SoftPowerCap : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Bridge().ok());
    gEvents.clear();
    ORKfer_SetHandler(Row("Gui_ReplaceStatusMessage2")->number,
                      Row("Gui_ReplaceStatusMessage2")->destMask, RecordReport);
    ORKfer_SetHandler(Row("Gui_AppStateChangeStateCallback")->number,
                      Row("Gui_AppStateChangeStateCallback")->destMask, RecordState);
    TesselSend_Install(RecordingSend);
    IPC_SetIncomingLimits(kCap, 0);
  }
  void TearDown() override {
    IPC_SetIncomingLimits(IPC_DEFAULT_INCOMING_FRAMES, IPC_DEFAULT_INCOMING_BYTES);
    TesselSend_Install(nullptr);
    ORKfer_SetHandler(Row("Gui_ReplaceStatusMessage2")->number,
                      Row("Gui_ReplaceStatusMessage2")->destMask, TesselOnGuiReplaceStatusMessage2);
    ORKfer_SetHandler(Row("Gui_AppStateChangeStateCallback")->number,
                      Row("Gui_AppStateChangeStateCallback")->destMask,
                      TesselOnGuiAppStateChangeStateCallback);
  }
  BridgeProcess &b = Bridge();
};

// The state report's place among the frames ahead of the answer: behind
// those that must run inside the call, or among them.
TEST_P(SoftPowerCap, TheWaitRunsOnlyWhatMakesRoomAndAnEndedRequestGetsNoHardRequest) {
  const int stateAt = GetParam();
  const bool inside = stateAt <= kInside;
  Vmdb_Set(b.ctx(), "ork/execState/val", "poweredOn");
  TesselSetLastExecValue(TESSEL_APPSTATE_POWERED_ON);
  Vmdb_SetBool(b.ctx(), "ork/caps/softExecStateChange", 1);
  ipcwire::RawPeer &peer = b.peer();
  // The guest refuses, after the reports.
  peer.SetAnswer(Row("ORK_RequestSoftHalt")->number, [&peer, stateAt](const ipcwire::Frame &call) {
    peer.Send(Ahead(stateAt));
    peer.SendReply(call, ipcwire::Encode(ipcwire::Split(Row("ORK_RequestSoftHalt")->signature).reply,
                                         {Value::Bool(false)}));
    return std::optional<std::string>();
  });

  char index[VMDB_PATH_BUF_SIZE], abs[VMDB_PATH_BUF_SIZE];
  ASSERT_GE(Vmdb_NewArrayIndex(b.ctx(), "cmd/##", index), 0);
  ASSERT_GE(Vmdb_ResolvePath(b.ctx(), index, abs), 0);
  std::string cmd = abs;
  if (cmd.back() != '/') cmd += '/';
  Vmdb_TxBegin(b.ctx());
  Vmdb_Set(b.ctx(), (cmd + "op").c_str(), "powerOff");
  Vmdb_Set(b.ctx(), (cmd + "op/powerOff/in/softOption").c_str(), "soft");
  Vmdb_TxEnd(b.ctx(), 1);
  ASSERT_TRUE(b.Pump([&] {
    std::string s = b.Get(cmd + "status");
    return s == "done" || s == "error";
  }));
  const size_t events = (inside ? 2 : 4) + kAhead;
  ASSERT_TRUE(b.Pump([&] { return gEvents.size() >= events; }));

  // Inside the call: as many reports as the answer needed room for.
  std::vector<std::string> want = {"send ORK_RequestSoftHalt"};
  for (int i = 1; i <= kInside; i++) {
    want.push_back(i == stateAt ? "state" : "report " + std::to_string(i));
  }
  want.push_back("returned ORK_RequestSoftHalt");
  if (!inside) want.insert(want.end(), {"send ORK_RequestPowerOff", "returned ORK_RequestPowerOff"});
  for (int i = kInside + 1; i <= kAhead; i++) {
    want.push_back(i == stateAt ? "state" : "report " + std::to_string(i));
  }
  EXPECT_EQ(gEvents, want);
  EXPECT_EQ(b.Get(cmd + "status"), "done");
  EXPECT_EQ(b.Get("ork/execState/val"), "poweredOff");
  EXPECT_EQ(b.Get("ork/execState/new"), "<unset>");
  EXPECT_EQ(TesselBusyType(), TESSEL_BUSY_NONE);
  if (!inside) {
    std::vector<Value> none;
    EXPECT_TRUE(b.AwaitMessage("ORK_RequestPowerOff", &none));
  }
  EXPECT_FALSE(TesselPeerLinkEnded());
}

INSTANTIATE_TEST_SUITE_P(StateReportPlace, SoftPowerCap, ::testing::Values(7, 3),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return info.param > kInside ? "BehindTheRoomMade" : "AmongTheRoomMade";
                         });

}  // namespace
