// A state request's final status as the console receives it over the pipe.
// In process, a console on the pipe's other end speaks the wire format with
// the independent codec and stops reading while the request ends, so that
// what the bridge publishes waits with it: the status must still arrive
// before the request's removal. Through the whole program, a console's own
// request that reports progress stays in place and can be cancelled.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bridge_process.h"
#include "runtime/poll.h"
#include "support/wire_console.h"
#include "tessel/db.h"
#include "tessel/watches.h"
#include "tessel_session.h"
#include "vmdb/vmdbcnx.h"

namespace {

std::string WithSlash(std::string p) {
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

// The console's end: the handshake, one subscription, and every change it
// received, in order.
class PipeConsole {
 public:
  struct Change {
    int op;  // 1 set, 2 unset
    std::string path;
    std::string value;
  };

  explicit PipeConsole(int fd) : wire_(fd, [] { Poll_Run(false, nullptr, 0, 0); }) {}

  bool Handshake() {
    wire_.Send(wire::Msg().T("VERSION").NL().Rec({"1", "2"}).NL().Bytes());
    std::vector<std::string> tokens;
    return wire_.Next(&tokens) && wire::Render(tokens).find("STATUS|0") != std::string::npos;
  }
  bool Subscribe(const std::string &path) {
    wire_.Send(wire::Msg().T("SUBSCRIBE").NL().Rec({path}).NL().Bytes());
    return ReadUntil([&] { return published_; });
  }
  // Reads messages until done() holds (false after 20 s without).
  template <typename Done>
  bool ReadUntil(Done done) {
    while (!done()) {
      std::vector<std::string> tokens;
      if (!wire_.Next(&tokens, 20000)) return false;
      Apply(tokens);
    }
    return true;
  }
  // The position of the first change of op at path holding value (any value
  // for an unset), or -1.
  int Find(int op, const std::string &path, const std::string &value = "") const {
    for (size_t i = 0; i < changes_.size(); ++i) {
      const Change &c = changes_[i];
      if (c.op == op && c.path == path && (op == 2 || c.value == value)) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  void Apply(const std::vector<std::string> &tokens) {
    std::string keyword, arg, prev;
    bool header = true;
    for (const std::vector<std::string> &rec : wire::Records(tokens)) {
      if (rec.empty()) {
        header = true;
        continue;
      }
      if (header) {
        keyword = rec[0];
        arg = rec.size() > 1 ? rec[1] : "";
        prev.clear();
        header = false;
        if (keyword == "PUBLISH") published_ = true;
        continue;
      }
      if (keyword != "TUPLES" || rec.size() < 5) continue;
      size_t shared = strtoul(rec[1].c_str(), nullptr, 10);
      if (shared > prev.size()) continue;
      prev = prev.substr(0, shared) + rec[2];
      changes_.push_back({atoi(rec[0].c_str()), WithSlash(arg + prev), rec[4]});
    }
  }

  WireConsole wire_;
  std::vector<Change> changes_;
  bool published_ = false;
};

// How a case makes its request; the request's path once it has ended.
struct Made {
  std::string request;
};

class ReqStatusWire : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Bridge().ok()); }

  // The console stops reading and the pipe is full: what the bridge
  // publishes from now on waits in the bridge.
  void FillThePipe(int round) {
    int small = 16384;
    setsockopt(TesselPipeFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string big(1 << 20, static_cast<char>('a' + round));
    ASSERT_GE(Vmdb_Set(b.ctx(), "status", "busy"), 0);
    ASSERT_GE(Vmdb_Set(b.ctx(), "status/busy/text", big.c_str()), 0);
    VmdbDb *db = VmdbCtx_GetDb(b.ctx());
    uint64_t pending = 1;
    // Taken by the connection: written as far as the pipe takes it.
    ASSERT_TRUE(b.Pump([&] { return VmdbCnx_CountPending(db, TesselCnxPath(), &pending) >= 0 && pending == 0; }));
  }

  std::string NewCommand(const std::string &op, const std::vector<std::pair<std::string, std::string>> &in) {
    char index[VMDB_PATH_BUF_SIZE], abs[VMDB_PATH_BUF_SIZE];
    EXPECT_GE(Vmdb_NewArrayIndex(b.ctx(), "cmd/##", index), 0);
    EXPECT_GE(Vmdb_ResolvePath(b.ctx(), index, abs), 0);
    std::string e = WithSlash(abs);
    Vmdb_TxBegin(b.ctx());
    Vmdb_Set(b.ctx(), (e + "op").c_str(), op.c_str());
    for (const auto &kv : in) Vmdb_Set(b.ctx(), (e + "op/" + op + "/in/" + kv.first).c_str(), kv.second.c_str());
    Vmdb_TxEnd(b.ctx(), 1);
    return e;
  }

  // The configuration request a setCfgState command recorded.
  std::string RequestOf(const std::string &command) {
    char child[VMDB_PATH_BUF_SIZE] = "ork/cfgState/req/#";
    while (Vmdb_ChildNext(b.ctx(), child, child) == VMDB_S_OK) {
      std::string cmdPath = b.Get(WithSlash(child) + "param/cmdPath");
      if (WithSlash(cmdPath) == command) {
        char abs[VMDB_PATH_BUF_SIZE];
        Vmdb_ResolvePath(b.ctx(), child, abs);
        return WithSlash(abs);
      }
    }
    return "";
  }

  BridgeProcess &b = Bridge();
};

struct WireCase {
  const char *what;
  const char *status;
  const char *errorId;  // "" none
};

TEST_F(ReqStatusWire, AFinalStatusReachesTheConsoleBeforeTheRequestGoes) {
  PipeConsole console(b.consoleFd());
  ASSERT_TRUE(console.Handshake());
  ASSERT_TRUE(console.Subscribe(TesselVmPath()));
  // The peer's configuration differs from the tree the bridge shows, so a
  // request writes it; the peer then names its new generation.
  b.AnswerWith("ORK_GetConfigGeneration", {ipcwire::Value::Int(41)});
  ASSERT_GE(Vmdb_Set(b.ctx(), "ork/execState/val", "poweredOff"), 0);

  const WireCase cases[] = {
      {"configuration written", "done", ""},
      {"configuration stale", "error", "-20"},
      {"the console's own execution-state request", "done", ""},
  };
  int round = 0;
  for (const WireCase &c : cases) {
    SCOPED_TRACE(c.what);
    FillThePipe(round++);
    std::string command, request;
    if (std::string(c.what) == "configuration written") {
      command = NewCommand("setCfgState", {});
    } else if (std::string(c.what) == "configuration stale") {
      int32_t generation = 0;
      Vmdb_GetInt(b.ctx(), "ork/cfgState/val/generationNo", &generation);
      command = NewCommand("setCfgState", {{"val/generationNo", std::to_string(generation + 7)}});
    } else {
      request = std::string(TesselVmPath()) + "ork/execState/req/#mine/";
      Vmdb_TxBegin(b.ctx());
      Vmdb_Set(b.ctx(), (request + "val").c_str(), "poweredOff");
      Vmdb_Set(b.ctx(), "ork/execState/new", request.c_str());
      Vmdb_TxEnd(b.ctx(), 1);
    }
    // The request has ended and its status was passed on.
    ASSERT_TRUE(b.Pump([] { return TesselReqRemovalsWaiting() > 0; }));
    if (request.empty()) request = RequestOf(command);
    ASSERT_FALSE(request.empty());
    EXPECT_EQ(b.Get(request + "status"), c.status);
    // The console has not read it yet: the request stays.
    b.Pump([] { return false; }, 100);
    EXPECT_EQ(Vmdb_TestExists(b.ctx(), request.c_str()), VMDB_S_OK);

    // Once the console reads, it sees the status, then the removal.
    ASSERT_TRUE(console.ReadUntil([&] { return console.Find(2, request) >= 0; }));
    int status = console.Find(1, request + "status/", c.status);
    EXPECT_GE(status, 0) << "the console never saw \"" << c.status << "\"";
    EXPECT_LT(status, console.Find(2, request));
    if (c.errorId[0] != '\0') {
      int id = console.Find(1, request + "status/error/id/", c.errorId);
      EXPECT_GE(id, 0);
      EXPECT_LT(id, console.Find(2, request));
    }
    EXPECT_EQ(Vmdb_TestExists(b.ctx(), request.c_str()), VMDB_S_FALSE);
    EXPECT_EQ(TesselReqRemovalsWaiting(), 0u);
  }
}

// The console requests a suspend of its own; the peer reports progress and
// may be cancelled. The progress report leaves the request where the
// console follows it, the console cancels it, and sees it end "canceled".
TEST(ReqStatus, AConsolesOwnRequestReportingProgressCanBeCancelled) {
  TempDir dir;
  TesselSession s;
  s.peerArgs = {"--model", "vm", "--suspend-progress", "20:300"};
  s.peerScenario = "expect-close 40000\n";
  std::string request = std::string("/vm/#") + kSessionVm + "/ork/execState/req/#mine/";
  s.consoleScript = ConsoleHead() +
                    "set " + request + "val/ suspended\n"
                    // A link the console writes is relative to the link.
                    "set $vm/ork/execState/new/ ../req/#mine/\n"
                    "commit\n"
                    "cancel " + request + " 20000\n"
                    "expect " + request + "status/ canceled\n"
                    "expect-unset $vm/ork/execState/new/\n"
                    "close\n";
  TesselResult r = RunTesselSession(dir, s);
  ASSERT_EQ(r.tessel, 0) << r.Explain();
  EXPECT_EQ(r.console, 0) << r.Explain();
  EXPECT_TRUE(Has(r.consoleOut, "console's cancelled request ended \"canceled\"")) << r.Explain();
  // The peer heard of the cancel in the answer to a progress report.
  size_t cancelled = 0;
  for (size_t at = 0; (at = r.transcript.find("\"reply\":\"Msg_ProgressRemote\"", at)) != std::string::npos; ++at) {
    size_t end = r.transcript.find('\n', at);
    cancelled += Has(r.transcript.substr(at, end - at), "\"values\":[1]");
  }
  EXPECT_EQ(cancelled, 1u) << r.Explain();
  EXPECT_TRUE(Received(r, "APM_GUIRequestSuspend").size() == 1) << r.Explain();
}

}  // namespace

// The console simulator's own state-request step links the request the way
// a console must (relative to the link) and follows it to its end.
TEST(ReqStatus, TheConsoleSimulatorsRequestStepIsServed) {
  TempDir dir;
  TesselSession s;
  s.peerArgs = {"--model", "vm", "--appstate", "0=1870"};
  s.peerScenario = "expect-close 40000\n";
  s.consoleScript = ConsoleHead() +
                    "request $vm/ork/execState poweredOn expect=done ms=20000\n"
                    "close\n";
  TesselResult r = RunTesselSession(dir, s);
  ASSERT_EQ(r.tessel, 0) << r.Explain();
  EXPECT_EQ(r.console, 0) << r.Explain();
  EXPECT_TRUE(Has(r.consoleOut, "console's request ended \"done\"")) << r.Explain();
  EXPECT_EQ(Received(r, "ORK_RequestPowerOn").size(), 1u) << r.Explain();
}
