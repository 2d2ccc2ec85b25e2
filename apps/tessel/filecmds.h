// The file, floppy and memory utility commands of the host element
// (util/file/, util/floppy/, util/memory/): directory listings with free
// space, new directories, floppy images and the largest memory a virtual
// machine may have, and the peer's browse and free-space answers that
// complete a waiting command (the free space serves getDiskInfo too).
// Registered by the watch table; the answers are routed here by the
// handlers of the legacy peer's reports.
#pragma once

#include <cstdint>

#include "vmdb/vmdb.h"

int TesselCmdLs(VmdbCtx *ctx, const char *opPath);
int TesselCmdMkdir(VmdbCtx *ctx, const char *opPath);
int TesselCmdCreateFloppy(VmdbCtx *ctx, const char *opPath);
int TesselCmdGetVmMaxMb(VmdbCtx *ctx, const char *opPath);
// The peer's listing (names: count entries, each a text or null, a null one
// passed over) of directories (dirs) or files; 0.
int TesselFileBrowseDone(bool ok, const char *const *names, int32_t count, bool dirs);
// The peer's free space in bytes, as it sends it: the high 32-bit word,
// then the low one.
void TesselFreeSpaceDone(uint32_t high, uint32_t low);

// The largest memory of a virtual machine in MB for the memory the host
// keeps for virtual machines (MB) and the smallest share of it one must
// have (percent): in 64 bits, never above 3600; 3600 for a share of 0 or
// less.
int64_t TesselVmMaxMb(int64_t hostMemForVms, int64_t minVmMemPct);
