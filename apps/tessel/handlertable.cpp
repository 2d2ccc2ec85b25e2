/*
 * Binds message names to the functions that answer them in one constant table, then hands the rows
 * to the IPC library. The row helpers run while compiling: they take each number from the
 * protocol's own rows, and a compile-time check compares the destination masks with the same data.
 * At start-up TesselDeclareHandlers walks the table in order and chooses the registration call by
 * which handler pointer is set. The small On functions unpack an IPCCall, call the message
 * service, the barrier or the log, and pass the reply back. The only state that changes is the
 * last chosen file name.
 */
#include "tessel/handlertable.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "ipc/ipcbuiltin.h"
#include "ipc/marshal.h"
#include "misc/fatal.h"
#include "runtime/ipcseam.h"
#include "runtime/log.h"
#include "runtime/msg.h"
#include "tessel/dialog.h"
#include "tessel/ignored.h"
#include "tessel/ipcnames.h"
#include "tessel/peerstate.h"

namespace {

// The destination thread-type masks the registrations set, as the protocol's
// table gives them: none (the sender names the destination), the user
// interfaces a virtual-machine process reports to, and every user
// interface, whoever sends.
constexpr uint32_t kDestNamed = 0;
constexpr uint32_t kDestVmUi = 2;
// 6 is 2 | 4, so this mask contains the bit of kDestVmUi and one more. Moving a row from one
// constant to the other stops the build unless the protocol's table changes with it.
constexpr uint32_t kDestAnyUi = 6;
// The IPC library's own test messages go to every user interface.
constexpr uint32_t kTestMessageMask = kDestAnyUi;

// A row's number is the table's for its name.
constexpr TesselHandlerRow Row(const char *name, uint32_t mask, IPCHandler h) {
  // The three overloads differ only in the handler's type, so the return type of the named
  // function decides which pointer is filled: void goes to none, int32_t to word, const char * to
  // text. Changing a handler's return type therefore changes its registration call without any
  // edit to its row.
  return {TesselMsgNumber(name), name, mask, h, nullptr, nullptr};
}
constexpr TesselHandlerRow Row(const char *name, uint32_t mask, IPCHandlerInt h) {
  return {TesselMsgNumber(name), name, mask, nullptr, h, nullptr};
}
constexpr TesselHandlerRow Row(const char *name, uint32_t mask, IPCHandlerString h) {
  return {TesselMsgNumber(name), name, mask, nullptr, nullptr, h};
}
constexpr TesselHandlerRow Library(const char *name, uint32_t mask) {
  // All three pointers stay null, which TesselDeclareHandlers takes as the mark of a message it
  // must not register itself. The helper has its own name because Row with a bare nullptr would
  // fit all three overloads and not compile.
  return {TesselMsgNumber(name), name, mask, nullptr, nullptr, nullptr};
}

// The peer's requests to show something, to the message service. The peer's
// button array is counted, not terminated.
void OnMsgPostRemote(IPCCall &call) { Msg_PostRemote(call.Int(0), call.Str(1)); }

// The chosen file's name is the call's result; the text lives until the
// next choice, past the reply that copies it.
const char *OnMsgChooseFile(IPCCall &call) {
  // Static because the result is a bare pointer: a local owner would free the text on return,
  // before the reply is built from it. The deleter is free, so the text must come from malloc or
  // its relatives.
  static std::unique_ptr<char, decltype(&free)> chosen(nullptr, free);
  char *reply = nullptr;
  Msg_ChooseFile(call.Str(0), call.Str(1), &reply);
  // Frees the previous choice and takes over the new one. If Msg_ChooseFile stored nothing, reply
  // is still null and the call answers null, not the earlier name.
  chosen.reset(reply);
  return chosen.get();
}

int32_t OnMsgQuestionRemote(IPCCall &call) {
  // The vector owns the pointer array and has to outlive the call below, which receives only
  // buttons.data().
  std::vector<const char *> buttons = TesselPeerButtons(call.StringArray(0));
  // The answer comes back through the pointer alone, so the default is set first: -1 is what the
  // peer receives if the message service stores nothing.
  int32_t reply = -1;
  Msg_QuestionRemote(buttons.data(), 0, call.Str(1), &reply);
  return reply;
}

int32_t OnMsgProgressRemote(IPCCall &call) {
  // An unset progress reply goes back as 0, unlike the -1 of questions and hints.
  int32_t reply = 0;
  Msg_ProgressRemote(call.Str(0), call.Int(1), call.Int(2), &reply);
  return reply;
}

int32_t OnMsgHintRemote(IPCCall &call) {
  // Starts true, so the peer is told true unless Msg_HintRemote clears it.
  bool showAgain = true;
  int32_t reply = -1;
  Msg_HintRemote(call.Str(0), call.Int(1), &showAgain, &reply);
  // Two answers go back: the flag through slot 0 of the call, the reply as the result. Without
  // this line the flag would be lost when the function returns.
  call.SetBool(0, showAgain);
  return reply;
}

// The group's barrier and the peer's log requests, to the runtime.
void OnBarrierDone(IPCCall &call) { BarrierDone(call.Int(0)); }
void OnLogSlaveSwitchFileStart(IPCCall &) { LogSlaveSwitchFileStart(); }
void OnLogSlaveSwitchFile(IPCCall &call) {
  LogSlaveSwitchFile(call.Str(0), call.Int(1), call.Int(2));
}
// Flags arrive as whole words: 0 is false and any other value is true, so 2 counts the same as 1.
void OnLogUpdateState(IPCCall &call) { LogUpdateState(call.Int(0) != 0, call.Int(1) != 0); }
void OnLogSetAlwaysKeep(IPCCall &call) { Log_SetAlwaysKeep(call.Int(0) != 0); }
// There is no handler type for bool, so the result is turned into 1 or 0 and the row is registered
// as a word handler.
int32_t OnLogRemoveFile(IPCCall &call) { return Log_RemoveFile(call.Int(0) != 0) ? 1 : 0; }

// Being constexpr forces the name lookups into the compiler, so a misspelt name stops the build. A
// new row needs a name the protocol's rows contain and the mask they give for it. Rows with
// TesselIgnore are registered like any other handler that returns nothing.
constexpr TesselHandlerRow kTable[] = {
    Library("IPCTest_AtomicIn", kDestAnyUi),
    Library("IPCTest_AtomicOut", kDestAnyUi),
    Library("IPCTest_AtomicMixed1", kDestAnyUi),
    Library("IPCTest_AtomicMixed2", kDestAnyUi),
    Library("IPCTest_ArrayMixed1", kDestAnyUi),
    Library("IPCTest_ArrayMixed2", kDestAnyUi),
    Library("IPCTest_ArrayMixed3", kDestAnyUi),
    Library("IPCTest_ReturnInt", kDestAnyUi),
    Library("IPCTest_ReturnDouble", kDestAnyUi),
    Library("IPCTest_ReturnString", kDestAnyUi),
    Library("ORKferPrintIPCStats", kDestNamed),
    Library("ORKfer_NOP", kDestNamed),
    Library("IPC_CallerID", kDestNamed),
    Library("IPC_GetCurrentThreadID", kDestNamed),
    Library("IPC_InitialMessage", kDestNamed),
    Library("IPC_Farewell", kDestNamed),
    Library("IPC_QueryInterface", kDestNamed),
    Library("IPC_GetThreadIDUsername", kDestNamed),
    Row("Gui_AppStateChangeStateCallback", kDestVmUi, TesselOnGuiAppStateChangeStateCallback),
    Row("Gui_GuestStateChangeStateCallback", kDestVmUi, TesselIgnore),
    Row("Gui_DialogRemote", kDestVmUi, TesselOnGuiDialogRemote),
    Row("Gui_DialogRevoke", kDestVmUi, TesselOnGuiDialogRevoke),
    Row("Gui_WarnCollision", kDestVmUi, TesselOnGuiWarnCollision),
    Row("GuiHost_RegisterConfigurableDevice", kDestVmUi, TesselOnGuiHostRegisterConfigurableDevice),
    Row("GuiHost_ResetConfigurableDevices", kDestVmUi, TesselIgnore),
    Row("GuiHost_Connect", kDestVmUi, TesselOnGuiHostConnect),
    Row("Gui_SetResumedSession", kDestVmUi, TesselOnGuiSetResumedSession),
    Row("Gui_SetToolsRunningState", kDestVmUi, TesselOnGuiSetToolsRunningState),
    Row("Gui_SetToolsStateChangesSupported", kDestVmUi, TesselOnGuiSetToolsStateChangesSupported),
    Row("Gui_SetToolsVersionState", kDestVmUi, TesselOnGuiSetToolsVersionState),
    Row("GuiHost_ToolInstallCallback", kDestVmUi, TesselOnGuiHostToolInstallCallback),
    Row("GuiHost_MarkModified", kDestAnyUi, TesselIgnore),
    Row("GuiHost_UpdateSessionState", kDestAnyUi, TesselOnGuiHostUpdateSessionState),
    Row("Gui_AddStatusMessageWithId", kDestAnyUi, TesselOnGuiAddStatusMessageWithId),
    Row("Gui_RemoveStatusMessage2", kDestAnyUi, TesselOnGuiRemoveStatusMessage2),
    Row("Gui_ReplaceStatusMessage2", kDestAnyUi, TesselOnGuiReplaceStatusMessage2),
    Row("GuiHost_SetMRU", kDestAnyUi, TesselIgnore),
    Row("GuiHost_SetBusyCursor", kDestAnyUi, TesselIgnore),
    Row("GuiHost_SetUserName", kDestAnyUi, TesselIgnore),
    Row("GuiHost_GoToURL", kDestAnyUi, TesselIgnore),
    Row("GuiHost_HelpFor", kDestAnyUi, TesselIgnore),
    Row("GuiHost_AddLED", kDestAnyUi, TesselOnGuiHostAddLED),
    Row("GuiHost_UpdateLED", kDestAnyUi, TesselOnGuiHostUpdateLED),
    Row("GuiHost_RemoveLED", kDestAnyUi, TesselOnGuiHostRemoveLED),
    Row("Gui_UpdatePaths", kDestAnyUi, TesselOnGuiUpdatePaths),
    Row("GuiHost_UpdateMHz", kDestAnyUi, TesselOnGuiHostUpdateMHz),
    Row("GuiHost_UpdateMHz2", kDestAnyUi, TesselOnGuiHostUpdateMHz2),
    Row("Gui_Farewell", kDestAnyUi, TesselOnGuiFarewell),
    Row("GuiHost_Configure", kDestAnyUi, TesselIgnore),
    Row("GuiHost_FullScreenCallback", kDestAnyUi, TesselIgnore),
    Row("GuiHost_ScrollTo", kDestAnyUi, TesselIgnore),
    Row("GuiHost_SetVTNumber", kDestAnyUi, TesselIgnore),
    Row("Gui_SetHotkeyPrefix", kDestAnyUi, TesselIgnore),
    Row("GuiHost_NotifyResize", kDestAnyUi, TesselIgnore),
    Row("GuiHost_SetShellColormap", kDestAnyUi, TesselIgnore),
    Row("GuiHost_Raise", kDestAnyUi, TesselIgnore),
    Row("GuiHost_ResizeVmWindow", kDestAnyUi, TesselIgnore),
    Row("GuiHost_InitialDialogForget", kDestAnyUi, TesselIgnore),
    Row("GuiHost_InitialDialog", kDestAnyUi, TesselIgnore),
    Row("GuiHost_FileWizard", kDestAnyUi, TesselIgnore),
    Row("GuiHost_FileOpen", kDestAnyUi, TesselIgnore),
    Row("GuiHost_FileNew", kDestAnyUi, TesselIgnore),
    Row("Gui_ChangeDirectory", kDestAnyUi, TesselIgnore),
    Row("GUISetScrollSizes", kDestAnyUi, TesselIgnore),
    Row("GUIFullScreen", kDestAnyUi, TesselIgnore),
    Row("GUIGrabInput", kDestAnyUi, TesselIgnore),
    Row("GUIExitApplication", kDestAnyUi, TesselIgnore),
    Row("GUIRequestFullScreenCallback", kDestAnyUi, TesselIgnore),
    Row("GuiHost_FileBrowseDirDone", kDestAnyUi, TesselOnGuiHostFileBrowseDirDone),
    Row("GuiHost_FileBrowseFileDone", kDestAnyUi, TesselOnGuiHostFileBrowseFileDone),
    Row("Gui_FileBrowseDeviceDone", kDestAnyUi, TesselOnGuiFileBrowseDeviceDone),
    Row("Gui_GetMemoryInfoDone", kDestAnyUi, TesselOnGuiGetMemoryInfoDone),
    Row("Gui_CreateDirDone", kDestAnyUi, TesselOnGuiCreateDirDone),
    Row("Gui_GetOrkMiscInfoDone", kDestAnyUi, TesselIgnore),
    Row("Gui_SetFileExistence", kDestAnyUi, TesselIgnore),
    Row("Gui_SetFreeSpace", kDestAnyUi, TesselOnGuiSetFreeSpace),
    Row("Gui_FloppyImageCreateDone", kDestAnyUi, TesselOnGuiFloppyImageCreateDone),
    Row("Gui_GetDiskInfoDone", kDestAnyUi, TesselOnGuiGetDiskInfoDone),
    Row("Gui_GetDiskInfoDone2", kDestAnyUi, TesselOnGuiGetDiskInfoDone2),
    Row("Gui_GetDiskVersionDone", kDestAnyUi, TesselOnGuiGetDiskVersionDone),
    Row("Gui_DiskCOWCreateDone", kDestAnyUi, TesselOnGuiDiskCOWCreateDone),
    Row("Gui_DiskPlainCreateDone", kDestAnyUi, TesselOnGuiDiskPlainCreateDone),
    Row("GuiHost_ConfigRevert", kDestAnyUi, TesselIgnore),
    Row("GuiHost_ChangeGeneration", kDestAnyUi, TesselOnGuiHostChangeGeneration),
    Row("GuiHost_SetORKType", kDestAnyUi, TesselIgnore),
    Row("GuiHost_SetORKPlatform", kDestAnyUi, TesselIgnore),
    Row("GuiHost_PopupDevicePanel", kDestAnyUi, TesselIgnore),
    Row("GuiHost_DiskCOWCreateDone", kDestAnyUi, TesselOnGuiHostDiskCOWCreateDone),
    Row("GuiHost_DiskPlainCreateDone", kDestAnyUi, TesselOnGuiHostDiskPlainCreateDone),
    Row("GuiHost_FloppyImageCreateDone", kDestAnyUi, TesselOnGuiHostFloppyImageCreateDone),
    Row("GuiHost_GetDiskInfoDone", kDestAnyUi, TesselOnGuiHostGetDiskInfoDone),
    Row("GuiHost_SetMemoryInfo", kDestAnyUi, TesselOnGuiHostSetMemoryInfo),
    Row("GuiHost_SetUpgradeDiskState", kDestAnyUi, TesselIgnore),
    Row("GuiHost_DiskDefragDone", kDestAnyUi, TesselOnGuiHostDiskDefragDone),
    Row("GuiMain_ServerMKSGone", kDestAnyUi, TesselIgnore),
    Row("GuiMain_GetConnectionInfo", kDestAnyUi, TesselIgnore),
    Row("GuiMain_SetExpectMKSToDie", kDestAnyUi, TesselIgnore),
    Row("GuiMain_DoExit", kDestAnyUi, TesselIgnore),
    Row("Msg_PostRemote", kDestAnyUi, OnMsgPostRemote),
    Row("Msg_ChooseFile", kDestAnyUi, OnMsgChooseFile),
    Row("Msg_QuestionRemote", kDestAnyUi, OnMsgQuestionRemote),
    Row("Msg_ProgressRemote", kDestAnyUi, OnMsgProgressRemote),
    Row("Msg_HintRemote", kDestAnyUi, OnMsgHintRemote),
    Row("BarrierDone", kDestNamed, OnBarrierDone),
    Row("LogSlaveSwitchFileStart", kDestNamed, OnLogSlaveSwitchFileStart),
    Row("LogSlaveSwitchFile", kDestNamed, OnLogSlaveSwitchFile),
    Row("LogUpdateState", kDestNamed, OnLogUpdateState),
    Row("Log_SetAlwaysKeep", kDestNamed, OnLogSetAlwaysKeep),
    Row("Log_RemoveFile", kDestNamed, OnLogRemoveFile),
};

// Every registration keeps the destination the protocol's table declares.
constexpr bool MasksAgreeWithTheTable() {
  // Compares each row with every protocol row of the same number and stops at the first mask that
  // differs. No row can pass by matching nothing, because its number was taken from those same
  // protocol rows. For Msg_HintRemote both sides hold 6; writing kDestVmUi in its row would
  // compare 2 with 6 and give false.
  for (const TesselHandlerRow &r : kTable) {
    for (const IPCMessageRowData &m : kIPCMessageRows) {
      if (m.number == r.number && m.destMask != r.destMask) return false;
    }
  }
  return true;
}
// Evaluated by the compiler, so the check costs nothing at run time and a differing mask never
// gets as far as registration.
static_assert(MasksAgreeWithTheTable(), "a row's destination differs from the table's");

}  // namespace

// count is written unconditionally and must not be null. The table is static, so the returned
// pointer stays valid for the whole run and is not the caller's to free.
const TesselHandlerRow *TesselHandlerTable(size_t *count) {
  *count = sizeof kTable / sizeof kTable[0];
  return kTable;
}

bool TesselDeclareHandlers() {
  // Has to come before the loop: for rows without a handler the loop registers nothing and only
  // checks the mask, which for the test messages is the one passed here.
  IPC_RegisterBuiltinHandlers(kTestMessageMask);
  for (const TesselHandlerRow &r : kTable) {
    // At most one pointer is set, so the order of these tests does not matter. Each handler type
    // has its own registration function, hence one branch for each.
    if (r.none != nullptr) {
      ORKfer_SetHandler(r.number, r.destMask, r.none);
    } else if (r.word != nullptr) {
      ORKfer_SetHandlerInt(r.number, r.destMask, r.word);
    } else if (r.text != nullptr) {
      ORKfer_SetHandlerString(r.number, r.destMask, r.text);
    } else {
      // Served by the library, registered above with the same mask.
      IPCMessageEntry *row = ORKferRow(r.number);
      // The null test comes first so that the mask is read only from an existing entry.
      // IPCTest_ReturnInt must show 6 here and IPC_CallerID 0.
      ASSERT(row != nullptr && row->destMask == r.destMask);
    }
  }
  return true;
}
