// ToolboxStub: the toolbox's stand-ins for the services that the shared base
// code (files, file I/O, strings, dictionary lines, buffers) calls back:
// panic, log, warning, user messages, configuration and preference getters
// and the host-name lookup. Each writes one line to standard error or answers
// its default. The toolbox links these instead of the bridge's runtime.
// Callers: the shared base code and the toolbox's own modules.
// Never: open a log file, talk to a configuration peer, or return from panic.
#pragma once

#include <cstdarg>

// Formats the text and writes "<prefix>: <text>" to standard error, flushed.
void ToolboxStub_Print(const char *prefix, const char *fmt, va_list args)
    __attribute__((format(printf, 2, 0)));

// The panic path's exit status.
constexpr int kToolboxPanicStatus = 255;

// The configuration getter the shared base code does not declare.
double Config_GetDouble(double defaultValue, const char *nameFmt, ...);
