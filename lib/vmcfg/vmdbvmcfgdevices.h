// The non-storage device sections of the VM configuration drivers: memory,
// network adapters, USB controller, sound, serial and parallel ports and
// the mouse, between their configuration keys and their dev/# elements.
// Called only by the read and write drivers. Each starts and ends at the
// value tree's root and never writes a key or node whose value would not
// change; the memory and mouse writers answer 1 and write nothing when the
// tree has no element of their class.
#pragma once

#include <cstdint>

#include "vmcfg/vmdbvmcfgdrv.h"

VmdbResult VmdbVmCfgReadMemory(VmdbCtx *ctx, const VmdbVmCfgOps *ops, VmdbVmCfgSeenSet *seen);
VmdbResult VmdbVmCfgWriteMemory(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);
VmdbResult VmdbVmCfgReadNic(VmdbCtx *ctx, const VmdbVmCfgOps *ops, VmdbVmCfgSeenSet *seen);
VmdbResult VmdbVmCfgWriteNic(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);
VmdbResult VmdbVmCfgReadUsbCtlr(VmdbCtx *ctx, const VmdbVmCfgOps *ops, VmdbVmCfgSeenSet *seen);
VmdbResult VmdbVmCfgWriteUsbCtlr(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);
VmdbResult VmdbVmCfgReadAudio(VmdbCtx *ctx, const VmdbVmCfgOps *ops, VmdbVmCfgSeenSet *seen,
                              uint32_t virtualHwVersion);
VmdbResult VmdbVmCfgWriteAudio(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint32_t virtualHwVersion,
                               uint8_t *changed);
VmdbResult VmdbVmCfgReadSerial(VmdbCtx *ctx, const VmdbVmCfgOps *ops, VmdbVmCfgSeenSet *seen);
VmdbResult VmdbVmCfgWriteSerial(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);
VmdbResult VmdbVmCfgReadParallel(VmdbCtx *ctx, const VmdbVmCfgOps *ops, VmdbVmCfgSeenSet *seen);
VmdbResult VmdbVmCfgWriteParallel(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);
VmdbResult VmdbVmCfgReadMouse(VmdbCtx *ctx, const VmdbVmCfgOps *ops, VmdbVmCfgSeenSet *seen);
VmdbResult VmdbVmCfgWriteMouse(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);
