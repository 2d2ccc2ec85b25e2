#include "tessel/handlertable.h"

#include <cstdlib>
#include <vector>

#include "ipc/ipcbuiltin.h"
#include "ipc/marshal.h"
#include "misc/fatal.h"
#include "runtime/ipcseam.h"
#include "runtime/log.h"
#include "runtime/msg.h"
#include "tessel/dialog.h"
#include "tessel/ignored.h"
#include "tessel/peerstate.h"

namespace {

// The IPC library's own test messages, with the destination mask the bridge
// gives them.
constexpr uint32_t kTestMessageMask = 6;

constexpr TesselHandlerRow Row(int n, const char *name, uint32_t mask, IPCHandler h) {
  return {n, name, mask, h, nullptr};
}
constexpr TesselHandlerRow Row(int n, const char *name, uint32_t mask, IPCHandlerInt h) {
  return {n, name, mask, nullptr, h};
}
constexpr TesselHandlerRow Library(int n, const char *name, uint32_t mask) {
  return {n, name, mask, nullptr, nullptr};
}

// The peer's requests to show something, to the message service. The peer's
// button array is counted, not terminated.
void OnMsgPostRemote(IPCCall &call) { Msg_PostRemote(call.Int(0), call.Str(1)); }

void OnMsgChooseFile(IPCCall &call) {
  char *reply = nullptr;
  Msg_ChooseFile(call.Str(0), call.Str(1), &reply);
  call.SetString(0, reply);
  free(reply);
}

int32_t OnMsgQuestionRemote(IPCCall &call) {
  std::vector<const char *> buttons = TesselPeerButtons(call.StringArray(0));
  int32_t reply = -1;
  Msg_QuestionRemote(buttons.data(), 0, call.Str(1), &reply);
  return reply;
}

int32_t OnMsgProgressRemote(IPCCall &call) {
  int32_t reply = 0;
  Msg_ProgressRemote(call.Str(0), call.Int(1), call.Int(2), &reply);
  return reply;
}

int32_t OnMsgHintRemote(IPCCall &call) {
  bool showAgain = true;
  int32_t reply = -1;
  Msg_HintRemote(call.Str(0), call.Int(1), &showAgain, &reply);
  call.SetBool(0, showAgain);
  return reply;
}

// The group's barrier and the peer's log requests, to the runtime.
void OnBarrierDone(IPCCall &call) { BarrierDone(call.Int(0)); }
void OnLogSlaveSwitchFileStart(IPCCall &) { LogSlaveSwitchFileStart(); }
void OnLogSlaveSwitchFile(IPCCall &call) {
  LogSlaveSwitchFile(call.Str(0), call.Int(1), call.Int(2));
}
void OnLogUpdateState(IPCCall &call) { LogUpdateState(call.Int(0) != 0, call.Int(1) != 0); }
void OnLogSetAlwaysKeep(IPCCall &call) { Log_SetAlwaysKeep(call.Int(0) != 0); }
int32_t OnLogRemoveFile(IPCCall &call) { return Log_RemoveFile(call.Int(0) != 0) ? 1 : 0; }

constexpr TesselHandlerRow kTable[] = {
    Library(170, "IPCTest_AtomicIn", 6),
    Library(171, "IPCTest_AtomicOut", 6),
    Library(172, "IPCTest_AtomicMixed1", 6),
    Library(173, "IPCTest_AtomicMixed2", 6),
    Library(174, "IPCTest_ArrayMixed1", 6),
    Library(175, "IPCTest_ArrayMixed2", 6),
    Library(176, "IPCTest_ArrayMixed3", 6),
    Library(177, "IPCTest_ReturnInt", 6),
    Library(178, "IPCTest_ReturnDouble", 6),
    Library(179, "IPCTest_ReturnString", 6),
    Library(180, "ORKferPrintIPCStats", 0),
    Library(200, "ORKfer_NOP", 0),
    Library(201, "IPC_CallerID", 0),
    Library(202, "IPC_GetCurrentThreadID", 0),
    Library(1, "IPC_InitialMessage", 0),
    Library(3, "IPC_Farewell", 0),
    Library(2, "IPC_QueryInterface", 0),
    Library(203, "IPC_GetThreadIDUsername", 0),
    Row(270, "Gui_AppStateChangeStateCallback", 2, TesselOnGuiAppStateChangeStateCallback),
    Row(271, "Gui_GuestStateChangeStateCallback", 2, TesselIgnore),
    Row(272, "Gui_DialogRemote", 2, TesselOnGuiDialogRemote),
    Row(273, "Gui_DialogRevoke", 2, TesselOnGuiDialogRevoke),
    Row(274, "Gui_WarnCollision", 2, TesselOnGuiWarnCollision),
    Row(275, "GuiHost_RegisterConfigurableDevice", 2, TesselOnGuiHostRegisterConfigurableDevice),
    Row(276, "GuiHost_ResetConfigurableDevices", 2, TesselIgnore),
    Row(277, "GuiHost_Connect", 2, TesselOnGuiHostConnect),
    Row(278, "Gui_SetResumedSession", 2, TesselOnGuiSetResumedSession),
    Row(279, "Gui_SetToolsRunningState", 2, TesselOnGuiSetToolsRunningState),
    Row(280, "Gui_SetToolsStateChangesSupported", 2, TesselOnGuiSetToolsStateChangesSupported),
    Row(281, "Gui_SetToolsVersionState", 2, TesselOnGuiSetToolsVersionState),
    Row(282, "GuiHost_ToolInstallCallback", 2, TesselOnGuiHostToolInstallCallback),
    Row(283, "GuiHost_MarkModified", 6, TesselIgnore),
    Row(284, "GuiHost_UpdateSessionState", 6, TesselOnGuiHostUpdateSessionState),
    Row(285, "Gui_AddStatusMessageWithId", 6, TesselOnGuiAddStatusMessageWithId),
    Row(286, "Gui_RemoveStatusMessage2", 6, TesselOnGuiRemoveStatusMessage2),
    Row(287, "Gui_ReplaceStatusMessage2", 6, TesselOnGuiReplaceStatusMessage2),
    Row(288, "GuiHost_SetMRU", 6, TesselIgnore),
    Row(289, "GuiHost_SetBusyCursor", 6, TesselIgnore),
    Row(290, "GuiHost_SetUserName", 6, TesselIgnore),
    Row(291, "GuiHost_GoToURL", 6, TesselIgnore),
    Row(292, "GuiHost_HelpFor", 6, TesselIgnore),
    Row(293, "GuiHost_AddLED", 6, TesselOnGuiHostAddLED),
    Row(294, "GuiHost_UpdateLED", 6, TesselOnGuiHostUpdateLED),
    Row(295, "GuiHost_RemoveLED", 6, TesselOnGuiHostRemoveLED),
    Row(296, "Gui_UpdatePaths", 6, TesselOnGuiUpdatePaths),
    Row(297, "GuiHost_UpdateMHz", 6, TesselOnGuiHostUpdateMHz),
    Row(298, "GuiHost_UpdateMHz2", 6, TesselOnGuiHostUpdateMHz2),
    Row(299, "Gui_Farewell", 6, TesselOnGuiFarewell),
    Row(300, "GuiHost_Configure", 6, TesselIgnore),
    Row(301, "GuiHost_FullScreenCallback", 6, TesselIgnore),
    Row(302, "GuiHost_ScrollTo", 6, TesselIgnore),
    Row(303, "GuiHost_SetVTNumber", 6, TesselIgnore),
    Row(304, "Gui_SetHotkeyPrefix", 6, TesselIgnore),
    Row(305, "GuiHost_NotifyResize", 6, TesselIgnore),
    Row(306, "GuiHost_SetShellColormap", 6, TesselIgnore),
    Row(307, "GuiHost_Raise", 6, TesselIgnore),
    Row(308, "GuiHost_ResizeVmWindow", 6, TesselIgnore),
    Row(312, "GuiHost_InitialDialogForget", 6, TesselIgnore),
    Row(313, "GuiHost_InitialDialog", 6, TesselIgnore),
    Row(314, "GuiHost_FileWizard", 6, TesselIgnore),
    Row(315, "GuiHost_FileOpen", 6, TesselIgnore),
    Row(316, "GuiHost_FileNew", 6, TesselIgnore),
    Row(317, "Gui_ChangeDirectory", 6, TesselIgnore),
    Row(318, "GUISetScrollSizes", 6, TesselIgnore),
    Row(319, "GUIFullScreen", 6, TesselIgnore),
    Row(320, "GUIGrabInput", 6, TesselIgnore),
    Row(321, "GUIExitApplication", 6, TesselIgnore),
    Row(322, "GUIRequestFullScreenCallback", 6, TesselIgnore),
    Row(323, "GuiHost_FileBrowseDirDone", 6, TesselOnGuiHostFileBrowseDirDone),
    Row(324, "GuiHost_FileBrowseFileDone", 6, TesselOnGuiHostFileBrowseFileDone),
    Row(325, "Gui_FileBrowseDeviceDone", 6, TesselOnGuiFileBrowseDeviceDone),
    Row(326, "Gui_GetMemoryInfoDone", 6, TesselOnGuiGetMemoryInfoDone),
    Row(327, "Gui_CreateDirDone", 6, TesselOnGuiCreateDirDone),
    Row(328, "Gui_GetOrkMiscInfoDone", 6, TesselIgnore),
    Row(329, "Gui_SetFileExistence", 6, TesselIgnore),
    Row(330, "Gui_SetFreeSpace", 6, TesselOnGuiSetFreeSpace),
    Row(331, "Gui_FloppyImageCreateDone", 6, TesselOnGuiFloppyImageCreateDone),
    Row(332, "Gui_GetDiskInfoDone", 6, TesselOnGuiGetDiskInfoDone),
    Row(333, "Gui_GetDiskInfoDone2", 6, TesselOnGuiGetDiskInfoDone2),
    Row(334, "Gui_GetDiskVersionDone", 6, TesselOnGuiGetDiskVersionDone),
    Row(335, "Gui_DiskCOWCreateDone", 6, TesselOnGuiDiskCOWCreateDone),
    Row(336, "Gui_DiskPlainCreateDone", 6, TesselOnGuiDiskPlainCreateDone),
    Row(337, "GuiHost_ConfigRevert", 6, TesselIgnore),
    Row(338, "GuiHost_ChangeGeneration", 6, TesselOnGuiHostChangeGeneration),
    Row(339, "GuiHost_SetORKType", 6, TesselIgnore),
    Row(340, "GuiHost_SetORKPlatform", 6, TesselIgnore),
    Row(341, "GuiHost_PopupDevicePanel", 6, TesselIgnore),
    Row(343, "GuiHost_DiskCOWCreateDone", 6, TesselOnGuiHostDiskCOWCreateDone),
    Row(344, "GuiHost_DiskPlainCreateDone", 6, TesselOnGuiHostDiskPlainCreateDone),
    Row(345, "GuiHost_FloppyImageCreateDone", 6, TesselOnGuiHostFloppyImageCreateDone),
    Row(346, "GuiHost_GetDiskInfoDone", 6, TesselOnGuiHostGetDiskInfoDone),
    Row(347, "GuiHost_SetMemoryInfo", 6, TesselOnGuiHostSetMemoryInfo),
    Row(348, "GuiHost_SetUpgradeDiskState", 6, TesselIgnore),
    Row(349, "GuiHost_DiskDefragDone", 6, TesselOnGuiHostDiskDefragDone),
    Row(350, "GuiMain_ServerMKSGone", 6, TesselIgnore),
    Row(351, "GuiMain_GetConnectionInfo", 6, TesselIgnore),
    Row(352, "GuiMain_SetExpectMKSToDie", 6, TesselIgnore),
    Row(353, "GuiMain_DoExit", 6, TesselIgnore),
    Row(360, "Msg_PostRemote", 6, OnMsgPostRemote),
    Row(361, "Msg_ChooseFile", 6, OnMsgChooseFile),
    Row(362, "Msg_QuestionRemote", 6, OnMsgQuestionRemote),
    Row(363, "Msg_ProgressRemote", 6, OnMsgProgressRemote),
    Row(364, "Msg_HintRemote", 6, OnMsgHintRemote),
    Row(414, "BarrierDone", 0, OnBarrierDone),
    Row(630, "LogSlaveSwitchFileStart", 0, OnLogSlaveSwitchFileStart),
    Row(631, "LogSlaveSwitchFile", 0, OnLogSlaveSwitchFile),
    Row(632, "LogUpdateState", 0, OnLogUpdateState),
    Row(633, "Log_SetAlwaysKeep", 0, OnLogSetAlwaysKeep),
    Row(634, "Log_RemoveFile", 0, OnLogRemoveFile),
};

}  // namespace

const TesselHandlerRow *TesselHandlerTable(size_t *count) {
  *count = sizeof kTable / sizeof kTable[0];
  return kTable;
}

bool TesselDeclareHandlers() {
  IPC_RegisterBuiltinHandlers(kTestMessageMask);
  for (const TesselHandlerRow &r : kTable) {
    if (r.none != nullptr) {
      ORKfer_SetHandler(r.number, r.destMask, r.none);
    } else if (r.word != nullptr) {
      ORKfer_SetHandlerInt(r.number, r.destMask, r.word);
    } else {
      // Served by the library, registered above with the same mask.
      IPCMessageEntry *row = ORKferRow(r.number);
      ASSERT(row != nullptr && row->destMask == r.destMask);
    }
  }
  return true;
}
