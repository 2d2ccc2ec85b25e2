#include "tessel/power.h"

#include <cstring>
#include <string>

#include "runtime/log.h"
#include "tessel/busy.h"
#include "tessel/cmd.h"
#include "tessel/db.h"
#include "tessel/ipcsend.h"
#include "vmdb/vmdbpath.h"

namespace {

// What the peer's application state told last, and the reset in progress.
struct ExecState {
  // Variable 0's last value (and variable 1's suspended ones).
  int32_t lastExecValue = 0;
  // Set just before a reset is requested: the next powered off is its own.
  bool resetPending = false;
};
ExecState gExec;

bool IsSuspended(int32_t value) {
  return value >= TESSEL_APPSTATE_SUSPENDED_FIRST && value <= TESSEL_APPSTATE_SUSPENDED_LAST;
}

constexpr const char *kInProgress = "A power operation is already in progress";
// An execution-state request, its indexes stripped.
constexpr const char *kExecRequest = "/vm/#/ork/execState/req/#/";

// One way of reaching a target state: the soft form with the toolScripts
// flag that "default" follows, and the hard form.
struct PowerCase {
  const char *name;
  const char *defaultFlag;  // below ork/cfgState/val/toolScripts/
  int soft;
  bool softNeedsCapability;
  int hard;
};

const PowerCase kReset = {"reset", "beforePowerOff", TESSEL_MSG_ORK_REQUEST_SOFT_REBOOT, true,
                          TESSEL_MSG_ORK_REQUEST_RESET};
const PowerCase kResume = {"resume", "afterResume", TESSEL_MSG_ORK_REQUEST_SOFT_RESUME, false,
                           TESSEL_MSG_ORK_REQUEST_POWER_ON};
const PowerCase kPowerOn = {"power on", "afterPowerOn", TESSEL_MSG_ORK_REQUEST_SOFT_POWER_ON, false,
                            TESSEL_MSG_ORK_REQUEST_POWER_ON};
const PowerCase kPowerOff = {"power off", "beforePowerOff", TESSEL_MSG_ORK_REQUEST_SOFT_HALT, true,
                             TESSEL_MSG_ORK_REQUEST_POWER_OFF};
const PowerCase kSuspend = {"suspend", "beforeSuspend", TESSEL_MSG_ORK_REQUEST_SOFT_SUSPEND, true,
                            TESSEL_MSG_APM_GUI_REQUEST_SUSPEND};

const PowerCase *Choose(bool reset, const char *target, const char *current) {
  if (reset) return &kReset;
  if (strcmp(target, "poweredOn") == 0) {
    return strcmp(current, "suspended") == 0 ? &kResume : &kPowerOn;
  }
  if (strcmp(target, "poweredOff") == 0) return &kPowerOff;
  if (strcmp(target, "suspended") == 0) return &kSuspend;
  return nullptr;
}

// The target state of a power operation's name.
const char *Target(const char *name) {
  if (strcmp(name, "powerOn") == 0 || strcmp(name, "resume") == 0) return "poweredOn";
  if (strcmp(name, "powerOff") == 0 || strcmp(name, "reset") == 0) return "poweredOff";
  if (strcmp(name, "suspend") == 0) return "suspended";
  return nullptr;
}

void SendHard(const PowerCase &c) {
  if (c.hard == TESSEL_MSG_ORK_REQUEST_RESET) TesselSetResetPending(true);
  if (c.hard == TESSEL_MSG_APM_GUI_REQUEST_SUSPEND) {
    TesselSend(c.hard, 0);
  } else {
    TesselSend(c.hard);
  }
}

// Serves one request; the busy operation stays open until the peer reports
// the new state, unless the request ends here.
void Serve(VmdbStatement *one) {
  char request[VMDB_PATH_BUF_SIZE];
  TesselOwnedCtx ctx = TesselBeginRequest(one, request);
  if (ctx == nullptr) return;
  char current[64] = "", target[64] = "", softOption[64] = "";
  uint8_t reset = 0, capability = 0, flag = 0;
  VmdbResult rc = Vmdb_Get(ctx, "../../val", current, sizeof current);
  if (rc >= 0) rc = Vmdb_Get(ctx, "val", target, sizeof target);
  if (rc >= 0) rc = Vmdb_GetBool(ctx, "param/reset", &reset);
  if (rc >= 0) rc = Vmdb_Get(ctx, "param/softOption", softOption, sizeof softOption);
  bool soft = strcmp(softOption, "soft") == 0;
  if (rc >= 0 && strcmp(target, current) == 0 && reset == 0) {
    ctx.reset();
    TesselEndBusyOp(request, 0, true);
    return;
  }
  const PowerCase *c = Choose(reset != 0, target, current);
  if (rc >= 0 && c == nullptr) rc = VMDB_E_INVALID_ARG;
  if (rc >= 0) rc = Vmdb_GetBool(ctx, "../../../caps/softExecStateChange", &capability);
  // Older peers cannot make soft state changes.
  if (!TesselPeerOffers(TesselPeerFeature::SoftStateChanges)) capability = 0;
  if (rc >= 0 && strcmp(softOption, "default") == 0) {
    std::string path = std::string("../../../cfgState/val/toolScripts/") + c->defaultFlag;
    rc = Vmdb_GetBool(ctx, path.c_str(), &flag);
    soft = flag != 0;
  }
  ctx.reset();
  if (rc < 0) {
    Log_Printf("TesselCbVmOrkExecState Failed: %s\n", Vmdb_ErrorText(rc));
    TesselEndBusyOp(request, rc, false);
    return;
  }
  if (soft && (!c->softNeedsCapability || capability != 0)) {
    char accepted = 0;
    TesselSend(c->soft, &accepted);
    if (!c->softNeedsCapability) return;  // powered on either way: the state ends it
    // The call's wait may have run the peer's state report, which ended the
    // request: a hard request now would act on a machine already changed.
    if (TesselBusyType() == TESSEL_BUSY_NONE || strcmp(TesselBusyPath(), request) != 0) return;
    if (accepted != 0) {
      TesselEndBusyOp(request, 0, true);
      return;
    }
  }
  SendHard(*c);
}

}  // namespace

void Tessel_ChangeStateCallback(int variable, int32_t oldValue, int32_t newValue, void *) {
  // The peer's variable number indexes four slots.
  if (variable < 0 || variable >= 4) {
    Log_Printf("Tessel_ChangeStateCallback: variable %d ignored\n", variable);
    return;
  }
  if (variable >= 2) return;
  ExecState &st = gExec;
  // What the report means: it ends the pending request, it is the value to
  // remember, it is the powered off a reset passes through.
  bool end = false, record = false, reset = false;
  if (variable == 0) {
    if (newValue == TESSEL_APPSTATE_POWERED_OFF) {
      // A suspended machine's process ends: it stays "suspended".
      end = record = !IsSuspended(st.lastExecValue);
      reset = end && st.resetPending;
    } else {
      end = newValue == TESSEL_APPSTATE_POWERED_ON;
      record = true;
    }
  } else {
    end = record = IsSuspended(newValue);
  }
  auto writeState = [&](VmdbCtx *ctx) -> VmdbResult {
    VmdbResult rc = VMDB_S_OK;
    if (reset) {
      // A reset passes through powered off without showing it.
      Vmdb_Unset(ctx, "ork/remDev");
      Vmdb_Unset(ctx, "ork/guestTools/runningStatus");
    } else if (variable == 0) {
      if (end) {
        rc = Vmdb_Set(ctx, "ork/execState/val",
                      newValue == TESSEL_APPSTATE_POWERED_ON ? "poweredOn" : "poweredOff");
      }
    } else if (end) {
      rc = Vmdb_Set(ctx, "ork/execState/val", "suspended");
      if (rc >= 0) rc = Vmdb_SetBool(ctx, "ork/caps/hasSuspendedDisk", 1);
    } else {
      rc = Vmdb_SetBool(ctx, "ork/caps/hasSuspendedDisk",
                        oldValue == TESSEL_APPSTATE_SUSPENDED_DISK ? 1 : 0);
    }
    return rc;
  };
  TesselOwnedCtx ctx;
  VmdbResult rc = ctx.Open();
  if (rc >= 0 && reset) st.resetPending = false;
  if (rc >= 0) rc = Vmdb_TxBegin(ctx);
  if (rc >= 0) rc = writeState(ctx);
  // The new state and the end of the request it answers are one commit.
  if (rc >= 0 && end && Tessel_EndCurrentExecReq(ctx) < 0) {
    // The end's writes failed part way: the state is committed alone.
    rc = ctx.Open();
    if (rc >= 0) rc = Vmdb_TxBegin(ctx);
    if (rc >= 0) rc = writeState(ctx);
  }
  if (rc >= 0) rc = Vmdb_TxEnd(ctx, 1);
  ctx.reset();
  if (rc < 0) {
    Log_Printf("Tessel_ChangeStateCallback failed: ret = %s\n", Vmdb_ErrorText(rc));
    return;
  }
  if (record) st.lastExecValue = newValue;
}

VmdbResult Tessel_EndCurrentExecReq(VmdbCtx *tx) {
  // The request being served is the busy one. ork/execState/new is the
  // console's to write meanwhile: it may name another request by now, or
  // none, and the request served must end all the same.
  if (TesselBusyType() != TESSEL_BUSY_STATE_REQUEST) return VMDB_S_OK;
  std::string request = TesselBusyPath();
  char schemaPath[VMDB_PATH_BUF_SIZE];
  if (VmdbPath_StripIndices(request.c_str(), schemaPath) < 0 ||
      strcmp(schemaPath, kExecRequest) != 0) {
    return VMDB_S_OK;
  }
  TesselOwnedCtx own;
  VmdbCtx *ctx = tx;
  char current[64] = "", wanted[64] = "";
  VmdbResult rc = VMDB_S_OK;
  if (ctx == nullptr) {
    rc = own.Open();
    ctx = own;
  }
  if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, request.c_str());
  if (rc >= 0) rc = Vmdb_Get(ctx, "../../val", current, sizeof current);
  if (rc >= 0) rc = Vmdb_Get(ctx, "val", wanted, sizeof wanted);
  own.reset();
  if (rc < 0) {
    Log_Printf("Tessel_EndCurrentExecReq failed: ret = %s\n", Vmdb_ErrorText(rc));
    return VMDB_S_OK;
  }
  // The state differs and the peer said why: the request failed.
  bool failed = strcmp(current, wanted) != 0 && TesselBusyErrorText()[0] != '\0';
  rc = TesselEndBusyOp(request.c_str(), failed ? VMDB_E_FAIL : 0, !failed, tx);
  return rc < 0 ? rc : VMDB_S_OK;
}

void TesselSetResetPending(bool pending) { gExec.resetPending = pending; }
bool TesselIsResetPending() { return gExec.resetPending; }
int32_t TesselLastExecValue() { return gExec.lastExecValue; }
void TesselSetLastExecValue(int32_t value) { gExec.lastExecValue = value; }
void TesselPower_Reset() { gExec = ExecState(); }

int TesselCmdPower(VmdbCtx *ctx, const char *opPath) {
  char element[VMDB_PATH_BUF_SIZE], vm[VMDB_PATH_BUF_SIZE], name[VMDB_PATH_BUF_SIZE];
  char index[VMDB_PATH_BUF_SIZE], request[VMDB_PATH_BUF_SIZE], pending[VMDB_PATH_BUF_SIZE] = "";
  char softOption[64] = "";
  const char *specific = nullptr;
  bool inTx = false;
  VmdbResult rc = Vmdb_ResolvePath(ctx, "../..", element);
  if (rc >= 0) rc = VmdbPath_MatchPrefix(opPath, "/vm/#/", vm);
  if (rc >= 0) rc = VmdbPath_Leaf(opPath, name);
  const char *target = rc >= 0 ? Target(name) : nullptr;
  if (rc >= 0 && target == nullptr) rc = VMDB_E_INVALID_ARG;
  if (rc >= 0) rc = Vmdb_Get(ctx, "in/softOption", softOption, sizeof softOption);
  if (rc >= 0) {
    rc = Vmdb_TxBegin(ctx);
    inTx = rc >= 0;
  }
  if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, vm);
  if (rc >= 0) rc = Vmdb_NewArrayIndex(ctx, "ork/execState/req/#", index);
  if (rc >= 0) rc = Vmdb_ResolvePath(ctx, index, request);
  if (rc >= 0) rc = Vmdb_Get(ctx, "ork/execState/new", pending, sizeof pending);
  if (rc >= 0 && pending[0] != '\0') {
    rc = VMDB_E_BAD_STATE;
    specific = kInProgress;
  }
  if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, request);
  if (rc >= 0) rc = Vmdb_Set(ctx, "param/softOption", softOption);
  if (rc >= 0) rc = Vmdb_Set(ctx, "param/cmdPath", element);
  if (rc >= 0) rc = Vmdb_Set(ctx, "val", target);
  if (rc >= 0 && strcmp(name, "reset") == 0) rc = Vmdb_SetBool(ctx, "param/reset", 1);
  if (rc >= 0) rc = Vmdb_Set(ctx, "../../new", request);
  if (rc >= 0) rc = Vmdb_TxEnd(ctx, 1);
  if (rc >= 0) return 1;
  if (inTx && !Vmdb_TxIsClosed(ctx)) Vmdb_TxEnd(ctx, 0);
  std::string text = specific != nullptr ? specific : TesselBusyErrorTextOr(rc);
  Log_Printf("Cmd %s failed: %s\n", opPath, text.c_str());
  TesselCmdSetStatusError(ctx, opPath, rc, true, "%s", text.c_str());
  return rc;
}

void TesselCbVmOrkExecState(VmdbStatement *changes) { TesselBusyQueueRequests(changes, Serve); }
