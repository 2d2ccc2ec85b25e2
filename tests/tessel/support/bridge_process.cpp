/*
 * Runs the bridge inside the test process, between two socket pairs: one leads to a scripted peer,
 * the other to the console's end, which the test holds. The constructor resets the modules,
 * scripts the peer's answers and then starts the bridge, so ok() has to be checked before the
 * context is used. Nothing on the bridge's side moves by itself here: the waiting methods go
 * through Pump, which runs the main loop until their condition holds. Message payloads are built
 * and read by the signatures in the message table, which keeps tests free of byte layouts.
 */
#include "bridge_process.h"

#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "ipc/ipcbuffer.h"
#include "ipc/ipcthread.h"
#include "ipc/orkfer.h"
#include "runtime/poll.h"
#include "support/panic_observe.h"
#include "support/tempdir.h"
#include "support/wire_console.h"
#include "tessel/db.h"
#include "tessel/peer.h"
#include "tessel/busy.h"
#include "tessel/cfgstate.h"
#include "tessel/cmd.h"
#include "tessel/dialog.h"
#include "tessel/entry.h"
#include "tessel/hostdata.h"
#include "tessel/peerstate.h"
#include "tessel/power.h"
#include "tessel/watches.h"
#include "vmdb/vmdbcnx.h"

namespace {

using ipcwire::Value;

const char *const kVm = "0123456789abcdef";

// The signature splits into an argument half and a reply half; values must match the reply half in
// number, order and type. The name must be in the message table, as the row is used without a
// check.
std::string ReplyPayload(const std::string &name, const std::vector<Value> &values) {
  const IPCMessageRowData *row = ipcwire::FindRowByName(name);
  return ipcwire::Encode(ipcwire::Split(row->signature).reply, values);
}

// Tree-walk callback: data is the std::string that collects the lines. A path whose value cannot
// be read into the buffer adds no line.
int WalkOne(VmdbCtx *ctx, const char *path, void *data) {
  char value[1024];
  if (Vmdb_Get(ctx, path, value, sizeof value) >= 0) {
    *static_cast<std::string *>(data) += std::string(path) + "=" + value + "\n";
  }
  return 0;
}

// Every module of the bridge back to its start values.
void ResetBridgeModules() {
  TesselOptions_Reset();
  TesselPeer_Reset();
  TesselDb_Reset();
  TesselCmd_Reset();
  TesselBusy_Reset();
  TesselPower_Reset();
  TesselDialog_Reset();
  TesselPeerState_Reset();
  TesselCfgState_Reset();
  TesselHostData_Reset();
  TesselWatches_Reset();
}

}  // namespace

// Each early return leaves ok_ false and ctx_ null. The peer's answers are set before the bridge
// starts, so that calls made during start-up already find them.
BridgeProcess::BridgeProcess() {
  // Writing to a socket whose far end is closed would otherwise end the whole test program by
  // SIGPIPE; with the signal ignored the write fails with an error instead.
  signal(SIGPIPE, SIG_IGN);
  if (getenv("BRIDGE_ECHO_LOG")) PanicObserve_EchoLog();
  ResetBridgeModules();
  LoadPreferencesIn(dir_, "");
  Poll_Setup(0);
  TesselInitIpc();

  int ipc[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ipc) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM, 0, pipe_) != 0) {
    return;
  }
  peer_ = std::make_unique<ipcwire::RawPeer>(ipc[1]);
  // The payload is encoded once and captured by value, so each call of that message gets the same
  // bytes after this lambda's arguments are gone.
  auto reply = [](const char *name, std::vector<Value> values) {
    std::string payload = ReplyPayload(name, values);
    return [payload](const ipcwire::Frame &) { return std::optional<std::string>(payload); };
  };
  peer_->SetAnswer(1, reply("IPC_InitialMessage", {Value::Int(1), Value::Int(2)}));
  peer_->SetAnswer(2, reply("IPC_QueryInterface",
                            {Value::Int(11), Value::Int(4), Value::Int(0), Value::Bool(true)}));
  peer_->SetAnswer(201, reply("IPC_CallerID", {Value::Int(3)}));
  peer_->SetAnswer(401, reply("AppState_QueryState", {Value::Int(0)}));
  // The host data asks for the product and reads the configuration: a
  // configuration without keys answers every read with its default.
  peer_->SetAnswer(5, reply("ORK_VersionExtended",
                            {Value::Str("Pellor RAV Server"), Value::Str("2.5.1 build-3124"),
                             Value::Str("build-3124"), Value::Int(1)}));
  for (int n : {430, 434, 436}) {
    // Sends the call's third argument back as the value read, or 0 when fewer than three were
    // decoded. For 436 the reply is a Bool, so an integer is converted first: 5 goes back as true,
    // 0 as false.
    peer_->SetAnswer(n, [n](const ipcwire::Frame &f) {
      const IPCMessageRowData *row = ipcwire::FindRow(n);
      std::vector<Value> a;
      ipcwire::Decode(ipcwire::Split(row->signature).args, f.payload, &a);
      Value v = a.size() > 2 ? a[2] : Value::Int(0);
      if (n == 436) v = Value::Bool(v.i != 0);
      return std::optional<std::string>(ipcwire::Encode(ipcwire::Split(row->signature).reply, {v}));
    });
  }

  // The bridge gets ipc[0] and pipe_[0]; the far ends, ipc[1] and pipe_[1], stay with the scripted
  // peer and the test. With pipe_[0] at 7 the arguments end in "vmdbPipeHandle=7".
  TesselSetPeerLink({ipc[0], false});
  std::string args = std::string("vm=") + kVm + ";hostUUID=inprocess;vmdbPipeHandle=" +
                     std::to_string(pipe_[0]);
  if (!TesselInitVmdb(args.c_str(), "/vms/inprocess.cfg")) return;
  ORKfer();
  if (!TesselMsg() || !Tessel()) return;
  ok_ = TesselNewCtx(nullptr, nullptr, &ctx_) >= 0;
}

// The condition is tested before the first pass, so one that already holds costs no pass. The
// deadline is looked at only between passes, so the last pass may run past it.
bool BridgeProcess::Pump(const std::function<bool()> &done, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Poll_Run(false, nullptr, 0, 10000);
  }
  return true;
}

// The handshake's passes are run by WireConsole through the callback it is given.
// consoleSubscribed_ is set only once a message with PUBLISH has arrived; later calls skip
// straight to draining.
bool BridgeProcess::ConsoleCaughtUp() {
  auto pass = [] { Poll_Run(false, nullptr, 0, 0); };
  if (!consoleSubscribed_) {
    WireConsole console(consoleFd(), pass);
    console.Send(wire::Msg().T("VERSION").NL().Rec({"1", "2"}).NL().Bytes());
    std::string version = console.NextRendered();
    if (version != "VERSION\n1|2\n-\nSTATUS|0\n-\n") {
      ADD_FAILURE() << "the console's version: " << version;
      return false;
    }
    console.Send(wire::Msg().T("SUBSCRIBE").NL().Rec({TesselVmPath()}).NL().Bytes());
    std::vector<std::string> tokens;
    while (std::find(tokens.begin(), tokens.end(), "PUBLISH") == tokens.end()) {
      if (!console.Next(&tokens)) {
        ADD_FAILURE() << "no answer to the console's subscription";
        return false;
      }
    }
    consoleSubscribed_ = true;
  }
  // Once the bridge owes nothing and the console has read every byte, the
  // console stands between two messages.
  VmdbDb *db = VmdbCtx_GetDb(ctx_);
  bool gone = false;
  bool caughtUp = Pump([&] {
    char buf[65536];
    struct pollfd p = {consoleFd(), POLLIN, 0};
    // Reads and discards what is waiting without blocking. A read of 0 or less means the session
    // has ended; returning true then merely stops Pump, and gone tells this apart from having
    // caught up.
    while (poll(&p, 1, 0) > 0) {
      if (read(consoleFd(), buf, sizeof buf) <= 0) {
        gone = true;
        return true;
      }
    }
    VmdbCnxOwed owed;
    if (VmdbCnx_Owed(db, TesselCnxPath(), &owed) < 0) {
      gone = true;
      return true;
    }
    // Asked after the figures: a write made meanwhile is seen here.
    return owed.pending == 0 && owed.unwritten == 0 && poll(&p, 1, 0) == 0;
  });
  if (!caughtUp || gone) {
    ADD_FAILURE() << (gone ? "the console's session has ended" : "the console never caught up");
    return false;
  }
  return true;
}

// A result that is not an error does not yet show that a value is set, so existence is asked
// separately; this keeps an empty value apart from "<unset>". An error of -3 comes back as "<err
// -3>".
std::string BridgeProcess::Get(const std::string &path) {
  char buf[1024];
  VmdbResult rc = Vmdb_Get(ctx_, path.c_str(), buf, sizeof buf);
  if (rc < 0) return "<err " + std::to_string(rc) + ">";
  return Vmdb_TestExists(ctx_, path.c_str()) == VMDB_S_OK ? buf : "<unset>";
}

std::string BridgeProcess::Snapshot() {
  std::string out;
  Vmdb_TreeWalk(ctx_, TesselVmPath(), WalkOne, &out, 0);
  Vmdb_TreeWalk(ctx_, TesselHostPath(), WalkOne, &out, 0);
  return out;
}

uint32_t BridgeProcess::Send(const std::string &name, const std::vector<Value> &values) {
  const IPCMessageRowData *row = ipcwire::FindRowByName(name);
  return peer_->SendMessage(row->number, ipcwire::Encode(ipcwire::Split(row->signature).args, values));
}

bool BridgeProcess::AwaitReply(uint32_t seq, std::vector<Value> *values, int ms) {
  ipcwire::Frame f;
  bool got = false;
  Pump(
      [&] {
        // A timeout of 0 only looks at what has arrived. Waiting here instead would hold up the
        // main-loop passes in which the bridge gets to write its reply.
        got = peer_->Expect(
            [&](const ipcwire::Frame &x) { return x.IsReply() && x.header.seq == seq; }, 0, &f);
        return got;
      },
      ms);
  if (!got) return false;
  // The reply's own message number finds the signature, so the caller needs to keep only the seq.
  const IPCMessageRowData *row = ipcwire::FindRow(f.Number());
  return ipcwire::Decode(ipcwire::Split(row->signature).reply, f.payload, values);
}

void BridgeProcess::AnswerWith(const std::string &name, const std::vector<Value> &values) {
  std::string payload = ReplyPayload(name, values);
  peer_->SetAnswer(ipcwire::FindRowByName(name)->number,
                   [payload](const ipcwire::Frame &) { return std::optional<std::string>(payload); });
}

// UsersPollReply gives a finished payload, not values, so the answer is set here directly and not
// through AnswerWith.
void BridgeProcess::AnswerTheUsersPoll() {
  std::string payload = UsersPollReply();
  peer_->SetAnswer(ipcwire::FindRowByName("PUI_Who")->number,
                   [payload](const ipcwire::Frame &) { return std::optional<std::string>(payload); });
}

std::string UsersPollReply() {
  return ReplyPayload("PUI_Who",
                      {Value::Int(3),
                       Value::Strs({std::string("id"), std::string("user"), std::string("address"),
                                    std::string("1"), std::string("alice"), std::string("10.0.0.7")}),
                       Value::Int(6)});
}

// With firstSeq 100 and count 3 the result is three frames back to back, seqs 100 to 102, with
// texts "1" to "3". All carry the same id.
std::string StatusReportFlood(int32_t id, int count, uint32_t firstSeq) {
  const IPCMessageRowData *row = ipcwire::FindRowByName("Gui_ReplaceStatusMessage2");
  std::string args = ipcwire::Split(row->signature).args;
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    ipcwire::Header h;
    h.seq = firstSeq + static_cast<uint32_t>(i);
    h.type = static_cast<uint16_t>(row->number);
    h.pri = 4;
    bytes += ipcwire::EncodeFrame(
        h, ipcwire::Encode(args, {Value::Int(id), Value::Str(std::to_string(i + 1)), Value::Int(0)}));
  }
  return bytes;
}

namespace {

constexpr const char *kStatusRow = "Gui_ReplaceStatusMessage2";

std::string StatusArgs() {
  return ipcwire::Split(ipcwire::FindRowByName(kStatusRow)->signature).args;
}

}  // namespace

std::string FullStatusText(int n) {
  // The room taken by everything but the text is measured by encoding an empty one. This relies on
  // integers encoding to the same size whatever their value, and on a text adding just its own
  // length.
  size_t overhead =
      ipcwire::Encode(StatusArgs(), {Value::Int(0), Value::Str(std::string()), Value::Int(0)})
          .size();
  // The number in front tells the texts apart even where letters repeat: 1 and 27 both fill with
  // 'b' but begin "1:" and "27:". n must not be negative, or the fill character falls before 'a'.
  std::string text = std::to_string(n) + ":";
  text.resize(IPC_MAX_PAYLOAD - overhead, static_cast<char>('a' + n % 26));
  return text;
}

void SendFullStatusTexts(ipcwire::RawPeer &peer, int32_t firstId, int count) {
  // A frame a send: the peer copies what it has queued at every write.
  int number = ipcwire::FindRowByName(kStatusRow)->number;
  for (int i = 0; i < count; ++i) {
    peer.SendMessage(number, ipcwire::Encode(StatusArgs(), {Value::Int(firstId + i),
                                                            Value::Str(FullStatusText(i)),
                                                            Value::Int(0)}));
  }
}

bool BridgeProcess::AwaitMessage(const std::string &name, std::vector<Value> *values) {
  const IPCMessageRowData *row = ipcwire::FindRowByName(name);
  ipcwire::Frame f;
  bool got = false;
  Pump([&] {
    // Replies carry the number of the message they answer, so they are ruled out explicitly;
    // otherwise a reply could be decoded with the argument signature.
    got = peer_->Expect(
        [&](const ipcwire::Frame &x) { return !x.IsReply() && x.Number() == row->number; }, 0, &f);
    return got;
  });
  return got && ipcwire::Decode(ipcwire::Split(row->signature).args, f.payload, values);
}

// The first call constructs the bridge, later ones return the same object. It is never deleted, so
// its destructor does not run at exit.
BridgeProcess &Bridge() {
  // Lives for the process: the bridge's state has no way back.
  static BridgeProcess *bridge = new BridgeProcess();
  return *bridge;
}
