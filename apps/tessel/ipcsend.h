// The bridge's own sends to the legacy peer: every request, question and
// notice that a module of the bridge sends itself goes through TesselSend
// to the current peer (or through TesselSendTo to the host server of host
// mode). The IPC library by default; a test installs its own sender to
// play the peer in process (record the messages, answer the calls) against
// a real database. Called by every IPC-sending module; it never decides
// what to send.
//
// What the libraries below the bridge send for it does not pass this seam:
// it goes to the peer's link through the runtime's IPC seam
// (runtime/ipcseam.h), so a test that installs a sender still answers it
// on the link. Those are the IPC library's own link messages (the initial
// message, the interface queries of the version negotiation, the caller
// id) and the runtime's requests: the configuration client's reads and
// writes (Config_*: the host data, the configuration loading and the
// configuration accessor) and AppState_QueryState (AppState_RegisterCallback
// of a variable still unknown).
#pragma once

#include <cstdarg>

#include "runtime/ipcseam.h"
#include "tessel/ipcnames.h"
#include "tessel/peerversion.h"

struct IPCThread;

// The messages the bridge's commands and watches send.
enum TesselPeerMessage : int {
  TESSEL_MSG_DISK_CREATE_PLAIN_DISK = TesselMsgNumber("Disk_CreatePlainDisk"),
  TESSEL_MSG_DISK_CREATE_PLAIN_DISK2 = TesselMsgNumber("Disk_CreatePlainDisk2"),
  TESSEL_MSG_DISK_GET_PLAIN_FILE_PARAMS = TesselMsgNumber("Disk_GetPlainFileParams"),
  TESSEL_MSG_DISK_SAFE_RAW_DISK_GET_INFO = TesselMsgNumber("Disk_SafeRawDiskGetInfo"),
  TESSEL_MSG_DISK_BIG_COW_DISK_SHRINK = TesselMsgNumber("Disk_BigCOWDiskShrink"),
  TESSEL_MSG_DISK_SAFE_RAW_DISK_SAVE = TesselMsgNumber("Disk_SafeRawDiskSave"),
  TESSEL_MSG_DISK_SAFE_RAW_DISK_LOAD = TesselMsgNumber("Disk_SafeRawDiskLoad"),
  TESSEL_MSG_APM_GUI_REQUEST_SUSPEND = TesselMsgNumber("APM_GUIRequestSuspend"),
  TESSEL_MSG_MONITOR_DISABLE_ACCEL = TesselMsgNumber("MonitorControl_DisableAccel"),
  TESSEL_MSG_MAIN_SET_PRIORITY = TesselMsgNumber("Main_SetPriority"),
  TESSEL_MSG_TOOL_INSTALL_BEGIN = TesselMsgNumber("ToolInstall_Begin"),
  TESSEL_MSG_TOOL_INSTALL_END = TesselMsgNumber("ToolInstall_End"),
  TESSEL_MSG_ORK_REQUEST_POWER_ON = TesselMsgNumber("ORK_RequestPowerOn"),
  TESSEL_MSG_ORK_REQUEST_POWER_OFF = TesselMsgNumber("ORK_RequestPowerOff"),
  TESSEL_MSG_ORK_REQUEST_RESET = TesselMsgNumber("ORK_RequestReset"),
  TESSEL_MSG_ORK_GET_CONFIG_GENERATION = TesselMsgNumber("ORK_GetConfigGeneration"),
  TESSEL_MSG_ORK_REQUEST_SOFT_POWER_ON = TesselMsgNumber("ORK_RequestSoftPowerOn"),
  TESSEL_MSG_ORK_REQUEST_SOFT_HALT = TesselMsgNumber("ORK_RequestSoftHalt"),
  TESSEL_MSG_ORK_REQUEST_SOFT_REBOOT = TesselMsgNumber("ORK_RequestSoftReboot"),
  TESSEL_MSG_ORK_REQUEST_SOFT_RESUME = TesselMsgNumber("ORK_RequestSoftResume"),
  TESSEL_MSG_ORK_REQUEST_SOFT_SUSPEND = TesselMsgNumber("ORK_RequestSoftSuspend"),
  TESSEL_MSG_PUI_WHO = TesselMsgNumber("PUI_Who"),
  TESSEL_MSG_PUI_CREATE_DIR = TesselMsgNumber("PUI_CreateDir"),
  TESSEL_MSG_PUI_GET_FREE_SPACE = TesselMsgNumber("PUI_GetFreeSpace"),
  TESSEL_MSG_PUI_FLOPPY_IMAGE_CREATE = TesselMsgNumber("PUI_FloppyImageCreate"),
  TESSEL_MSG_PUI_FLOPPY_IMAGE_CREATE2 = TesselMsgNumber("PUI_FloppyImageCreate2"),
  TESSEL_MSG_PUI_GET_DISK_INFO = TesselMsgNumber("PUI_GetDiskInfo"),
  TESSEL_MSG_PUI_GET_DISK_INFO2 = TesselMsgNumber("PUI_GetDiskInfo2"),
  TESSEL_MSG_PUI_GET_DISK_INFO3 = TesselMsgNumber("PUI_GetDiskInfo3"),
  TESSEL_MSG_PUI_DISK_COW_CREATE = TesselMsgNumber("PUI_DiskCOWCreate"),
  TESSEL_MSG_PUI_DISK_COW_CREATE2 = TesselMsgNumber("PUI_DiskCOWCreate2"),
  TESSEL_MSG_FILE_BROWSE_DIR = TesselMsgNumber("FileBrowse_Dir"),
  TESSEL_MSG_FILE_BROWSE_FILE = TesselMsgNumber("FileBrowse_File"),
};

// A sender gets the message number, the peer and the arguments and reply
// pointers by the message's signature, as ORKfer_Send takes them.
typedef IPCSendStatus (*TesselSendFn)(int msgNumber, IPCThread *peer, va_list args);

// Sends message msgNumber to the current peer (TesselGetPeer). Without a
// peer (not connected yet, or gone) nothing is sent: logged, and the result
// is IPC_SEND_VANISHED with the reply variables untouched, so callers
// initialise them to their defaults.
IPCSendStatus TesselSend(int msgNumber, ...);
// The same to peer, a link of its own that is not the current peer's (the
// host server's in host mode).
IPCSendStatus TesselSendTo(IPCThread *peer, int msgNumber, ...);
// Installs a sender; null restores the IPC library's.
void TesselSend_Install(TesselSendFn send);
// The negotiated IPC major version of the current peer (0 without one).
int TesselPeerMajor();
// Whether the current peer offers the feature (by TesselPeerMajor).
inline bool TesselPeerOffers(TesselPeerFeature feature) {
  return TesselPeerHas(feature, TesselPeerMajor());
}
// Installs the answer of TesselPeerMajor for in-process tests; negative
// restores the negotiated one.
void TesselPeerMajor_Install(int major);
