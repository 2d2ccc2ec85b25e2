// The handlers of what the legacy peer reports to its user interface:
// application-state changes, removable devices, guest tools, status-bar
// messages, LEDs, processor speed, its paths (and whether a first one came,
// which the access checks wait for), farewell, the results of file,
// device, disk and floppy requests, host memory and configuration
// generations. Each writes what it is told into the database. Registered by
// the handler table; run from the IPC dispatch on the bridge's one thread.
#pragma once

#include <cstdint>

class IPCCall;

void TesselOnGuiAppStateChangeStateCallback(IPCCall &call);
void TesselOnGuiHostRegisterConfigurableDevice(IPCCall &call);
void TesselOnGuiHostConnect(IPCCall &call);
void TesselOnGuiSetResumedSession(IPCCall &call);
void TesselOnGuiSetToolsRunningState(IPCCall &call);
void TesselOnGuiSetToolsStateChangesSupported(IPCCall &call);
void TesselOnGuiSetToolsVersionState(IPCCall &call);
void TesselOnGuiHostToolInstallCallback(IPCCall &call);
void TesselOnGuiHostUpdateSessionState(IPCCall &call);
void TesselOnGuiAddStatusMessageWithId(IPCCall &call);
void TesselOnGuiRemoveStatusMessage2(IPCCall &call);
void TesselOnGuiReplaceStatusMessage2(IPCCall &call);
void TesselOnGuiHostAddLED(IPCCall &call);
void TesselOnGuiHostUpdateLED(IPCCall &call);
void TesselOnGuiHostRemoveLED(IPCCall &call);
void TesselOnGuiUpdatePaths(IPCCall &call);
void TesselOnGuiHostUpdateMHz(IPCCall &call);
void TesselOnGuiHostUpdateMHz2(IPCCall &call);
void TesselOnGuiFarewell(IPCCall &call);
void TesselOnGuiHostFileBrowseDirDone(IPCCall &call);
void TesselOnGuiHostFileBrowseFileDone(IPCCall &call);
void TesselOnGuiFileBrowseDeviceDone(IPCCall &call);
void TesselOnGuiGetMemoryInfoDone(IPCCall &call);
void TesselOnGuiCreateDirDone(IPCCall &call);
void TesselOnGuiSetFreeSpace(IPCCall &call);
void TesselOnGuiFloppyImageCreateDone(IPCCall &call);
void TesselOnGuiGetDiskInfoDone(IPCCall &call);
void TesselOnGuiGetDiskInfoDone2(IPCCall &call);
void TesselOnGuiGetDiskVersionDone(IPCCall &call);
void TesselOnGuiDiskCOWCreateDone(IPCCall &call);
void TesselOnGuiDiskPlainCreateDone(IPCCall &call);
void TesselOnGuiHostChangeGeneration(IPCCall &call);
void TesselOnGuiHostDiskCOWCreateDone(IPCCall &call);
void TesselOnGuiHostDiskPlainCreateDone(IPCCall &call);
void TesselOnGuiHostFloppyImageCreateDone(IPCCall &call);
void TesselOnGuiHostGetDiskInfoDone(IPCCall &call);
void TesselOnGuiHostSetMemoryInfo(IPCCall &call);
void TesselOnGuiHostDiskDefragDone(IPCCall &call);

// Whether the peer's Gui_UpdatePaths named a first path.
bool TesselPathsReceived();
// "msg/status/#%.8x" for the message id, relative to the VM element
// (buffer of VMDB_PATH_BUF_SIZE bytes).
void TesselStatusMsgPath(int32_t id, char *buf);
// Forgets what the peer reported (tests).
void TesselPeerState_Reset();
