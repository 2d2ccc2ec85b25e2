// ToolboxCommands: the table of the toolbox's 35 Tcl commands and their
// registration, in the table's order, into an interpreter.
// Callers: ToolboxAppInit (and tests that build an interpreter without Tk).
// Never: register a command outside the table, or skip a row.
//
// Every command is a string-argument command procedure. A module defines the
// procedures of its rows under the names declared here; a row whose module
// is not linked keeps a placeholder that answers "<name>: not available".
#pragma once

#include <tcl.h>

using ToolboxCmdProc = int(ClientData, Tcl_Interp *, int, const char **);

struct ToolboxCommandRow {
  const char *name;
  ToolboxCmdProc *proc;
};

// The table, in registration order, and its length (35).
extern const ToolboxCommandRow kToolboxCommands[];
extern const int kToolboxCommandCount;

// Creates every command of the table in the interpreter, in order.
void ToolboxCommands_Register(Tcl_Interp *interp);

// Pointer, clipboard, GUI options, devices, host files, notices.
ToolboxCmdProc GetCursorPosCmd, SetCursorPosCmd, OrkHasSelectionCmd, GetSelectionCmd,
    SetSelectionCmd, GetGUIStateCmd, SetGUIStateCmd, GetDeviceListCmd, SetDeviceStateCmd,
    AboutCmd, CphostCmd, GetEuidCmd, GetXPointerPosCmd, SetXPointerPosCmd,
    GetCopyrightStringCmd, GetPatentStringCmd, GetTrademarkStringCmd;
// One toolbox per display.
ToolboxCmdProc ClaimDisplayCmd;
// Options dictionary.
ToolboxCmdProc InitDictEntryCmd, CloseDictEntryCmd, WriteDictEntryCmd, SetDictEntryCmd,
    GetDictEntryCmd, GetDictEntryDefaultCmd;
// Message channels.
ToolboxCmdProc Message_OpenCmd, Message_SendCmd, Message_ReceiveCmd, Message_CloseCmd;
// Partitions and wiper files.
ToolboxCmdProc Partition_OpenCmd, Partition_SplitCmd, Partition_PropCmd, Partition_CloseCmd,
    Wiper_StartCmd, Wiper_NextCmd, Wiper_CancelCmd;
