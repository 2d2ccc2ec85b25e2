// The storage sections of the VM configuration drivers: SCSI controllers,
// SCSI devices (hard disks, CD-ROM drives, generic devices), IDE devices
// and floppy drives, between their configuration keys and their dev/#
// elements. Called only by the read and write drivers, in their fixed
// order (the SCSI device writer after the controller writer, since it
// settles the controllers' present keys). Each starts and ends at the
// value tree's root and never writes a key or node whose value would not
// change.
#pragma once

#include <cstdint>

#include "vmcfg/vmdbvmcfgdrv.h"

VmdbResult VmdbVmCfgReadScsiCtlr(VmdbCtx *ctx, const VmdbVmCfgOps *ops, VmdbVmCfgSeenSet *seen);
VmdbResult VmdbVmCfgWriteScsiCtlr(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);
VmdbResult VmdbVmCfgReadScsi(VmdbCtx *ctx, const VmdbVmCfgOps *ops, int32_t *disks,
                             int32_t *cdroms, VmdbVmCfgSeenSet *seen);
VmdbResult VmdbVmCfgWriteScsi(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);
VmdbResult VmdbVmCfgReadIde(VmdbCtx *ctx, const VmdbVmCfgOps *ops, int32_t *disks,
                            int32_t *cdroms, VmdbVmCfgSeenSet *seen);
VmdbResult VmdbVmCfgWriteIde(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);
VmdbResult VmdbVmCfgReadFloppy(VmdbCtx *ctx, const VmdbVmCfgOps *ops, VmdbVmCfgSeenSet *seen);
VmdbResult VmdbVmCfgWriteFloppy(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);
