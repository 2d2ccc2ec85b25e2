// When tessel gives its console up itself, it says why and ends with status
// 1; a console that leaves still ends the session in order with 0. Each
// case runs the bridge in a child of its own, which the end of the session
// ends, and reads the child's log (echoed to its standard error) and
// status. The console's end is read only when a case says so.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bridge_process.h"
#include "pipe_reader.h"
#include "runtime/poll.h"
#include "support/panic_observe.h"
#include "tessel/db.h"
#include "tessel/peerstate.h"
#include "vmdb/vmdb.h"

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int32_t kFirstId = 7000;

// Ends the child with status 3 and why, when a step of the case failed.
void Fail(const char *why) {
  fprintf(stderr, "CASE FAILED: %s\n", why);
  fflush(stderr);
  _exit(3);
}

// Runs the bridge's passes until the session ends the child.
[[noreturn]] void RunUntilTheEnd() {
  int64_t deadline = NowMs() + 240000;
  while (NowMs() < deadline) Poll_Run(false, nullptr, 0, 10000);
  Fail("tessel did not end");
  _exit(3);
}

bool StatusTextExists(BridgeProcess &b, int32_t id) {
  char rel[VMDB_PATH_BUF_SIZE];
  TesselStatusMsgPath(id, rel);
  return Vmdb_TestExists(b.ctx(), (std::string(rel) + "/text").c_str()) == VMDB_S_OK;
}

// The bridge in this child, its log echoed, with a console that has
// shaken hands.
BridgeProcess &StartWithConsole(PipeReader **console) {
  PanicObserve_EchoLog();
  BridgeProcess &b = Bridge();
  if (!b.ok()) Fail("the bridge did not start");
  b.AnswerTheUsersPoll();
  static PipeReader reader(b.consoleFd());
  if (!reader.Handshake()) Fail("no handshake");
  *console = &reader;
  return b;
}

struct Case {
  const char *name;
  void (*run)();
  int status;
  std::vector<std::string> logged;  // in this order
};

// Subscribed to the VM element, the console reads nothing more while the
// peer sends more than half of what one message of the pipe may carry.
void StopsReading() {
  PipeReader *console = nullptr;
  BridgeProcess &b = StartWithConsole(&console);
  if (!console->Subscribe(TesselVmPath())) Fail("no subscription");
  TesselSetConsoleStallLimit(1000);
  SendFullStatusTexts(b.peer(), kFirstId, 40);
  RunUntilTheEnd();
}

// The peer's texts, more than one message of the pipe carries, all stand
// in the database when the console subscribes to them: the answer can
// never go.
void SubscribesToMoreThanAMessageCarries() {
  PipeReader *console = nullptr;
  BridgeProcess &b = StartWithConsole(&console);
  constexpr int kTexts = 70;
  SendFullStatusTexts(b.peer(), kFirstId, kTexts);
  if (!b.Pump([&] { return StatusTextExists(b, kFirstId + kTexts - 1); }, 120000)) {
    Fail("the texts did not all run");
  }
  console->Subscribe(TesselVmPath());
  RunUntilTheEnd();
}

// The console closes its end.
void Leaves() {
  PipeReader *console = nullptr;
  StartWithConsole(&console);
  if (!console->Subscribe(TesselVmPath())) Fail("no subscription");
  close(Bridge().consoleFd());
  RunUntilTheEnd();
}

TEST(ConsoleDrop, TesselSaysWhyItDroppedItsConsoleAndEndsWithOne) {
  const Case cases[] = {
      {"the console stops reading", StopsReading, 1,
       {"LOG|Dropping the console: it took none of the ",
        "LOG|UI: keeping the log file: tessel dropped the console.\n",
        "LOG|UI: exiting: tessel dropped the console (it took none of the "}},
      {"a subscription larger than a message", SubscribesToMoreThanAMessageCarries, 1,
       {"LOG|vmdbPipe_Streams: could not buffer ",
        "giving up the connection /db/connection/#",
        "LOG|UI: keeping the log file: tessel dropped the console.\n",
        "LOG|UI: exiting: tessel dropped the console (a message for the peer would pass the "
        "stream's message cap).\n"}},
      {"the console leaves", Leaves, 0, {"LOG|UI: exiting: the console's connection ended.\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChildRun run = RunInChild(c.run);
    EXPECT_TRUE(run.Exited(c.status)) << run.status << "\n" << run.err;
    size_t at = 0;
    for (const std::string &line : c.logged) {
      size_t found = run.err.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "\n" << run.err;
      if (found != std::string::npos) at = found + line.size();
    }
    if (c.status == 0) {
      EXPECT_EQ(run.err.find("dropped"), std::string::npos) << run.err;
    }
  }
}

}  // namespace
