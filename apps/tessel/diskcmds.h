// The disk utility commands of the host element (util/disk/cmd/): disk
// information, creation (growable, preallocated or on a host device),
// partitions and defragmentation, and the peer's disk-information answer
// that completes a waiting command. Registered by the watch table; the
// answer is routed here by the handlers of the legacy peer's reports. The flat records travel through the disk-information
// marshalling; a record the peer sends is checked there, and a reply
// without one fails the command with -6.
#pragma once

#include <cstdint>
#include <string>

#include "vmdb/vmdb.h"

int TesselCmdGetDiskInfo(VmdbCtx *ctx, const char *opPath);
int TesselCmdCreateDisk(VmdbCtx *ctx, const char *opPath);
int TesselCmdGetDiskPartitions(VmdbCtx *ctx, const char *opPath);
int TesselCmdDefragmentDisk(VmdbCtx *ctx, const char *opPath);
// The peer's disk information: capacity and used size in sectors (unsigned:
// 2^31 sectors and more are disks of 1 TiB and more), the disk kind, the
// controller (none or a text); 0.
int TesselDiskInfoDone(bool ok, uint32_t capacity, int32_t kind, const char *controller,
                       uint32_t used);

// The host device the peer is asked about for the console's text: on a
// Windows host (platform 2) the text without its first four characters,
// which must leave at least one; elsewhere the text as it is. False when
// the text is too short.
bool TesselHostDevice(int platform, const std::string &text, std::string *device);
// Bytes of a count of 512-byte sectors.
int64_t TesselSectorBytes(uint32_t sectors);
// The sector count of a preallocated disk of size bytes: 0, or -6 when the
// count does not fit 32 bits (or the size is negative).
int TesselFlatDiskSectors(int64_t size, uint32_t *sectors);
// out/ctlrType for the peer's controller text: "ide", "scsi" (either case)
// or "other".
const char *TesselCtlrType(const char *controller);
