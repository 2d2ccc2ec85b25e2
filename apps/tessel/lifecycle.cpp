#include "tessel/lifecycle.h"

#include <cstdlib>

#include "ipc/ipcthread.h"
#include "ipc/orkfer.h"
#include "misc/util.h"
#include "runtime/appstate.h"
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

void TesselExit() {
  if (!Log_RemoveFile(false)) Log_Warn("UI: Could not remove log file.\n");
  Log_Printf("Remote UI exit.\n");
  ORKfer_Exit();
  IPC_exit();
  SecureSock_Cleanup();
  Poll_Clear();
  AppState_FreeCallbacks();
  IPC_FreeAllThreads();
  Log_Teardown();
  Msg_Teardown();
  Preference_SaveAndFree();
  TesselFreeVmdb();
  TesselCmd_FreeMap();
  Util_ExitProcess(0);
}

void TesselPeerLost(IPCThread *, void *, bool) {
  // A link lost while connecting is a failed start-up, never a clean end.
  if (TesselPeerConnecting()) return;
  TesselExit();
}

void TesselCbDbConnection(VmdbStatement *) {
  TesselOwnedCtx ctx;
  VmdbResult rc = ctx.Open();
  if (rc >= 0) rc = Vmdb_TestExists(ctx, TesselCnxPath());
  ctx.reset();
  if (rc < 0) Panic_Exit("TesselCbDbConnection failed: %s\n", Vmdb_ErrorText(rc));
  if (rc == VMDB_S_FALSE) TesselExit();
}
