#include "tessel/hostserver.h"

#include <cstdlib>
#include <memory>
#include <optional>

#include "misc/fatal.h"
#include "misc/str.h"
#include "runtime/log.h"
#include "runtime/msg.h"
#include "tessel/db.h"
#include "tessel/owned.h"
#include "tessel/peer.h"
#include "tessel/tarvelcompat.h"
#include "vmcfg/vmdbvmcfgid.h"

// Fatal texts name this file by its fixed number, as the product's support
// tables know it (the peer connection's number).
#undef SOURCE_FILE_ID
#define SOURCE_FILE_ID 4511

namespace {

constexpr const char *kDisplayName = "Config.displayName";

using Handle = std::unique_ptr<TarvelCompatHandle, decltype(&TarvelCompat_Destroy)>;

// Tells the user why there is no list; the message service's own handling
// shows it, since the bridge's callbacks are not installed yet.
void ShowFailure(const TarvelCompatHandle *server) {
  std::string detail;
  if (TarvelCompat_GetError(server, &detail) == TARVELCOMPAT_E_VERSION_MISMATCH) {
    Msg_PostF(MSG_ERROR, kTesselOldInterfaceText, kTesselKelServer, kTesselProduct,
              kTesselManagement);
  } else {
    Msg_PostF(MSG_ERROR,
              "@&!*@*@(msg.guimain.badserver)There was an error connecting to the specified "
              "server: %s.\n",
              detail.c_str());
  }
}

// The display names the server gave, or, when it could not give one for
// every machine, the configuration paths in their place.
std::vector<std::string> DisplayNames(TarvelCompatHandle *server,
                                      const std::vector<std::string> &paths) {
  std::vector<std::optional<std::string>> values;
  if (!TarvelCompat_GetVMProperty(server, paths, kDisplayName, &values)) {
    std::string detail;
    TarvelCompat_GetError(server, &detail);
    Log_Printf("TesselConnectServer: no display names (%s); the configuration paths stand in.\n",
               detail.c_str());
    return paths;
  }
  std::vector<std::string> names;
  for (size_t k = 0; k < paths.size(); k++) names.push_back(values[k].value_or(paths[k]));
  return names;
}

}  // namespace

bool TesselConnectServer() {
  Handle server(TarvelCompat_Create(), TarvelCompat_Destroy);
  if (server == nullptr) NOT_IMPLEMENTED();
  const TesselPeerLink &link = TesselGetPeerLink();
  std::optional<std::vector<std::string>> paths;
  if (TarvelCompat_Connect(server.get(), link.fd, link.ssl)) {
    paths = TarvelCompat_EnumerateVMs(server.get());
  }
  if (!paths) {
    ShowFailure(server.get());
    return false;
  }
  Tessel_PopulateVMList(*paths, DisplayNames(server.get(), *paths));
  return true;
}

VmdbResult Tessel_PopulateVMList(const std::vector<std::string> &paths,
                                 const std::vector<std::string> &names) {
  ASSERT(names.size() == paths.size());
  TesselOwnedCtx ctx;
  VmdbResult rc = ctx.Open();
  for (size_t k = 0; k < paths.size() && rc >= 0; k++) {
    // The id is a digest of fixed length, so whatever the server named, the
    // element path is exactly one element deep.
    char *id = VmdbVmCfg_HashStrings(paths[k].c_str(), TesselHostUuid());
    if (id == nullptr) {
      rc = VMDB_E_MEMORY;
      break;
    }
    char vmPath[VMDB_PATH_BUF_SIZE];
    Str_BoundedFormat(vmPath, sizeof vmPath, "/vm/#%s/", id);
    free(id);
    rc = Vmdb_SetCurrentPath(ctx, vmPath);
    if (rc >= 0) rc = Vmdb_Set(ctx, "host", TesselHostPath());
    if (rc >= 0) rc = Vmdb_Set(ctx, "cfgPath", paths[k].c_str());
    if (rc >= 0) rc = Vmdb_Set(ctx, "ork/cfgState/val/name", names[k].c_str());
  }
  if (rc < 0) Log_Warn("Tessel_PopulateVMList failed: %s\n", Vmdb_ErrorText(rc));
  return rc;
}
