// The whole bridge fed by both its outside ends. A fake legacy peer: each
// record of the input names one of the bridge's handler rows and its bytes
// become the message's arguments by the row's signature (integers, null or
// long texts, arrays), handed to the row's handler as the IPC library
// would; the peer's answers to what the bridge sends are zero or
// fuzz-chosen. A fake console: records write commands (any array, any
// operation name and inputs), state requests (any state, value and X/new
// link) and request statuses (any status, id, text and cmdPath), and
// answers every event the bridge waits on with a fuzz-chosen choice; the
// peer reports each command it was sent done. The console's mirror, a
// database of its own subscribed over the pipe, decodes what the bridge
// publishes. After each peer report of the state handlers: every value the
// report writes holds what the peer sent (texts of lengths at and around
// every buffer limit), in the bridge's database at once and in the mirror
// once the pipe has carried it. Invariants, after each input once the peer
// is quiet: the process never stopped; no request waits unserved; the busy
// record and the hold are consistent (a command written then is
// dispatched); every command's status is empty, "inProgress", "done" or
// "error"; the execution state is one of its three values. The bridge runs in process,
// its database published on a socketpair whose other end the mirror holds.
// With the first byte's fourth bit, an input ends with a call made from a
// timer of the loop while a second peer, over a real IPC link, floods
// status reports that the bridge's own handler runs (planned by the
// input's last bytes): the call's request leaves before its wait's first
// turn of the loop, the wait turns the loop within the read callback's
// bound, exactly the reports that make room for the answer run inside it,
// the call returns the peer's answer, and afterwards every report has run
// once, in order, and the last report's text is in the database and in
// the mirror.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/wire_codec.h"
#include "fuzz_util.h"
#include "ipc_peer_wire.h"
#include "tessel_fuzz_setup.h"
#include "ipc/ipcthread.h"
#include "ipc/ipcversion.h"
#include "ipc/marshal.h"
#include "ipc/msgtable.h"
#include "ipc/orkfer.h"
#include "ipc/transport.h"
#include "runtime/appstate.h"
#include "runtime/log.h"
#include "runtime/poll.h"
#include "tessel/busy.h"
#include "tessel/cmd.h"
#include "tessel/db.h"
#include "tessel/dialog.h"
#include "tessel/handlertable.h"
#include "tessel/hostdata.h"
#include "tessel/ipcsend.h"
#include "tessel/peer.h"
#include "tessel/peerstate.h"
#include "tessel/power.h"
#include "vmdb/vmdbcnx.h"
#include "vmdb/vmdbpipestreams.h"
#include "vmdb/vmdbpollops.h"

namespace {

using fuzzutil::Check;
using peerwire::PutLE32;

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

// A second peer over a real IPC link, for a call made during a flood.
struct FloodLink {
  IPCThread *thread = nullptr;
  int far = -1;
  bool closed = false;
};
FloodLink gFlood;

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

// The console's mirror: a database of this process subscribed to the
// bridge, the VM element mounted at /m/ and the host element at /h/, so
// that what the bridge publishes is read back through the library's own
// decoder, as a console reads it. The library waits in place for the
// answers to its version exchange and its subscription, which the bridge
// on this same thread cannot give then: the target asks them itself over
// the pipe first, and a relay thread hands the mirror those answers and
// then everything the bridge sends, dropping what the mirror says.
VmdbCtx *gMirror = nullptr;

// Sends request on fd and runs the loop, reading what the bridge sends
// there, until a message holding the section that ends the answer (a
// STATUS, a PUBLISH) has come; the bytes read.
std::string AnswerTo(int fd, const std::string &request, const char *last) {
  for (size_t off = 0; off < request.size();) {
    ssize_t n = write(fd, request.data() + off, request.size() - off);
    if (n <= 0) return "";
    off += static_cast<size_t>(n);
  }
  std::string bytes;
  wire::Decoder dec;
  for (int pass = 0; pass < 10000; ++pass) {
    Poll_Run(false, nullptr, 0, 1000);
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) continue;
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    bytes.append(buf, static_cast<size_t>(n));
    dec.Feed(std::string_view(buf, static_cast<size_t>(n)));
    std::vector<std::string> tokens;
    while (dec.Next(&tokens) == 1) {
      if (std::find(tokens.begin(), tokens.end(), last) != tokens.end()) return bytes;
    }
  }
  return "";
}

bool WriteAll(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The relay: the answer to the version exchange; the answer to the
// subscription once the mirror has asked for it (given earlier, it would
// be read as unasked input); then the bridge's bytes as they come.
void Relay(int bridge, int mirror, std::string version, std::string subscription) {
  // The fuzzer's timers are the main thread's: a signal here would cut the
  // relay's reads short.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  if (!WriteAll(mirror, version.data(), version.size())) return;
  wire::Decoder asked;
  for (bool subscribed = false; !subscribed;) {
    char buf[4096];
    ssize_t n = read(mirror, buf, sizeof buf);
    if (n <= 0) return;
    asked.Feed(std::string_view(buf, static_cast<size_t>(n)));
    std::vector<std::string> tokens;
    while (asked.Next(&tokens) == 1) {
      subscribed = subscribed || (!tokens.empty() && tokens[0] == "SUBSCRIBE");
    }
  }
  if (!WriteAll(mirror, subscription.data(), subscription.size())) return;
  for (;;) {
    struct pollfd p[2] = {{bridge, POLLIN, 0}, {mirror, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) return;
    char buf[65536];
    if (p[0].revents != 0) {
      ssize_t n = read(bridge, buf, sizeof buf);
      if (n <= 0 || !WriteAll(mirror, buf, static_cast<size_t>(n))) return;
    }
    if (p[1].revents != 0 && read(mirror, buf, sizeof buf) <= 0) return;
  }
}

bool MirrorSetup(int fd) {
  std::string version =
      AnswerTo(fd, wire::Msg().T("VERSION").NL().Rec({"1", "2"}).NL().Bytes(), "STATUS");
  std::string subscription = AnswerTo(
      fd, wire::Msg().T("SUBSCRIBE").NL().Rec({TesselHostPath()}).Rec({TesselVmPath()}).NL().Bytes(),
      "PUBLISH");
  int sv[2];
  if (version.empty() || subscription.empty() || socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    return false;
  }
  std::thread(Relay, fd, sv[1], version, subscription).detach();
  VmdbDb *db = nullptr;
  if (VmdbDb_AllocOnHeap(&db) != 0 || VmdbCtx_AllocNoUser(db, &gMirror) != 0) return false;
  VmdbPipeStreams *s = VmdbPipeStreams_New(static_cast<uintptr_t>(sv[0]), 0);
  if (s == nullptr) return false;
  s->ops.retain(s);
  VmdbPollOps *ops = VmdbPollOps_New(POLL_CS_MAIN_AND_NESTED);
  char node[VMDB_PATH_BUF_SIZE] = "";
  VmdbResult rc = VmdbCnx_Connect(db, VMDB_CNX_SUBSCRIBER, s, ops, node);
  s->ops.release(s);
  ops->release(ops);
  VmdbCnx *cnx = rc == 0 ? VmdbCnx_Find(db, node) : nullptr;
  return cnx != nullptr &&
         VmdbCnxMount(cnx, {{"/h/", TesselHostPath()}, {"/m/", TesselVmPath()}}) == 0;
}

void NoteFloodLinkClosed(IPCThread *, void *, bool) { gFlood.closed = true; }

// The flood's link: a peer thread with the legacy peer's roles on a
// socketpair whose far end the target writes. Its type is none the
// runtime sends to by itself (its configuration requests look for the
// legacy peer's), so that nothing but the target's call goes there. The
// transfer layer's main-loop callback runs what a wait held, as in the
// bridge.
constexpr uint32_t kFloodPeerType = 0x100;

bool FloodLinkSetup() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
  gFlood.far = sv[1];
  fcntl(gFlood.far, F_SETFL, fcntl(gFlood.far, F_GETFL) | O_NONBLOCK);
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, "flood", kFloodPeerType, 0x10000, false);
  gFlood.thread = IPC_DeclareThread(&desc, IPC_CreateTransport(IPC_TRANSPORT_FD, sv[0], false));
  if (gFlood.thread == nullptr) return false;
  IPC_SetDisconnectCallback(gFlood.thread, NoteFloodLinkClosed, nullptr);
  ORKfer();
  return IPC_StartThread(gFlood.thread) == 0;
}

bool Setup() {
  int console = -1;
  if (!TesselFuzzBridge(&gCtx, &console) || !MirrorSetup(console) || !FloodLinkSetup()) {
    return false;
  }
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
  // Mostly a short text of the input's bytes. A length byte from 200 up
  // picks a length at or around one of the limits a value meets on its
  // way to the console (token, path and read buffers of the pipe and the
  // IPC link, the database's buffers), 255 a long name; past the input's
  // bytes (at most 64 of them in a long text) a pattern fills the text, so
  // that a cut anywhere shows.
  std::string Text() {
    static const size_t kLimits[] = {16, 64, 254, 256, 1024, 4096, 8192, 16384, 65536, 131072};
    uint8_t b = Byte();
    size_t len = b < 200 ? b : b == 255 ? 1500 : kLimits[(b - 200) / 3 % 10] + (b - 200) % 3 - 1;
    std::string s;
    for (size_t i = 0; i < len && (b < 200 || i < 64) && n > 0; ++i) {
      s += static_cast<char>(Byte() % 95 + 32);
    }
    while (s.size() < len) s += static_cast<char>('a' + s.size() % 26);
    return s;
  }
  bool Empty() const { return n == 0; }
};

// A node's value as read back; none when the node does not exist.
using Value = std::optional<std::string>;

Value Read(VmdbCtx *ctx, const std::string &path) {
  if (Vmdb_TestExists(ctx, path.c_str()) != VMDB_S_OK) return std::nullopt;
  char *v = nullptr;
  if (Vmdb_GetAlloc(ctx, nullptr, path.c_str(), &v) < 0) return std::string("<unreadable>");
  std::string out = v != nullptr ? v : "";
  free(v);
  return out;
}

// A node a report writes, relative to the VM element or the host element,
// and the value it must then hold (none: unset).
struct Written {
  bool host;
  std::string rel;
  Value value;
};

std::string BridgePath(const Written &w) {
  return w.host ? std::string(TesselHostPath()) + w.rel : w.rel;
}
std::string MirrorPath(const Written &w) { return (w.host ? "/h/" : "/m/") + w.rel; }

// A path the database hands out (relative to the context's current path)
// made relative to base, an absolute element path.
std::string RelativeTo(const char *path, const std::string &base) {
  char abs[VMDB_PATH_BUF_SIZE];
  if (Vmdb_ResolvePath(gCtx, path, abs) < 0) return path;
  std::string a = abs;
  return a.compare(0, base.size(), base) == 0 ? a.substr(base.size()) : a;
}

std::string Hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// The text node of a status message: its index is 2147473648 minus the id
// in eight hexadecimal digits.
std::string StatusText(int32_t id) {
  char buf[64];
  snprintf(buf, sizeof buf, "msg/status/#%.8x/text", 2147473648u - static_cast<uint32_t>(id));
  return buf;
}

std::string Led(int32_t id, const char *leaf) {
  return "led/dev/#" + Hex(static_cast<uint32_t>(id)) + "/" + leaf;
}

// The removable devices whose key is key, ignoring case, in the
// database's order; relative to the VM element. An element without a key
// (one the console made) reads as an empty key.
std::vector<std::string> RemDevsKeyed(const char *key) {
  std::vector<std::string> out;
  char child[VMDB_PATH_BUF_SIZE] = "ork/remDev/#";
  while (Vmdb_ChildNext(gCtx, child, child) == VMDB_S_OK) {
    Value k = Read(gCtx, std::string(child) + "key");
    if (strcasecmp(k.value_or("").c_str(), key) == 0) out.push_back(RelativeTo(child, TesselVmPath()));
  }
  return out;
}

// The elements of the host's dev/# array, relative to the host element.
std::vector<std::string> HostDevs() {
  std::vector<std::string> out;
  const std::string host = TesselHostPath();
  std::string array = host + "dev/#";
  char child[VMDB_PATH_BUF_SIZE];
  snprintf(child, sizeof child, "%s", array.c_str());
  while (Vmdb_ChildNext(gCtx, child, child) == VMDB_S_OK) out.push_back(RelativeTo(child, host));
  return out;
}

const char *const kDevLeaves[] = {"name", "path", "class", "class/scsiDev/subclass",
                                  "class/ideDev/subclass"};

// A host device's nodes as one comparable text.
std::string DevRecord(const Value (&v)[5]) {
  std::string out;
  for (const Value &x : v) out += (x ? "=" + *x : std::string("-")) + '\0';
  return out;
}

// The nodes a state report writes, from the arguments the peer sent.
// Reports whose nodes depend on what the database held (removable devices
// and host devices) are checked by CheckReport itself.
std::vector<Written> Expected(const std::string &name, const std::vector<IPCValue> &a) {
  static const char *const kLedTypes[] = {"generic", "floppy", "disk", "cdrom", "scsi",
                                          "serial",  "parallel", "nic", "usb", "ssl"};
  static const char *const kLedStates[] = {"off", "on", "disconnected"};
  static const char *const kRunning[] = {"notRunning", "running", "scriptExecuting"};
  static const char *const kVersions[] = {"noTools", "oldTools", "ok"};
  if (name == "Gui_AddStatusMessageWithId" || name == "Gui_ReplaceStatusMessage2") {
    bool add = name == "Gui_AddStatusMessageWithId";
    const char *text = a[add ? 0 : 1].str;
    if (text == nullptr) return {};
    return {{false, StatusText(a[add ? 1 : 0].i), std::string(text)}};
  }
  if (name == "Gui_RemoveStatusMessage2") return {{false, StatusText(a[0].i), std::nullopt}};
  if (name == "GuiHost_AddLED") {
    if (a[1].str == nullptr) return {};
    std::string key = a[1].str;
    int32_t type = a[2].i;
    if (type == 7 && key[0] == 'e') key[0] = 'E';
    return {{false, Led(a[0].i, "key"), key},
            {false, Led(a[0].i, "type"), std::string(type >= 0 && type < 10 ? kLedTypes[type] : "generic")}};
  }
  if (name == "GuiHost_UpdateLED") {
    int32_t state = a[1].i;
    if (state < 0 || state > 2) return {};
    return {{false, Led(a[0].i, "state"), std::string(kLedStates[state])}};
  }
  if (name == "GuiHost_RemoveLED") {
    return {{false, Led(a[0].i, "key"), std::nullopt},
            {false, Led(a[0].i, "type"), std::nullopt},
            {false, Led(a[0].i, "state"), std::nullopt}};
  }
  if (name == "GuiHost_UpdateMHz" || name == "GuiHost_UpdateMHz2") {
    std::vector<int32_t> mhz;
    if (name == "GuiHost_UpdateMHz") {
      mhz.push_back(a[0].i);
    } else {
      const int32_t *v = static_cast<const int32_t *>(a[0].data);
      mhz.assign(v, v + a[0].i);
    }
    std::vector<Written> out;
    for (size_t i = 0; i < mhz.size(); ++i) {
      std::string cpu = "led/cpu/#" + Hex(static_cast<uint32_t>(i)) + "/";
      out.push_back({false, cpu + "id", std::to_string(i)});
      out.push_back({false, cpu + "mhz", std::to_string(mhz[i])});
    }
    return out;
  }
  if (name == "Gui_SetToolsRunningState") {
    int32_t state = a[0].i;
    std::vector<Written> out = {{false, "ork/guestTools/runningStatus",
                                 std::string(state >= 0 && state <= 2 ? kRunning[state] : "unknown")}};
    if (state == 1) out.push_back({false, "ork/guestTools/versionStatus", std::string("ok")});
    return out;
  }
  if (name == "Gui_SetToolsVersionState") {
    int32_t state = a[0].i;
    return {{false, "ork/guestTools/versionStatus",
             std::string(state >= 0 && state <= 2 ? kVersions[state] : "unknown")}};
  }
  if (name == "Gui_SetToolsStateChangesSupported") {
    return {{false, "ork/caps/softExecStateChange", std::string(a[0].i != 0 ? "1" : "0")}};
  }
  if (name == "GuiHost_ToolInstallCallback") {
    return {{false, "ork/guestTools/installState/val",
             std::string(a[0].i != 0 ? "initiated" : "none")}};
  }
  if (name == "GuiHost_SetMemoryInfo" || name == "Gui_GetMemoryInfoDone") {
    return {{true, "info/memory/sizeMb", std::to_string(a[0].i)}};
  }
  return {};
}

// An empty value travels as none.
bool SameOnWire(const Value &a, const Value &b) {
  return a.value_or("") == b.value_or("") ;
}

// Every node written holds its value in the bridge's database at once and,
// once the pipe has carried it, in the console's mirror.
void CheckWritten(const std::vector<Written> &written) {
  for (const Written &w : written) {
    Check(Read(gCtx, BridgePath(w)) == w.value, "a report writes what the peer sent");
  }
  // The relay hands the bytes on in its own time: passes wait for them,
  // within the run's time-out on any loaded machine.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    bool same = true;
    for (const Written &w : written) {
      same = same && SameOnWire(Read(gMirror, MirrorPath(w)), Read(gCtx, BridgePath(w)));
    }
    if (same) return;
    Poll_Run(false, nullptr, 0, 10000);
  }
  Check(false, "the console's mirror decodes each value the bridge wrote");
}

// What a report found before it ran: the removable devices of its key, the
// host's devices.
struct Before {
  std::vector<std::string> remDevs;
  std::vector<std::string> hostDevs;
};

Before BeforeReport(const std::string &name, const std::vector<IPCValue> &a) {
  Before b;
  if ((name == "GuiHost_RegisterConfigurableDevice" || name == "GuiHost_Connect") &&
      a[0].str != nullptr) {
    b.remDevs = RemDevsKeyed(a[0].str);
  }
  if (name == "Gui_FileBrowseDeviceDone") b.hostDevs = HostDevs();
  return b;
}

void CheckReport(const std::string &name, const std::vector<IPCValue> &a, const Before &before) {
  std::vector<Written> written = Expected(name, a);
  if (name == "GuiHost_RegisterConfigurableDevice" && a[0].str != nullptr) {
    // One device a key, ignoring case; a new one keeps the key as sent.
    std::vector<std::string> after = RemDevsKeyed(a[0].str);
    Check(after.size() == std::max<size_t>(before.remDevs.size(), 1),
          "a key is registered once, ignoring case");
    if (before.remDevs.empty()) written.push_back({false, after[0] + "key", std::string(a[0].str)});
  }
  if (name == "GuiHost_Connect" && a[0].str != nullptr && !before.remDevs.empty()) {
    written.push_back({false, before.remDevs[0] + "connectState/val",
                       std::string(a[1].str != nullptr ? "connected" : "disconnected")});
  }
  if (name == "Gui_FileBrowseDeviceDone" && a[0].i != 0) {
    // One new element per named device, in any order, its nodes by the
    // class table; a disk's path on a Windows host in the device namespace.
    struct Class {
      const char *cls, *scsi, *ide;
    };
    static const Class kClasses[] = {{nullptr, nullptr, nullptr}, {"scsiDev", "disk", nullptr},
                                     {"scsiDev", "cdrom", nullptr}, {"scsiDev", "generic", nullptr},
                                     {"ideDev", nullptr, "disk"},  {"ideDev", nullptr, "cdrom"},
                                     {nullptr, nullptr, nullptr}, {"floppy", nullptr, nullptr},
                                     {"nic", nullptr, nullptr},   {"serial", nullptr, nullptr},
                                     {"parallel", nullptr, nullptr}, {"audio", nullptr, nullptr}};
    int32_t c = a[1].i;
    Class cls = c >= 0 && c < 12 ? kClasses[c] : kClasses[0];
    bool device = (c == 1 || c == 4) && TesselHostPlatform() == TESSEL_HOST_WINDOWS;
    auto opt = [](const char *v) { return v != nullptr ? Value(v) : std::nullopt; };
    std::vector<std::string> want, got;
    for (const char *n : a[2].strs) {
      if (n == nullptr) continue;
      Value v[5] = {std::string(n), device ? "\\\\.\\" + std::string(n) : std::string(n),
                    opt(cls.cls), opt(cls.scsi), opt(cls.ide)};
      want.push_back(DevRecord(v));
    }
    std::vector<std::string> devs = HostDevs();
    for (const std::string &d : devs) {
      if (std::find(before.hostDevs.begin(), before.hostDevs.end(), d) != before.hostDevs.end()) {
        continue;
      }
      Value v[5];
      for (int i = 0; i < 5; ++i) {
        v[i] = Read(gCtx, TesselHostPath() + d + kDevLeaves[i]);
        written.push_back({true, d + kDevLeaves[i], v[i]});
      }
      got.push_back(DevRecord(v));
    }
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    Check(want == got, "a device list adds one element per named device with its nodes");
  }
  CheckWritten(written);
}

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
  Before before = BeforeReport(r.name, args);
  IPCCall call(r.number, row->parts.reply.c_str(), args.data(), args.size(), &replies);
  IPC_FreeBuffer(ORKfer_InvokeHandler(r.number, &call));
  CheckReport(r.name, args, before);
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

// A call during a flood: the reports run through the bridge's own handler,
// counted and checked for their order.
struct FloodReports {
  bool counting = false;
  bool inCall = false;
  int32_t next = 0;  // the reports run so far: texts "1", "2", ...
  int outOfOrder = 0;
  int inCallRuns = 0;
};
FloodReports gReports;

constexpr int kReportNumber = TesselMsgNumber("Gui_ReplaceStatusMessage2");

void CountReport(IPCCall &call) {
  TesselOnGuiReplaceStatusMessage2(call);
  if (!gReports.counting) return;
  const char *text = call.Str(1);
  if (text == nullptr || std::to_string(gReports.next + 1) != text) gReports.outOfOrder++;
  gReports.next++;
  if (gReports.inCall) gReports.inCallRuns++;
}

// A frame as the peer writes it, at priority 4 and without a time stamp.
std::string PeerFrame(uint32_t seq, uint16_t type, const std::string &payload) {
  return peerwire::Frame(seq, type, 4, 0, payload);
}

// Gui_ReplaceStatusMessage2 (>d>s>d): status message id's text becomes n.
std::string Report(int32_t id, int32_t n) {
  std::string text = std::to_string(n);
  std::string payload;
  PutLE32(&payload, static_cast<uint32_t>(id));
  peerwire::PutString(&payload, &text);
  PutLE32(&payload, 0);
  int wire = IPCVersionOutgoing(gFlood.thread->versionRow, kReportNumber);
  return PeerFrame(0x5e900000u + static_cast<uint32_t>(n), static_cast<uint16_t>(wire), payload);
}

int64_t ReportsHandedOn() {
  int frames = 0;
  int64_t bytes = 0;
  IPC_GetIncomingQueueSize(gFlood.thread, &frames, &bytes);
  return gReports.next + frames;
}

void WriteToLink(const std::string &bytes) {
  peerwire::WriteWhole(gFlood.far, bytes, "the link takes what the flooding peer writes");
}

// The most reports handed on (run, or queued to run) between two turns of
// the loop: a turn hands frames on in a few steps of at most
// IPC_FRAMES_PER_CALLBACK each.
constexpr int64_t kTurnBound = 6 * IPC_FRAMES_PER_CALLBACK;

struct FloodCall {
  int32_t id = 0;
  int ahead = 0, behind = 0;
  bool stray = false;
  int32_t answer[2] = {0, 0};
  IPCSendStatus status = IPC_SEND_VANISHED;
  int32_t got[2] = {-1, -1};
  bool returned = false;
  int turns = 0;
  int64_t lastTurn = -1, longest = 0;
};

// The call (IPC_InitialMessage, <d<d), from a timer of the loop.
void CallTheFloodingPeer(void *data) {
  FloodCall *f = static_cast<FloodCall *>(data);
  gReports.inCall = true;
  f->status = ORKfer_Send(IPC_MSG_INITIAL, gFlood.thread, &f->got[0], &f->got[1]);
  gReports.inCall = false;
  f->returned = true;
}

// The peer at each turn of the call's wait: the first finds the request
// and answers at once, behind the reports written before; each notes the
// reports handed on since the last.
void FloodPeerTurn(void *data) {
  FloodCall *f = static_cast<FloodCall *>(data);
  if (f->returned) return;
  Poll_AddCallback(PollClassSetOf(1), 0, FloodPeerTurn, f, POLL_REALTIME, 0, nullptr);
  if (gFlood.closed) return;
  int64_t handed = ReportsHandedOn();
  if (f->lastTurn >= 0) f->longest = std::max(f->longest, handed - f->lastTurn);
  f->lastTurn = handed;
  if (f->turns++ != 0) return;
  peerwire::Request request = peerwire::TakeCallRequest(gFlood.far);
  uint16_t replyType = static_cast<uint16_t>(request.type | peerwire::kReplyBit);
  std::string answer;
  PutLE32(&answer, static_cast<uint32_t>(f->answer[0]));
  PutLE32(&answer, static_cast<uint32_t>(f->answer[1]));
  std::string out;
  if (f->stray) out += PeerFrame(request.seq + 1, replyType, answer);
  out += PeerFrame(request.seq, replyType, answer);
  for (int i = 0; i < f->behind; i++) out += Report(f->id, f->ahead + i + 1);
  WriteToLink(out);
}

// The input's last bytes plan it: the reports ahead of the answer (up to
// 1020, four times what one read callback hands on) and behind it, a stray
// reply, the wait's share of the queue (smaller shares make the wait run
// reports to make room), the status id and the answer.
void CallDuringAFlood(const uint8_t *data, size_t size) {
  if (gFlood.closed) return;
  Reader tail{size > 8 ? data + size - 8 : data, size > 8 ? 8 : size};
  FloodCall f;
  static const int kShares[] = {4, 16, 256, IPC_DEFAULT_INCOMING_FRAMES};
  f.ahead = tail.Byte() * 4;
  f.behind = tail.Byte() % 128;
  uint8_t how = tail.Byte();
  f.stray = (how & 1) != 0;
  int share = kShares[(how >> 1) & 3];
  f.id = static_cast<int32_t>(tail.Byte()) + 1000;
  f.answer[0] = tail.Int();
  f.answer[1] = tail.Int();
  gReports = FloodReports();
  gReports.counting = true;
  uint32_t destMask = ORKferRow(kReportNumber)->destMask;
  ORKfer_SetHandler(kReportNumber, destMask, CountReport);
  IPC_SetIncomingLimits(share, IPC_DEFAULT_INCOMING_BYTES);
  IPC_SetCallTimeout(gFlood.thread, 20 * 1000000ll);
  std::string ahead;
  for (int i = 0; i < f.ahead; i++) ahead += Report(f.id, i + 1);
  WriteToLink(ahead);
  Poll_AddCallback(PollClassSetOf(0), 0, CallTheFloodingPeer, &f, POLL_REALTIME, 0, nullptr);
  Poll_AddCallback(PollClassSetOf(1), 0, FloodPeerTurn, &f, POLL_REALTIME, 0, nullptr);
  for (int pass = 0; pass < 1000 && !f.returned; pass++) Poll_Run(false, nullptr, 0, 0);
  Check(f.returned, "a call during a flood returns");
  Poll_RemoveCallback(PollClassSetOf(1), 0, FloodPeerTurn, &f, POLL_REALTIME);
  IPC_SetIncomingLimits(IPC_DEFAULT_INCOMING_FRAMES, IPC_DEFAULT_INCOMING_BYTES);
  IPC_SetCallTimeout(gFlood.thread, 0);
  Check(!gFlood.closed, "the flooding peer's link stays up");
  Check(f.status == IPC_SEND_REPLIED && f.got[0] == f.answer[0] && f.got[1] == f.answer[1],
        "a call during a flood returns the peer's answer");
  Check(f.longest <= kTurnBound, "a call's wait turns the loop within the bound");
  Check(gReports.inCallRuns == std::max(0, f.ahead + 1 - share),
        "a call's wait runs exactly the reports that make room for its answer");
  int total = f.ahead + f.behind;
  for (int i = 0; i < 1000 && !gFlood.closed && gReports.next < total; i++) {
    ORKferProcessQueue();
    Pump(1);
  }
  Check(gReports.next == total && gReports.outOfOrder == 0, "every report runs once, in order");
  gReports.counting = false;
  ORKfer_SetHandler(kReportNumber, destMask, TesselOnGuiReplaceStatusMessage2);
  if (total > 0) CheckWritten({{false, StatusText(f.id), std::to_string(total)}});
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
  if ((first & 0x08) != 0) CallDuringAFlood(data, size);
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
