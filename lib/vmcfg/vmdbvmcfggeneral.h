// The general sections of the VM configuration drivers: misc settings
// (name, guest system, identity, logs, autostart), options, priority,
// shared folders, undo point, tool scripts, power types and guest
// isolation, each a table of (node, key, kind, defaults) rows read by one
// small interpreter, except the shared folders, a list kept under the
// numbers its elements are named by. Called by the read and write drivers, and the priority pair
// also by the host settings mapper at its own root. Each works relative to
// the context's current path, leaves it there, and writes only what
// differs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vmcfg/vmdbvmcfgdrv.h"

// Loop bound for counts read from a configuration ("sharedFolder.maxNum").
constexpr int32_t VMDB_VMCFG_MAX_COUNT = 256;

VmdbResult VmdbVmCfgReadMisc(VmdbCtx *ctx, const char *cfgPath, const VmdbVmCfgOps *ops);
VmdbResult VmdbVmCfgWriteMisc(VmdbCtx *ctx, const char *cfgPath, const VmdbVmCfgOps *ops,
                              uint8_t *changed);
VmdbResult VmdbVmCfgReadOpt(VmdbCtx *ctx, const VmdbVmCfgOps *ops);
VmdbResult VmdbVmCfgWriteOpt(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);
VmdbResult VmdbVmCfgReadPriority(VmdbCtx *ctx, const VmdbVmCfgOps *ops);
VmdbResult VmdbVmCfgWritePriority(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);
VmdbResult VmdbVmCfgReadSharedFolders(VmdbCtx *ctx, const VmdbVmCfgOps *ops);
VmdbResult VmdbVmCfgWriteSharedFolders(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);
VmdbResult VmdbVmCfgReadUndopoint(VmdbCtx *ctx, const VmdbVmCfgOps *ops);
VmdbResult VmdbVmCfgWriteUndopoint(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);
VmdbResult VmdbVmCfgReadToolScripts(VmdbCtx *ctx, const VmdbVmCfgOps *ops);
VmdbResult VmdbVmCfgWriteToolScripts(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);
VmdbResult VmdbVmCfgReadPowerType(VmdbCtx *ctx, const VmdbVmCfgOps *ops);
VmdbResult VmdbVmCfgWritePowerType(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);
VmdbResult VmdbVmCfgReadIsolation(VmdbCtx *ctx, const VmdbVmCfgOps *ops);
VmdbResult VmdbVmCfgWriteIsolation(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed);

// A count read from outside, clamped to 0..VMDB_VMCFG_MAX_COUNT with one
// log line when it was outside.
int32_t VmdbVmCfgClampCount(int32_t count, const char *key);

// The elements of an array (path ending in "#"), in the database's order.
VmdbResult VmdbVmCfgElements(VmdbCtx *ctx, const std::string &array,
                             std::vector<std::string> *out);
// Elements of a list (paths ending in "#<index>/") in the order of the
// hexadecimal numbers their indexes name ("#10" after "#2"); an index that
// is no such number goes after those that are, in text order.
void VmdbVmCfgSortByIndex(std::vector<std::string> *elements);
// The list number of each element (sorted as above): the number its index
// names when that is below VMDB_VMCFG_MAX_COUNT and not taken by an
// earlier element, else the lowest number no element names.
std::vector<int32_t> VmdbVmCfgListNumbers(const std::vector<std::string> &elements);
// Writes a numbered list (the elements of array, a path ending in "#")
// through writeItem(element, number), each under its number as above; then
// countKey grows to take the highest number, and each number below the
// stated count that no element holds has its present key set to false.
VmdbResult VmdbVmCfgWriteNumberedList(
    VmdbCtx *ctx, const VmdbVmCfgOps *ops, const char *array, const char *countKey,
    const std::function<std::string(int32_t n)> &presentKey,
    const std::function<VmdbResult(const std::string &el, int32_t n)> &writeItem,
    uint8_t *changed);
