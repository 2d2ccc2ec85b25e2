/*
 * Runs the whole configuration through the section functions, into the tree or back out of it, and
 * holds the steps those sections share. Both drivers chain the calls on one result, so the first
 * negative answer skips the rest and is logged and returned. On a read the device sections collect
 * element paths in one seen set, and the last step deletes the device elements that are not in it.
 * On a write the sections work from the tree and raise one changed flag.
 */
#include "vmcfg/vmdbvmcfgdrv.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "misc/fatal.h"
#include "runtime/log.h"
#include "vmcfg/vmdbvmcfgdevices.h"
#include "vmcfg/vmdbvmcfggeneral.h"
#include "vmcfg/vmdbvmcfgstorage.h"

std::string VmdbVmCfgFormat(int limit, const char *fmt, ...) {
  char buf[VMDB_VMCFG_KEY_MAX];
  va_list args;
  va_start(args, fmt);
  // vsnprintf answers the length the whole text needs, without the terminator, so n >= limit means
  // it was cut: with a limit of 256, 255 characters pass and 256 are fatal.
  int n = vsnprintf(buf, static_cast<size_t>(limit), fmt, args);
  va_end(args);
  // Only fixed formats with small device numbers come here; a longer
  // result is a fault of this module.
  if (n < 0 || n >= limit) Fatal_BufferTooSmall(SOURCE_FILE_ID, __LINE__, __builtin_return_address(0));
  return buf;
}

VmdbVmCfgText VmdbVmCfgGetString(const VmdbVmCfgOps *ops, const char *defaultValue,
                                 const std::string &key) {
  VmdbVmCfgText t;
  char *text = ops->getString(ops->context, defaultValue, key.c_str());
  if (text != nullptr) {
    t.has = true;
    t.text = text;
    // The accessor's text belongs to the caller, so it is copied and freed here. Null leaves has
    // false, which callers use to tell a missing key from an empty one.
    free(text);
  }
  return t;
}

VmdbResult VmdbVmCfgGetTypeString(const VmdbVmCfgOps *ops, const char *defaultValue,
                                  const std::string &key, std::string *out) {
  char *text = ops->getString(ops->context, defaultValue, key.c_str());
  if (text == nullptr) {
    Log_Printf("VmdbVmCfg: no value for %s\n", key.c_str());
    return VMDB_E_NO_PEER;
  }
  *out = text;
  free(text);
  return VMDB_S_OK;
}

// Leaves out untouched when the get fails. A positive result is passed on along with the text, so
// callers must test for negative and not for VMDB_S_OK.
VmdbResult VmdbVmCfgGetText(VmdbCtx *ctx, const std::string &path, std::string *out) {
  char *value = nullptr;
  VmdbResult ret = Vmdb_GetAlloc(ctx, nullptr, path.c_str(), &value);
  if (ret < 0) return ret;
  *out = value != nullptr ? value : "";
  free(value);
  return ret;
}

// el must end in "/" because node names are appended to it directly. prefix is stored as the key
// node and is also the stem of the two removable-media keys, so it carries no dot at its end.
VmdbResult VmdbVmCfgReadDeviceHead(VmdbCtx *ctx, const VmdbVmCfgOps *ops, const std::string &el,
                                   int32_t ix, const std::string &name, const std::string &prefix,
                                   const char *cls, bool removable) {
  VmdbResult ret = VmdbVmCfgSetVmdbLong(ctx, (el + "ix").c_str(), ix);
  if (ret >= 0) ret = VmdbVmCfgSetVmdbString(ctx, (el + "name").c_str(), name.c_str());
  if (ret >= 0) ret = VmdbVmCfgSetVmdbString(ctx, (el + "key").c_str(), prefix.c_str());
  if (ret >= 0) ret = VmdbVmCfgSetVmdbString(ctx, (el + "class").c_str(), cls);
  if (ret >= 0) {
    ret = VmdbVmCfgSetVmdbString(ctx, (el + "media").c_str(), removable ? "removable" : "fixed");
  }
  // Fixed devices such as memory and the mouse have no connection keys and stop after media.
  if (ret >= 0 && removable) {
    ret = VmdbVmCfgReadBool(ctx, (el + "media/removable/startConnected").c_str(), ops,
                            (prefix + ".startConnected").c_str(), 1);
    if (ret >= 0) {
      ret = VmdbVmCfgReadBool(ctx, (el + "media/removable/allowGuestConnectionControl").c_str(),
                              ops, (prefix + ".allowGuestConnectionControl").c_str(), 1);
    }
  }
  return ret;
}

// A missing element counts as not present: present stays 0, el is left as it was, and the false
// still goes to the key. With a default of 1, as for USB, a missing key reads as true, so the
// removal has to be written out; with a default of 0 a missing key already says it.
VmdbResult VmdbVmCfgWriteDevicePresent(VmdbCtx *ctx, const VmdbVmCfgOps *ops, const char *cls,
                                       const int32_t *ctlrIx, const int32_t *ix,
                                       const std::string &presentKey, uint8_t presentDefault,
                                       uint8_t *changed, std::string *el, uint8_t *present,
                                       uint8_t *presentSet) {
  char path[VMDB_PATH_BUF_SIZE];
  *present = 0;
  VmdbResult ret = VmdbVmCfgFindDevice(ctx, cls, ctlrIx, ix, path);
  if (ret < 0) return ret;
  if (ret == VMDB_S_OK) {
    *el = path;
    ret = Vmdb_GetBool(ctx, (*el + "present").c_str(), present);
    if (ret < 0) return ret;
  }
  // A flag of its own tells whether this key was set; changed may already be 1 from an earlier
  // section, so it could not answer that. It is only ever raised here, never cleared.
  uint8_t set = 0;
  VmdbVmCfgSetCfgBool(ops, presentKey.c_str(), presentDefault, *present, &set);
  if (set != 0) *changed = 1;
  if (presentSet != nullptr) *presentSet = set;
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfgWriteDeviceMedia(VmdbCtx *ctx, const VmdbVmCfgOps *ops, const std::string &el,
                                     const std::string &prefix, bool removable, uint8_t *changed) {
  // This step sets a node in the tree as well as keys in the configuration, and it comes first so
  // that the element has its media before the nodes below it are read.
  VmdbResult ret =
      VmdbVmCfgSetVmdbString(ctx, (el + "media").c_str(), removable ? "removable" : "fixed");
  if (ret < 0 || !removable) return ret;
  ret = VmdbVmCfgWriteBool(ctx, (el + "media/removable/startConnected").c_str(), ops,
                           (prefix + ".startConnected").c_str(), 1, changed);
  if (ret < 0) return ret;
  return VmdbVmCfgWriteBool(ctx, (el + "media/removable/allowGuestConnectionControl").c_str(),
                            ops, (prefix + ".allowGuestConnectionControl").c_str(), 1, changed);
}

namespace {

// Drops every element of dev/# that the read did not find in the
// configuration.
VmdbResult RemoveUnseen(VmdbCtx *ctx, const VmdbVmCfgSeenSet &seen) {
  // path is both the cursor and the result: each call moves on from the last element, also when
  // that one has just been unset. The seen set must hold paths in the form Vmdb_ChildNext gives,
  // trailing "/" included, or a live device would be removed.
  char path[VMDB_PATH_BUF_SIZE] = "dev/#";
  for (;;) {
    VmdbResult ret = Vmdb_ChildNext(ctx, path, path);
    if (ret < 0) return ret;
    if (ret == VMDB_S_FALSE) return VMDB_S_OK;
    if (seen.count(path) != 0) continue;
    ret = Vmdb_Unset(ctx, path);
    if (ret < 0) return ret;
  }
}

}  // namespace

// Fills the tree from the configuration. A failure leaves the nodes set so far in place, and
// undoing them is up to the caller.
VmdbResult VmdbVmCfg_CfgRead(VmdbCtx *ctx, const char *cfgPath, const VmdbVmCfgOps *ops,
                             uint32_t virtualHwVersion) {
  VmdbVmCfgSeenSet seen;
  int32_t disks = 0;
  int32_t cdroms = 0;
  VmdbResult ret = VmdbVmCfgReadScsiCtlr(ctx, ops, &seen);
  if (ret >= 0) ret = VmdbVmCfgReadMemory(ctx, ops, &seen);
  if (ret >= 0) ret = VmdbVmCfgReadScsi(ctx, ops, &disks, &cdroms, &seen);
  // Takes the same two counters as the SCSI section, so it starts from the counts that section
  // left; swapping the two calls would change what each starts from.
  if (ret >= 0) ret = VmdbVmCfgReadIde(ctx, ops, &disks, &cdroms, &seen);
  if (ret >= 0) ret = VmdbVmCfgReadFloppy(ctx, ops, &seen);
  if (ret >= 0) ret = VmdbVmCfgReadNic(ctx, ops, &seen);
  if (ret >= 0) ret = VmdbVmCfgReadUsbCtlr(ctx, ops, &seen);
  if (ret >= 0) ret = VmdbVmCfgReadAudio(ctx, ops, &seen, virtualHwVersion);
  if (ret >= 0) ret = VmdbVmCfgReadSerial(ctx, ops, &seen);
  if (ret >= 0) ret = VmdbVmCfgReadParallel(ctx, ops, &seen);
  if (ret >= 0) ret = VmdbVmCfgReadMouse(ctx, ops, &seen);
  if (ret >= 0) ret = VmdbVmCfgReadMisc(ctx, cfgPath, ops);
  if (ret >= 0) ret = VmdbVmCfgReadOpt(ctx, ops);
  if (ret >= 0) ret = VmdbVmCfgReadPriority(ctx, ops);
  if (ret >= 0) ret = VmdbVmCfgReadSharedFolders(ctx, ops);
  if (ret >= 0) ret = VmdbVmCfgReadUndopoint(ctx, ops);
  if (ret >= 0) ret = VmdbVmCfgReadToolScripts(ctx, ops);
  if (ret >= 0) ret = VmdbVmCfgReadPowerType(ctx, ops);
  if (ret >= 0) ret = VmdbVmCfgReadIsolation(ctx, ops);
  // Runs only when every section succeeded. After a failure the seen set is incomplete, and
  // removing by it would drop devices that are still configured.
  if (ret >= 0) ret = RemoveUnseen(ctx, seen);
  if (ret < 0) Log_Printf("VmdbVmCfg_CfgRead failed ret = %s\n", Vmdb_ErrorText(ret));
  return ret;
}

// Writes the tree back into the configuration. changed is not reset here, so the caller sets it to
// 0 beforehand. Keys set before a failure stay set, and changed may then be 1 along with a
// negative result.
VmdbResult VmdbVmCfg_CfgWrite(VmdbCtx *ctx, const char *cfgPath, const VmdbVmCfgOps *ops,
                              uint32_t virtualHwVersion, uint8_t *changed) {
  // The writers look up every possible device; they change no element's
  // class, indices or present, so one walk answers them all.
  VmdbVmCfgDeviceIndex index(ctx);
  VmdbResult ret = VmdbVmCfgWriteScsiCtlr(ctx, ops, changed);
  if (ret >= 0) ret = VmdbVmCfgWriteMemory(ctx, ops, changed);
  if (ret >= 0) ret = VmdbVmCfgWriteScsi(ctx, ops, changed);
  if (ret >= 0) ret = VmdbVmCfgWriteIde(ctx, ops, changed);
  if (ret >= 0) ret = VmdbVmCfgWriteFloppy(ctx, ops, changed);
  if (ret >= 0) ret = VmdbVmCfgWriteNic(ctx, ops, changed);
  if (ret >= 0) ret = VmdbVmCfgWriteUsbCtlr(ctx, ops, changed);
  if (ret >= 0) ret = VmdbVmCfgWriteAudio(ctx, ops, virtualHwVersion, changed);
  if (ret >= 0) ret = VmdbVmCfgWriteSerial(ctx, ops, changed);
  if (ret >= 0) ret = VmdbVmCfgWriteParallel(ctx, ops, changed);
  if (ret >= 0) ret = VmdbVmCfgWriteMouse(ctx, ops, changed);
  if (ret >= 0) ret = VmdbVmCfgWriteIsolation(ctx, ops, changed);
  if (ret >= 0) ret = VmdbVmCfgWriteMisc(ctx, cfgPath, ops, changed);
  if (ret >= 0) ret = VmdbVmCfgWriteOpt(ctx, ops, changed);
  if (ret >= 0) ret = VmdbVmCfgWritePriority(ctx, ops, changed);
  if (ret >= 0) ret = VmdbVmCfgWriteSharedFolders(ctx, ops, changed);
  if (ret >= 0) ret = VmdbVmCfgWriteUndopoint(ctx, ops, changed);
  if (ret >= 0) ret = VmdbVmCfgWriteToolScripts(ctx, ops, changed);
  if (ret >= 0) ret = VmdbVmCfgWritePowerType(ctx, ops, changed);
  if (ret < 0) Log_Printf("VmdbVmCfg_CfgWrite failed ret = %s\n", Vmdb_ErrorText(ret));
  return ret;
}
