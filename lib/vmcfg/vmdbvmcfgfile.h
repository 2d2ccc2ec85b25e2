// The configuration file front ends: a virtual machine's configuration
// file, the user preferences, the host configuration, the user
// configuration and the hints, each read whole into a Dictionary, mapped
// into a database tree by the mappers, and written back (comments and line
// order kept) only when the mapping changed something. Called by a program
// that owns its configuration files itself (not by the bridge, which works
// over IPC). Every call is self-contained and restores the context's
// current path. A file is never rewritten after a load that failed for any
// reason but its absence, never written in place (always a new file
// renamed over it), and only under its exclusive lock, taken before the
// load and held until the new file is in place; a delete removes only the
// named directory entry.
#pragma once

#include <cstdint>

#include "runtime/preference.h"
#include "vmcfg/vmdbvmcfg.h"

enum VmdbVmCfgFileKind {
  VMDB_VMCFG_FILE_VM = 0,
  VMDB_VMCFG_FILE_PREFS = 1,
  VMDB_VMCFG_FILE_HOST = 2,
  VMDB_VMCFG_FILE_USER_CONFIG = 3,
  VMDB_VMCFG_FILE_HINTS = 4,
};

// The newest versions read.
constexpr int32_t VMDB_VMCFG_MAX_CFG_VERSION = 7;
constexpr int32_t VMDB_VMCFG_MAX_HW_VERSION = 3;

// errorText (may be null): on failure a new copy (free()) of the text that
// explains it. Results: negative VmdbResult on failure, 1 when there was
// nothing to do (no default file for the kind, no change requested).
VmdbResult VmdbVmCfg_ReadVmFile(VmdbCtx *ctx, const char *vmPath, const char *path,
                                char **errorText);
VmdbResult VmdbVmCfgLoadVmFile(VmdbCtx *ctx, const char *path, const char *valPath,
                               const char *rawPath, int32_t *cfgVersion, int32_t *hwVersion,
                               char **errorText);
VmdbResult VmdbVmCfg_ReadFileKind(VmdbCtx *ctx, const char *treePath, int kind, char **errorText);
VmdbResult VmdbVmCfg_ReadHostConfig(VmdbCtx *ctx, const char *hostPath, char **errorText);
VmdbResult VmdbVmCfgReadFile(VmdbCtx *ctx, int kind, const char *path, const char *valPath,
                             const char *rawPath, int32_t *cfgVersion, int32_t *hwVersion,
                             char **errorText);

VmdbResult VmdbVmCfg_UpdateFile(VmdbCtx *ctx, int kind, const char *path, const char *valPath,
                                const char *rawPath, int32_t cfgVersion, int32_t hwVersion,
                                char **errorText, bool useCurrentVal);
VmdbResult VmdbVmCfg_WriteFileKind(VmdbCtx *ctx, const char *treePath, int kind, char **errorText);
VmdbResult VmdbVmCfg_WriteFileKindVal(VmdbCtx *ctx, const char *treePath, int kind,
                                      char **errorText);
VmdbResult VmdbVmCfg_WriteHostConfig(VmdbCtx *ctx, const char *hostPath, char **errorText);
// changedPath: the database change that asked for the write; it must lie
// below vmPath.
VmdbResult VmdbVmCfg_WriteVmFile(VmdbCtx *ctx, const char *vmPath, const char *path,
                                 const char *changedPath, char **errorText);
VmdbResult VmdbVmCfgUpdateVmFile(VmdbCtx *ctx, const char *path, const char *valPath,
                                 const char *rawPath, int32_t cfgVersion, int32_t hwVersion,
                                 char **errorText);

// Only a virtual machine file can be deleted: other kinds give
// VMDB_E_INVALID_ARG. A failed removal gives VMDB_E_MESSAGE with its
// reason pending as the user message.
VmdbResult VmdbVmCfg_DeleteFileKind(VmdbCtx *ctx, int kind);
VmdbResult VmdbVmCfg_DeleteVmFile(VmdbCtx *ctx, const char *path);
VmdbResult VmdbVmCfg_DeleteVmFileAt(VmdbCtx *ctx, const char *path, const char *unsetPath);
VmdbResult VmdbVmCfgDeleteFile(VmdbCtx *ctx, int kind, const char *path, const char *unsetPath);

// The kind's default file (new string, free()), or null when it has none.
char *VmdbVmCfgDefaultPath(int kind);
// 1 locked; 0 another process held the lock for the whole retry (about
// one second); -1 at once when the lock cannot be made, errno naming why.
int VmdbVmCfgLockFile(const char *path, bool shared);
bool VmdbVmCfgUnlockFile(const char *path, bool shared);

// Internal seam: where the default files live (hostConfig, userConfig and
// userPreferences are used). Tests point them into a temporary directory.
void VmdbVmCfgFileSetPaths(const PreferencePaths &paths);
// Test seam: the wait between two lock attempts (null: the real sleep).
typedef void (*VmdbVmCfgSleepFn)(int ms);
void VmdbVmCfgFileSetSleepForTest(VmdbVmCfgSleepFn fn);
