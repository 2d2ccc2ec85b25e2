// Least form of the panic path until the full path lands: the text goes to
// standard error and the process ends with status 1.
#include "runtime/panic.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "misc/str.h"

void Panic_ExitV(const char *fmt, va_list args) {
  char buf[1024];
  Str_TryFormatV(buf, sizeof buf, fmt, args);
  fputs(buf, stderr);
  fflush(stderr);
  _exit(1);
}

void Panic_Exit(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Panic_ExitV(fmt, args);
}

void Panic_LoadSettings() {}
void Panic_SetPostReport(bool) {}
void Panic_SetCoreDumpOnPanic(bool) {}
bool Panic_GetCoreDumpOnPanic() { return true; }
int Panic_GetCoreDumpFlags() { return 0; }
void Panic_SetBreakOnPanic(bool) {}
bool Panic_IsBreakOnPanic() { return false; }
void Panic_SetCoreDumpFileName(const char *) {}
void Panic_LoopOnPanic() {}
void Panic_PostReport(const char *) {}
