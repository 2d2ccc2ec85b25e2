// The whole bridge fed by both its outside ends. A fake legacy peer: each
// record of the input names one of the bridge's handler rows and its bytes
// become the message's arguments by the row's signature (integers, null or
// long texts, arrays), handed to the row's handler as the IPC library
// would; the peer's answers to what the bridge sends are zero or
// fuzz-chosen. A fake console: records write commands (any array, any
// operation name and inputs), state requests (any state, value and X/new
// link) and request statuses (any status, id, text and cmdPath), and
// answers every event the bridge waits on with a fuzz-chosen choice; the
// peer reports each command it was sent done. Invariants, after each input
// once the peer is quiet: the
// process never stopped; no request waits unserved; the busy record and
// the hold are consistent (a command written then is dispatched); every
// command's status is empty, "inProgress", "done" or "error"; the
// execution state is one of its three values. The bridge runs in process,
// its database published on a socketpair whose other end stays silent.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "fuzz_util.h"
#include "tessel_fuzz_setup.h"
#include "ipc/marshal.h"
#include "ipc/msgtable.h"
#include "runtime/appstate.h"
#include "runtime/log.h"
#include "runtime/poll.h"
#include "tessel/busy.h"
#include "tessel/cmd.h"
#include "tessel/db.h"
#include "tessel/dialog.h"
#include "tessel/handlertable.h"
#include "tessel/ipcsend.h"
#include "tessel/peer.h"
#include "tessel/power.h"

namespace {

using fuzzutil::Check;

VmdbCtx *gCtx = nullptr;
std::vector<const TesselHandlerRow *> gRows;
uint8_t gSoftAnswer = 0;
std::string gEventAnswer = "0";

// The console answers the newest event while the bridge waits for it.
void AnswerEvents(void *) {
  uint64_t n = TesselNewestEvent();
  if (n == 0) return;
  char path[96];
  snprintf(path, sizeof path, "msg/event/#_ork%llx/input/choice", static_cast<unsigned long long>(n));
  if (Vmdb_TestEqual(gCtx, path, "") == VMDB_S_OK) Vmdb_Set(gCtx, path, gEventAnswer.c_str());
}

// The peer reports a command it was sent done (or failed, as the input
// chose) a moment later, so a command's wait for its completion ends at
// once instead of after its 40-second window.
void ReportCommandDone(void *) {
  if (TesselPendingCmdPath() != nullptr) TesselCmdCompleted(gSoftAnswer != 0);
}

// The peer's answers: soft requests as the input chose, everything else zero.
IPCSendStatus FakeSend(int msgNumber, IPCThread *, va_list args) {
  IPCMessageEntry *row = ORKferRow(msgNumber);
  if (row == nullptr || !row->parts.hasReply) return IPC_SEND_REPLIED;
  va_list copy;
  va_copy(copy, args);
  std::vector<IPCValue> values;
  ORKferValuesFromArgs(row->parts.args.c_str(), &copy, &values);
  std::vector<IPCValue> reply;
  const std::string &sig = row->parts.reply;
  for (size_t i = 0; i + 1 < sig.size(); i += 2) {
    if (sig[i + 1] == 'v') continue;
    IPCValue v;
    v.type = sig[i + 1];
    v.dir = sig[i];
    v.i = v.type == 'a' ? gSoftAnswer : 0;
    if (sig[i] == '&' || sig[i] == '$' || sig[i] == '*') {
      v.array = true;
      v.i = 0;
      i += 2;
    }
    reply.push_back(v);
  }
  ORKferStoreReply(sig.c_str(), reply, &copy);
  va_end(copy);
  return IPC_SEND_REPLIED;
}

bool Setup() {
  if (!TesselFuzzBridge(&gCtx)) return false;
  TesselSend_Install(FakeSend);
  Poll_AddCallback(PollClassSetOf(1), POLL_FLAG_PERIODIC, AnswerEvents, nullptr, POLL_REALTIME, 5000,
                   nullptr);
  Poll_AddCallback(PollClassSetOf(1), POLL_FLAG_PERIODIC, ReportCommandDone, nullptr, POLL_REALTIME,
                   5000, nullptr);
  // The application-state values are known, so registering asks no peer.
  for (int v = 0; v < 3; ++v) AppState_SetValue(v, v == 0 ? TESSEL_APPSTATE_POWERED_OFF : 1);
  for (int v = 0; v < 3; ++v) AppState_RegisterCallback(v, 0, Tessel_ChangeStateCallback, nullptr);
  // The peer's rows whose handlers return without waiting for the console
  // (questions, posts and hints wait for an answer; the log and barrier
  // rows belong to the runtime; the library serves its own). The resumed
  // session registers a callback that may ask the peer's thread, which the
  // peer played here has not.
  size_t count = 0;
  const TesselHandlerRow *rows = TesselHandlerTable(&count);
  for (size_t i = 0; i < count; ++i) {
    const TesselHandlerRow &r = rows[i];
    if (r.none == nullptr && r.word == nullptr && r.text == nullptr) continue;
    std::string name = r.name;
    if (name.rfind("Msg_", 0) == 0 || name.rfind("Log", 0) == 0 || name == "BarrierDone" ||
        name == "Gui_WarnCollision" || name == "Gui_SetResumedSession") {
      continue;
    }
    gRows.push_back(&r);
  }
  return true;
}

// Reads the input front to back; past its end every read is zero.
struct Reader {
  const uint8_t *p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  int32_t Int() {
    uint8_t b = Byte();
    // Mostly small values, sometimes any.
    if (b < 200) return b;
    uint32_t v = Byte() | Byte() << 8 | Byte() << 16 | static_cast<uint32_t>(Byte()) << 24;
    return static_cast<int32_t>(v);
  }
  std::string Text() {
    size_t len = Byte();
    if (len == 255) len = 1500;  // a long name
    std::string s;
    for (size_t i = 0; i < len && n > 0; ++i) s += static_cast<char>(Byte() % 95 + 32);
    if (len == 1500) s.resize(1500, 'x');
    return s;
  }
  bool Empty() const { return n == 0; }
};

// The peer: one message of a handler row with arguments by its signature.
void PeerMessage(Reader &in, std::vector<std::string> &keep) {
  const TesselHandlerRow &r = *gRows[in.Byte() % gRows.size()];
  IPCMessageEntry *row = ORKferRow(r.number);
  const std::string &sig = row->parts.args;
  std::vector<IPCValue> args;
  std::vector<std::vector<int32_t>> ints;
  std::vector<std::vector<const char *>> strs;
  for (size_t i = 0; i + 1 < sig.size(); i += 2) {
    char t = sig[i + 1];
    if (t == 'v') continue;
    IPCValue v;
    v.type = t;
    v.dir = sig[i];
    if (sig[i] == '*') {
      v.array = true;
      i += 2;
      size_t count = in.Byte() % 6;
      if (t == 's') {
        strs.emplace_back();
        for (size_t k = 0; k < count; ++k) {
          bool null = in.Byte() % 8 == 0;
          keep.push_back(in.Text());
          strs.back().push_back(null ? nullptr : keep.back().c_str());
        }
        v.strs = strs.back();
      } else {
        ints.emplace_back();
        for (size_t k = 0; k < count; ++k) ints.back().push_back(in.Int());
        v.data = ints.back().data();
      }
      v.i = static_cast<int32_t>(count);
    } else if (t == 's') {
      bool null = in.Byte() % 8 == 0;
      keep.push_back(in.Text());
      v.str = null ? nullptr : keep.back().c_str();
    } else {
      v.i = in.Int();
    }
    args.push_back(v);
  }
  // Keeps the arrays where the values point.
  ints.reserve(ints.size());
  std::vector<IPCValue> replies;
  IPCCall call(r.number, row->parts.reply.c_str(), args.data(), args.size(), &replies);
  IPC_FreeBuffer(ORKfer_InvokeHandler(r.number, &call));
}

const char *const kArrays[] = {"cmd/", "/host2/#/util/disk/cmd/", "/host2/#/util/file/cmd/",
                               "/host2/#/util/tip/cmd/", "/host2/#/cmd/"};
const char *const kOps[] = {"powerOn", "powerOff", "reset",      "suspend",     "resume",
                            "setCfgState", "reparentDisk", "getNextTip", "setRawCfgState", "ls"};
const char *const kStates[] = {"ork/execState/", "ork/guestTools/installState/", "ork/cfgState/",
                               "ork/remDev/#a/connectState/"};
const char *const kVals[] = {"poweredOn", "poweredOff", "suspended", "none", "initiated", ""};
const char *const kStatuses[] = {"done", "error", "canceled", "progress", ""};

std::string Array(uint8_t b) {
  std::string a = kArrays[b % 5];
  if (a[0] == '/') a = TesselHostPath() + a.substr(strlen("/host2/#/"));
  return a;
}

std::vector<std::string> gCommands;  // elements the console wrote in this input

void ConsoleCommand(Reader &in) {
  std::string array = Array(in.Byte());
  char index[VMDB_PATH_BUF_SIZE], abs[VMDB_PATH_BUF_SIZE];
  if (Vmdb_NewArrayIndex(gCtx, (array + "##").c_str(), index) < 0) return;
  if (Vmdb_ResolvePath(gCtx, index, abs) < 0) return;
  std::string e = abs;
  uint8_t opByte = in.Byte();
  std::string op = opByte < 240 ? kOps[opByte % 10] : in.Text();
  Vmdb_TxBegin(gCtx);
  Vmdb_Set(gCtx, (e + "op").c_str(), op.c_str());
  std::string soft = in.Byte() % 2 ? "soft" : in.Text();
  Vmdb_Set(gCtx, (e + "op/" + op + "/in/softOption").c_str(), soft.c_str());
  Vmdb_TxEnd(gCtx, 1);
  gCommands.push_back(e);
}

void ConsoleRequest(Reader &in) {
  std::string state = kStates[in.Byte() % 4];
  std::string req = state + "req/#f" + std::to_string(in.Byte()) + "/";
  char abs[VMDB_PATH_BUF_SIZE];
  if (Vmdb_ResolvePath(gCtx, req.c_str(), abs) < 0) return;
  Vmdb_TxBegin(gCtx);
  Vmdb_Set(gCtx, (req + "val").c_str(), kVals[in.Byte() % 6]);
  uint8_t how = in.Byte();
  std::string link = how % 4 == 0 ? in.Text() : abs;
  Vmdb_Set(gCtx, (state + "new").c_str(), link.c_str());
  Vmdb_TxEnd(gCtx, 1);
}

void ConsoleStatus(Reader &in) {
  std::string req = std::string(in.Byte() % 2 ? "ork/execState/" : "ork/cfgState/") + "req/#s" +
                    std::to_string(in.Byte()) + "/";
  uint8_t how = in.Byte();
  std::string cmd = how % 3 == 0 && !gCommands.empty() ? gCommands[how % gCommands.size()]
                    : how % 3 == 1                     ? in.Text()
                                                       : "";
  const char *status = kStatuses[in.Byte() % 5];
  Vmdb_TxBegin(gCtx);
  Vmdb_Set(gCtx, (req + "param/cmdPath").c_str(), cmd.c_str());
  Vmdb_Set(gCtx, (req + "status").c_str(), status);
  if (strcmp(status, "error") == 0) {
    Vmdb_SetInt(gCtx, (req + "status/error/id").c_str(), in.Int());
    Vmdb_Set(gCtx, (req + "status/error/text").c_str(), in.Text().c_str());
  } else if (strcmp(status, "progress") == 0) {
    Vmdb_SetInt(gCtx, (req + "status/progress").c_str(), in.Int());
  }
  Vmdb_TxEnd(gCtx, 1);
}

void Pump(int passes) {
  for (int i = 0; i < passes; ++i) Poll_Run(false, nullptr, 0, 0);
}

void CheckTree() {
  char exec[64] = "";
  Vmdb_Get(gCtx, "ork/execState/val", exec, sizeof exec);
  Check(strcmp(exec, "poweredOn") == 0 || strcmp(exec, "poweredOff") == 0 ||
            strcmp(exec, "suspended") == 0,
        "a known execution state");
  for (const std::string &e : gCommands) {
    char status[64] = "";
    if (Vmdb_Get(gCtx, (e + "status").c_str(), status, sizeof status) < 0) continue;
    Check(status[0] == '\0' || strcmp(status, "inProgress") == 0 || strcmp(status, "done") == 0 ||
              strcmp(status, "error") == 0,
          "a command's status is empty, inProgress, done or error");
  }
  Check(TesselBusyType() != TESSEL_BUSY_NONE || TesselBusyPath()[0] == '\0',
        "no path without a busy operation");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = Setup();
  Check(ready, "the bridge is set up");
  Reader in{data, size};
  uint8_t first = in.Byte();
  gSoftAnswer = first & 1;
  gEventAnswer = std::to_string(static_cast<int>((first >> 1) % 4) - 1);
  gCommands.clear();
  std::vector<std::string> keep;
  keep.reserve(4096);
  while (!in.Empty()) {
    switch (in.Byte() % 5) {
      case 0:
      case 1:
        PeerMessage(in, keep);
        break;
      case 2:
        ConsoleCommand(in);
        break;
      case 3:
        ConsoleRequest(in);
        break;
      default:
        ConsoleStatus(in);
        break;
    }
    Pump(2);
  }
  // The peer goes quiet: what it never reports ends as it would on a lost
  // state. Every request is then served and nothing stays held.
  for (int round = 0; round < 50 && (TesselBusyType() != TESSEL_BUSY_NONE || TesselBusyQueuedCount() > 0); ++round) {
    if (TesselBusyType() != TESSEL_BUSY_NONE) TesselEndBusyOp(TesselBusyPath(), VMDB_E_FAIL, false);
    Pump(3);
  }
  Check(TesselBusyQueuedCount() == 0, "no request waits unserved once the peer is quiet");
  Check(TesselBusyType() == TESSEL_BUSY_NONE, "nothing stays busy");
  CheckTree();
  // The hold is released: a command written now is dispatched.
  std::string tip = std::string(TesselHostPath()) + "util/tip/cmd/";
  char index[VMDB_PATH_BUF_SIZE], abs[VMDB_PATH_BUF_SIZE];
  Check(Vmdb_NewArrayIndex(gCtx, (tip + "##").c_str(), index) >= 0 &&
            Vmdb_ResolvePath(gCtx, index, abs) >= 0,
        "a new command element");
  std::string e = abs;
  Vmdb_Set(gCtx, (e + "op").c_str(), "getNextTip");
  Pump(4);
  char status[64] = "";
  Vmdb_Get(gCtx, (e + "status").c_str(), status, sizeof status);
  Check(strcmp(status, "error") == 0, "a command written once the peer is quiet is dispatched");
  // The input's elements are the console's business no longer.
  Vmdb_Unset(gCtx, "cmd");
  Vmdb_Unset(gCtx, tip.c_str());
  Vmdb_Unset(gCtx, "ork/execState/req");
  Vmdb_Unset(gCtx, "ork/cfgState/req");
  Vmdb_Unset(gCtx, "msg/event");
  Vmdb_Unset(gCtx, "msg/status");
  Vmdb_Unset(gCtx, "led");
  Vmdb_Unset(gCtx, "ork/remDev");
  Vmdb_Unset(gCtx, (std::string(TesselHostPath()) + "dev").c_str());
  Pump(2);
  return 0;
}
