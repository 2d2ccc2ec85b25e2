/*
 * Answers an IPC call by logging its table name, or a generic one when no name is found.
 */
#include "tessel/leastform.h"

#include "ipc/marshal.h"
#include "ipc/msgtable.h"
#include "runtime/log.h"

void TesselLeastForm(const char *what) { Log_Printf("%s: not handled yet\n", what); }

void TesselLeastFormHandler(IPCCall &call) {
  IPCMessageEntry *row = ORKferRow(call.Number());
  TesselLeastForm(row != nullptr && row->name != nullptr ? row->name : "IPC message");
}
