#include "vmcfg/vmdbvmcfgfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "misc/fatal.h"
#include "misc/str.h"
#include "misc/util.h"
#include "runtime/dictionary.h"
#include "runtime/filelock.h"
#include "runtime/log.h"
#include "runtime/msg.h"
#include "runtime/product.h"
#include "vmcfg/vmdbvmcfgdrv.h"
#include "vmcfg/vmdbvmcfghost.h"
#include "vmdb/vmdbpath.h"

namespace {

PreferencePaths &Paths() {
  static PreferencePaths paths;
  return paths;
}

void RealSleep(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }
VmdbVmCfgSleepFn gSleep = RealSleep;

// The context's current path, put back when this goes out of scope.
class SavedPath {
 public:
  explicit SavedPath(VmdbCtx *ctx) : ctx_(ctx) { result_ = Vmdb_GetCurrentPath(ctx, path_); }
  ~SavedPath() {
    if (result_ >= 0) Vmdb_SetCurrentPath(ctx_, path_);
  }
  SavedPath(const SavedPath &) = delete;
  SavedPath &operator=(const SavedPath &) = delete;
  VmdbResult result() const { return result_; }
  // Back to the saved path, then into path (relative to it).
  VmdbResult Enter(const char *path) const {
    VmdbResult ret = Vmdb_SetCurrentPath(ctx_, path_);
    if (ret >= 0 && path != nullptr) ret = Vmdb_SetCurrentPath(ctx_, path);
    return ret;
  }

 private:
  VmdbCtx *ctx_;
  char path_[VMDB_PATH_BUF_SIZE];
  VmdbResult result_;
};

// The pending user message as the error: handed out when wanted, then
// discarded.
VmdbResult FailWithPending(char **errorText) {
  if (!Msg_HasPendingText()) return VMDB_E_FAIL;
  VmdbResult ret = VMDB_E_MESSAGE;
  if (errorText != nullptr) {
    *errorText = strdup(Msg_PendingText());
    if (*errorText == nullptr) ret = VMDB_E_MEMORY;
  }
  Msg_Reset(false);
  return ret;
}

// The file behind path, or the kind's default file; null with *result set
// when there is none.
struct FilePath {
  std::string path;
  bool have = false;
};

VmdbResult ResolveFile(int kind, const char *path, FilePath *out) {
  if (path != nullptr) {
    out->path = path;
    out->have = true;
    return VMDB_S_OK;
  }
  if (kind == VMDB_VMCFG_FILE_VM) return VMDB_E_INVALID_ARG;
  char *def = VmdbVmCfgDefaultPath(kind);
  if (def == nullptr) return VMDB_S_FALSE;
  out->path = def;
  out->have = true;
  free(def);
  return VMDB_S_OK;
}

struct DictHolder {
  Dictionary *dict = Dictionary_Create();
  ~DictHolder() {
    if (dict != nullptr) Dictionary_Destroy(dict);
  }
};

bool TooNew(int32_t cfgVersion, int32_t hwVersion) {
  return static_cast<uint32_t>(cfgVersion) > static_cast<uint32_t>(VMDB_VMCFG_MAX_CFG_VERSION) ||
         static_cast<uint32_t>(hwVersion) > static_cast<uint32_t>(VMDB_VMCFG_MAX_HW_VERSION);
}

// Holds the exclusive lock of a file while it is in scope. result(): 1
// held, 0 another process kept it for the whole wait, -1 the lock could not
// be made (error() names why).
class FileLockHolder {
 public:
  explicit FileLockHolder(const std::string &path) : path_(path) {
    result_ = VmdbVmCfgLockFile(path.c_str(), false);
    error_ = result_ < 0 ? errno : 0;
  }
  ~FileLockHolder() {
    if (result_ > 0) VmdbVmCfgUnlockFile(path_.c_str(), false);
  }
  FileLockHolder(const FileLockHolder &) = delete;
  FileLockHolder &operator=(const FileLockHolder &) = delete;
  bool held() const { return result_ > 0; }
  // Puts the reason the lock is not held into the pending message.
  void AppendWhy() const {
    if (result_ == 0) {
      Msg_Append("@&!*@*@(msg.vmdbvmcfg.cantLock)Failed to obtain a write lock on the file %s",
                 path_.c_str());
    } else {
      Msg_Append("@&!*@*@(msg.vmdbvmcfg.cantWrite)Cannot write the file %s: %s", path_.c_str(),
                 Err_Text(error_));
    }
  }

 private:
  std::string path_;
  int result_;
  int error_;
};

}  // namespace

void VmdbVmCfgFileSetPaths(const PreferencePaths &paths) { Paths() = paths; }

void VmdbVmCfgFileSetSleepForTest(VmdbVmCfgSleepFn fn) { gSleep = fn != nullptr ? fn : RealSleep; }

char *VmdbVmCfgDefaultPath(int kind) {
  switch (kind) {
    case VMDB_VMCFG_FILE_PREFS:
    case VMDB_VMCFG_FILE_HINTS:
      return Util_ExpandVars(Paths().userPreferences.c_str());
    case VMDB_VMCFG_FILE_HOST:
      return strdup(Paths().hostConfig.c_str());
    case VMDB_VMCFG_FILE_USER_CONFIG:
      return Util_ExpandVars(Paths().userConfig.c_str());
    default:
      return nullptr;
  }
}

int VmdbVmCfgLockFile(const char *path, bool shared) {
  int waitedMs = 0;
  for (;;) {
    // Only a lock held by another is waited for; an error will not go away.
    int rc = FileLock_Acquire(path, shared);
    if (rc != 0) return rc;
    int stepMs = waitedMs < 100 ? 10 : 100;
    gSleep(stepMs);
    waitedMs += stepMs;
    if (waitedMs >= 1000) return 0;
  }
}

bool VmdbVmCfgUnlockFile(const char *path, bool shared) {
  return FileLock_Release(path, shared) > 0;
}

/*
 * Reading.
 */

VmdbResult VmdbVmCfgReadFile(VmdbCtx *ctx, int kind, const char *path, const char *valPath,
                             const char *rawPath, int32_t *cfgVersion, int32_t *hwVersion,
                             char **errorText) {
  FilePath file;
  VmdbResult ret = ResolveFile(kind, path, &file);
  if (ret != VMDB_S_OK) return ret;
  DictHolder holder;
  Dictionary *dict = holder.dict;
  if (dict == nullptr) return VMDB_E_MEMORY;
  if (!Dictionary_ReadFile(dict, file.path.c_str(), DICT_LEVEL_PROGRAM)) {
    if (kind == VMDB_VMCFG_FILE_VM) return FailWithPending(errorText);
    // A missing or broken preference or host file reads as what could be
    // loaded, the rest as defaults; it is never written back from here.
    Msg_Reset(false);
  }
  VmdbVmCfgOps ops;
  VmdbVmCfg_DictOpsInit(&ops, dict);
  SavedPath saved(ctx);
  if (saved.result() < 0) return saved.result();

  switch (kind) {
    case VMDB_VMCFG_FILE_VM: {
      *cfgVersion = ops.getLong(ops.context, 1, "config.version");
      *hwVersion = ops.getLong(ops.context, 1, "virtualHW.version");
      // Refused before anything is mapped: the tree stays as it was.
      if (TooNew(*cfgVersion, *hwVersion)) {
        if (errorText != nullptr) {
          *errorText = Msg_AllocFormat(
              "@&!*@*@(msg.config.newversion)Invalid configuration file: File \"%s\" was created "
              "by a %s product with more features than this version of %s and cannot be used "
              "with this version.\n",
              file.path.c_str(), "Pellor", PRODUCT_NAME);
        }
        return VMDB_E_INCOMPATIBLE_VERSION;
      }
      ret = saved.Enter(valPath);
      if (ret >= 0) {
        ret = VmdbVmCfg_CfgRead(ctx, file.path.c_str(), &ops, static_cast<uint32_t>(*hwVersion));
      }
      if (ret >= 0 && rawPath != nullptr) {
        ret = saved.Enter(rawPath);
        if (ret >= 0) ret = VmdbVmCfg_CfgReadRaw(ctx, &ops);
      }
      break;
    }
    case VMDB_VMCFG_FILE_PREFS:
      ret = saved.Enter(valPath);
      if (ret >= 0) ret = Vmdb_SetCurrentPath(ctx, "prefState/val");
      if (ret >= 0) ret = VmdbVmCfgReadPrefs(ctx, &ops);
      break;
    case VMDB_VMCFG_FILE_HOST:
      ret = saved.Enter(valPath);
      if (ret >= 0) ret = VmdbVmCfg_HostSettingsRead(ctx, &ops);
      break;
    case VMDB_VMCFG_FILE_USER_CONFIG:
      ret = saved.Enter(valPath);
      if (ret >= 0) ret = Vmdb_SetCurrentPath(ctx, "prefState/val");
      if (ret >= 0) ret = VmdbVmCfgReadPrefs(ctx, &ops);
      // The user preferences on top: they map every key again, so a key
      // only in the user configuration ends with the mapper's default.
      if (ret >= 0) ret = saved.Enter(nullptr);
      if (ret >= 0) {
        int32_t cv = 0;
        int32_t hv = 0;
        ret = VmdbVmCfgReadFile(ctx, VMDB_VMCFG_FILE_PREFS, nullptr, valPath, nullptr, &cv, &hv,
                                errorText);
      }
      break;
    case VMDB_VMCFG_FILE_HINTS:
      ret = saved.Enter(valPath);
      if (ret >= 0) ret = Vmdb_SetCurrentPath(ctx, "hintsState/val");
      if (ret >= 0) ret = VmdbVmCfgReadHints(ctx, dict);
      break;
    default:
      break;
  }
  return ret;
}

VmdbResult VmdbVmCfgLoadVmFile(VmdbCtx *ctx, const char *path, const char *valPath,
                               const char *rawPath, int32_t *cfgVersion, int32_t *hwVersion,
                               char **errorText) {
  *cfgVersion = 0;
  *hwVersion = 0;
  return VmdbVmCfgReadFile(ctx, VMDB_VMCFG_FILE_VM, path, valPath, rawPath, cfgVersion, hwVersion,
                           errorText);
}

VmdbResult VmdbVmCfg_ReadVmFile(VmdbCtx *ctx, const char *vmPath, const char *path,
                                char **errorText) {
  SavedPath saved(ctx);
  if (saved.result() < 0) return saved.result();
  char valPath[VMDB_PATH_BUF_SIZE];
  char rawPath[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = VmdbPath_Join(vmPath, "ork/cfgState/val", valPath);
  if (ret >= 0) ret = VmdbPath_Join(vmPath, "ork/rawCfgState/val", rawPath);
  if (ret < 0) return ret;
  int32_t cfgVersion = 0;
  int32_t hwVersion = 0;
  ret = VmdbVmCfgLoadVmFile(ctx, path, valPath, rawPath, &cfgVersion, &hwVersion, errorText);
  if (ret < 0) return ret;
  ret = saved.Enter(vmPath);
  if (ret >= 0) ret = Vmdb_SetInt(ctx, "ork/cfgVersion", cfgVersion);
  if (ret >= 0) ret = Vmdb_SetInt(ctx, "ork/hwVersion", hwVersion);
  return ret;
}

VmdbResult VmdbVmCfg_ReadFileKind(VmdbCtx *ctx, const char *treePath, int kind, char **errorText) {
  int32_t cfgVersion = 0;
  int32_t hwVersion = 0;
  return VmdbVmCfgReadFile(ctx, kind, nullptr, treePath, nullptr, &cfgVersion, &hwVersion,
                           errorText);
}

VmdbResult VmdbVmCfg_ReadHostConfig(VmdbCtx *ctx, const char *hostPath, char **errorText) {
  char valPath[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = VmdbPath_Join(hostPath, "settingsState/val", valPath);
  if (ret < 0) return ret;
  return VmdbVmCfg_ReadFileKind(ctx, valPath, VMDB_VMCFG_FILE_HOST, errorText);
}

/*
 * Writing.
 */

namespace {

// Maps the tree of a kind into the Dictionary. 1 when no change was
// requested.
VmdbResult MapForWrite(VmdbCtx *ctx, const SavedPath &saved, int kind, const char *path,
                       const char *valPath, const char *rawPath, int32_t cfgVersion,
                       int32_t hwVersion, bool useCurrentVal, Dictionary *dict, uint8_t *changed) {
  VmdbVmCfgOps ops;
  VmdbVmCfg_DictOpsInit(&ops, dict);
  VmdbResult ret;
  switch (kind) {
    case VMDB_VMCFG_FILE_VM: {
      // Set only when they differ, so that their lines keep their text.
      uint8_t versionSet = 0;
      if (cfgVersion != 0) VmdbVmCfgSetCfgLong(&ops, "config.version", 1, cfgVersion, &versionSet);
      if (hwVersion != 0) VmdbVmCfgSetCfgLong(&ops, "virtualHW.version", 1, hwVersion, &versionSet);
      if (rawPath != nullptr) {
        ret = saved.Enter(rawPath);
        return ret < 0 ? ret : VmdbVmCfg_CfgWriteRaw(ctx, &ops, changed);
      }
      ret = saved.Enter(valPath);
      return ret < 0
                 ? ret
                 : VmdbVmCfg_CfgWrite(ctx, path, &ops, static_cast<uint32_t>(hwVersion), changed);
    }
    case VMDB_VMCFG_FILE_PREFS:
      if (valPath == nullptr) return VMDB_E_INVALID_ARG;
      ret = saved.Enter(valPath);
      if (ret >= 0) ret = Vmdb_TestExists(ctx, "prefState/new");
      if (ret != VMDB_S_OK) return ret;
      ret = Vmdb_SetCurrentPath(ctx, "prefState/new/val");
      return ret < 0 ? ret : VmdbVmCfgWritePrefs(ctx, &ops, changed);
    case VMDB_VMCFG_FILE_HOST:
      if (useCurrentVal) {
        ret = saved.Enter("val");
      } else {
        if (valPath == nullptr) return VMDB_E_INVALID_ARG;
        ret = saved.Enter(valPath);
      }
      return ret < 0 ? ret : VmdbVmCfg_HostSettingsWrite(ctx, &ops, changed);
    case VMDB_VMCFG_FILE_USER_CONFIG:
      if (valPath == nullptr) return VMDB_E_INVALID_ARG;
      ret = saved.Enter(valPath);
      if (ret < 0) return ret;
      ret = Vmdb_TestExists(ctx, "default/settingsState/new");
      if (ret == VMDB_S_OK) {
        ret = Vmdb_SetCurrentPath(ctx, "default/settingsState/new/val");
        return ret < 0 ? ret : VmdbVmCfg_HostSettingsWrite(ctx, &ops, changed);
      }
      ret = Vmdb_TestExists(ctx, "default/cfgState/new");
      if (ret != VMDB_S_OK) return ret;
      ret = Vmdb_SetCurrentPath(ctx, "default/cfgState/new/val");
      return ret < 0
                 ? ret
                 : VmdbVmCfg_CfgWrite(ctx, path, &ops, static_cast<uint32_t>(hwVersion), changed);
    case VMDB_VMCFG_FILE_HINTS: {
      if (valPath == nullptr) return VMDB_E_INVALID_ARG;
      ret = saved.Enter(valPath);
      if (ret >= 0) ret = Vmdb_TestExists(ctx, "hintsState/new");
      if (ret != VMDB_S_OK) return ret;
      ret = Vmdb_SetCurrentPath(ctx, "hintsState/new/val");
      uint8_t reset = 0;
      if (ret >= 0) ret = Vmdb_GetBool(ctx, "../param/reset", &reset);
      if (ret >= 0) ret = VmdbVmCfgWriteHints(ctx, dict, changed);
      if (ret >= 0 && reset != 0 && VmdbVmCfgResetHints(dict)) *changed = 1;
      return ret;
    }
    default:
      return VMDB_S_OK;
  }
}

}  // namespace

VmdbResult VmdbVmCfg_UpdateFile(VmdbCtx *ctx, int kind, const char *path, const char *valPath,
                                const char *rawPath, int32_t cfgVersion, int32_t hwVersion,
                                char **errorText, bool useCurrentVal) {
  uint8_t changed = 0;
  SavedPath saved(ctx);
  if (saved.result() < 0) return saved.result();
  FilePath file;
  VmdbResult ret = ResolveFile(kind, path, &file);
  if (ret != VMDB_S_OK) return ret;
  // Held from before the load until the new file has replaced the old
  // one, so that no other writer's change made in between is lost.
  FileLockHolder lock(file.path);
  DictHolder holder;
  Dictionary *dict = holder.dict;
  if (dict == nullptr) return VMDB_E_MEMORY;
  if (!Dictionary_ReadFile(dict, file.path.c_str(), DICT_LEVEL_PROGRAM)) {
    struct stat st;
    bool absent = stat(file.path.c_str(), &st) != 0 && errno == ENOENT;
    Log_Printf("VmdbVmCfg_UpdateFile: Could not load dictionary file %s: %s\n", file.path.c_str(),
               Msg_PendingText() != nullptr ? Msg_PendingText() : "");
    // Only a file that is not there is made anew; one that could not be
    // loaded whole would lose what was not read.
    if (!absent) return FailWithPending(errorText);
    Msg_Reset(false);
    Dictionary_Clear(dict);
  }

  ret = MapForWrite(ctx, saved, kind, file.have ? file.path.c_str() : nullptr, valPath, rawPath,
                    cfgVersion, hwVersion, useCurrentVal, dict, &changed);
  // Nothing to write needs no lock: a file that cannot be locked just now
  // (or at all) is still read and found unchanged.
  if (ret < 0 || changed == 0) return ret;
  if (!lock.held()) {
    lock.AppendWhy();
    return FailWithPending(errorText);
  }
  // Replaced by a new file renamed over it: readers see the old file or
  // the new one.
  if (!Dictionary_WriteFile(dict, file.path.c_str())) return FailWithPending(errorText);
  return ret;
}

VmdbResult VmdbVmCfg_WriteFileKind(VmdbCtx *ctx, const char *treePath, int kind, char **errorText) {
  return VmdbVmCfg_UpdateFile(ctx, kind, nullptr, treePath, nullptr, 0, 0, errorText, false);
}

VmdbResult VmdbVmCfg_WriteFileKindVal(VmdbCtx *ctx, const char *treePath, int kind,
                                      char **errorText) {
  return VmdbVmCfg_UpdateFile(ctx, kind, nullptr, nullptr, treePath, 0, 0, errorText, true);
}

VmdbResult VmdbVmCfg_WriteHostConfig(VmdbCtx *ctx, const char *hostPath, char **errorText) {
  char valPath[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = VmdbPath_Join(hostPath, "settingsState/new/val", valPath);
  if (ret < 0) return ret;
  return VmdbVmCfg_WriteFileKind(ctx, valPath, VMDB_VMCFG_FILE_HOST, errorText);
}

VmdbResult VmdbVmCfgUpdateVmFile(VmdbCtx *ctx, const char *path, const char *valPath,
                                 const char *rawPath, int32_t cfgVersion, int32_t hwVersion,
                                 char **errorText) {
  return VmdbVmCfg_UpdateFile(ctx, VMDB_VMCFG_FILE_VM, path, valPath, rawPath, cfgVersion,
                              hwVersion, errorText, false);
}

VmdbResult VmdbVmCfg_WriteVmFile(VmdbCtx *ctx, const char *vmPath, const char *path,
                                 const char *changedPath, char **errorText) {
  static const char kTyped[] = "ork/cfgState/new";
  constexpr size_t kTypedLen = sizeof kTyped - 1;
  SavedPath saved(ctx);
  if (saved.result() < 0) return saved.result();
  size_t vmLen = strlen(vmPath);
  // Only a change below this machine, long enough to name one of its two
  // trees, says which tree to write.
  if (changedPath == nullptr || strncmp(changedPath, vmPath, vmLen) != 0 ||
      strlen(changedPath) < vmLen + kTypedLen) {
    return VMDB_E_INVALID_ARG;
  }
  VmdbResult ret = saved.Enter(vmPath);
  int32_t cfgVersion = 0;
  int32_t hwVersion = 0;
  if (ret >= 0) ret = Vmdb_GetInt(ctx, "ork/cfgVersion", &cfgVersion);
  if (ret >= 0) ret = Vmdb_GetInt(ctx, "ork/hwVersion", &hwVersion);
  if (ret < 0) return ret;
  bool typed = strncmp(changedPath + vmLen, kTyped, kTypedLen) == 0;
  char tree[VMDB_PATH_BUF_SIZE];
  ret = Vmdb_SetCurrentPath(ctx, typed ? "ork/cfgState/new/val" : "ork/rawCfgState/new/val");
  if (ret >= 0) ret = Vmdb_GetCurrentPath(ctx, tree);
  if (ret < 0) return ret;
  return VmdbVmCfgUpdateVmFile(ctx, path, typed ? tree : nullptr, typed ? nullptr : tree,
                               cfgVersion, hwVersion, errorText);
}

/*
 * Deleting.
 */

VmdbResult VmdbVmCfgDeleteFile(VmdbCtx *ctx, int kind, const char *path, const char *unsetPath) {
  // The shared files are never deleted from here.
  if (kind != VMDB_VMCFG_FILE_VM || path == nullptr) return VMDB_E_INVALID_ARG;
  SavedPath saved(ctx);
  if (saved.result() < 0) return saved.result();
  FileLockHolder lock(path);
  if (!lock.held()) return VMDB_E_FAIL;
  // The named entry only: a symbolic link goes, its target stays.
  if (unlink(path) != 0) {
    Msg_Append("@&!*@*@(msg.vmdbvmcfg.removeFailed)Failed to remove the file %s: %s\n", path,
               Err_LastText());
    return VMDB_E_MESSAGE;
  }
  if (unsetPath != nullptr) return Vmdb_Unset(ctx, unsetPath);
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfg_DeleteFileKind(VmdbCtx *ctx, int kind) {
  return VmdbVmCfgDeleteFile(ctx, kind, nullptr, nullptr);
}

VmdbResult VmdbVmCfg_DeleteVmFile(VmdbCtx *ctx, const char *path) {
  return VmdbVmCfgDeleteFile(ctx, VMDB_VMCFG_FILE_VM, path, nullptr);
}

VmdbResult VmdbVmCfg_DeleteVmFileAt(VmdbCtx *ctx, const char *path, const char *unsetPath) {
  return VmdbVmCfgDeleteFile(ctx, VMDB_VMCFG_FILE_VM, path, unsetPath);
}
