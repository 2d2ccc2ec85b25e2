// The bridge's process-wide state: one record holding every value the
// bridge keeps for the life of the process, each part written by exactly
// one module (named beside it) and read by the others through that module's
// operations. Nothing else in apps/tessel keeps state of its own at file
// scope; the record never decides anything by itself.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>

#include <cstdarg>

#include "runtime/ipcseam.h"
#include "vmdb/rbtree.h"
#include "vmdb/vmdb.h"

struct IPCThread;
struct VmdbInfoCmd;

// Option values: written only by the entry (entry.cpp): the options and
// the locale's message language.
struct TesselOptions {
  int ipcFd = -1;
  bool ssl = true;  // connecting side of TLS; -I gives the plain transport
  std::string language;  // empty: none (the untranslated texts)
  std::string lValue;  // -L: kept, read by nothing
  bool hasVmdbArgs = false;
  std::string vmdbArgs;
  bool hasCfgPath = false;  // without -c, cfgPath stays unset
  std::string cfgPath;
  std::string programName;
};

// The legacy virtual-machine peer: written only by peer.cpp. The IPC
// library owns the thread; this is a reference that the dispose callback
// clears.
struct TesselPeerState {
  IPCThread *peer = nullptr;
  // Set while TesselConnect runs: a link lost or refused then fails the
  // start-up instead of running the orderly exit.
  bool connecting = false;
};

// The database, its contexts and the parsed database arguments: written
// only by db.cpp.
struct TesselDbState {
  std::string vmPath;    // "/vm/#<id>/"; empty in host mode
  std::string hostUuid;
  std::string hostName;
  std::string hostPath;  // "/host2/#<HostId>/"
  int pipeFd = -1;
  char cnxPath[VMDB_PATH_BUF_SIZE] = {};
  VmdbDb *db = nullptr;  // never freed: the process exits with it
  VmdbPollOps *pollOpsMain = nullptr;
  VmdbCtx *ctxMain = nullptr;
  VmdbCtx *ctxPipe = nullptr;
  VmdbInfoCmd *infoCmd = nullptr;
  RbTree *cmdMap = nullptr;  // the command framework's map, created empty here
};

// The one busy operation: written only by busy.cpp (the dialogs hand it the
// peer's posted messages through TesselBusyNoteError).
enum TesselBusyType : int {
  TESSEL_BUSY_NONE = 0,
  TESSEL_BUSY_STATE_REQUEST = 1,
  TESSEL_BUSY_JOB = 2,
  TESSEL_BUSY_COMMAND = 3,
};
constexpr size_t TESSEL_BUSY_ERROR_MAX = 4096;

struct TesselBusyOp {
  int type = TESSEL_BUSY_NONE;
  std::string path;       // absolute; at most 254 characters
  std::string errorText;  // at most TESSEL_BUSY_ERROR_MAX bytes
};

// One state request that arrived in the same delivery as another and waits
// for the busy operation to end: the watch that serves it and the statement.
typedef void (*TesselServeFn)(VmdbStatement *one);
struct TesselQueuedRequest {
  TesselServeFn serve;
  std::string path;
  std::string value;
};

// The rest of the busy-operation module's state: written only by busy.cpp.
struct TesselBusyState {
  int32_t lastExecValue = 0;  // variable 0's last value (and variable 1's suspended ones)
  bool resetPending = false;
  // The command whose completion message is awaited; none outside the wait.
  std::optional<std::string> pendingCmdPath;
  int64_t waitStartUs = 0;  // start of the command wait's window (monotonic)
  std::deque<TesselQueuedRequest> queued;
  bool draining = false;
  bool drainScheduled = false;
};

struct TesselState {
  TesselOptions options;
  TesselPeerState peer;
  TesselDbState db;
  TesselBusyOp busy;
  TesselBusyState busyState;
};

// The one record. Modules write only their own part (see above).
TesselState &TesselStateGet();
// Back to the start values, for tests that run the bridge's modules in
// process more than once. Frees nothing.
void TesselStateReset();
