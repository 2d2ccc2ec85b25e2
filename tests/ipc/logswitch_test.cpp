// The barrier exchange around a log switch: the peer's
// LogSlaveSwitchFileStart runs at once and reports the step "Log" begin and
// end, each waiting for the peer's BarrierDone; a peer that goes away during
// the wait ends it as a failure and costs only its link.
#include <gtest/gtest.h>

#include "ipc/msgtable.h"
#include "ipc_fixture.h"
#include "ipcwire.h"
#include "runtime/ipcseam.h"
#include "runtime/log.h"

namespace {

using ipcwire::Frame;
using ipcwire::Value;

int32_t gSwitchResult = -1;
int gSwitchRuns = 0;

class LogSwitchBarrier : public ::testing::Test {
 protected:
  void SetUp() override {
    gSwitchResult = -1;
    gSwitchRuns = 0;
    // What the bridge registers.
    ORKfer_SetHandler(414, 0, [](IPCCall &c) { BarrierDone(c.Int(0)); });
    ORKfer_SetHandler(630, 0, [](IPCCall &) {
      gSwitchResult = LogSlaveSwitchFileStart();
      gSwitchRuns++;
    });
    link = process.Connect("ORK", 1, 0x10000);
  }
  IPCProcess process;
  IPCLink *link = nullptr;
};

TEST_F(LogSwitchBarrier, BeginAndEndEachWaitForBarrierDone) {
  std::vector<std::string> seen;
  for (int n : {410, 411}) {
    link->peer->SetAnswer(n, [this, n, &seen](const Frame &f) {
      std::vector<Value> v;
      EXPECT_TRUE(ipcwire::Decode(">s>d", f.payload, &v));
      seen.push_back(std::to_string(n) + " " + *v[0].s);
      link->peer->SendMessage(414, ArgsOf(414, {Value::Int(n == 411 ? 7 : 1)}));
      return std::optional<std::string>();
    });
  }
  link->peer->SendMessage(630, "");
  ASSERT_TRUE(process.PumpUntil([] { return gSwitchRuns == 1; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"410 Log", "411 Log"}));
  EXPECT_EQ(gSwitchResult, 7);  // the value of the BarrierDone that ended the last wait
  EXPECT_FALSE(link->disconnected);
}

TEST_F(LogSwitchBarrier, PeerLeavingDuringTheWaitEndsItAsAFailure) {
  link->peer->SetAnswer(410, [this](const Frame &) {
    link->peer->Close();
    return std::optional<std::string>();
  });
  link->peer->SendMessage(630, "");
  ASSERT_TRUE(process.PumpUntil([] { return gSwitchRuns == 1; }));
  EXPECT_EQ(gSwitchResult, 0);
  // The link-lost path ran: the disconnect callback heard an unexpected close.
  EXPECT_TRUE(link->disconnected);
  EXPECT_TRUE(link->unexpected);
}

}  // namespace
