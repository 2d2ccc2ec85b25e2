#include "tessel/db.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "ipc/orkfer.h"
#include "misc/fatal.h"
#include "runtime/log.h"
#include "runtime/poll.h"
#include "tessel/clock.h"
#include "tessel/peer.h"
#include "vmcfg/vmdbvmcfgid.h"
#include "vmdb/vmdbcnx.h"
#include "vmdb/vmdbinfocmd.h"
#include "vmdb/vmdbpipestreams.h"
#include "vmdb/vmdbschemactx.h"
#include "vmdbschema/tavhschema.h"
#include "vmdbschema/vmschema.h"

namespace {

// The schema source named when the declared roots leave the depth unbalanced.
constexpr const char *kSchemaSource = "apps/tessel/tessel";
constexpr int kVmIdDigits = 16;
// The main context's updates run in classes 0 and 3: only the main loop
// runs them, never a nested pass; the pipe is served in the nested passes
// (class 1) too.
constexpr PollClassSet kMainLoopClasses = PollClassSetOf(0) | PollClassSetOf(3);
constexpr PollClassSet kMainAndNestedClasses = POLL_CS_MAIN_AND_NESTED;

// The console's pace. What the peer's messages make for the console waits
// in the pipe's stream, whose every message is bounded by its cap: above
// the high-water mark (half the cap, which leaves room for what one more
// message of the peer makes, the largest frame with room to spare) the
// peer's messages wait, and they run again once the console has taken what
// it is owed down to the low-water mark. A console that takes nothing of it
// for the stall limit while the peer waits for it cannot hold the session:
// tessel drops it.
constexpr int kConsoleStallMs = 60000;
// Before-wait rank of the look that lets the peer go on: after the IPC
// links (0) and the database's streams (1) wrote what the pass made.
constexpr int kConsoleLookRank = 2;

struct ConsoleFlow {
  bool shut = false;  // the peer's messages wait for the console
  // Frame bytes let through since the look before the last, and since the
  // last: what they made for the console may not be in its stream yet. A
  // delivery after a look takes everything that ran before it.
  uint64_t admittedBefore = 0;
  uint64_t admittedSince = 0;
  uint64_t deliveries = 0;  // the connection's deliveries at the last look
  int64_t budget = 0;       // bytes that may run before the next look
  uint64_t owed = 0;        // what the console was owed at the last look
  uint64_t written = 0;     // what the console had taken when last seen taking
  int64_t takenAtUs = 0;    // and when that was
  int stallLimitMs = kConsoleStallMs;
  std::string dropped;      // why tessel dropped the console; empty until it does
};

// The database, its contexts and the parsed database arguments.
struct DbState {
  std::string vmPath;    // "/vm/#<id>/"; empty in host mode
  std::string hostUuid;
  std::string hostName;
  std::string hostPath;  // "/host2/#<HostId>/"
  int pipeFd = -1;
  char cnxPath[VMDB_PATH_BUF_SIZE] = {};
  VmdbDb *db = nullptr;  // never freed: the process exits with it
  VmdbPollOps *pollOpsMain = nullptr;
  // The set-up's own reference to the pipe's poll operations; the
  // connection and the pipe context hold theirs.
  VmdbPollOps *setupPollOpsPipe = nullptr;
  VmdbCtx *ctxMain = nullptr;
  VmdbCtx *ctxPipe = nullptr;
  VmdbInfoCmd *infoCmd = nullptr;
  // Why the set-up failed, in one line for the user; whether it was the
  // database arguments that were refused.
  std::string failure;
  bool argsRefused = false;
  ConsoleFlow flow;
};
DbState gDb;

// Sets where the console stands: whether the peer waits for it, and how
// much may run before the next look.
void LookAtConsole() {
  ConsoleFlow &f = gDb.flow;
  VmdbCnxOwed o;
  if (gDb.db == nullptr || VmdbCnx_Owed(gDb.db, gDb.cnxPath, &o) < 0) {
    // No console (gone, or not yet there): nothing is owed.
    f = ConsoleFlow{.budget = INT64_MAX, .stallLimitMs = f.stallLimitMs, .dropped = f.dropped};
    return;
  }
  if (o.pending == 0) {
    f.admittedBefore = 0;
  } else if (o.deliveries == f.deliveries) {
    f.admittedBefore += f.admittedSince;
  } else {
    f.admittedBefore = f.admittedSince;
  }
  f.admittedSince = 0;
  f.deliveries = o.deliveries;
  uint64_t owed = f.owed = o.unwritten + f.admittedBefore;
  uint64_t high = o.messageCap / 2, low = o.messageCap / 4;
  int64_t now = TesselClock_NowUs();
  if (f.shut && owed < low) {
    f.shut = false;
  } else if (!f.shut && owed > high) {
    f.shut = true;
    f.written = o.written;
    f.takenAtUs = now;
  }
  if (f.shut && o.written != f.written) {
    f.written = o.written;
    f.takenAtUs = now;
  }
  f.budget = f.shut ? 0 : static_cast<int64_t>(high - owed);
}

// Its only work is that the pass it runs in does not wait: the peer's
// messages run in the next.
void ConsoleCaughtUp(void *) {}

// After a pass's writes: when they brought the console down to the low
// water mark, the peer's messages run at once, not after the loop's wait.
void LookAfterWrites(void *) {
  LookAtConsole();
  if (gDb.flow.shut) return;
  Poll_RemoveCallback(kMainAndNestedClasses, 0, ConsoleCaughtUp, nullptr, POLL_REALTIME);
  Poll_AddCallback(kMainAndNestedClasses, 0, ConsoleCaughtUp, nullptr, POLL_REALTIME, 0,
                   nullptr);
}

// Notes why tessel gives its console up; the first reason stays.
void NoteDropped(const std::string &why) {
  if (gDb.flow.dropped.empty()) gDb.flow.dropped = why;
}

void DroppedByLibrary(const char *nodePath, const char *why) {
  if (strcmp(nodePath, gDb.cnxPath) == 0) NoteDropped(why);
}

// The run gate of the peer's messages (see ConsoleFlow).
bool ConsoleTakesMore(uint32_t frameBytes) {
  ConsoleFlow &f = gDb.flow;
  if (f.shut || static_cast<int64_t>(frameBytes) > f.budget) LookAtConsole();
  if (f.shut && TesselClock_NowUs() - f.takenAtUs >= int64_t{f.stallLimitMs} * 1000) {
    char why[160];
    snprintf(why, sizeof why, "it took none of the %llu bytes it is owed in %.1f s",
             static_cast<unsigned long long>(f.owed), f.stallLimitMs / 1000.0);
    NoteDropped(why);
    Log_Warn("Dropping the console: %s.\n", why);
    VmdbCnx_DisconnectAll(gDb.db, gDb.cnxPath);
    LookAtConsole();
  }
  if (f.shut) {
    Poll_CallBeforeWait(kMainAndNestedClasses, kConsoleLookRank, LookAfterWrites, nullptr);
    return false;
  }
  f.budget -= frameBytes;
  f.admittedSince += frameBytes;
  return true;
}

// Records why the database arguments were refused and logs it.
void Refuse(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Refuse(const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  gDb.failure = text;
  gDb.argsRefused = true;
  Log_Warn("TesselParseVmdbArgs: %s\n", text);
}

// A required or optional key's value; Refused (logged) when the text cannot
// be trusted: a key given twice. TooLong: a value of TESSEL_ARG_SIZE bytes
// or more (logged by the caller, which decides what it means).
enum class Arg { Found, Absent, Refused, TooLong };

Arg TakeArg(const char *text, const char *key, char *buf, size_t *length) {
  size_t size = TESSEL_ARG_SIZE;
  int rc = TesselFindArg(text, key, buf, &size);
  if (rc == TESSEL_ARG_FOUND) return Arg::Found;
  if (rc == TESSEL_ARG_ABSENT) return Arg::Absent;
  if (rc == TESSEL_ARG_DUPLICATE) {
    Refuse("%s given more than once", key);
    return Arg::Refused;
  }
  *length = size - 1;
  return Arg::TooLong;
}

Arg TakeArg(const char *text, const char *key, char *buf) {
  size_t length = 0;
  Arg arg = TakeArg(text, key, buf, &length);
  if (arg != Arg::TooLong) return arg;
  Refuse("value of %s too long (%zu bytes)", key, length);
  return Arg::Refused;
}

}  // namespace

int TesselFindArg(const char *text, const char *key, char *buf, size_t *size) {
  size_t keyLen = strlen(key);
  const char *value = nullptr;
  size_t valueLen = 0;
  for (const char *pair = text; pair != nullptr;) {
    const char *end = strchr(pair, ';');
    size_t len = end != nullptr ? static_cast<size_t>(end - pair) : strlen(pair);
    if (len >= keyLen && strncmp(pair, key, keyLen) == 0) {
      if (value != nullptr) return TESSEL_ARG_DUPLICATE;
      value = pair + keyLen;
      valueLen = len - keyLen;
    }
    pair = end != nullptr ? end + 1 : nullptr;
  }
  if (value == nullptr) return TESSEL_ARG_ABSENT;
  if (valueLen >= *size) {
    *size = valueLen + 1;
    return TESSEL_ARG_TOO_LONG;
  }
  memcpy(buf, value, valueLen);
  buf[valueLen] = '\0';
  return TESSEL_ARG_FOUND;
}

bool TesselIsVmId(const char *text) {
  if (strlen(text) != kVmIdDigits) return false;
  for (const char *p = text; *p != '\0'; ++p) {
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  }
  return true;
}

bool TesselParseVmdbArgs(const char *vmdbArgs) {
  DbState &db = gDb;
  db.pipeFd = -1;
  db.failure.clear();
  db.argsRefused = false;
  db.vmPath.clear();
  db.hostUuid.clear();
  db.hostName.clear();
  db.hostPath.clear();
  const char *text = vmdbArgs != nullptr ? vmdbArgs : "";
  char buf[TESSEL_ARG_SIZE];

  switch (TakeArg(text, "vm=", buf)) {
    case Arg::Refused:
    case Arg::TooLong:
      return false;
    case Arg::Absent:
      Log_Warn("TesselParseVmdbArgs: No vm index. Assuming connecting to brannockd\n");
      break;
    case Arg::Found:
      // The id becomes a database path: only the id form is let through.
      if (!TesselIsVmId(buf)) {
        Refuse("Invalid vm index \"%s\"", buf);
        return false;
      }
      db.vmPath = std::string("/vm/#") + buf + "/";
      break;
  }

  switch (TakeArg(text, "hostUUID=", buf)) {
    case Arg::Refused:
    case Arg::TooLong:
      return false;
    case Arg::Absent:
      Refuse("No hostUUID");
      return false;
    case Arg::Found:
      if (buf[0] == '\0') {
        Refuse("Empty hostUUID");
        return false;
      }
      db.hostUuid = buf;
      break;
  }
  char hostPath[VMDB_PATH_BUF_SIZE];
  VmdbVmCfg_HostPath(db.hostUuid.c_str(), hostPath);
  db.hostPath = hostPath;

  size_t nameLength = 0;
  switch (TakeArg(text, "hostName=", buf, &nameLength)) {
    case Arg::Refused:
      return false;
    case Arg::TooLong:
      // A name is only shown: one too long to hold is left out.
      Log_Warn("TesselParseVmdbArgs: value of hostName= too long (%zu bytes); no host name\n",
               nameLength);
      break;
    case Arg::Absent:
      Log_Warn("TesselParseVmdbArgs: No hostName\n");
      break;
    case Arg::Found:
      db.hostName = buf;
      break;
  }

  switch (TakeArg(text, "vmdbPipeHandle=", buf)) {
    case Arg::Refused:
    case Arg::TooLong:
      return false;
    case Arg::Absent:
      Refuse("Didn't see vmdbPipeHandle");
      return false;
    case Arg::Found: {
      char *end = nullptr;
      errno = 0;
      long fd = strtol(buf, &end, 0);
      if (buf[0] == '\0' || *end != '\0' || errno != 0 || fd < INT_MIN || fd > INT_MAX) {
        Refuse("Invalid value for vmdbPipeHandle=%s", buf);
        return false;
      }
      db.pipeFd = static_cast<int>(fd);
      break;
    }
  }
  return true;
}

VmdbResult TesselPublishOnPipe(VmdbDb *db, int fd, VmdbPollOps *pollOps, char *cnxPath) {
  if (fcntl(fd, F_GETFL) == -1) {
    gDb.failure = "vmdbPipeHandle=" + std::to_string(fd) + " is not an open descriptor";
    gDb.argsRefused = true;
    Log_Printf("TesselPublishOnPipe failed. The handle or FD %d is not valid\n", fd);
    Log_Printf("TesselPublishOnPipe failed: ret = %s\n", Vmdb_ErrorText(VMDB_E_FAIL));
    return VMDB_E_FAIL;
  }
  VmdbPipeStreams *stream = VmdbPipeStreams_New(static_cast<uintptr_t>(fd), 0);
  if (stream == nullptr) {
    Log_Printf("TesselPublishOnPipe failed: ret = %s\n", Vmdb_ErrorText(VMDB_E_MEMORY));
    return VMDB_E_MEMORY;
  }
  stream->ops.retain(stream);
  VmdbResult rc = VmdbCnx_Connect(db, VMDB_CNX_PUBLISHER, stream, pollOps, cnxPath);
  if (rc < 0) Log_Printf("TesselPublishOnPipe failed: ret = %s\n", Vmdb_ErrorText(rc));
  // The stream owns the descriptor: dropping the one reference made here
  // closes it exactly once when the connection did not take the stream.
  stream->ops.release(stream);
  return rc;
}

VmdbResult TesselAllocCtx(VmdbUpdateCallback update, void *clientData, const char *user,
                          VmdbPollOps *pollOps, VmdbWaitFunction wait, VmdbCtx **out) {
  *out = nullptr;
  VmdbCtx *ctx = nullptr;
  VmdbResult rc = VmdbCtx_Alloc(gDb.db, user, &ctx);
  if (rc >= 0) rc = Vmdb_SetCtxOption(ctx, VMDB_CTXOPT_WAIT_FN, reinterpret_cast<uintptr_t>(wait));
  if (rc >= 0 && TesselHasVm()) rc = Vmdb_SetCurrentPath(ctx, gDb.vmPath.c_str());
  if (rc >= 0 && update != nullptr) {
    rc = Vmdb_SetCtxOption(ctx, VMDB_CTXOPT_UPDATE_CB, reinterpret_cast<uintptr_t>(update));
    if (rc >= 0) {
      rc = Vmdb_SetCtxOption(ctx, VMDB_CTXOPT_CLIENT_DATA, reinterpret_cast<uintptr_t>(clientData));
    }
    if (rc >= 0) rc = Vmdb_SetPollOps(ctx, pollOps);
  }
  if (rc < 0) {
    Log_Printf("TesselAllocCtx failed: ret = %s\n", Vmdb_ErrorText(rc));
    VmdbCtx_Free(ctx);
    return rc;
  }
  *out = ctx;
  return rc;
}

VmdbResult TesselNewCtx(VmdbUpdateCallback update, void *clientData, VmdbCtx **out) {
  return TesselAllocCtx(update, clientData, nullptr, gDb.pollOpsMain, TesselWaitPump, out);
}

void TesselWaitPump(uint32_t *remainingMs) {
  // What is awaited comes from the console, but for the peer (a question it
  // asked, a post the start-up makes): once its link has ended nothing can
  // use the answer, and the process is about to end.
  if (TesselPeerLinkEnded()) {
    Log_Printf("TesselWaitPump: the peer's link has ended; the wait for the console ends.\n");
    *remainingMs = 0;
    return;
  }
  if (*remainingMs == UINT32_MAX) {
    ORKfer_Dispatch(false);
    return;
  }
  int64_t start = TesselClock_NowUs();
  ORKfer_Dispatch(false);
  int64_t elapsedMs = (TesselClock_NowUs() - start) / 1000;
  if (elapsedMs < 0) elapsedMs = 0;
  *remainingMs = elapsedMs >= *remainingMs ? 0 : *remainingMs - static_cast<uint32_t>(elapsedMs);
}

void TesselUpdateCallback(void *, void *cookie, VmdbStatement *changes) {
  reinterpret_cast<TesselWatchFn>(cookie)(changes);
}

bool TesselHasVm() { return !gDb.vmPath.empty(); }

void TesselFreeVmdb() {
  DbState &db = gDb;
  IPC_SetRunGate(nullptr);
  VmdbCnx_SetDroppedHook(nullptr);
  VmdbInfoCmd_Free(db.infoCmd);
  VmdbCtx_Free(db.ctxMain);
  VmdbCtx_Free(db.ctxPipe);
  if (db.pollOpsMain != nullptr) db.pollOpsMain->release(db.pollOpsMain);
  db.infoCmd = nullptr;
  db.ctxMain = nullptr;
  db.ctxPipe = nullptr;
  db.pollOpsMain = nullptr;
}

VmdbResult TesselCreateVmdb() {
  DbState &db = gDb;
  // Created once: the database is never freed, its contexts only at exit.
  ASSERT(db.db == nullptr && db.ctxMain == nullptr);
  VmdbResult rc = VMDB_S_OK;
  db.pollOpsMain = VmdbPollOps_New(kMainLoopClasses);
  db.setupPollOpsPipe = VmdbPollOps_New(kMainAndNestedClasses);
  if (db.pollOpsMain == nullptr || db.setupPollOpsPipe == nullptr) rc = VMDB_E_MEMORY;
  if (rc >= 0) rc = VmdbDb_AllocOnHeap(&db.db);
  if (rc >= 0) {
    // A declaration error is logged where it happens and passed over: the
    // bridge goes on with the part of the schema that was declared.
    VmdbSchemaCtx schema;
    VmdbSchemaCtx_Start(&schema, db.db);
    TavhSchema_DeclareRoot(&schema);
    VmSchema_DeclareRoot(&schema);
    VmdbSchemaCtx_Finish(&schema, kSchemaSource, __LINE__);
  }
  if (rc >= 0) rc = TesselNewCtx(nullptr, nullptr, &db.ctxMain);
  if (rc >= 0) {
    rc = Vmdb_SetCtxOption(db.ctxMain, VMDB_CTXOPT_UPDATE_CB,
                           reinterpret_cast<uintptr_t>(TesselUpdateCallback));
  }
  if (rc >= 0) rc = Vmdb_SetPollOps(db.ctxMain, db.pollOpsMain);
  if (rc >= 0) {
    rc = TesselAllocCtx(TesselUpdateCallback, nullptr, nullptr, db.setupPollOpsPipe, nullptr,
                        &db.ctxPipe);
  }
  if (rc >= 0) rc = VmdbInfoCmd_Init(db.ctxPipe, db.setupPollOpsPipe, &db.infoCmd);
  return rc;
}

VmdbResult TesselPublishVmdb() {
  DbState &db = gDb;
  // Published inside the set-up, once the database and its contexts exist.
  ASSERT(db.ctxMain != nullptr && db.ctxPipe != nullptr && db.setupPollOpsPipe != nullptr);
  VmdbResult rc = Vmdb_SetCurrentPath(db.ctxMain, db.hostPath.c_str());
  if (rc >= 0) rc = Vmdb_Set(db.ctxMain, "uuid", db.hostUuid.c_str());
  VmdbCnx_SetDroppedHook(DroppedByLibrary);
  if (rc >= 0) rc = TesselPublishOnPipe(db.db, db.pipeFd, db.setupPollOpsPipe, db.cnxPath);
  // The peer's messages go at the pace the console takes what they make.
  if (rc >= 0) IPC_SetRunGate(ConsoleTakesMore);
  if (rc >= 0) rc = Vmdb_SetCurrentPath(db.ctxPipe, db.cnxPath);
  return rc;
}

void TesselEndVmdbSetup() {
  DbState &db = gDb;
  if (db.setupPollOpsPipe != nullptr) db.setupPollOpsPipe->release(db.setupPollOpsPipe);
  db.setupPollOpsPipe = nullptr;
}

bool TesselDeliverToConsole(int timeoutMs) {
  if (gDb.db == nullptr) return true;
  VmdbCnxDrainReport report{};
  VmdbResult rc = VmdbCnx_DrainPublishers(gDb.db, timeoutMs, &report);
  if (rc >= 0) return true;
  Log_Warn("The console did not take everything before the exit (%s): %llu changes and %llu "
           "bytes for %d connection(s) dropped.\n",
           Vmdb_ErrorText(rc), static_cast<unsigned long long>(report.updatesLeft),
           static_cast<unsigned long long>(report.bytesLeft), report.connectionsLeft);
  return false;
}

const char *TesselConsoleDropped() { return gDb.flow.dropped.c_str(); }
void TesselSetConsoleStallLimit(int ms) { gDb.flow.stallLimitMs = ms; }

const char *TesselVmdbFailure() { return gDb.failure.c_str(); }
bool TesselVmdbArgsRefused() { return gDb.argsRefused; }

const char *TesselVmPath() { return gDb.vmPath.c_str(); }
const char *TesselHostPath() { return gDb.hostPath.c_str(); }
const char *TesselHostUuid() { return gDb.hostUuid.c_str(); }
const char *TesselHostName() { return gDb.hostName.c_str(); }
int TesselPipeFd() { return gDb.pipeFd; }
const char *TesselCnxPath() { return gDb.cnxPath; }
VmdbCtx *TesselCtxMain() { return gDb.ctxMain; }
VmdbCtx *TesselCtxPipe() { return gDb.ctxPipe; }

void TesselDb_Reset() { gDb = DbState(); }
