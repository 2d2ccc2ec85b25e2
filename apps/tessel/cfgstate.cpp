/*
 * Carries configuration changes from a console command through the database to the peer, then
 * reloads what the peer now holds. TesselCmdSetCfgState copies the written inputs into a new
 * request node and points ork/cfgState/new at it; the watch hands requests to ServeRequest, which
 * collects the writes in a ChangeSet, sends them and stores the new generation.
 * TesselCmdSetHostSettings does the corresponding work for host settings inside its command. The
 * shared generation number ties a request to the configuration it was made against, so it is
 * stored again after a change set is sent.
 */
#include "tessel/cfgstate.h"

#include <cstring>
#include <string>

#include "runtime/config.h"
#include "runtime/log.h"
#include "tessel/busy.h"
#include "tessel/cfgops.h"
#include "tessel/cmd.h"
#include "tessel/db.h"
#include "tessel/devconnect.h"
#include "tessel/ipcnames.h"
#include "tessel/ipcsend.h"
#include "tessel/owned.h"
#include "vmcfg/vmdbvmcfgdrv.h"
#include "vmcfg/vmdbvmcfghost.h"
#include "vmdb/vmdbpath.h"

namespace {

// The configuration generation the peer last reported; every change set
// names it.
int32_t gGeneration = 0;

constexpr int kMsgMainSaveConfig = TesselMsgNumber("Main_SaveConfig");
constexpr int kMsgOrkSetConfigChanges = TesselMsgNumber("ORK_SetConfigChanges");

constexpr const char *kHostSettingsRequest = "/host2/#/settingsState/req/#/";
constexpr const char *kInProgressText =
    "A configuration state change operation is already in progress\nYour changes will not be saved";

// The change set and the accessor that collects into it; reads still go to
// the peer.
struct ChangeSet {
  // Declared before ops, because the constructor hands its pointer to the accessor. When the
  // Dictionary cannot be created that pointer is null and the setters would write straight to the
  // peer, so users of a ChangeSet test dict before they touch ops.
  TesselOwnedDict dict{Dictionary_Create()};
  VmdbVmCfgOps ops{};
  uint8_t changed = 0;
  ChangeSet() { TesselCfgOpsInit(&ops, dict.get()); }
};

// Sends the packed changes, asks the peer to save, and learns the new
// generation; nothing is sent for an empty packing.
bool SendChanges(Dictionary *dict, bool changedOnly) {
  char *bytes = nullptr;
  size_t size = 0;
  if (changedOnly) {
    Dictionary_PackChanged(dict, &bytes, &size);
  } else {
    Dictionary_PackAll(dict, &bytes, &size);
  }
  TesselOwnedText packed(bytes);
  if (size == 0) return false;
  TesselSend(kMsgOrkSetConfigChanges, TesselCfgGeneration(), packed.get(),
             static_cast<int32_t>(size));
  TesselSend(kMsgMainSaveConfig, static_cast<const char *>(nullptr), 0);
  int32_t generation = TesselCfgGeneration();
  TesselSend(TESSEL_MSG_ORK_GET_CONFIG_GENERATION, &generation);
  TesselSetCfgGeneration(generation);
  return true;
}

// The VM element's ork/cfgState/val/generationNo := the known generation.
VmdbResult StoreGeneration(VmdbCtx *ctx) {
  // Absolute, so it works wherever the context stands: both callers have moved it to a val node by
  // then.
  std::string path = std::string(TesselVmPath()) + "ork/cfgState/val/generationNo";
  return Vmdb_SetInt(ctx, path.c_str(), TesselCfgGeneration());
}

// Collects one configuration request's changes in set; sending them is left to the caller. The
// request must name the generation the database still holds: with 7 stored and 6 requested,
// another change came in between and the request ends with VMDB_E_STALE_DATA before anything is
// collected.
VmdbResult ServeConfigRequest(VmdbCtx *ctx, const char *reqPath, ChangeSet *set) {
  std::string vm = TesselVmPath();
  int32_t current = 0, requested = 0;
  VmdbResult rc = Vmdb_GetInt(ctx, (vm + "ork/cfgState/val/generationNo").c_str(), &current);
  // Relative to the request node, so it has to be read before the context moves to val.
  if (rc >= 0) rc = Vmdb_GetInt(ctx, "val/generationNo", &requested);
  if (rc >= 0 && current != requested) {
    Log_Warn("CfgState has been concurrently updated");
    rc = VMDB_E_STALE_DATA;
  }
  char *cfgPath = nullptr;
  if (rc >= 0) rc = Vmdb_GetAlloc(ctx, nullptr, (vm + "cfgPath").c_str(), &cfgPath);
  TesselOwnedText ownedCfgPath(cfgPath);
  int32_t hwVersion = 0;
  if (rc >= 0) rc = Vmdb_GetInt(ctx, (vm + "ork/hwVersion").c_str(), &hwVersion);
  if (rc >= 0) rc = TesselEditRemDevices(reqPath, true);
  if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, "val");
  if (rc >= 0) {
    rc = VmdbVmCfg_CfgWrite(ctx, cfgPath, &set->ops, static_cast<uint32_t>(hwVersion),
                            &set->changed);
  }
  if (rc >= 0) rc = TesselEditRemDevices(reqPath, false);
  return rc;
}

// Copies below sourceRoot, into target below targetRoot, only the nodes that
// hold a value: an input the console left unset reads as its schema default,
// and copied, that default would change the configuration where nobody asked
// for it. Left unset, the request's node reads as the current value.
struct WrittenCopy {
  VmdbCtx *target;
  std::string sourceRoot;
  std::string targetRoot;
};

int CopyOneWritten(VmdbCtx *source, const char *path, void *data) {
  auto *copy = static_cast<WrittenCopy *>(data);
  // A link with a fixed target leads out of the subtree.
  if (strncmp(path, copy->sourceRoot.c_str(), copy->sourceRoot.size()) != 0) return VMDB_S_OK;
  VmdbResult rc = Vmdb_TestExists(source, path);
  if (rc != VMDB_S_OK) return rc < 0 ? rc : VMDB_S_OK;
  // Replaces the root of the path: with source root /a/in/val/ and target root /b/val/, the node
  // /a/in/val/x/y becomes /b/val/x/y. Both roots must end alike, here in a slash, for the
  // remainder to join correctly.
  std::string target = copy->targetRoot + (path + copy->sourceRoot.size());
  if (target.size() > VMDB_PATH_MAX) return VMDB_E_INVALID_PATH;
  char *value = nullptr;
  rc = Vmdb_GetAlloc(source, nullptr, path, &value);
  TesselOwnedText owned(value);
  if (rc >= 0) rc = Vmdb_SetIfDifferent(copy->target, target.c_str(), value, nullptr);
  return rc < 0 ? rc : VMDB_S_OK;
}

VmdbResult CopyWritten(VmdbCtx *source, VmdbCtx *target, const std::string &sourceRoot,
                       const std::string &targetRoot) {
  WrittenCopy copy{target, sourceRoot, targetRoot};
  return Vmdb_TreeWalk(source, sourceRoot.c_str(), CopyOneWritten, &copy, 0);
}

// One request of the delivery: a configuration or a host-settings request.
void ServeRequest(VmdbStatement *one) {
  char reqPath[VMDB_PATH_BUF_SIZE];
  TesselOwnedCtx ctx = TesselBeginRequest(one, reqPath);
  if (ctx == nullptr) return;

  char schemaPath[VMDB_PATH_BUF_SIZE] = "";
  // Indices are removed before the comparison, so /host2/#1/settingsState/req/#4/ matches the
  // constant whatever its numbers; a path that cannot be stripped counts as a configuration
  // request.
  bool hostRequest = VmdbPath_StripIndices(reqPath, schemaPath) >= 0 &&
                     strcmp(schemaPath, kHostSettingsRequest) == 0;
  ChangeSet set;
  VmdbResult rc = set.dict != nullptr ? VMDB_S_OK : VMDB_E_MEMORY;
  if (hostRequest) {
    if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, "val");
    if (rc >= 0) rc = VmdbVmCfg_HostSettingsWrite(ctx, &set.ops, &set.changed);
  } else if (rc >= 0) {
    rc = ServeConfigRequest(ctx, reqPath, &set);
  }
  // A request that changes nothing succeeds here without a change set, a reload or a new
  // generation.
  if (rc >= 0 && set.changed != 0 && SendChanges(set.dict.get(), true)) {
    rc = hostRequest ? TesselLoadSettings() : TesselLoadConfig();
    if (rc >= 0) rc = StoreGeneration(ctx);
  }
  if (rc < 0) Log_Printf("TesselCbVmOrkCfgState Failed: %s\n", Vmdb_ErrorText(rc));
  // No return lies between the successful begin above and this call, so a request once begun is
  // ended on failure too; keep it that way when adding steps.
  TesselEndBusyOp(reqPath, rc, rc >= 0);
}

}  // namespace

int32_t TesselCfgGeneration() { return gGeneration; }
void TesselSetCfgGeneration(int32_t generation) { gGeneration = generation; }
void TesselCfgState_Reset() { gGeneration = 0; }

int TesselCmdSetCfgState(VmdbCtx *ctx, const char *opPath) {
  TesselOwnedCtx clone;
  VmdbResult rc = clone.CloneOf(ctx);
  char cmdPath[VMDB_PATH_BUF_SIZE] = "";
  char vmPath[VMDB_PATH_BUF_SIZE] = "";
  char req[VMDB_PATH_BUF_SIZE] = "";
  const char *failText = nullptr;
  // Taken while ctx still stands on the operation node; two levels up is the command's element,
  // which the request remembers as param/cmdPath.
  if (rc >= 0) rc = Vmdb_ResolvePath(ctx, "../..", cmdPath);
  if (rc >= 0) rc = VmdbPath_MatchPrefix(opPath, "/vm/#/", vmPath);
  // One transaction covers the request node, the copied inputs and the pointer in new, so the
  // watch on new finds a request that is complete.
  if (rc >= 0) rc = Vmdb_TxBegin(ctx);
  if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, vmPath);
  char fresh[VMDB_PATH_BUF_SIZE] = "";
  if (rc >= 0) rc = Vmdb_NewArrayIndex(ctx, "ork/cfgState/req/#", fresh);
  if (rc >= 0) rc = Vmdb_ResolvePath(ctx, fresh, req);
  if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, req);
  if (rc >= 0) rc = Vmdb_Set(ctx, "param/cmdPath", cmdPath);
  std::string op = opPath;
  std::string request = req;
  // Only what the console wrote is a change.
  if (rc >= 0) rc = CopyWritten(clone, ctx, op + "in/val/", request + "val/");
  if (rc >= 0) rc = CopyWritten(clone, ctx, op + "in/updateChkpt/", request + "param/updateChkpt/");
  if (rc >= 0) rc = CopyWritten(clone, ctx, op + "in/remDev/", request + "param/remDev/");
  std::string newPath = std::string(vmPath) + "ork/cfgState/new";
  // A pointer already present is treated as an operation in progress; this command then fails and
  // the request built above is rolled back.
  if (rc >= 0 && Vmdb_TestExists(ctx, newPath.c_str()) == VMDB_S_OK) {
    failText = kInProgressText;
    rc = VMDB_E_BAD_STATE;
  }
  if (rc >= 0) rc = Vmdb_Set(ctx, newPath.c_str(), req);
  if (rc >= 0) rc = Vmdb_TxEnd(ctx, 1);
  if (rc >= 0) return rc;

  // The rollback comes before the status is written, since a status set inside this transaction
  // would be discarded with it. A failure ahead of Vmdb_TxBegin leaves nothing to close.
  if (!Vmdb_TxIsClosed(ctx)) Vmdb_TxEnd(ctx, 0);
  std::string text = failText != nullptr            ? failText
                     : TesselBusyErrorText()[0] != 0 ? TesselBusyErrorText()
                                                     : Vmdb_ErrorText(rc);
  Log_Printf("Cmd %s failed: %s\n", opPath, text.c_str());
  // The dispatcher's own report of the code follows and removes the
  // element; removed here, the element would read as unanswered then and
  // the code's name would replace this text.
  TesselCmdSetStatusError(ctx, opPath, rc, false, "%s", text.c_str());
  return rc;
}

// Applies the settings within the command itself, with no request node or watch in between. An
// unchanged set sends nothing and still succeeds.
int TesselCmdSetHostSettings(VmdbCtx *ctx, const char *opPath) {
  ChangeSet set;
  VmdbResult rc = set.dict != nullptr ? VMDB_S_OK : VMDB_E_MEMORY;
  char host[VMDB_PATH_BUF_SIZE];
  if (rc >= 0) rc = VmdbPath_MatchPrefix(opPath, "/host2/#/", host);
  if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, "in/val");
  if (rc >= 0) rc = VmdbVmCfg_HostSettingsWrite(ctx, &set.ops, &set.changed);
  if (rc >= 0 && set.changed != 0 && SendChanges(set.dict.get(), false)) {
    rc = TesselLoadSettings();
    if (rc >= 0) rc = StoreGeneration(ctx);
  }
  // Positive codes become VMDB_S_OK because the dispatcher reads a returned 1 as a command still
  // pending.
  return rc >= 0 ? VMDB_S_OK : rc;
}

void TesselCbVmOrkCfgState(VmdbStatement *changes) {
  TesselBusyQueueRequests(changes, ServeRequest);
}

// Reads through an accessor without a change Dictionary and writes all results in one transaction
// on a context of its own, so a load that fails midway commits none of them.
VmdbResult TesselLoadConfig() {
  int32_t hwVersion = Config_GetLong(1, "virtualHW.version");
  TesselOwnedText cfgVersion(Config_GetString("1", "config.version"));
  VmdbVmCfgOps ops;
  TesselCfgOpsInit(&ops, nullptr);
  TesselOwnedCtx ctx;
  VmdbResult rc = ctx.Open();
  if (rc >= 0) rc = Vmdb_TxBegin(ctx);
  if (rc >= 0) rc = Vmdb_Set(ctx, "ork/cfgVersion", cfgVersion.get());
  if (rc >= 0) rc = Vmdb_SetInt(ctx, "ork/hwVersion", hwVersion);
  char *cfgPath = nullptr;
  // Fetched before the context moves to ork/cfgState/val, where this relative path would name
  // another node.
  if (rc >= 0) rc = Vmdb_GetAlloc(ctx, nullptr, "cfgPath", &cfgPath);
  TesselOwnedText ownedCfgPath(cfgPath);
  if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, "ork/cfgState/val");
  if (rc >= 0) rc = VmdbVmCfg_CfgRead(ctx, cfgPath, &ops, static_cast<uint32_t>(hwVersion));
  if (rc >= 0) rc = Vmdb_TxEnd(ctx, 1);
  // The context goes with what was not committed.
  if (rc < 0) Log_Printf("TesselLoadConfig failed: ret = %s\n", Vmdb_ErrorText(rc));
  return rc;
}

VmdbResult TesselLoadSettings() {
  VmdbVmCfgOps ops;
  TesselCfgOpsInit(&ops, nullptr);
  TesselOwnedCtx ctx;
  VmdbResult rc = ctx.Open();
  std::string val = std::string(TesselHostPath()) + "settingsState/val";
  if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, val.c_str());
  if (rc >= 0) rc = Vmdb_TxBegin(ctx);
  if (rc >= 0) rc = VmdbVmCfg_HostSettingsRead(ctx, &ops);
  if (rc >= 0) rc = Vmdb_TxEnd(ctx, 1);
  if (rc < 0) Log_Printf("TesselLoadSettings failed: ret = %s\n", Vmdb_ErrorText(rc));
  return rc;
}
