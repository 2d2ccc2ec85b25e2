#include "tessel/power.h"

#include <cstring>
#include <string>

#include "runtime/log.h"
#include "tessel/busy.h"
#include "tessel/cmd.h"
#include "tessel/ipcsend.h"
#include "tessel/state.h"

namespace {

constexpr const char *kInProgress = "A power operation is already in progress";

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
  VmdbCtx *ctx = nullptr;
  if (TesselBeginBusyOpFromVmdbUpdate(TESSEL_BUSY_STATE_REQUEST, one, request, &ctx) != 0) return;
  char current[64] = "", target[64] = "", softOption[64] = "";
  uint8_t reset = 0, capability = 0, flag = 0;
  VmdbResult rc = Vmdb_Get(ctx, "../../val", current, sizeof current);
  if (rc >= 0) rc = Vmdb_Get(ctx, "val", target, sizeof target);
  if (rc >= 0) rc = Vmdb_GetBool(ctx, "param/reset", &reset);
  if (rc >= 0) rc = Vmdb_Get(ctx, "param/softOption", softOption, sizeof softOption);
  bool soft = strcmp(softOption, "soft") == 0;
  if (rc >= 0 && strcmp(target, current) == 0 && reset == 0) {
    VmdbCtx_Free(ctx);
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
  VmdbCtx_Free(ctx);
  if (rc < 0) {
    Log_Printf("TesselCbVmOrkExecState Failed: %s\n", Vmdb_ErrorText(rc));
    TesselEndBusyOp(request, rc, false);
    return;
  }
  if (soft && (!c->softNeedsCapability || capability != 0)) {
    char accepted = 0;
    TesselSend(c->soft, &accepted);
    if (!c->softNeedsCapability) return;  // powered on either way: the state ends it
    if (accepted != 0) {
      TesselEndBusyOp(request, 0, true);
      return;
    }
  }
  SendHard(*c);
}

}  // namespace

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
