// A fixture for the in-process dialog tests: the peer's dialogs arrive over
// its socket, the console's writes go straight into the bridge's database,
// and the peer's replies are read off its inbox.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_process.h"
#include "nested_step.h"
#include "tessel/dialog.h"
#include "vmdb/vmdb.h"

class PeerDialogsTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(Bridge().ok());
    b.AnswerTheUsersPoll();
  }

  // A dialog of the peer with sequence number seq, queued without waiting;
  // its event's path.
  std::string Queue(int32_t seq, const std::string &text = "post") {
    uint64_t before = TesselNewestEvent();
    b.Send("Gui_DialogRemote", {ipcwire::Value::Int(0), ipcwire::Value::Int(0),
                                ipcwire::Value::Str(text), ipcwire::Value::Strs({}),
                                ipcwire::Value::Int(seq)});
    EXPECT_TRUE(b.Pump([&] { return TesselNewestEvent() > before; }));
    return EventPath(TesselNewestEvent());
  }

  void Set(const std::string &path, const char *value) {
    EXPECT_GE(Vmdb_Set(b.ctx(), path.c_str(), value), 0) << path;
  }

  // The peer's frames run in order: once its next call is answered, what
  // it sent before has run.
  void Sync() {
    std::vector<ipcwire::Value> reply;
    ASSERT_TRUE(b.AwaitReply(b.Send("IPCTest_ReturnInt", {ipcwire::Value::Int(1)}), &reply));
  }

  // The next PUI_DialogReply the peer receives, as "seq,choice,suppress".
  std::string NextReply() {
    std::vector<ipcwire::Value> v;
    if (!b.AwaitMessage("PUI_DialogReply", &v) || v.size() != 3) return "<none>";
    return std::to_string(v[0].i) + "," + std::to_string(v[1].i) + "," + std::to_string(v[2].i);
  }

  BridgeProcess &b = Bridge();
};
