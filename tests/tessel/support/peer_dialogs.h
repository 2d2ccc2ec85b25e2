// A fixture for the in-process dialog tests: the peer's dialogs arrive over
// its socket, the console's writes go straight into the bridge's database,
// and the peer's replies are read off its inbox. The tests of one program
// share one bridge, its database and its dialog records: each test starts
// as the first dialog of a session does, whatever ran before it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_process.h"
#include "nested_step.h"
#include "tessel/db.h"
#include "tessel/dialog.h"
#include "vmdb/vmdb.h"

class PeerDialogsTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(Bridge().ok());
    b.AnswerTheUsersPoll();
    StartWithoutDialogs();
  }

  // What an earlier test left would change what this one sees: its events
  // (an unanswered one stops the purge, an answered one holds a sequence
  // number a revoke finds first), the numbering, the once-only log lines,
  // and replies the peer has not taken. Once what the peer sent has run and
  // the answer watch has heard of every write, the events go, the dialog
  // records start afresh and the peer's inbox is emptied.
  void StartWithoutDialogs() {
    Sync();
    Vmdb_DeliverUpdates(TesselCtxPipe());
    ASSERT_GE(Vmdb_TxBegin(b.ctx()), 0);
    ASSERT_GE(Vmdb_Unset(b.ctx(), "msg/event"), 0);
    ASSERT_GE(Vmdb_TxEnd(b.ctx(), 1), 0);
    Vmdb_DeliverUpdates(TesselCtxPipe());
    TesselDialog_Reset();
    while (b.peer().Expect([](const ipcwire::Frame &) { return true; }, 0, nullptr)) {
    }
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
