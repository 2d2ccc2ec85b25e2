/*
 * Formats the fatal text, writes it straight to standard error, records it in the log with a
 * backtrace, may wait for a debugger, and posts a report before the process ends. Panic_Exit and
 * Panic_ExitV share these steps but count their entries separately, and those counters are how a
 * panic raised while panicking is noticed and cut short. The other functions load, set or read the
 * file-level settings that the steps consult, so settings belong before the error.
 */
#include "runtime/panic.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "misc/str.h"
#include "misc/util.h"
#include "runtime/ipcseam.h"
#include "runtime/log.h"
#include "runtime/msg.h"
#include "runtime/preference.h"
#include "runtime/product.h"
#include "runtime/sig.h"
#include "runtime/vthread.h"

namespace {

constexpr int kMsgLogSetAlwaysKeep = 633;
// Role-set bits of processes whose log is kept by the virtual-machine peer,
// and of those that keep no log for anybody.
constexpr uint32_t kRolesKeptByOrk = 0x2b0000;
constexpr uint32_t kRolesKeepNothing = 0x460000;
constexpr uint32_t kOrkTypeMask = 1;
constexpr uint32_t kUiTypeMask = 6;

bool gPostReport = true;
bool gCoreDumpOnPanic = true;
// Read again every second while looping, so a debugger can clear it.
volatile bool gLoopOnPanic = false;
int gBreakOnPanic = 0;
int gCoreDumpFlags = 0;
// Null means there is no core file to report; an empty name means one exists at a place not known.
// The string is owned here and freed when replaced.
char *gCoreFileName = nullptr;

bool gEndAtOnce = false;

// Entries so far into Panic_Exit and Panic_ExitV. Either one being above zero makes
// Panic_InProgress true.
int gPanicExitCount = 0;
int gPanicExitVCount = 0;

// Straight to descriptor 2: nothing buffered, nothing that may allocate.
void WriteStderr(const char *text, size_t length) {
  while (length > 0) {
    // A write may take only part of the text, so the loop goes on from where it stopped. An
    // interrupted call is retried; another failure is dropped, as there is nowhere left to report
    // it.
    ssize_t n = write(STDERR_FILENO, text, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void WriteStderr(const char *text) { WriteStderr(text, strlen(text)); }

[[noreturn]] void PanicLoop() {
  WriteStderr("Panic loop\n", 11);
  // _exit runs no exit handlers and flushes no stdio, which could enter the panic path again.
  _exit(1);
}

// The first mask wins when a role set matches both. With no keeper, because of the role or because
// no such thread was found, the setting is made in this process instead.
void KeepLog() {
  uint32_t roles = IPC_MyThreadRoleSet();
  IPCThread *keeper = nullptr;
  if (roles & kRolesKeptByOrk) {
    keeper = IPC_FindThreadByType(kOrkTypeMask);
  } else if (!(roles & kRolesKeepNothing)) {
    keeper = IPC_FindThreadByType(kUiTypeMask);
  }
  if (keeper != nullptr) {
    ORKfer_Send(kMsgLogSetAlwaysKeep, keeper, static_cast<int32_t>(1));
  } else {
    Log_SetAlwaysKeep(true);
  }
}

// Counts an entry into a panic path. A re-entry ends the process at once (the
// first one notes the loop in the log before); otherwise the text and a
// backtrace go to the log.
void LogPanicUnlessLooping(int *entries, const char *text) {
  // With a counter at 0 the text and backtrace are logged; at 1 the loop is noted and the process
  // ends; from 2 on it ends without touching the log, since logging may be what panicked.
  int before = (*entries)++;
  if (before == 1) {
    Log_WriteLine(text);
    Log_WriteLine("Panic loop\n");
  }
  if (before >= 1) {
    PanicLoop();
  }
  Log_WriteLine(text);
  Util_LogBacktrace(0);
}

}  // namespace

void Panic_Exit(const char *fmt, ...) {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  Str_TryFormatV(text, sizeof text, fmt, args);
  va_end(args);
  WriteStderr(text);
  if (gEndAtOnce) _exit(1);

  LogPanicUnlessLooping(&gPanicExitCount, text);
  KeepLog();
  if (gCoreDumpOnPanic) {
    Sig_DumpCore();
  }
  Panic_LoopOnPanic();
  Panic_PostReport(text);
  IPC_CloseAllExcept(nullptr);
  VThread_ExitSelf(1);
}

void Panic_ExitV(const char *fmt, va_list args) {
  char text[1024];
  Str_TryFormatV(text, sizeof text, fmt, args);
  WriteStderr(text);
  // The same status that exit(-1) below gives the parent, because only the low eight bits survive.
  if (gEndAtOnce) _exit(255);

  Log_StopThrottling();
  LogPanicUnlessLooping(&gPanicExitVCount, text);
  Log_SetAlwaysKeep(true);
  Panic_LoopOnPanic();
  Panic_PostReport(text);
  exit(-1);
}

bool Panic_InProgress() { return gPanicExitCount > 0 || gPanicExitVCount > 0; }

void Panic_LoadSettings() {
  gCoreDumpOnPanic = Preference_GetBool(true, "coreDumpOnPanic");
  gLoopOnPanic = Preference_GetBool(false, "panic.loopOnPanic");
  gBreakOnPanic = Preference_GetLong(0, "panic.breakOnPanic");
  gCoreDumpFlags = Preference_GetLong(0, "coreDumpFlags");
}

void Panic_SetEndAtOnceForTest(bool atOnce) { gEndAtOnce = atOnce; }

void Panic_SetPostReport(bool post) { gPostReport = post; }
void Panic_SetCoreDumpOnPanic(bool dump) { gCoreDumpOnPanic = dump; }
bool Panic_GetCoreDumpOnPanic() { return gCoreDumpOnPanic; }
int Panic_GetCoreDumpFlags() { return gCoreDumpFlags; }
void Panic_SetBreakOnPanic(bool brk) { gBreakOnPanic = brk ? 2 : 0; }
// The setter stores 2 or 0, but a loaded preference can hold other numbers: 1 reads as false here.
bool Panic_IsBreakOnPanic() { return gBreakOnPanic > 1; }

void Panic_SetCoreDumpFileName(const char *name) {
  free(gCoreFileName);
  gCoreFileName = name != nullptr ? UTIL_SAFE_STRDUP(name) : nullptr;
}

void Panic_LoopOnPanic() {
  if (!gLoopOnPanic) return;
  fprintf(stderr, "Looping pid=%d\n", static_cast<int>(getpid()));
  fflush(stderr);
  while (gLoopOnPanic) {
    sleep(1);
  }
}

// Appends the report piece by piece and posts once at the end. The support request names just what
// is known to exist: a log without a core asks for the log alone.
void Panic_PostReport(const char *text) {
  if (!gPostReport) return;
  const char *logName = Log_GetFileName();
  const char *threadName = VThread_CurName();

  // The text is always an argument, never a format: it may hold '%'.
  Msg_Append("@&!*@*@(msg.log.error.unrecoverable)%s%s unrecoverable error: (%s)\n%s",
             Msg_HasPendingText() ? "\n" : "", PRODUCT_NAME, threadName, text);
  if (logName != nullptr) {
    Msg_Append("@&!*@*@(msg.panic.haveLog)A log file is available in \"%s\".  ", logName);
  }
  if (gCoreFileName != nullptr) {
    if (gCoreFileName[0] != '\0') {
      Msg_Append("@&!*@*@(msg.panic.haveCore)A core file is available in \"%s\".  ",
                 gCoreFileName);
    } else {
      Msg_Append("@&!*@*@(msg.panic.haveCoreAnon)A core file is available somewhere.  ");
    }
  }
  bool haveCore = gCoreFileName != nullptr;
  if (logName != nullptr && haveCore) {
    Msg_Append("@&!*@*@(msg.panic.requestSupport.withLogAndCore)Please request support and "
               "include the contents of the log file and core file.  ");
  } else if (logName != nullptr) {
    Msg_Append("@&!*@*@(msg.panic.requestSupport.withLog)Please request support and include "
               "the contents of the log file.  ");
  } else if (haveCore) {
    Msg_Append("@&!*@*@(msg.panic.requestSupport.withCore)Please request support and include "
               "the contents of the core file.  ");
  } else {
    Msg_Append("@&!*@*@(msg.panic.requestSupport.withoutLog)Please request support.  ");
  }
  Msg_PostF(3, "@&!*@*@(msg.panic.response)We will respond on the basis of your support "
               "entitlement.\n");
}
