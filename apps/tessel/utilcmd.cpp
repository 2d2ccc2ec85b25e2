/*
 * Small helpers through which the utility commands read input, vet paths and turn failures into a
 * command's result.
 */
#include "tessel/utilcmd.h"

#include <cstdlib>

#include "runtime/log.h"
#include "tessel/cmd.h"

std::string TesselCmdText(VmdbCtx *ctx, const char *path, VmdbResult *rc) {
  char *value = nullptr;
  VmdbResult r = Vmdb_GetAlloc(ctx, nullptr, path, &value);
  std::string text = value != nullptr ? value : "";
  free(value);
  if (r < 0) *rc = r;
  return text;
}

bool TesselPeerPathOk(const std::string &text) {
  for (unsigned char c : text) {
    // The unsigned type matters: bytes from 0x80 up, as in UTF-8 names, pass, whereas a signed
    // char would make them negative and refuse them.
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

int TesselCmdFailWith(VmdbCtx *ctx, const char *opPath, const char *text) {
  Log_Printf("Cmd %s failed: %s\n", opPath, text);
  TesselCmdSetStatusError(ctx, opPath, VMDB_E_FAIL, true, "%s", text);
  return VMDB_E_FAIL;
}

int TesselCmdAwait(VmdbCtx *ctx, const char *opPath, IPCSendStatus sent) {
  return sent == IPC_SEND_REPLIED ? TesselAwaitCmdCompletion(ctx, opPath) : VMDB_E_FAIL;
}
