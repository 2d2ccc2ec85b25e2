// Power and execution state: the power commands of the VM element's command
// array record an execution-state request and stay pending; the watch on
// ork/execState/new serves the requests, choosing the soft or the hard form
// and sending it to the legacy peer; the application-state change callback
// turns the peer's reported state into ork/execState/val and ends the
// pending request (a reset passing through powered off unseen). Registered
// by the watch table and, for the callback, by the Tessel module and the
// resumed-session handler; the dialogs end the request when the peer posts
// that a device is in persistent mode.
#pragma once

#include <cstdint>

#include "vmdb/vmdb.h"

// Application-state values the peer reports.
enum TesselAppStateValue : int32_t {
  TESSEL_APPSTATE_POWERED_OFF = 1870,
  TESSEL_APPSTATE_POWERING = 1871,
  TESSEL_APPSTATE_POWERED_ON = 1872,
  TESSEL_APPSTATE_SUSPENDED_FIRST = 1874,
  TESSEL_APPSTATE_SUSPENDED_DISK = 1875,
  TESSEL_APPSTATE_SUSPENDED_LAST = 1876,
};

// powerOn, powerOff, reset, suspend and resume: 1 (pending) or a negative
// code.
int TesselCmdPower(VmdbCtx *ctx, const char *opPath);
void TesselCbVmOrkExecState(VmdbStatement *changes);

// The application-state change callback: variable 0 and 1 become
// ork/execState/val and ork/caps/hasSuspendedDisk and end the pending
// execution-state request; variables 2 and 3 change nothing; any other
// variable number is logged and ignored.
void Tessel_ChangeStateCallback(int variable, int32_t oldValue, int32_t newValue,
                                void *clientData);
// Ends the execution-state request being served (the busy operation), if
// any, whatever ork/execState/new names by now. With tx (a context whose
// transaction is open, read after its own writes) the request's end joins
// that transaction and the caller commits it; negative when the end's
// writes failed part way (the caller's transaction holds some of them),
// else VMDB_S_OK.
VmdbResult Tessel_EndCurrentExecReq(VmdbCtx *tx = nullptr);

// The reset flag: set before a reset is requested, cleared by the powered
// off it causes.
void TesselSetResetPending(bool pending);
bool TesselIsResetPending();
// The last value of variable 0 the callback recorded (and variable 1's
// suspended ones); tests set the one they start from.
int32_t TesselLastExecValue();
void TesselSetLastExecValue(int32_t value);
// Back to the start values (tests).
void TesselPower_Reset();
