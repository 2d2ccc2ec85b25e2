// The VM configuration read and write drivers: the whole flat configuration
// of a virtual machine into a configuration value tree (dev/# device
// elements and the general groups) and back, by running the section
// functions in a fixed order; plus the steps every device section shares
// (the seen-device set, the device element's common nodes, the present key
// and the removable-media keys). Called by the bridge's configuration load
// and configuration requests and by the file front ends. The drivers keep
// no state between calls, never undo what a failed run did (the caller
// decides, inside its transaction), leave the context's current path
// where they found it, and put only fixed formats with small device
// numbers into keys and paths, never a configured value.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "vmcfg/vmdbvmcfg.h"

// Element paths (relative, with the trailing "/") of the devices one read
// found in the configuration.
typedef std::set<std::string> VmdbVmCfgSeenSet;

VmdbResult VmdbVmCfg_CfgRead(VmdbCtx *ctx, const char *cfgPath, const VmdbVmCfgOps *ops,
                             uint32_t virtualHwVersion);
VmdbResult VmdbVmCfg_CfgWrite(VmdbCtx *ctx, const char *cfgPath, const VmdbVmCfgOps *ops,
                              uint32_t virtualHwVersion, uint8_t *changed);

// A key or an element path from a fixed format and small numbers; a result
// longer than limit - 1 characters is fatal (it cannot come from outside).
std::string VmdbVmCfgFormat(int limit, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
constexpr int VMDB_VMCFG_KEY_MAX = 256;
#define VMDB_VMCFG_KEY(...) VmdbVmCfgFormat(VMDB_VMCFG_KEY_MAX, __VA_ARGS__)
#define VMDB_VMCFG_PATH(...) VmdbVmCfgFormat(VMDB_PATH_MAX + 1, __VA_ARGS__)

// A key's text through the accessor, owned: null stays apart from "".
struct VmdbVmCfgText {
  bool has = false;
  std::string text;
  const char *c_str() const { return has ? text.c_str() : nullptr; }
};
VmdbVmCfgText VmdbVmCfgGetString(const VmdbVmCfgOps *ops, const char *defaultValue,
                                 const std::string &key);

// A type key read with a non-empty default: null only when the accessor
// could not answer (the peer gone), which stops the read with
// VMDB_E_NO_PEER instead of ending the process.
VmdbResult VmdbVmCfgGetTypeString(const VmdbVmCfgOps *ops, const char *defaultValue,
                                  const std::string &key, std::string *out);

// The read pattern's common nodes of a device element el: ix, name, key,
// class and media; for removable media the two keys prefix +
// ".startConnected" and ".allowGuestConnectionControl" (default true).
VmdbResult VmdbVmCfgReadDeviceHead(VmdbCtx *ctx, const VmdbVmCfgOps *ops, const std::string &el,
                                   int32_t ix, const std::string &name, const std::string &prefix,
                                   const char *cls, bool removable);

// The write pattern's first steps: finds the element of class cls (with
// the given class and controller indices), writes its present into
// presentKey (comparison default presentDefault) and answers present, the
// element path and (when presentSet is given) whether the key was set.
// Negative on a database failure.
VmdbResult VmdbVmCfgWriteDevicePresent(VmdbCtx *ctx, const VmdbVmCfgOps *ops, const char *cls,
                                       const int32_t *ctlrIx, const int32_t *ix,
                                       const std::string &presentKey, uint8_t presentDefault,
                                       uint8_t *changed, std::string *el, uint8_t *present,
                                       uint8_t *presentSet = nullptr);
// Sets the element's media in the tree being written and, for removable
// media, writes the two removable nodes into their keys (default true).
VmdbResult VmdbVmCfgWriteDeviceMedia(VmdbCtx *ctx, const VmdbVmCfgOps *ops, const std::string &el,
                                     const std::string &prefix, bool removable, uint8_t *changed);

// A node's text ("" when it has no value); negative when the get fails.
VmdbResult VmdbVmCfgGetText(VmdbCtx *ctx, const std::string &path, std::string *out);
