#include "tessel/lifecycle.h"

#include <cstdlib>
#include <string>

#include "ipc/ipcthread.h"
#include "ipc/orkfer.h"
#include "misc/util.h"
#include "runtime/appstate.h"
#include "runtime/ipcseam.h"
#include "runtime/log.h"
#include "runtime/msg.h"
#include "runtime/panic.h"
#include "runtime/poll.h"
#include "runtime/preference.h"
#include "tessel/cmd.h"
#include "tessel/db.h"
#include "tessel/owned.h"
#include "tessel/peer.h"
#include "vmdb/securesock.h"

namespace {

// How long the exit waits for a console that is behind to take what is
// still held for it: a console that never reads cannot keep tessel alive.
constexpr int kDeliverToConsoleMs = 3000;
int gDeliverToConsoleMs = kDeliverToConsoleMs;

// Why the process ends, for the log's last line.
struct ExitState {
  std::string reason = "the orderly exit was asked for";
  bool scheduled = false;
  bool delivering = false;  // the exit entered again from inside the delivery
  // Set once the start-up has failed: why, in one phrase.
  bool startupFailed = false;
  std::string startupFailure;
};
ExitState gExit;

// The peer's loss, handled from the main loop: a command that waits for
// the peer's completion, and any other nested wait, ends first.
void ExitFromMainLoop(void *) { TesselExit(); }

}  // namespace

bool TesselSetupLibraries(const char *language) {
  Preference_AllocState();
  Preference_LoadAll();
  Log_InitFromPrefs(nullptr, "compat.log.filename", "compat");
  // The SSL layer reads its library directory ("libdir") from the host
  // configuration only.
  SecureSock_Startup("/usr/lib/pellor", "libdir");
  Msg_LoadDictionary(language[0] == '\0' ? nullptr : language, "pellor-compat");
  return true;
}

void TesselSetExitDeliveryLimit(int ms) { gDeliverToConsoleMs = ms; }

void TesselMarkStartupFailed(const char *why) {
  gExit.startupFailed = true;
  gExit.startupFailure = why != nullptr ? why : "";
}

bool TesselStartupHasFailed() { return gExit.startupFailed; }

void TesselExit() {
  if (gExit.startupFailed) {
    // The console went before it acknowledged why the start-up failed: the
    // log is all that tells, and a launcher must not read success.
    Log_Printf("UI: keeping the log file: the start-up failed.\n");
    Log_Printf("UI: exiting: the start-up failed (%s); %s.\n", gExit.startupFailure.c_str(),
               gExit.reason.c_str());
    exit(1);
  }
  if (Panic_InProgress()) {
    // Reached from inside the panic path (the console went while the
    // error's report waited for it): the panic has kept the log, and the
    // orderly teardown is not to be trusted now. The status is the panic's.
    Log_Printf("UI: exiting: an unrecoverable error; %s.\n", gExit.reason.c_str());
    IPC_CloseAllExcept(nullptr);
    exit(1);
  }
  bool delivered = true;
  if (!gExit.delivering) {
    gExit.delivering = true;
    delivered = TesselDeliverToConsole(gDeliverToConsoleMs);
  }
  IPCLinkEnd end = TesselPeerLinkEnd();
  // A console tessel gave up never got what it was owed: no launcher may
  // read that as a clean end.
  bool consoleDropped = TesselConsoleDropped()[0] != '\0';
  // The log is the only trace of a peer dropped for a fault, or of results
  // the console never got: it stays.
  bool keep = IPC_LinkEndIsAbnormal(end) || !delivered || consoleDropped;
  if (keep) {
    Log_Printf("UI: keeping the log file: %s.\n",
               consoleDropped ? "tessel dropped the console"
               : !delivered   ? "the console did not take everything"
                              : "the peer's link ended abnormally");
  } else if (!Log_RemoveFile(false)) {
    Log_Warn("UI: Could not remove log file.\n");
  }
  Log_Printf("Remote UI exit.\n");
  ORKfer_Exit();
  IPC_exit();
  SecureSock_Cleanup();
  Poll_Clear();
  AppState_FreeCallbacks();
  IPC_FreeAllThreads();
  Log_Printf("UI: exiting: %s.\n", gExit.reason.c_str());
  Log_Teardown();
  Msg_Teardown();
  Preference_SaveAndFree();
  TesselFreeVmdb();
  TesselCmd_FreeMap();
  Util_ExitProcess(consoleDropped ? 1 : 0);
}

void TesselPeerLost(IPCThread *, void *, bool) {
  // A link lost while connecting is a failed start-up, never a clean end.
  if (TesselPeerConnecting()) return;
  if (gExit.scheduled) return;
  gExit.scheduled = true;
  gExit.reason =
      std::string("the peer's link ended (") + IPC_LinkEndText(TesselPeerLinkEnd()) + ")";
  // Class 0 runs only in the main loop, after every nested wait has ended.
  Poll_AddCallback(PollClassSetOf(0), 0, ExitFromMainLoop, nullptr, POLL_REALTIME, 0, nullptr);
}

void TesselCbDbConnection(VmdbStatement *) {
  TesselOwnedCtx ctx;
  VmdbResult rc = ctx.Open();
  if (rc >= 0) rc = Vmdb_TestExists(ctx, TesselCnxPath());
  ctx.reset();
  if (rc < 0) Panic_Exit("TesselCbDbConnection failed: %s\n", Vmdb_ErrorText(rc));
  if (rc == VMDB_S_FALSE) {
    const char *dropped = TesselConsoleDropped();
    if (dropped[0] != '\0') {
      gExit.reason = std::string("tessel dropped the console (") + dropped + ")";
    } else if (!gExit.scheduled) {
      gExit.reason = "the console's connection ended";
    }
    TesselExit();
  }
}
