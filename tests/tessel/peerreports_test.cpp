// The legacy peer's reports in process, sent over a real descriptor by the
// independent ipcwire codec: each message and its arguments against the
// database nodes it writes, status texts of lengths at and around the
// buffers they pass (read back whole from the database and from a console
// subscribed over the pipe), and malformed reports (a variable number out
// of range, null keys, a 1,500-byte device name, extreme status ids) that
// leave the bridge running and its tree whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bridge_process.h"
#include "runtime/poll.h"
#include "support/wire_console.h"
#include "tessel/db.h"
#include "tessel/peerstate.h"
#include "tessel/cfgstate.h"
#include "tessel/hostdata.h"

namespace {

using ipcwire::Value;

Value Strings(std::vector<std::optional<std::string>> items) { return Value::Strs(std::move(items)); }

Value Ints(std::vector<int64_t> items) {
  Value v;
  v.type = 'd';
  v.array = true;
  v.ints = std::move(items);
  return v;
}

class PeerReports : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Bridge().ok()); }

  // A one-way marker after the message: once it is applied, so is everything
  // sent before it.
  void Settle() {
    static int n = 0;
    bool on = (++n % 2) == 1;
    b.Send("GuiHost_ToolInstallCallback", {Value::Int(on ? 1 : 0)});
    ASSERT_TRUE(b.Pump([&] {
      return b.Get("ork/guestTools/installState/val") == (on ? "initiated" : "none");
    }));
  }
  // A call without reply values, and a call after it that is answered once
  // it has run.
  void Call(const std::string &name, const std::vector<Value> &args) {
    b.Send(name, args);
    std::vector<Value> reply;
    ASSERT_TRUE(b.AwaitReply(b.Send("IPCTest_ReturnInt", {Value::Int(1)}), &reply));
  }
  std::string Host(const std::string &rel) {
    char buf[1024];
    std::string path = std::string(TesselHostPath()) + rel;
    if (Vmdb_Get(b.ctx(), path.c_str(), buf, sizeof buf) < 0) return "<err>";
    return Vmdb_TestExists(b.ctx(), path.c_str()) == VMDB_S_OK ? buf : "<unset>";
  }
  int Count(const std::string &array) {
    int n = 0;
    Vmdb_CountElements(b.ctx(), array.c_str(), &n);
    return n;
  }
  // The remDev element whose key is key, or "".
  std::string RemDev(const std::string &key) {
    char child[VMDB_PATH_BUF_SIZE] = "ork/remDev/#";
    while (Vmdb_ChildNext(b.ctx(), child, child) == VMDB_S_OK) {
      if (b.Get(std::string(child) + "key") == key) return child;
    }
    return "";
  }

  BridgeProcess &b = Bridge();
};

struct ReportCase {
  const char *message;
  std::vector<Value> args;
  std::vector<std::pair<std::string, std::string>> nodes;  // VM-relative path -> value
};

TEST_F(PeerReports, EachReportWritesItsNodes) {
  const ReportCase cases[] = {
      {"Gui_SetToolsRunningState", {Value::Int(1)},
       {{"ork/guestTools/runningStatus", "running"}, {"ork/guestTools/versionStatus", "ok"}}},
      {"Gui_SetToolsRunningState", {Value::Int(2)}, {{"ork/guestTools/runningStatus", "scriptExecuting"}}},
      {"Gui_SetToolsRunningState", {Value::Int(5)}, {{"ork/guestTools/runningStatus", "unknown"}}},
      {"Gui_SetToolsVersionState", {Value::Int(1)}, {{"ork/guestTools/versionStatus", "oldTools"}}},
      {"Gui_SetToolsVersionState", {Value::Int(9)}, {{"ork/guestTools/versionStatus", "unknown"}}},
      {"Gui_SetToolsStateChangesSupported", {Value::Int(1)}, {{"ork/caps/softExecStateChange", "1"}}},
      {"Gui_AddStatusMessageWithId", {Value::Str("hello"), Value::Int(16), Value::Int(0)},
       {{"msg/status/#7fffd8e0/text", "hello"}}},
      {"Gui_ReplaceStatusMessage2", {Value::Int(16), Value::Str("bye"), Value::Int(0)},
       {{"msg/status/#7fffd8e0/text", "bye"}}},
      {"Gui_AddStatusMessageWithId", {Value::Str("zero"), Value::Int(0), Value::Int(0)},
       {{"msg/status/#7fffd8f0/text", "zero"}}},
      {"Gui_RemoveStatusMessage2", {Value::Int(16), Value::Int(0)}, {{"msg/status/#7fffd8e0/text", "<unset>"}}},
      {"GuiHost_AddLED", {Value::Int(3), Value::Str("ethernet0"), Value::Int(7)},
       {{"led/dev/#3/key", "Ethernet0"}, {"led/dev/#3/type", "nic"}}},
      {"GuiHost_AddLED", {Value::Int(4), Value::Str("xnic"), Value::Int(7)}, {{"led/dev/#4/key", "xnic"}}},
      {"GuiHost_AddLED", {Value::Int(26), Value::Str("ide0:0"), Value::Int(2)},
       {{"led/dev/#1a/key", "ide0:0"}, {"led/dev/#1a/type", "disk"}}},
      {"GuiHost_AddLED", {Value::Int(5), Value::Str("odd"), Value::Int(42)}, {{"led/dev/#5/type", "generic"}}},
      {"GuiHost_UpdateLED", {Value::Int(3), Value::Int(1)}, {{"led/dev/#3/state", "on"}}},
      {"GuiHost_UpdateLED", {Value::Int(3), Value::Int(3)}, {{"led/dev/#3/state", "on"}}},
      {"GuiHost_UpdateLED", {Value::Int(3), Value::Int(2)}, {{"led/dev/#3/state", "disconnected"}}},
      {"GuiHost_RemoveLED", {Value::Int(4)}, {{"led/dev/#4/key", "<unset>"}}},
      {"GuiHost_UpdateMHz2", {Ints({1000, 2000})},
       {{"led/cpu/#0/id", "0"}, {"led/cpu/#0/mhz", "1000"}, {"led/cpu/#1/id", "1"}, {"led/cpu/#1/mhz", "2000"}}},
      {"GuiHost_UpdateMHz", {Value::Int(1500)}, {{"led/cpu/#0/mhz", "1500"}, {"led/cpu/#1/mhz", "2000"}}},
  };
  for (const ReportCase &c : cases) {
    SCOPED_TRACE(c.message);
    b.Send(c.message, c.args);
    Settle();
    for (const auto &n : c.nodes) EXPECT_EQ(b.Get(n.first), n.second) << n.first;
  }
}

// The whole value at a path relative to the VM element, "<unset>" or
// "<err N>".
std::string Whole(VmdbCtx *ctx, const std::string &path) {
  if (Vmdb_TestExists(ctx, path.c_str()) != VMDB_S_OK) return "<unset>";
  char *v = nullptr;
  VmdbResult rc = Vmdb_GetAlloc(ctx, nullptr, path.c_str(), &v);
  if (rc < 0) return "<err " + std::to_string(rc) + ">";
  std::string out = v != nullptr ? v : "";
  free(v);
  return out;
}

// The value a console message sets at rel (relative to its TUPLES
// section's root, the records' shared-prefix counts undone), if it does.
std::optional<std::string> TupleValue(const std::vector<std::string> &tokens, const std::string &rel) {
  std::optional<std::string> found;
  std::string prev;
  bool tuples = false;
  for (const auto &rec : wire::Records(tokens)) {
    if (rec.empty()) {
      tuples = false;
    } else if (rec[0] == "TUPLES") {
      tuples = true;
      prev.clear();
    } else if (tuples && rec.size() >= 5) {
      size_t shared = strtoul(rec[1].c_str(), nullptr, 10);
      prev = prev.substr(0, std::min(shared, prev.size())) + rec[2];
      if (prev == rel && rec[0] == "1") found = rec[4];
    }
  }
  return found;
}

// Status texts of lengths at and around the buffers a text passes on its
// way (the IPC link's read-ahead, the pipe's tokens and reads, the
// database's buffers), each different in every place: the database holds
// each whole, and a console subscribed over the pipe decodes each whole.
TEST_F(PeerReports, AStatusTextOfAnyLengthIsStoredAndPublishedWhole) {
  ASSERT_TRUE(b.ConsoleCaughtUp());
  WireConsole console(b.consoleFd(), [] { Poll_Run(false, nullptr, 0, 0); });
  std::vector<std::string> tokens;
  const size_t lengths[] = {255, 256, 1023, 1024, 1025, 4095, 4096, 4097, 65535, 65536, 65537, 500000};
  int round = 0;
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    std::string text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + (i * 7 + round) % 26);
    // Both messages that carry a text, in turn.
    if (round++ % 2 == 0) {
      b.Send("Gui_AddStatusMessageWithId", {Value::Str(text), Value::Int(40), Value::Int(0)});
    } else {
      b.Send("Gui_ReplaceStatusMessage2", {Value::Int(40), Value::Str(text), Value::Int(0)});
    }
    Settle();
    std::string stored = Whole(b.ctx(), "msg/status/#7fffd8c8/text");
    EXPECT_EQ(stored.size(), text.size());
    EXPECT_TRUE(stored == text) << "the stored text differs";
    std::optional<std::string> published;
    while (!published) {
      ASSERT_TRUE(console.Next(&tokens)) << "the console never received the text";
      published = TupleValue(tokens, "msg/status/#7fffd8c8/text/");
    }
    EXPECT_EQ(published->size(), text.size());
    EXPECT_TRUE(*published == text) << "the published text differs";
  }
}

// A key is the peer's to choose, of any length: a long one is kept whole,
// and matched whole, ignoring case.
TEST_F(PeerReports, RemovableDevicesAreRegisteredOnceAndConnected) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return tolower(c); });
    return s;
  };
  auto upper = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return toupper(c); });
    return s;
  };
  std::string longKey = "Dev";
  while (longKey.size() < 700) longKey += "-Path" + std::to_string(longKey.size());
  // A registration lasts the session: start without the ones an earlier
  // test made, as a reset of the machine does.
  ASSERT_GE(Vmdb_Unset(b.ctx(), "ork/remDev"), 0);
  for (const std::string &key : {std::string("Floppy0"), longKey}) {
    SCOPED_TRACE(key.size());
    int before = Count("ork/remDev/#");
    b.Send("GuiHost_RegisterConfigurableDevice", {Value::Str(key)});
    b.Send("GuiHost_RegisterConfigurableDevice", {Value::Str(upper(key))});
    b.Send("GuiHost_Connect", {Value::Str(lower(key)), Value::Str("yes")});
    Settle();
    EXPECT_EQ(Count("ork/remDev/#"), before + 1);
    std::string dev = RemDev(key);
    ASSERT_FALSE(dev.empty());
    EXPECT_EQ(b.Get(dev + "connectState/val"), "connected");
    b.Send("GuiHost_Connect", {Value::Str(upper(key)), Value::Str(std::nullopt)});
    Settle();
    EXPECT_EQ(b.Get(dev + "connectState/val"), "disconnected");
  }
}

TEST_F(PeerReports, HostDevicesAndMemoryGoToTheHostElement) {
  std::vector<Value> reply;
  Call("GuiHost_SetMemoryInfo", {Value::Int(2048), Value::Int(0)});
  EXPECT_EQ(Host("info/memory/sizeMb"), "2048");
  Call("Gui_GetMemoryInfoDone", {Value::Int(4096), Value::Int(0), Value::Int(0)});
  EXPECT_EQ(Host("info/memory/sizeMb"), "4096");

  struct Case {
    int platform, cls;
    const char *name, *cls0, *subNode, *sub, *path;
  };
  const Case cases[] = {
      {1, 4, "sda", "ideDev", "class/ideDev/subclass", "disk", "sda"},
      {2, 4, "PhysicalDrive0", "ideDev", "class/ideDev/subclass", "disk", "\\\\.\\PhysicalDrive0"},
      {2, 1, "PhysicalDrive1", "scsiDev", "class/scsiDev/subclass", "disk", "\\\\.\\PhysicalDrive1"},
      {2, 2, "CdRom0", "scsiDev", "class/scsiDev/subclass", "cdrom", "CdRom0"},
      {1, 7, "fd0", "floppy", nullptr, nullptr, "fd0"},
      {1, 6, "other", nullptr, nullptr, nullptr, "other"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TesselSetHostPlatform(c.platform);
    int before = Count(std::string(TesselHostPath()) + "dev/#");
    Call("Gui_FileBrowseDeviceDone", {Value::Int(1), Value::Int(c.cls),
                                                                 Strings({c.name}), Value::Int(0)});
    ASSERT_EQ(Count(std::string(TesselHostPath()) + "dev/#"), before + 1);
    char child[VMDB_PATH_BUF_SIZE];
    std::string last;
    snprintf(child, sizeof child, "%sdev/#", TesselHostPath());
    while (Vmdb_ChildNext(b.ctx(), child, child) == VMDB_S_OK) last = child;
    char abs[VMDB_PATH_BUF_SIZE];
    ASSERT_GE(Vmdb_ResolvePath(b.ctx(), last.c_str(), abs), 0);
    std::string rel = std::string(abs).substr(strlen(TesselHostPath()));
    EXPECT_EQ(Host(rel + "name"), c.name);
    EXPECT_EQ(Host(rel + "path"), c.path);
    if (c.cls0) {
      EXPECT_EQ(Host(rel + "class"), c.cls0);
    }
    if (c.subNode) {
      EXPECT_EQ(Host(rel + c.subNode), c.sub);
    }
  }
  TesselHostData_Reset();
  // A failed listing writes nothing.
  int before = Count(std::string(TesselHostPath()) + "dev/#");
  Call("Gui_FileBrowseDeviceDone", {Value::Int(0), Value::Int(4),
                                                               Strings({"sdz"}), Value::Int(0)});
  EXPECT_EQ(Count(std::string(TesselHostPath()) + "dev/#"), before);
}

TEST_F(PeerReports, GenerationsAreStoredAndASameOneLoadsNothing) {
  b.Send("GuiHost_ChangeGeneration", {Value::Int(7), Value::Int(0)});
  Settle();
  EXPECT_EQ(TesselCfgGeneration(), 7);
  b.Send("GuiHost_ChangeGeneration", {Value::Int(7), Value::Int(0)});
  Settle();
  EXPECT_EQ(TesselCfgGeneration(), 7);
}

TEST_F(PeerReports, MalformedReportsLeaveTheBridgeAndItsTreeWhole) {
  std::string longName(1500, 'n');
  std::string before = b.Snapshot();
  std::vector<Value> reply;
  // Refused or harmless: none of these may change the tree.
  b.Send("Gui_AppStateChangeStateCallback", {Value::Int(9), Value::Int(1872)});
  b.Send("Gui_AppStateChangeStateCallback", {Value::Int(-1), Value::Int(1872)});
  b.Send("GuiHost_RegisterConfigurableDevice", {Value::Str(std::nullopt)});
  b.Send("GuiHost_Connect", {Value::Str(std::nullopt), Value::Str("x")});
  b.Send("GuiHost_Connect", {Value::Str("never registered"), Value::Str("x")});
  b.Send("GuiHost_AddLED", {Value::Int(7), Value::Str(std::nullopt), Value::Int(7)});
  b.Send("GuiHost_UpdateLED", {Value::Int(99), Value::Int(7)});
  Settle();
  std::string after = b.Snapshot();
  // Only the settle marker's node changed.
  auto strip = [](std::string s) {
    std::string out;
    std::istringstream lines(s);
    for (std::string l; std::getline(lines, l);) {
      if (l.find("installState/val") == std::string::npos) out += l + "\n";
    }
    return out;
  };
  EXPECT_EQ(strip(after), strip(before));

  // Long names and extreme ids are handled, never fatal.
  b.Send("GuiHost_RegisterConfigurableDevice", {Value::Str(longName)});
  b.Send("GuiHost_Connect", {Value::Str(longName), Value::Str("x")});
  b.Send("Gui_AddStatusMessageWithId", {Value::Str("min"), Value::Int(INT_MIN), Value::Int(0)});
  b.Send("Gui_AddStatusMessageWithId", {Value::Str("max"), Value::Int(INT_MAX), Value::Int(0)});
  Call("Gui_FileBrowseDeviceDone", {Value::Int(1), Value::Int(4), Strings({longName, std::nullopt, "ok"}),
                                   Value::Int(0)});
  Settle();
  EXPECT_EQ(b.Get("msg/status/#ffffd8f0/text"), "min");  // 2147473648 - INT_MIN, wrapped
  EXPECT_EQ(b.Get("msg/status/#ffffd8f1/text"), "max");  // 2147473648 - INT_MAX, wrapped
  std::string dev = RemDev(longName);
  if (!dev.empty()) {
    EXPECT_EQ(b.Get(dev + "connectState/val"), "connected");
  }
  // Still serving: a call is answered.
  ASSERT_TRUE(b.AwaitReply(b.Send("IPCTest_ReturnInt", {Value::Int(5)}), &reply));
}

}  // namespace
