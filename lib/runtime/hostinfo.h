// Hostinfo owns what the process knows of its host and itself: host name,
// processors, memory, the two microsecond clocks (one never runs backwards),
// kernel version, executable path, user name; it also starts child programs
// with a clean slate, and Locale_Setup names the message language. Values that
// cannot change are computed once. It never changes the process's locale.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

const char *Hostinfo_HostName();
int Hostinfo_NumCPUs();
bool Hostinfo_HasBigMem();
// Figures in 4-KB pages; current may be null. False when the system cannot tell.
bool Hostinfo_GetMemoryInfo(uint32_t *minSize, uint32_t *maxSize, uint32_t *currentSize);
void Hostinfo_TimeOfDayUs(int64_t *time);
int64_t Hostinfo_MonotonicUs();
const char *Hostinfo_OSVersionString();
int Hostinfo_OSVersion(int index);
bool Hostinfo_OSIsSMP();
// New texts the caller frees.
char *GetModulePath();
char *Hostinfo_ExecutablePath();
const char *Hostinfo_SavedProgramPath(const char *path);
char *Hostinfo_CurrentUserName();
// null path: 1; fork failure: -1; no wait: 0; else the wait status (0 when
// the child was already reaped, -1 on another wait error).
int Hostinfo_Execute(const char *path, char *const *args, bool wait);
void Hostinfo_LogMemoryUsage();
bool Hostinfo_FormatPidHostLine(char *buf, size_t size);
// Faults (SIGSEGV) outside a virtual machine.
uint32_t Hostinfo_CallPortVersion();
// A language name ("ja") or null; the process's locale is left as it was.
const char *Locale_Setup();

// Seams for tests: where /proc lives, the time of day, uname and sysinfo
// answers, and forgetting the values computed once. Not for production code.
struct HostinfoUname {
  const char *release;
  const char *version;
};
struct HostinfoSysinfo {
  uint64_t totalRam;
  uint64_t freeRam;
  uint32_t memUnit;
};
void HostinfoSetProcDir(const char *dir);  // null: "/proc"
// Returns 0 and fills *tv, or -1 (gettimeofday's contract); null: the real one.
typedef int (*HostinfoTimeOfDayFn)(struct timeval *tv);
void HostinfoSetTimeOfDay(HostinfoTimeOfDayFn fn);
void HostinfoSetUname(const HostinfoUname *fake);    // null: the real uname
void HostinfoSetSysinfo(const HostinfoSysinfo *fake);  // null: the real sysinfo
void HostinfoResetCache();
