// A power request that waits for the peer, and what may happen to it
// meanwhile, in process against the bridge's real database: the peer's
// reports and posts arrive over its socket, the bridge's requests are
// recorded through the send seam. The console rewriting ork/execState/new
// while a request waits must not leave the bridge busy for good, and a
// request the peer refuses with a post must fail with the post's text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_process.h"
#include "scripted_sender.h"
#include "tessel/busy.h"
#include "tessel/db.h"
#include "tessel/power.h"

namespace {

using ipcwire::Value;
using S = ScriptedSender;

class BusyFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Bridge().ok());
    Vmdb_Set(b.ctx(), "ork/execState/val", "poweredOff");
    TesselSetLastExecValue(TESSEL_APPSTATE_POWERED_OFF);
  }

  std::string Command(const std::string &op) {
    char index[VMDB_PATH_BUF_SIZE], abs[VMDB_PATH_BUF_SIZE];
    EXPECT_GE(Vmdb_NewArrayIndex(b.ctx(), "cmd/##", index), 0);
    EXPECT_GE(Vmdb_ResolvePath(b.ctx(), index, abs), 0);
    std::string e = abs;
    if (e.back() != '/') e += '/';
    Vmdb_TxBegin(b.ctx());
    Vmdb_Set(b.ctx(), (e + "op").c_str(), op.c_str());
    Vmdb_Set(b.ctx(), (e + "op/" + op + "/in/softOption").c_str(), "hard");
    Vmdb_TxEnd(b.ctx(), 1);
    return e;
  }
  bool Final(const std::string &e) {
    std::string s = b.Get(e + "status");
    return s != "<unset>" && s != "" && s != "inProgress";
  }
  // The peer reports its run state over its link.
  void Report(int32_t value) { b.Send("Gui_AppStateChangeStateCallback", {Value::Int(0), Value::Int(value)}); }
  size_t Sent(const S &sender, const std::string &name) {
    size_t n = 0;
    for (const S::Sent &s : sender.sent()) n += s.name == name;
    return n;
  }
  // A power command served to its end: the peer's request, its report, the
  // command done.
  void PowerCommandIsServed(S &sender, const std::string &op, const char *message, int32_t report,
                            const char *state) {
    size_t before = Sent(sender, message);
    std::string e = Command(op);
    ASSERT_TRUE(b.Pump([&] { return Sent(sender, message) > before; })) << op << " never sent";
    Report(report);
    ASSERT_TRUE(b.Pump([&] { return Final(e); })) << op << " never ended";
    EXPECT_EQ(b.Get(e + "status"), "done");
    EXPECT_EQ(b.Get("ork/execState/val"), state);
    EXPECT_TRUE(b.Pump([] { return TesselBusyType() == TESSEL_BUSY_NONE; }));
  }

  BridgeProcess &b = Bridge();
};

// The console points ork/execState/new at a request of its own, or unsets
// it, while the bridge waits for the peer to power on: the waiting request
// ends when the peer reports, the console's request is served after it, and
// the bridge goes on serving commands.
TEST_F(BusyFaults, RewritingTheLinkWhileAPowerRequestWaitsLosesNothing) {
  for (bool repoint : {true, false}) {
    SCOPED_TRACE(repoint ? "pointed at another request" : "unset");
    S sender;
    Vmdb_Set(b.ctx(), "ork/execState/val", "poweredOff");
    TesselSetLastExecValue(TESSEL_APPSTATE_POWERED_OFF);
    std::string first = Command("powerOn");
    ASSERT_TRUE(b.Pump([&] { return Sent(sender, "ORK_RequestPowerOn") == 1; }));
    ASSERT_EQ(TesselBusyType(), TESSEL_BUSY_STATE_REQUEST);
    std::string waiting = TesselBusyPath();

    std::string second = std::string(TesselVmPath()) + (repoint ? "ork/execState/req/#second/" : "");
    if (repoint) {
      Vmdb_TxBegin(b.ctx());
      Vmdb_Set(b.ctx(), (second + "val").c_str(), "poweredOff");
      Vmdb_Set(b.ctx(), (second + "param/softOption").c_str(), "hard");
      Vmdb_Set(b.ctx(), "ork/execState/new", second.c_str());
      Vmdb_TxEnd(b.ctx(), 1);
    } else {
      Vmdb_Unset(b.ctx(), "ork/execState/new");
    }
    b.Pump([] { return false; }, 100);

    Report(TESSEL_APPSTATE_POWERED_ON);
    ASSERT_TRUE(b.Pump([&] { return Final(first); })) << "the waiting request never ended";
    EXPECT_EQ(b.Get(first + "status"), "done");
    if (repoint) {
      // Served once the first had ended, not lost with its link.
      ASSERT_TRUE(b.Pump([&] { return Sent(sender, "ORK_RequestPowerOff") == 1; }))
          << "the console's request was never served";
      EXPECT_EQ(TesselBusyPath(), second);
      Report(TESSEL_APPSTATE_POWERED_OFF);
      ASSERT_TRUE(b.Pump([&] { return TesselBusyType() == TESSEL_BUSY_NONE; }));
      EXPECT_EQ(b.Get("ork/execState/val"), "poweredOff");
    } else {
      EXPECT_TRUE(b.Pump([] { return TesselBusyType() == TESSEL_BUSY_NONE; }));
      EXPECT_EQ(b.Get("ork/execState/val"), "poweredOn");
    }
    EXPECT_EQ(b.Get("ork/execState/new"), "<unset>");
    EXPECT_NE(TesselBusyPath(), waiting);

    // A further power command is served.
    if (repoint) {
      PowerCommandIsServed(sender, "powerOn", "ORK_RequestPowerOn", TESSEL_APPSTATE_POWERED_ON, "poweredOn");
    } else {
      PowerCommandIsServed(sender, "powerOff", "ORK_RequestPowerOff", TESSEL_APPSTATE_POWERED_OFF, "poweredOff");
    }
  }
}

// The peer refuses to power on with its persistent-mode post and the
// machine stays off: the request fails with the post's text, and so does
// the command that asked for it.
TEST_F(BusyFaults, APersistentModePostFailsThePowerRequestWithItsText) {
  const std::string text =
      "Cannot power on the virtual machine because the device is in persistent mode.";
  S sender;
  sender.OnSend("ORK_RequestPowerOn", [&] {
    b.Send("Gui_DialogRemote", {Value::Int(0), Value::Int(3), Value::Str(text), Value::Strs({}), Value::Int(0)});
  });
  std::string e = Command("powerOn");
  ASSERT_TRUE(b.Pump([&] { return Final(e); }));
  EXPECT_EQ(b.Get(e + "status"), "error");
  EXPECT_EQ(b.Get(e + "status/error/errCode"), "-1");
  EXPECT_EQ(b.Get(e + "status/error/errMsg"), text);
  EXPECT_EQ(b.Get("ork/execState/val"), "poweredOff");
  EXPECT_EQ(b.Get("ork/execState/new"), "<unset>");
  EXPECT_TRUE(b.Pump([] { return TesselBusyType() == TESSEL_BUSY_NONE; }));
  // The post itself is shown to the console.
  EXPECT_EQ(b.Get("msg/event/#_ork1/text"), text);
}

}  // namespace
