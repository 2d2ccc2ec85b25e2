// The panic path: the single way a fatal error ends the process. Every fatal
// check, every allocation failure outside the database library and every
// caller that cannot go on arrives at Panic_Exit, which never returns.
#pragma once

#include <cstdarg>

[[noreturn]] void Panic_Exit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void Panic_ExitV(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));

// Whether a fatal error has entered the panic path. Whatever ends the
// process once it has (an orderly exit taken while the report waits for the
// console) must end with the panic's status, never as a clean end.
bool Panic_InProgress();

// The test build's programs end at a fatal error at once: its text on
// standard error, then the status the panic would end with, and nothing
// else (no log, core, report, or wait for a console that no test plays).
// Their test support sets this before any test runs; tessel never does,
// and the tests of the panic path itself clear it to see the whole path.
void Panic_SetEndAtOnceForTest(bool atOnce);

void Panic_LoadSettings();
void Panic_SetPostReport(bool post);
void Panic_SetCoreDumpOnPanic(bool dump);
bool Panic_GetCoreDumpOnPanic();
int Panic_GetCoreDumpFlags();
void Panic_SetBreakOnPanic(bool brk);
bool Panic_IsBreakOnPanic();
void Panic_SetCoreDumpFileName(const char *name);
void Panic_LoopOnPanic();
void Panic_PostReport(const char *text);
