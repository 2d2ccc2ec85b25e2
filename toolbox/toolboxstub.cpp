// The replacement services of the toolbox: one line on standard error each;
// the getters answer their defaults.
#include "toolbox/toolboxstub.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "misc/fatal.h"
#include "misc/str.h"
#include "runtime/config.h"
#include "runtime/hostinfo.h"
#include "runtime/log.h"
#include "runtime/msg.h"
#include "runtime/panic.h"
#include "runtime/preference.h"

// Shared sink of the panic, log, warning and message calls below. It adds no newline, so the
// caller's format must end with one: "disk %d\n" with 3 under the prefix Log gives "Log: disk 3"
// and a line break.
void ToolboxStub_Print(const char *prefix, const char *fmt, va_list args) {
  char *text = nullptr;
  if (vasprintf(&text, fmt, args) < 0) {
    // After a failed vasprintf the pointer's content is undefined. Null makes the line below fall
    // back to the unformatted format text and keeps free() harmless.
    text = nullptr;
  }
  fprintf(stderr, "%s: %s", prefix, text ? text : fmt);
  fflush(stderr);
  free(text);
}

static void StubPrint(const char *prefix, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Takes text that is already formatted as a %s argument, so a percent sign inside a message is
// printed as it stands and not read as a conversion a second time.
static void StubPrint(const char *prefix, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  ToolboxStub_Print(prefix, fmt, args);
  va_end(args);
}

void Panic_ExitV(const char *fmt, va_list args) {
  ToolboxStub_Print("PANIC", fmt, args);
  // _exit runs no atexit handlers and flushes no stdio buffers; the panic line is already out
  // because the print above flushes it.
  _exit(kToolboxPanicStatus);
}

void Panic_Exit(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // Control does not come back from this call, so no va_end follows it.
  Panic_ExitV(fmt, args);
}

void Log_PrintfV(const char *fmt, va_list args) { ToolboxStub_Print("Log", fmt, args); }

void Log_Printf(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Log_PrintfV(fmt, args);
  va_end(args);
}

void Log_WarnV(const char *fmt, va_list args) { ToolboxStub_Print("Warning", fmt, args); }

void Log_Warn(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Log_WarnV(fmt, args);
  va_end(args);
}

// One 1024-byte buffer per message call; a longer text is cut.
static char gAppendBuf[1024];
static char gQuestionBuf[1024];
static char gPostBuf[1024];

// The text is cut to 1023 characters plus the terminating zero. The newline comes from the outer
// format, so even a cut message ends its line.
void Msg_AppendV(const char *fmt, va_list args) {
  vsnprintf(gAppendBuf, sizeof gAppendBuf, fmt, args);
  StubPrint("Warning", "Msg_Append: %s\n", gAppendBuf);
}

void Msg_Append(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Msg_AppendV(fmt, args);
  va_end(args);
}

void Msg_Post(int, int, const char *fmt, va_list args) {
  vsnprintf(gPostBuf, sizeof gPostBuf, fmt, args);
  StubPrint("Warning", "Msg_Post: %s\n", gPostBuf);
}

void Msg_PostF(int severity, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Msg_Post(0, severity, fmt, args);
  va_end(args);
}

// Nobody is asked: the question is only printed and the answer is 0, whatever buttons or default
// index the caller gave.
int Msg_Question(int, int, const char *const *, const char *fmt, va_list args) {
  vsnprintf(gQuestionBuf, sizeof gQuestionBuf, fmt, args);
  StubPrint("Warning", "Msg_Question: %s\n", gQuestionBuf);
  return 0;
}

int Msg_QuestionF(const char *const *buttons, int defaultIndex, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int answer = Msg_Question(0, defaultIndex, buttons, fmt, args);
  va_end(args);
  return answer;
}

// The setting's name is ignored. The caller gets a heap copy of its own default, to be released
// with free(), or null when it passed none.
char *Config_GetString(const char *defaultValue, const char *, ...) {
  return defaultValue ? strdup(defaultValue) : nullptr;
}

bool Config_GetBool(bool defaultValue, const char *, ...) { return defaultValue; }

int32_t Config_GetLong(int32_t defaultValue, const char *, ...) { return defaultValue; }

double Config_GetDouble(double defaultValue, const char *, ...) { return defaultValue; }

bool Preference_GetBool(bool defaultValue, const char *) { return defaultValue; }

// The shared file code frees what this answers, so it answers a copy (the
// toolbox's callers pass no default, which stays none).
char *Preference_GetString(const char *defaultValue, const char *) {
  return defaultValue ? strdup(defaultValue) : nullptr;
}

// Only lock files need the host's name, and the toolbox never takes one.
const char *Hostinfo_HostName() {
  // Ends the process with the panic status, which is why the function has no return statement.
  Panic_Exit("NOT_IMPLEMENTED %s:%d\n", "F(6006)", __LINE__);
}
