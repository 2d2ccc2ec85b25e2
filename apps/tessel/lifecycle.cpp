#include "tessel/lifecycle.h"

#include <cstdlib>
#include <string>

#include "ipc/ipcthread.h"
#include "ipc/orkfer.h"
#include "misc/util.h"
#include "runtime/appstate.h"
#include "runtime/log.h"
#include "runtime/msg.h"
#include "runtime/poll.h"
#include "runtime/preference.h"
#include "tessel/db.h"
#include "tessel/state.h"
#include "vmdb/securesock.h"

bool TesselSetupLibraries() {
  Preference_AllocState();
  Preference_LoadAll();
  Log_InitFromPrefs(nullptr, "compat.log.filename", "compat");
  // The SSL layer reads its library directory ("libdir") from the host
  // configuration only.
  SecureSock_Startup("/usr/lib/pellor", "libdir");
  const std::string &language = TesselStateGet().options.language;
  Msg_LoadDictionary(language.empty() ? nullptr : language.c_str(), "pellor-compat");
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
  Util_ExitProcess(0);
}
