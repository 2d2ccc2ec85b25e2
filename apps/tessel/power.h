// Power and execution-state requests: the power commands of the VM
// element's command array record an execution-state request and stay
// pending; the watch on ork/execState/new serves the requests, choosing the
// soft or the hard form and sending it to the legacy peer. Registered by
// the command framework's table; the request ends when the peer reports the
// new application state (busy.cpp) or at once for an accepted soft request.
#pragma once

#include "vmdb/vmdb.h"

// powerOn, powerOff, reset, suspend and resume: 1 (pending) or a negative
// code.
int TesselCmdPower(VmdbCtx *ctx, const char *opPath);
void TesselCbVmOrkExecState(VmdbStatement *changes);
