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
  std::string path = std::string(TesselVmPath()) + "ork/cfgState/val/generationNo";
  return Vmdb_SetInt(ctx, path.c_str(), TesselCfgGeneration());
}

VmdbResult ServeConfigRequest(VmdbCtx *ctx, const char *reqPath, ChangeSet *set) {
  TesselSteps s;
  std::string vm = TesselVmPath();
  int32_t current = 0, requested = 0;
  s.Run([&] { return Vmdb_GetInt(ctx, (vm + "ork/cfgState/val/generationNo").c_str(), &current); });
  s.Run([&] { return Vmdb_GetInt(ctx, "val/generationNo", &requested); });
  if (s.ok() && current != requested) {
    Log_Warn("CfgState has been concurrently updated");
    s.Fail(VMDB_E_STALE_DATA);
  }
  char *cfgPath = nullptr;
  s.Run([&] { return Vmdb_GetAlloc(ctx, nullptr, (vm + "cfgPath").c_str(), &cfgPath); });
  TesselOwnedText ownedCfgPath(cfgPath);
  int32_t hwVersion = 0;
  s.Run([&] { return Vmdb_GetInt(ctx, (vm + "ork/hwVersion").c_str(), &hwVersion); });
  s.Run([&] { return TesselEditRemDevices(reqPath, true); });
  s.Run([&] { return Vmdb_SetCurrentPath(ctx, "val"); });
  s.Run([&] {
    return VmdbVmCfg_CfgWrite(ctx, cfgPath, &set->ops, static_cast<uint32_t>(hwVersion),
                              &set->changed);
  });
  s.Run([&] { return TesselEditRemDevices(reqPath, false); });
  return s.Result();
}

// One request of the delivery: a configuration or a host-settings request.
void ServeRequest(VmdbStatement *one) {
  char reqPath[VMDB_PATH_BUF_SIZE];
  TesselOwnedCtx ctx = TesselBeginRequest(one, reqPath);
  if (ctx == nullptr) return;

  char schemaPath[VMDB_PATH_BUF_SIZE] = "";
  bool hostRequest = VmdbPath_StripIndices(reqPath, schemaPath) >= 0 &&
                     strcmp(schemaPath, kHostSettingsRequest) == 0;
  TesselSteps s;
  ChangeSet set;
  if (set.dict == nullptr) s.Fail(VMDB_E_MEMORY);
  if (hostRequest) {
    s.Run([&] { return Vmdb_SetCurrentPath(ctx.get(), "val"); });
    s.Run([&] { return VmdbVmCfg_HostSettingsWrite(ctx.get(), &set.ops, &set.changed); });
  } else if (s.ok()) {
    s.Run([&] { return ServeConfigRequest(ctx.get(), reqPath, &set); });
  }
  if (s.ok() && set.changed != 0 && SendChanges(set.dict.get(), true)) {
    s.Run([&] { return hostRequest ? TesselLoadSettings() : TesselLoadConfig(); });
    s.Run([&] { return StoreGeneration(ctx.get()); });
  }
  if (!s.ok()) Log_Printf("TesselCbVmOrkCfgState Failed: %s\n", Vmdb_ErrorText(s.Result()));
  TesselEndBusyOp(reqPath, s.Result(), s.ok());
}

}  // namespace

int32_t TesselCfgGeneration() { return gGeneration; }
void TesselSetCfgGeneration(int32_t generation) { gGeneration = generation; }
void TesselCfgState_Reset() { gGeneration = 0; }

int TesselCmdSetCfgState(VmdbCtx *ctx, const char *opPath) {
  TesselSteps s;
  VmdbCtx *rawClone = nullptr;
  s.Run([&] { return VmdbCtx_Clone(ctx, 1, &rawClone); });
  TesselOwnedCtx clone(rawClone);
  char cmdPath[VMDB_PATH_BUF_SIZE] = "";
  char vmPath[VMDB_PATH_BUF_SIZE] = "";
  char req[VMDB_PATH_BUF_SIZE] = "";
  const char *failText = nullptr;
  s.Run([&] { return Vmdb_ResolvePath(ctx, "../..", cmdPath); });
  s.Run([&] { return VmdbPath_MatchPrefix(opPath, "/vm/#/", vmPath); });
  s.Run([&] { return Vmdb_TxBegin(ctx); });
  s.Run([&] { return Vmdb_SetCurrentPath(ctx, vmPath); });
  char fresh[VMDB_PATH_BUF_SIZE] = "";
  s.Run([&] { return Vmdb_NewArrayIndex(ctx, "ork/cfgState/req/#", fresh); });
  s.Run([&] { return Vmdb_ResolvePath(ctx, fresh, req); });
  s.Run([&] { return Vmdb_SetCurrentPath(ctx, req); });
  s.Run([&] { return Vmdb_Set(ctx, "param/cmdPath", cmdPath); });
  std::string op = opPath;
  std::string request = req;
  s.Run([&] {
    return Vmdb_CopySubtree(clone.get(), ctx, (op + "in/val/").c_str(), (request + "val/").c_str());
  });
  s.Run([&] {
    return Vmdb_CopySubtree(clone.get(), ctx, (op + "in/updateChkpt/").c_str(),
                            (request + "param/updateChkpt/").c_str());
  });
  s.Run([&] {
    return Vmdb_CopySubtree(clone.get(), ctx, (op + "in/remDev/").c_str(),
                            (request + "param/remDev/").c_str());
  });
  std::string newPath = std::string(vmPath) + "ork/cfgState/new";
  if (s.ok() && Vmdb_TestExists(ctx, newPath.c_str()) == VMDB_S_OK) {
    failText = kInProgressText;
    s.Fail(VMDB_E_BAD_STATE);
  }
  s.Run([&] { return Vmdb_Set(ctx, newPath.c_str(), req); });
  s.Run([&] { return Vmdb_TxEnd(ctx, 1); });
  if (s.ok()) return s.Result();

  if (!Vmdb_TxIsClosed(ctx)) Vmdb_TxEnd(ctx, 0);
  std::string text = failText != nullptr            ? failText
                     : TesselBusyErrorText()[0] != 0 ? TesselBusyErrorText()
                                                     : Vmdb_ErrorText(s.Result());
  Log_Printf("Cmd %s failed: %s\n", opPath, text.c_str());
  // The dispatcher's own report of the code follows and removes the
  // element; removed here, the element would read as unanswered then and
  // the code's name would replace this text.
  TesselCmdSetStatusError(ctx, opPath, s.Result(), false, "%s", text.c_str());
  return s.Result();
}

int TesselCmdSetHostSettings(VmdbCtx *ctx, const char *opPath) {
  TesselSteps s;
  ChangeSet set;
  if (set.dict == nullptr) s.Fail(VMDB_E_MEMORY);
  char host[VMDB_PATH_BUF_SIZE];
  s.Run([&] { return VmdbPath_MatchPrefix(opPath, "/host2/#/", host); });
  s.Run([&] { return Vmdb_SetCurrentPath(ctx, "in/val"); });
  s.Run([&] { return VmdbVmCfg_HostSettingsWrite(ctx, &set.ops, &set.changed); });
  if (s.ok() && set.changed != 0 && SendChanges(set.dict.get(), false)) {
    s.Run(TesselLoadSettings);
    s.Run([&] { return StoreGeneration(ctx); });
  }
  return s.ok() ? VMDB_S_OK : s.Result();
}

void TesselCbVmOrkCfgState(VmdbStatement *changes) {
  TesselBusyQueueRequests(changes, ServeRequest);
}

VmdbResult TesselLoadConfig() {
  int32_t hwVersion = Config_GetLong(1, "virtualHW.version");
  TesselOwnedText cfgVersion(Config_GetString("1", "config.version"));
  VmdbVmCfgOps ops;
  TesselCfgOpsInit(&ops, nullptr);
  TesselSteps s;
  TesselOwnedCtx ctx = TesselStepNewCtx(&s);
  s.Run([&] { return Vmdb_TxBegin(ctx.get()); });
  s.Run([&] { return Vmdb_Set(ctx.get(), "ork/cfgVersion", cfgVersion.get()); });
  s.Run([&] { return Vmdb_SetInt(ctx.get(), "ork/hwVersion", hwVersion); });
  char *cfgPath = nullptr;
  s.Run([&] { return Vmdb_GetAlloc(ctx.get(), nullptr, "cfgPath", &cfgPath); });
  TesselOwnedText ownedCfgPath(cfgPath);
  s.Run([&] { return Vmdb_SetCurrentPath(ctx.get(), "ork/cfgState/val"); });
  s.Run([&] {
    return VmdbVmCfg_CfgRead(ctx.get(), cfgPath, &ops, static_cast<uint32_t>(hwVersion));
  });
  s.Run([&] { return Vmdb_TxEnd(ctx.get(), 1); });
  // The context goes with what was not committed.
  if (!s.ok()) Log_Printf("TesselLoadConfig failed: ret = %s\n", Vmdb_ErrorText(s.Result()));
  return s.Result();
}

VmdbResult TesselLoadSettings() {
  VmdbVmCfgOps ops;
  TesselCfgOpsInit(&ops, nullptr);
  TesselSteps s;
  TesselOwnedCtx ctx = TesselStepNewCtx(&s);
  std::string val = std::string(TesselHostPath()) + "settingsState/val";
  s.Run([&] { return Vmdb_SetCurrentPath(ctx.get(), val.c_str()); });
  s.Run([&] { return Vmdb_TxBegin(ctx.get()); });
  s.Run([&] { return VmdbVmCfg_HostSettingsRead(ctx.get(), &ops); });
  s.Run([&] { return Vmdb_TxEnd(ctx.get(), 1); });
  if (!s.ok()) Log_Printf("TesselLoadSettings failed: ret = %s\n", Vmdb_ErrorText(s.Result()));
  return s.Result();
}
