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

struct TesselState {
  TesselOptions options;
  TesselPeerState peer;
  TesselDbState db;
};

// The one record. Modules write only their own part (see above).
TesselState &TesselStateGet();
// Back to the start values, for tests that run the bridge's modules in
// process more than once. Frees nothing.
void TesselStateReset();
