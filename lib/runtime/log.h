// The process log: owns the one log file that every module writes line by line
// (time stamps, thread names, throttling, rotation, switching, removal at an
// orderly exit); it is for diagnosis and never talks to the user itself.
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

// Measurement helpers (nothing in tessel calls them).
struct LogTimingRecord {
  uint64_t time;
};
void Log_Timing(LogTimingRecord *record, int count, const char *label);
void Log_Histogram(uint32_t value, uint32_t *buckets, int bucketCount, const char *label,
                   int *counter, int reportInterval);

// Closes and reopens the current file (rotating older ones); false when the
// file could not be opened again, logging then has no file.
bool Log_Reopen();

// The lock hook kept in the process globals: called with true before and
// false after every change or write of the log.
struct LogHookRecord {
  void (*fn)(bool enter);
};

// Handlers of the legacy peer's log requests.
int LogSlaveSwitchFileStart();
void LogSlaveSwitchFile(const char *path, int32_t inTmpDir, int32_t removeOld);

// Test seams. A capture sink sees every text offered to the log, whether or
// not a file is open or logging is on; a replacement clock drives throttling.
typedef void (*LogCaptureFn)(const char *text, void *data);
void Log_SetCaptureSink(LogCaptureFn fn, void *data);
typedef uint64_t (*LogClockFn)();
void Log_SetClockForTest(LogClockFn fn);  // null: the time of day
// The line prefix for a time stamp (may be empty) and a thread name (may be
// null), "| " included; returns its length.
size_t LogFormatPrefix(char *buf, size_t size, const char *stamp, const char *threadName);
// Closes the file (without removing it) and returns every field to its start value.
void LogResetForTest();
