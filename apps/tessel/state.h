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

// Message-event numbering: written only by dialog.cpp.
struct TesselDialogState {
  uint64_t newest = 0;  // the last event number issued
  uint64_t oldest = 0;  // the lowest number that may still exist
  // Events whose waiting callback still waits: the peer cannot revoke them.
  std::set<uint64_t> waiting;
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

// What the legacy peer told about itself: written only by peerstate.cpp.
struct TesselPeerReports {
  bool pathsReceived = false;  // Gui_UpdatePaths named a first path
  // The configuration generation last reported (the configuration loading
  // stores what it learns through TesselSetCfgGeneration).
  int32_t cfgGeneration = 0;
};

// The host data: written only by hostdata.cpp.
enum TesselHostPlatformKind : int {
  TESSEL_HOST_UNKNOWN = 0,
  TESSEL_HOST_LINUX = 1,
  TESSEL_HOST_WINDOWS = 2,
};
struct TesselHostData {
  int platform = TESSEL_HOST_UNKNOWN;  // as the legacy peer reported it
};

// The seams tests install (a sender playing the peer, a clock they step, the
// peer's version): written only by ipcsend.cpp and clock.cpp; none by
// default.
typedef IPCSendStatus (*TesselSendFn)(int msgNumber, IPCThread *peer, va_list args);
struct TesselSeams {
  TesselSendFn send = nullptr;
  int peerMajor = -1;  // negative: the negotiated one
  int64_t (*nowUs)() = nullptr;
};

struct TesselState {
  TesselOptions options;
  TesselPeerState peer;
  TesselDbState db;
  TesselDialogState dialogs;
  TesselBusyOp busy;
  TesselBusyState busyState;
  TesselPeerReports reports;
  TesselHostData host;
  TesselSeams seams;
};

// The one record. Modules write only their own part (see above).
TesselState &TesselStateGet();
// Back to the start values, for tests that run the bridge's modules in
// process more than once. Frees nothing.
void TesselStateReset();
