// The legacy messages that only a window on a screen has a use for (full
// screen, scrolling, menus, file dialogs, the peer's platform): accepted and
// ignored, calls answered empty; and three small accessors of what the
// peer's reports left in the state and the database. Registered by the
// handler table; read by the entry and the peer-state handlers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmdb/vmdb.h"

class IPCCall;

// The handler of every ignored message: consumes it, writes nothing, logs
// nothing.
void TesselIgnore(IPCCall &call);

// Whether the peer's Gui_UpdatePaths named a first path.
bool TesselPathsReceived();
// "msg/status/#%.8x" for the message id, relative to the VM element
// (buffer of VMDB_PATH_BUF_SIZE bytes).
void TesselStatusMsgPath(int32_t id, char *buf);
// 0 with ctx on the removable device whose key equals key ignoring case;
// 1 when there is none; a negative VmdbResult on a database error.
int TesselFindRemDev(VmdbCtx *ctx, const char *key);
