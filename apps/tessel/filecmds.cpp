/*
 * Commands validate their inputs, send a request to the peer and hand the send status to
 * TesselCmdAwait; the peer's reply later arrives in one of the two Done functions. Those pick up
 * the waiting command through TesselCmdAnswer, write results under its "out/" nodes and close it
 * with Finish. The memory limit alone is computed locally, without asking the peer. Negative
 * results are errors, and each step runs only while the result so far is not negative.
 */
#include "tessel/filecmds.h"

#include <climits>
#include <cstring>
#include <string>

#include "tessel/cmd.h"
#include "tessel/filter.h"
#include "tessel/ipcsend.h"
#include "tessel/utilcmd.h"
#include "vmdb/vmdbpath.h"

namespace {

constexpr int64_t kVmMaxMb = 3600;

// Where the free space of each command that asks for it goes.
struct FreeSpaceTarget {
  const char *command;  // the operation path with its indices stripped
  const char *node;
};
// One free-space reply serves several commands, so the waiting command's path selects the output
// node; a path matching no row stores nothing but is still finished.
const FreeSpaceTarget kFreeSpaceTargets[] = {
    {"/host2/#/util/file/cmd/##/op/ls/", "out/bytesFree"},
    {"/host2/#/util/disk/cmd/##/op/getDiskInfo/", "out/hostif/file/freeSpace"},
};

// A text input that goes to the peer; -6 when it may not.
int PeerPath(VmdbCtx *ctx, const char *path, std::string *text) {
  VmdbResult rc = VMDB_S_OK;
  *text = TesselCmdText(ctx, path, &rc);
  if (rc < 0) return rc;
  return TesselPeerPathOk(*text) ? 0 : VMDB_E_INVALID_ARG;
}

}  // namespace

// Divides before multiplying, so the result is a multiple of 100: 1000 MB at 30 percent gives 33,
// then 3300.
int64_t TesselVmMaxMb(int64_t hostMemForVms, int64_t minVmMemPct) {
  if (minVmMemPct <= 0) return kVmMaxMb;
  int64_t perVm = hostMemForVms / minVmMemPct;
  // Compared before the multiplication, which could otherwise overflow: a quotient of 37 already
  // exceeds 36 and yields the cap.
  if (perVm > kVmMaxMb / 100) return kVmMaxMb;
  // A negative memory gives a negative limit, as far down as it goes.
  if (perVm < INT64_MIN / 100) perVm = INT64_MIN / 100;
  return perVm * 100;
}

int TesselCmdLs(VmdbCtx *ctx, const char *opPath) {
  std::string dir;
  int rc = PeerPath(ctx, "in/dir", &dir);
  uint8_t listDirs = 0, listFiles = 0;
  if (rc >= 0) rc = Vmdb_GetBool(ctx, "in/listDirs", &listDirs);
  if (rc >= 0) rc = Vmdb_GetBool(ctx, "in/listFiles", &listFiles);
  if (rc < 0) return rc;
  // Listings are requested one at a time, and a failed wait ends the command before the next
  // request. Free space is requested last, even when neither listing was wanted.
  if (listDirs) {
    rc = TesselCmdAwait(ctx, opPath, TesselSend(TESSEL_MSG_FILE_BROWSE_DIR, dir.c_str()));
    if (rc < 0) return rc;
  }
  if (listFiles) {
    rc = TesselCmdAwait(ctx, opPath, TesselSend(TESSEL_MSG_FILE_BROWSE_FILE, dir.c_str(), "*"));
    if (rc < 0) return rc;
  }
  return TesselCmdAwait(ctx, opPath, TesselSend(TESSEL_MSG_PUI_GET_FREE_SPACE, dir.c_str(), 0));
}

int TesselFileBrowseDone(bool ok, const char *const *names, int32_t count, bool dirs) {
  TesselCmdAnswer answer;
  if (!answer.awaited()) return 0;
  VmdbCtx *ctx = answer.ctx();
  VmdbResult rc = answer.setup();
  if (rc >= 0 && !ok) rc = VMDB_E_FAIL;
  std::string filter;
  // The filter is read from the waiting command's inputs, never sent to the peer, and applies to
  // directories as well as files.
  if (rc >= 0) filter = TesselCmdText(ctx, "in/filter", &rc);
  for (int32_t k = 0; rc >= 0 && names != nullptr && k < count; k++) {
    if (names[k] == nullptr || !TesselMatchFilter(names[k], filter.c_str())) continue;
    char item[VMDB_PATH_BUF_SIZE] = "";
    rc = Vmdb_NewArrayIndex(ctx, "out/item/#", item);
    std::string base = item;  // ends in '/' when made
    if (rc >= 0) rc = Vmdb_Set(ctx, (base + "type").c_str(), dirs ? "dir" : "file");
    if (rc >= 0) rc = Vmdb_Set(ctx, (base + "path").c_str(), names[k]);
  }
  answer.Finish(rc);
  return 0;
}

void TesselFreeSpaceDone(uint32_t high, uint32_t low) {
  TesselCmdAnswer answer;
  if (!answer.awaited()) return;
  VmdbResult rc = answer.setup();
  char schemaPath[VMDB_PATH_BUF_SIZE];
  if (rc >= 0) rc = VmdbPath_StripIndices(answer.path().c_str(), schemaPath);
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined; high 1 and low 0
  // give 4294967296.
  int64_t bytes = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
  for (const FreeSpaceTarget &t : kFreeSpaceTargets) {
    // Testing rc first also keeps strcmp from reading schemaPath when it was never filled.
    if (rc >= 0 && strcmp(schemaPath, t.command) == 0) rc = Vmdb_SetInt64(answer.ctx(), t.node, bytes);
  }
  answer.Finish(rc);
}

int TesselCmdMkdir(VmdbCtx *ctx, const char *opPath) {
  if (!TesselPeerOffers(TesselPeerFeature::CreateDir)) return VMDB_E_NOT_IMPLEMENTED;
  std::string dir;
  int rc = PeerPath(ctx, "in/dir", &dir);
  if (rc < 0) return rc;
  return TesselCmdAwait(ctx, opPath, TesselSend(TESSEL_MSG_PUI_CREATE_DIR, dir.c_str(), 0));
}

int TesselCmdCreateFloppy(VmdbCtx *ctx, const char *opPath) {
  std::string file;
  int rc = PeerPath(ctx, "in/file", &file);
  if (rc < 0) return rc;
  IPCSendStatus sent;
  if (!TesselPeerOffers(TesselPeerFeature::FloppyImageCreate2)) {
    sent = TesselSend(TESSEL_MSG_PUI_FLOPPY_IMAGE_CREATE, file.c_str());
  } else {
    sent = TesselSend(TESSEL_MSG_PUI_FLOPPY_IMAGE_CREATE2, file.c_str(), 0);
  }
  return TesselCmdAwait(ctx, opPath, sent);
}

int TesselCmdGetVmMaxMb(VmdbCtx *ctx, const char *) {
  int64_t hostMem = 0, pct = 0;
  VmdbResult rc = Vmdb_GetInt64(ctx, "in/hostMemForVms", &hostMem);
  if (rc >= 0) rc = Vmdb_GetInt64(ctx, "in/minVmMemPct", &pct);
  if (rc >= 0) rc = Vmdb_SetInt64(ctx, "out/vmMaxMb", TesselVmMaxMb(hostMem, pct));
  return rc;
}
