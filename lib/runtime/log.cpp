// Least form of the log until the full module lands: lines go nowhere.
#include "runtime/log.h"

#include <cstdio>

void Log_WriteLine(const char *) {}
void Log_WarnV(const char *, va_list) {}
void Log_PrintfV(const char *, va_list) {}
void Log_Warn(const char *, ...) {}
void Log_Printf(const char *, ...) {}
const char *Log_GetFileName() { return nullptr; }
int Log_GetFd() { return -1; }
void Log_SetAlwaysKeep(bool) {}
bool Log_RemoveFile(bool) { return true; }
void Log_StopThrottling() {}
