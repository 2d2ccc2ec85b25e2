// The mappers of the configuration mapping that are not about one virtual
// machine's hardware: the host settings (with their generation check), the
// raw tree (every key with its text), the user preferences with their three
// lists (recently used configurations, opened virtual machines, recently
// used destinations) and the hints. Called by the bridge's host settings
// code (host settings only, over any accessor) and by the file front ends
// (all of them, over the Dictionary accessor). Each works at the context's
// current path; none keeps state between calls, and none ever lets a value
// from a file choose a format, a command or a path outside the tree it
// fills.
#pragma once

#include <cstdint>

#include "vmcfg/vmdbvmcfg.h"

// Host settings at a settingsState/val-shaped tree; both restore the
// current path. A read adds 1 to the tree's generationNo; a write is
// refused with VMDB_E_STALE_DATA when the tree's generationNo differs from
// the published settings of its host (/host2/#<id>/settingsState/val).
VmdbResult VmdbVmCfg_HostSettingsRead(VmdbCtx *ctx, const VmdbVmCfgOps *ops);
VmdbResult VmdbVmCfg_HostSettingsWrite(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);
VmdbResult VmdbVmCfgReadHostSettings(VmdbCtx *ctx, const VmdbVmCfgOps *ops);
VmdbResult VmdbVmCfgWriteHostSettings(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);

// Raw tree (all/#_<key> with key and value) at a rawCfgState/val-shaped
// tree. Needs forEach (read) and setRaw (write). The write sets only the
// keys whose text differs; keys are added or changed, never removed.
VmdbResult VmdbVmCfg_CfgReadRaw(VmdbCtx *ctx, const VmdbVmCfgOps *ops);
VmdbResult VmdbVmCfg_CfgWriteRaw(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);
VmdbResult VmdbVmCfgReadRawEntries(VmdbCtx *ctx, const VmdbVmCfgOps *ops);
VmdbResult VmdbVmCfgWriteRawEntries(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);
// data: the VmdbCtx.
void VmdbVmCfgRawEntryCb(const char *key, const char *value, int index, void *data);

// Preferences at a prefState/val-shaped tree (mks and vmui).
VmdbResult VmdbVmCfgReadPrefs(VmdbCtx *ctx, const VmdbVmCfgOps *ops);
VmdbResult VmdbVmCfgWritePrefs(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);
VmdbResult VmdbVmCfgReadMksPrefs(VmdbCtx *ctx, const VmdbVmCfgOps *ops);
VmdbResult VmdbVmCfgWriteMksPrefs(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);
VmdbResult VmdbVmCfgReadVmuiPrefs(VmdbCtx *ctx, const VmdbVmCfgOps *ops);
VmdbResult VmdbVmCfgWriteVmuiPrefs(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);
// The three lists, at the vmui node.
VmdbResult VmdbVmCfgReadOpenedVMs(VmdbCtx *ctx, const VmdbVmCfgOps *ops);
VmdbResult VmdbVmCfgWriteOpenedVMs(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);
VmdbResult VmdbVmCfgReadMruDest(VmdbCtx *ctx, const VmdbVmCfgOps *ops);
VmdbResult VmdbVmCfgWriteMruDest(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);
VmdbResult VmdbVmCfgReadMruList(VmdbCtx *ctx, const VmdbVmCfgOps *ops);
VmdbResult VmdbVmCfgWriteMruList(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);

// Hints at a hintsState/val-shaped tree, straight on the Dictionary.
VmdbResult VmdbVmCfgReadHints(VmdbCtx *ctx, Dictionary *dict);
VmdbResult VmdbVmCfgWriteHints(VmdbCtx *ctx, Dictionary *dict, uint8_t *changed);
struct VmdbVmCfgHintData {
  VmdbCtx *ctx;
  VmdbResult result;
};
// data: a VmdbVmCfgHintData.
void VmdbVmCfgHintEntryCb(const char *key, const char *value, int index, void *data);
// Sets every entry whose name begins with "hint." (any case) and that does
// not read as enabled to true; true when one was set.
bool VmdbVmCfgResetHints(Dictionary *dict);
