#include "tessel/ignored.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <strings.h>

#include "tessel/db.h"
#include "tessel/state.h"

void TesselIgnore(IPCCall &) {}

bool TesselPathsReceived() { return TesselStateGet().reports.pathsReceived; }

void TesselStatusMsgPath(int32_t id, char *buf) {
  // Larger ids get smaller indexes; the arithmetic wraps like the peer's.
  uint32_t index = 2147473648u - static_cast<uint32_t>(id);
  snprintf(buf, VMDB_PATH_BUF_SIZE, "msg/status/#%.8x", index);
}

int TesselFindRemDev(VmdbCtx *ctx, const char *key) {
  VmdbResult rc = Vmdb_SetCurrentPath(ctx, TesselVmPath());
  char child[VMDB_PATH_BUF_SIZE] = "ork/remDev/#";
  char path[VMDB_PATH_BUF_SIZE];
  while (rc >= 0 && (rc = Vmdb_ChildNext(ctx, child, child)) == VMDB_S_OK) {
    std::string keyPath = std::string(child) + "key";
    // A key of any length: the peer chooses them.
    char *value = nullptr;
    rc = Vmdb_GetAlloc(ctx, nullptr, keyPath.c_str(), &value);
    bool same = rc >= 0 && strcasecmp(value != nullptr ? value : "", key) == 0;
    free(value);
    if (same) {
      rc = Vmdb_ResolvePath(ctx, child, path);
      if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, path);
      return rc < 0 ? rc : 0;
    }
  }
  return rc < 0 ? rc : 1;
}
