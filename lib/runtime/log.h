// The process log: one text file written line by line by every module, with
// optional time stamps and thread names, throttling, rotation, switching and
// removal at an orderly exit. Messages a user must see go through Msg.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

void Log_InitFromPrefs(const char *filePath, const char *nameKey, const char *appName);
void Log_Setup(const char *filePath, const char *nameKey, const char *appName, bool logging,
               bool append, int keepOld, uint32_t throttleThreshold, uint32_t throttleRate,
               bool ownFile, uint64_t sizeLimit);
void Log_Teardown();
void LogUpdateState(bool logging, bool append);
void Log_SetDirectory(const char *dir);
// Returns a newly allocated name (caller frees).
char *LogMakeFileName(const char *nameKey, const char *appName, bool *inTmpDir);
// newPath is owned by the call. Returns false when the new file could not be used.
bool Log_SwitchFile(char *newPath, bool inTmpDir, bool ownFile, bool *removeOld);
void Log_WriteLine(const char *text);
void Log_Warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Log_Printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Log_WarnV(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));
void Log_PrintfV(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));
const char *Log_GetFileName();
int Log_GetFd();
void Log_SetAlwaysKeep(bool keep);
bool Log_RemoveFile(bool force);
void Log_StopThrottling();
void Log_HexDump(const char *prefix, const void *bytes, size_t length);
