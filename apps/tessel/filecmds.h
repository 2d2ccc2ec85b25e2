// The file, floppy and memory utility commands of the host element
// (util/file/, util/floppy/, util/memory/): directory listings, new
// directories, floppy images and the largest memory a virtual machine may
// have, and the peer's browse and free-space answers that complete a
// waiting command. Registered by the command framework's table; the answers
// are routed here by the handlers of the legacy peer's reports.
#pragma once

#include <cstdint>

#include "vmdb/vmdb.h"

int TesselCmdLs(VmdbCtx *ctx, const char *opPath);
int TesselCmdMkdir(VmdbCtx *ctx, const char *opPath);
int TesselCmdCreateFloppy(VmdbCtx *ctx, const char *opPath);
int TesselCmdGetVmMaxMb(VmdbCtx *ctx, const char *opPath);
// The peer's listing (names: count entries, each a text or null) of
// directories (dirs) or files; 0.
int TesselFileBrowseDone(bool ok, const char *const *names, int32_t count, bool dirs);
// The peer's free space in bytes, as two 32-bit words.
void TesselFreeSpaceDone(uint32_t low, uint32_t high);
