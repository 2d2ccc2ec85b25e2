// The bridge in process under a peer that keeps reporting without a pause:
// its link never reads short, yet the bridge's loop still runs its timers
// and the subscribed console keeps getting the changes while the reports
// go on, and the last report lands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_process.h"
#include "runtime/poll.h"
#include "support/wire_console.h"
#include "tessel/db.h"
#include "tessel/peer.h"
#include "tessel/peerstate.h"
#include "vmdb/vmdb.h"

namespace {

using ipcwire::Value;

// Enough reports that the bridge takes seconds over them: the peer's
// writes stay far ahead of its reading all along.
constexpr int kReports = 100000;

struct DuringFlood {
  std::string lastText;  // the path of the flood's last report's text
  BridgeProcess *b = nullptr;
  bool applied = false;  // the last report has run
  int ticks = 0;         // a loop timer's runs before that
};

void Tick(void *data) {
  DuringFlood *d = static_cast<DuringFlood *>(data);
  if (!d->applied) d->ticks++;
}

TEST(ReadFlood, TimersRunAndTheConsoleKeepsGettingChangesWhileThePeerFloods) {
  BridgeProcess &b = Bridge();
  ASSERT_TRUE(b.ok());
  b.AnswerTheUsersPoll();
  const int32_t id = 7100;
  char rel[VMDB_PATH_BUF_SIZE];
  TesselStatusMsgPath(id, rel);
  DuringFlood d;
  d.b = &b;
  d.lastText = std::string(rel) + "/text";
  std::string last = std::to_string(kReports);
  // One pass of the bridge's loop; the flood is over once its last text is in.
  WireConsole console(b.consoleFd(), [&d, &last] {
    Poll_Run(false, nullptr, 0, 0);
    d.applied = d.applied || d.b->Get(d.lastText) == last;
  });
  console.Send(wire::Msg().T("VERSION").NL().Rec({"1", "2"}).NL().Bytes());
  ASSERT_EQ(console.NextRendered(), "VERSION\n1|2\n-\nSTATUS|0\n-\n");
  console.Send(wire::Msg().T("SUBSCRIBE").NL().Rec({TesselVmPath()}).NL().Bytes());
  std::vector<std::string> tokens;
  ASSERT_TRUE(console.Next(&tokens));

  Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Tick, &d, POLL_REALTIME, 20000, nullptr);
  b.peer().Send(StatusReportFlood(id, kReports, 700001));
  // Every message the console gets before the last report has run is a
  // change it was sent while the peer still flooded.
  int changesDuringFlood = 0;
  for (int quiet = 0; !d.applied && quiet < 120;) {
    if (!console.Next(&tokens, 1000)) {
      quiet++;
      continue;
    }
    if (!d.applied) changesDuringFlood++;
  }
  Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Tick, &d, POLL_REALTIME);
  ASSERT_TRUE(b.Pump([&] { return b.Get(d.lastText) == last; }, 120000));
  // A timer due every 20 ms and the console's changes, many times over
  // while the reports take seconds; a loop held by the reading sees a few
  // at best.
  EXPECT_GE(d.ticks, 10);
  EXPECT_GE(changesDuringFlood, 10);
  EXPECT_FALSE(b.peer().Closed());
  EXPECT_FALSE(TesselPeerLinkEnded());
}

}  // namespace
