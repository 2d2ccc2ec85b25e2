// The bridge's own sends to its peer go through its sender: with a sender
// installed before the in-process bridge starts, the start-up's
// registrations and a console's answer to a dialog of the peer reach the
// sender, and none of them the peer's socket. What the libraries below the
// bridge send for it (the IPC library's link messages, the runtime's
// configuration reads and application-state queries) passes by the sender
// and reaches the socket, exactly those.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "bridge_process.h"
#include "nested_step.h"
#include "scripted_sender.h"
#include "tessel/dialog.h"

namespace {

using ipcwire::Value;

// What the bridge's start-up sent, through the sender and on the link. The
// bridge starts once per process: its start-up is taken once, with a sender
// installed before it, and kept for every run of the test.
struct StartUp {
  bool ok = false;
  std::vector<std::string> names;
  std::vector<std::string> registered;
  std::vector<std::string> transcript;
};

const StartUp &TheStartUp() {
  static const StartUp startUp = [] {
    StartUp s;
    ScriptedSender sender;
    BridgeProcess &b = Bridge();
    s.ok = b.ok();
    s.names = sender.Names();
    for (const ScriptedSender::Sent &sent : sender.sent()) {
      if (sent.name == "PUI_Register") s.registered.push_back(sent.args);
    }
    s.transcript = b.peer().Transcript();
    return s;
  }();
  return startUp;
}

TEST(PeerSends, StartUpAndDialogRepliesGoThroughTheSender) {
  const StartUp &startUp = TheStartUp();
  ASSERT_TRUE(startUp.ok);
  BridgeProcess &b = Bridge();
  const std::vector<std::string> &registered = startUp.registered;
  EXPECT_EQ(registered, (std::vector<std::string>{"10", "9",  "3",  "7",  "8",  "11", "12",
                                                  "13", "14", "15", "16", "18", "19", "20",
                                                  "21", "22", "17", "5",  "24"}));
  const std::vector<std::string> &names = startUp.names;
  EXPECT_EQ(std::count(names.begin(), names.end(), "PUI_GetResumedSession"), 1);
  // What reached the socket instead, by name: the link's own messages and
  // the runtime's requests, none of which the sender saw.
  std::set<std::string> onLink;
  for (const std::string &line : startUp.transcript) {
    int number = 0;
    if (sscanf(line.c_str(), "recv msg %d", &number) != 1) continue;
    const IPCMessageRowData *row = ipcwire::FindRow(number);
    onLink.insert(row != nullptr ? row->name : std::to_string(number));
  }
  EXPECT_EQ(onLink, (std::set<std::string>{"IPC_InitialMessage", "IPC_QueryInterface",
                                            "IPC_CallerID", "AppState_QueryState",
                                            "ConfigGetString", "ConfigGetLong", "ConfigGetBool"}));
  for (const std::string &name : onLink) {
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name;
  }

  ScriptedSender sender;
  uint64_t before = TesselNewestEvent();
  b.Send("Gui_DialogRemote",
         {Value::Int(0), Value::Int(0), Value::Str("post"), Value::Strs({}), Value::Int(5)});
  ASSERT_TRUE(b.Pump([&] { return TesselNewestEvent() > before; }));
  ASSERT_GE(Vmdb_Set(b.ctx(), EventPath(TesselNewestEvent(), "input/choice").c_str(), "0"), 0);
  // (The users' poll may come meanwhile.)
  std::string replied;
  ASSERT_TRUE(b.Pump([&] {
    for (const ScriptedSender::Sent &s : sender.sent()) {
      if (s.name == "PUI_DialogReply") replied = s.args;
    }
    return !replied.empty();
  }));
  EXPECT_EQ(replied, "5 0 0");

  // None of it reached the socket, although everything sent before the
  // reply to the peer's own call has.
  std::vector<Value> reply;
  ASSERT_TRUE(b.AwaitReply(b.Send("IPCTest_ReturnInt", {Value::Int(1)}), &reply));
  for (const char *name : {"PUI_Register", "PUI_GetResumedSession", "PUI_DialogReply"}) {
    int n = ipcwire::FindRowByName(name)->number;
    EXPECT_FALSE(b.peer().Expect(
        [n](const ipcwire::Frame &x) { return !x.IsReply() && x.Number() == n; }, 0, nullptr))
        << name;
  }
}

}  // namespace
