#include "tessel/peerstate.h"

#include "ipc/ipcthread.h"
#include "ipc/marshal.h"
#include "tessel/leastform.h"
#include "tessel/state.h"

void TesselOnGuiUpdatePaths(IPCCall &call) {
  // Only whether a first path came matters: the paths themselves are not kept.
  TesselStateGet().reports.pathsReceived = call.Str(0) != nullptr;
}

void TesselOnGuiFarewell(IPCCall &) {
  IPCThread *caller = IPC_CurrentCaller();
  if (caller != nullptr) IPC_NoteFarewell(caller);
}

void TesselOnGuiGetDiskVersionDone(IPCCall &) {}

// Not served yet: consumed with one log line (calls answer zeroed replies).
void TesselOnGuiAppStateChangeStateCallback(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiHostRegisterConfigurableDevice(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiHostConnect(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiSetResumedSession(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiSetToolsRunningState(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiSetToolsStateChangesSupported(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiSetToolsVersionState(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiHostToolInstallCallback(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiHostUpdateSessionState(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiAddStatusMessageWithId(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiRemoveStatusMessage2(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiReplaceStatusMessage2(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiHostAddLED(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiHostUpdateLED(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiHostRemoveLED(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiHostUpdateMHz(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiHostUpdateMHz2(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiHostFileBrowseDirDone(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiHostFileBrowseFileDone(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiFileBrowseDeviceDone(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiGetMemoryInfoDone(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiCreateDirDone(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiSetFreeSpace(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiFloppyImageCreateDone(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiGetDiskInfoDone(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiGetDiskInfoDone2(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiDiskCOWCreateDone(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiDiskPlainCreateDone(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiHostChangeGeneration(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiHostDiskCOWCreateDone(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiHostDiskPlainCreateDone(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiHostFloppyImageCreateDone(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiHostGetDiskInfoDone(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiHostSetMemoryInfo(IPCCall &call) { TesselLeastFormHandler(call); }
void TesselOnGuiHostDiskDefragDone(IPCCall &call) { TesselLeastFormHandler(call); }
