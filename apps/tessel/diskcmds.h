// The disk utility commands of the host element (util/disk/cmd/): disk
// information, creation, partitions and defragmentation, and the peer's
// disk-information answer that completes a waiting command. Registered by
// the command framework's table; the answer is routed here by the handlers
// of the legacy peer's reports.
#pragma once

#include <cstdint>

#include "vmdb/vmdb.h"

int TesselCmdGetDiskInfo(VmdbCtx *ctx, const char *opPath);
int TesselCmdCreateDisk(VmdbCtx *ctx, const char *opPath);
int TesselCmdGetDiskPartitions(VmdbCtx *ctx, const char *opPath);
int TesselCmdDefragmentDisk(VmdbCtx *ctx, const char *opPath);
// The peer's disk information (capacity and used size in sectors;
// controller none or a text); 0.
int TesselDiskInfoDone(bool ok, int32_t capacity, int32_t kind, const char *controller,
                       int32_t used);
