// The bridge's sends to the legacy peer: every request, question and
// notice the bridge's commands and watches send goes through TesselSend to
// the current peer. The IPC library by default; a test installs its own
// sender to play the peer in process (record the messages, answer the
// calls) against a real database. Called by every IPC-sending module; it
// never decides what to send.
#pragma once

#include <cstdarg>

#include "runtime/ipcseam.h"
#include "tessel/state.h"

struct IPCThread;

// The message numbers the bridge's commands and watches send.
enum TesselPeerMessage : int {
  TESSEL_MSG_DISK_CREATE_PLAIN_DISK = 130,
  TESSEL_MSG_DISK_CREATE_PLAIN_DISK2 = 131,
  TESSEL_MSG_DISK_GET_PLAIN_FILE_PARAMS = 133,
  TESSEL_MSG_DISK_SAFE_RAW_DISK_GET_INFO = 135,
  TESSEL_MSG_DISK_BIG_COW_DISK_SHRINK = 139,
  TESSEL_MSG_DISK_SAFE_RAW_DISK_SAVE = 141,
  TESSEL_MSG_DISK_SAFE_RAW_DISK_LOAD = 142,
  TESSEL_MSG_APM_GUI_REQUEST_SUSPEND = 390,
  TESSEL_MSG_MONITOR_DISABLE_ACCEL = 471,
  TESSEL_MSG_MAIN_SET_PRIORITY = 491,
  TESSEL_MSG_TOOL_INSTALL_BEGIN = 510,
  TESSEL_MSG_TOOL_INSTALL_END = 511,
  TESSEL_MSG_ORK_REQUEST_POWER_ON = 533,
  TESSEL_MSG_ORK_REQUEST_POWER_OFF = 534,
  TESSEL_MSG_ORK_REQUEST_RESET = 535,
  TESSEL_MSG_ORK_GET_CONFIG_GENERATION = 545,
  TESSEL_MSG_ORK_REQUEST_SOFT_POWER_ON = 546,
  TESSEL_MSG_ORK_REQUEST_SOFT_HALT = 547,
  TESSEL_MSG_ORK_REQUEST_SOFT_REBOOT = 548,
  TESSEL_MSG_ORK_REQUEST_SOFT_RESUME = 549,
  TESSEL_MSG_ORK_REQUEST_SOFT_SUSPEND = 550,
  TESSEL_MSG_PUI_WHO = 575,
  TESSEL_MSG_PUI_CREATE_DIR = 581,
  TESSEL_MSG_PUI_GET_FREE_SPACE = 582,
  TESSEL_MSG_PUI_FLOPPY_IMAGE_CREATE = 583,
  TESSEL_MSG_PUI_FLOPPY_IMAGE_CREATE2 = 584,
  TESSEL_MSG_PUI_GET_DISK_INFO = 585,
  TESSEL_MSG_PUI_GET_DISK_INFO2 = 586,
  TESSEL_MSG_PUI_GET_DISK_INFO3 = 587,
  TESSEL_MSG_PUI_DISK_COW_CREATE = 590,
  TESSEL_MSG_PUI_DISK_COW_CREATE2 = 591,
  TESSEL_MSG_FILE_BROWSE_DIR = 600,
  TESSEL_MSG_FILE_BROWSE_FILE = 601,
};

// A sender (TesselSendFn, state.h) gets the message number, the peer and
// the arguments and reply pointers by the message's signature, as
// ORKfer_Send takes them.

// Sends message msgNumber to the current peer (TesselGetPeer). Without a
// peer (not connected yet, or gone) nothing is sent: logged, and the result
// is IPC_SEND_VANISHED with the reply variables untouched, so callers
// initialise them to their defaults.
IPCSendStatus TesselSend(int msgNumber, ...);
// Installs a sender; null restores the IPC library's.
void TesselSend_Install(TesselSendFn send);
// The negotiated IPC major version of the current peer (0 without one).
int TesselPeerMajor();
// Installs the answer of TesselPeerMajor for in-process tests; negative
// restores the negotiated one.
void TesselPeerMajor_Install(int major);
