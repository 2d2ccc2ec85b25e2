// The command table is data; the registration walks it.
#include "toolbox/tbcommands.h"

#include <string>

// A new command needs three entries: a declaration in the header, a row here and a placeholder
// line below. Without the placeholder, a program that leaves the module out does not link, because
// this table takes the procedure's address. Tcl command names are case-sensitive, so scripts must
// use the spelling given here, including the mix of "getCursorPos" and "GetXPointerPos".
const ToolboxCommandRow kToolboxCommands[] = {
    {"getCursorPos", GetCursorPosCmd},
    {"setCursorPos", SetCursorPosCmd},
    {"orkHasSelection", OrkHasSelectionCmd},
    {"getSelection", GetSelectionCmd},
    {"setSelection", SetSelectionCmd},
    {"getGUIState", GetGUIStateCmd},
    {"setGUIState", SetGUIStateCmd},
    {"getDeviceList", GetDeviceListCmd},
    {"setDeviceState", SetDeviceStateCmd},
    {"about", AboutCmd},
    {"cphost", CphostCmd},
    {"initDictEntry", InitDictEntryCmd},
    {"closeDictEntry", CloseDictEntryCmd},
    {"writeDictEntry", WriteDictEntryCmd},
    {"setDictEntry", SetDictEntryCmd},
    {"getDictEntry", GetDictEntryCmd},
    {"getDictEntryDefault", GetDictEntryDefaultCmd},
    {"GetEuid", GetEuidCmd},
    {"GetXPointerPos", GetXPointerPosCmd},
    {"SetXPointerPos", SetXPointerPosCmd},
    {"Message_Open", Message_OpenCmd},
    {"Message_Send", Message_SendCmd},
    {"Message_Receive", Message_ReceiveCmd},
    {"Message_Close", Message_CloseCmd},
    {"Partition_Open", Partition_OpenCmd},
    {"Partition_Split", Partition_SplitCmd},
    {"Partition_Prop", Partition_PropCmd},
    {"Partition_Close", Partition_CloseCmd},
    {"Wiper_Start", Wiper_StartCmd},
    {"Wiper_Next", Wiper_NextCmd},
    {"Wiper_Cancel", Wiper_CancelCmd},
    {"GetCopyrightString", GetCopyrightStringCmd},
    {"GetPatentString", GetPatentStringCmd},
    {"GetTrademarkString", GetTrademarkStringCmd},
    {"ClaimDisplay", ClaimDisplayCmd},
};
// Computed from the array, so the registration loop follows when a row is added. The extern
// declarations in the header give both constants external linkage, which a const at namespace
// scope would otherwise lack.
const int kToolboxCommandCount = sizeof kToolboxCommands / sizeof kToolboxCommands[0];

// Placeholders are registered like real commands; the linker has already settled which definition
// a row points to. Tcl replaces an existing command of the same name, so a repeated call just
// creates them anew. The procedures get null client data and there is no delete callback, so a
// module has to keep and release its state by other means.
void ToolboxCommands_Register(Tcl_Interp *interp) {
  for (int i = 0; i < kToolboxCommandCount; ++i) {
    Tcl_CreateCommand(interp, kToolboxCommands[i].name, kToolboxCommands[i].proc, nullptr,
                      nullptr);
  }
}

// Placeholders for rows whose module is not linked: the module's own
// (strong) definition replaces them.
static int ToolboxNotAvailable(Tcl_Interp *interp, const char *name) {
  // TCL_VOLATILE makes Tcl copy the text during the call, which is needed because the temporary
  // string dies at the end of this statement.
  Tcl_SetResult(interp, const_cast<char *>((std::string(name) + ": not available").c_str()),
                TCL_VOLATILE);
  return TCL_ERROR;
}

// A strong definition wins over a weak one without a duplicate-symbol error. Its parameter types
// must match exactly, as C++ would otherwise see a different overload and the placeholder would
// stay in the table. A weak definition also satisfies the reference, so the linker does not fetch
// a static library member merely to replace it.
#define TOOLBOX_PLACEHOLDER(proc, name)                                                  \
  __attribute__((weak)) int proc(ClientData, Tcl_Interp *interp, int, const char **) {   \
    return ToolboxNotAvailable(interp, name);                                            \
  }

// One line for each table row. The text repeats the row's script name and appears only in the
// error message, so it has to be kept in step by hand.
TOOLBOX_PLACEHOLDER(GetCursorPosCmd, "getCursorPos")
TOOLBOX_PLACEHOLDER(SetCursorPosCmd, "setCursorPos")
TOOLBOX_PLACEHOLDER(OrkHasSelectionCmd, "orkHasSelection")
TOOLBOX_PLACEHOLDER(GetSelectionCmd, "getSelection")
TOOLBOX_PLACEHOLDER(SetSelectionCmd, "setSelection")
TOOLBOX_PLACEHOLDER(GetGUIStateCmd, "getGUIState")
TOOLBOX_PLACEHOLDER(SetGUIStateCmd, "setGUIState")
TOOLBOX_PLACEHOLDER(GetDeviceListCmd, "getDeviceList")
TOOLBOX_PLACEHOLDER(SetDeviceStateCmd, "setDeviceState")
TOOLBOX_PLACEHOLDER(AboutCmd, "about")
TOOLBOX_PLACEHOLDER(CphostCmd, "cphost")
TOOLBOX_PLACEHOLDER(InitDictEntryCmd, "initDictEntry")
TOOLBOX_PLACEHOLDER(CloseDictEntryCmd, "closeDictEntry")
TOOLBOX_PLACEHOLDER(WriteDictEntryCmd, "writeDictEntry")
TOOLBOX_PLACEHOLDER(SetDictEntryCmd, "setDictEntry")
TOOLBOX_PLACEHOLDER(GetDictEntryCmd, "getDictEntry")
TOOLBOX_PLACEHOLDER(GetDictEntryDefaultCmd, "getDictEntryDefault")
TOOLBOX_PLACEHOLDER(GetEuidCmd, "GetEuid")
TOOLBOX_PLACEHOLDER(GetXPointerPosCmd, "GetXPointerPos")
TOOLBOX_PLACEHOLDER(SetXPointerPosCmd, "SetXPointerPos")
TOOLBOX_PLACEHOLDER(Message_OpenCmd, "Message_Open")
TOOLBOX_PLACEHOLDER(Message_SendCmd, "Message_Send")
TOOLBOX_PLACEHOLDER(Message_ReceiveCmd, "Message_Receive")
TOOLBOX_PLACEHOLDER(Message_CloseCmd, "Message_Close")
TOOLBOX_PLACEHOLDER(Partition_OpenCmd, "Partition_Open")
TOOLBOX_PLACEHOLDER(Partition_SplitCmd, "Partition_Split")
TOOLBOX_PLACEHOLDER(Partition_PropCmd, "Partition_Prop")
TOOLBOX_PLACEHOLDER(Partition_CloseCmd, "Partition_Close")
TOOLBOX_PLACEHOLDER(Wiper_StartCmd, "Wiper_Start")
TOOLBOX_PLACEHOLDER(Wiper_NextCmd, "Wiper_Next")
TOOLBOX_PLACEHOLDER(Wiper_CancelCmd, "Wiper_Cancel")
TOOLBOX_PLACEHOLDER(GetCopyrightStringCmd, "GetCopyrightString")
TOOLBOX_PLACEHOLDER(GetPatentStringCmd, "GetPatentString")
TOOLBOX_PLACEHOLDER(GetTrademarkStringCmd, "GetTrademarkString")
TOOLBOX_PLACEHOLDER(ClaimDisplayCmd, "ClaimDisplay")
