/*
 * Routes the process's signals through one handler and a table indexed by signal number. Sig_Init
 * fills the table, Sig_SetCallback changes an entry while signals are blocked, and the handler
 * picks by the entry's mode between a crash report, a callback on the spot and a pending count.
 * SigDispatch, called periodically by the poll loop, drains those counts, and a signal it delivers
 * is held back until its callback ends with Sig_Done. Two paths stand beside the table: a
 * per-thread jump buffer that turns a memory fault into a sigsetjmp return, and a core dump taken
 * in a forked child so that the parent keeps running.
 */
#include "runtime/sig.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include "misc/fatal.h"
#include "misc/str.h"
#include "misc/util.h"
#include "runtime/cred.h"
#include "runtime/log.h"
#include "runtime/panic.h"
#include "runtime/poll.h"
#include "runtime/vthread.h"

namespace {

// Usable indexes are 1 to 63, since signal numbers start at 1; SigHandler and Sig_SetCallback both
// check this range.
constexpr int SIG_NUM_RECORDS = 64;
constexpr int SIG_MODE_MASK = 0xf;
constexpr int SIG_CORE_WAIT_NOTICE_S = 11;
constexpr int SIG_CORE_WAIT_LIMIT_S = 120;

// Fields are volatile because the handler may change them between two instructions of the code it
// interrupts. Code that updates several of them together blocks signals first.
struct SigRecord {
  volatile int mode;
  volatile bool chain;
  // Occurrences counted but not yet delivered. Each change here must be matched in
  // sigTotalPending, which holds the sum over the table.
  volatile int pending;
  // Set just before a deferred callback runs and cleared only by Sig_Done. While it is set,
  // further occurrences pile up in pending, so a callback that never calls Sig_Done gets no second
  // delivery.
  volatile bool delivering;
  SigCallback callback;
  void *clientData;
  // What Sig_Init replaced, for chaining. It stays zeroed for signals Sig_Init skips, which reads
  // as SIG_DFL, so there is nothing to call.
  struct sigaction previous;
};

SigRecord sigRecords[SIG_NUM_RECORDS];
bool sigInitialised;
sigset_t sigFullSet;
volatile int sigTotalPending;
// Above zero, a deferred signal may run its callback inside the handler instead of waiting for the
// main loop.
volatile int sigImmediateDepth;
volatile int sigCrashCount;
// The context of the last crash, kept for a debugger.
ucontext_t sigCrashContext;
SigCoreDumpHook sigCoreDumpHook;
void *sigCoreDumpHookData;

// Kept per thread because a jump may only land in a live frame on the stack of the thread that
// faulted.
struct SigFaultCatch {
  bool armed;
  sigjmp_buf jump;
};
thread_local SigFaultCatch sigFaultCatch;

void SigMaskChange(int how, const sigset_t *set, sigset_t *old) {
  // pthread_sigmask returns its error code and leaves errno alone, so the returned value is what
  // gets logged.
  int err = pthread_sigmask(how, set, old);
  if (err != 0) {
    Log_Printf("SIG sigprocmask failed: %s\n", strerror(err));
    ASSERT(false);
  }
}

void SigAction(int sig, const struct sigaction *act, struct sigaction *old) {
  if (sigaction(sig, act, old) != 0) {
    Log_Printf("SIG sigaction failed on signal %d: %s\n", sig, strerror(errno));
    ASSERT(false);
  }
}

// SA_SIGINFO tells which member of the handler union is in use. SIG_DFL and SIG_IGN are marker
// values, not functions, and calling one would crash.
bool SigIsHandlerFunction(const struct sigaction &sa) {
  if (sa.sa_flags & SA_SIGINFO) {
    return sa.sa_sigaction != nullptr;
  }
  return sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
}

void SigCallPrevious(int sig, siginfo_t *info, void *context) {
  const struct sigaction &prev = sigRecords[sig].previous;
  if (!SigIsHandlerFunction(prev)) {
    return;
  }
  if (prev.sa_flags & SA_SIGINFO) {
    prev.sa_sigaction(sig, info, context);
  } else {
    prev.sa_handler(sig);
  }
}

// One word of the interrupted stack, read as it is: the words above the
// stack pointer belong to frames a sanitizer guards with poisoned zones,
// which the report must show, not trip over.
__attribute__((no_sanitize("address", "hwaddress"), noinline)) uint64_t SigStackWord(
    const uint64_t *slot) {
  return *static_cast<const volatile uint64_t *>(slot);
}

uintptr_t SigContextIp(const ucontext_t *uc) {
  return uc != nullptr ? static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]) : 0;
}

// A line built without stdio, locale, time or the heap, for use inside a
// signal handler.
struct SigSafeLine {
  // Text beyond 160 bytes is cut. The buffer is not null-terminated, so only len tells where the
  // line ends.
  char buf[160];
  size_t len = 0;

  void Text(const char *s) {
    while (*s != '\0' && len < sizeof buf) {
      buf[len++] = *s++;
    }
  }
  void Decimal(long v) {
    char digits[24];
    int n = 0;
    // Negating as unsigned keeps the smallest long well defined. For -15, u is 15, the digits are
    // collected as 5 then 1, and they are copied out backwards after the minus sign.
    unsigned long u = v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0 && len < sizeof buf) {
      buf[len++] = '-';
    }
    while (n > 0 && len < sizeof buf) {
      buf[len++] = digits[--n];
    }
  }
  // At least minDigits hexadecimal digits, as "%0*lx" would give.
  void Hex(uintptr_t v, int minDigits) {
    char digits[2 * sizeof v];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v != 0);
    // For 0x4a with minDigits 8 the loop above leaves "a4"; six zeros are added, and reading
    // backwards gives 0000004a.
    while (n < minDigits && n < static_cast<int>(sizeof digits)) {
      digits[n++] = '0';
    }
    while (n > 0 && len < sizeof buf) {
      buf[len++] = digits[--n];
    }
  }
};

// Writes straight to the log's descriptor: a terminal signal may land while
// the log's own writer (or malloc, or localtime) holds a lock.
void SigWriteSafeLine(const SigSafeLine &line) {
  int fd = Log_GetFd();
  if (fd < 0) {
    return;
  }
  size_t done = 0;
  // write may take only part of the line or be interrupted, so the loop resumes at done. On other
  // errors the rest of the line is dropped, as there is nowhere left to report to.
  while (done < line.len) {
    ssize_t n = write(fd, line.buf + done, line.len - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
}

void SigCrashReport(int sig, ucontext_t *uc) {
  int savedErrno = errno;
  // Taken before the effective id is lowered, because the terminal-signal path below needs it to
  // know whether to put root back.
  bool wasRoot = geteuid() == 0;
  bool lowered = geteuid() != getuid();
  if (lowered) {
    Cred_SetResUid(static_cast<uid_t>(-1), getuid(), static_cast<uid_t>(-1));
  }
  int tid = static_cast<int>(Util_CurrentTid());
  uintptr_t ip = SigContextIp(uc);

  // A count above 1 means an earlier report has not finished. The second entry panics with a short
  // message instead of a full report; from the third on even the panic is given up and the thread
  // just exits.
  int entry = sigCrashCount + 1;
  sigCrashCount = entry;
  if (entry == 2) {
    Panic_Exit("Loop on signal %d -- tid %d at 0x%08lx.\n", sig, tid,
               static_cast<unsigned long>(ip));
  } else if (entry > 2) {
    VThread_ExitSelf(1);
  }
  if (uc != nullptr) {
    memcpy(static_cast<void *>(&sigCrashContext), uc, sizeof sigCrashContext);
  }

  // These signals ask the process to end or stop and may interrupt any code, so this branch avoids
  // Log_Printf and lets the default action happen. With SIGTSTP the process stops inside
  // Sig_Reraise and, once continued, returns here.
  if (sig == SIGHUP || sig == SIGINT || sig == SIGTERM || sig == SIGTSTP) {
    SigSafeLine line;
    line.Text("Caught signal ");
    line.Decimal(sig);
    line.Text(" -- tid ");
    line.Decimal(tid);
    line.Text(" (eip 0x");
    line.Hex(ip, 8);
    line.Text(")\n");
    SigWriteSafeLine(line);
    Sig_Reraise(sig);
    if (lowered) {
      Cred_SetResUid(static_cast<uid_t>(-1), wasRoot ? 0 : getuid(), static_cast<uid_t>(-1));
    }
    // Without this reset, the next SIGTSTP after a continue would be counted as entry 2 and end in
    // the loop panic.
    sigCrashCount = 0;
    errno = savedErrno;
    return;
  }

  Log_StopThrottling();
  Log_Printf("Caught signal %d -- tid %d\n", sig, tid);
  if (uc != nullptr) {
    const greg_t *r = uc->uc_mcontext.gregs;
    Log_Printf("SIGNAL: eip 0x%lx esp 0x%lx ebp 0x%lx\n", static_cast<unsigned long>(r[REG_RIP]),
               static_cast<unsigned long>(r[REG_RSP]), static_cast<unsigned long>(r[REG_RBP]));
    Log_Printf("SIGNAL: eax 0x%lx ebx 0x%lx ecx 0x%lx edx 0x%lx esi 0x%lx edi 0x%lx\n",
               static_cast<unsigned long>(r[REG_RAX]), static_cast<unsigned long>(r[REG_RBX]),
               static_cast<unsigned long>(r[REG_RCX]), static_cast<unsigned long>(r[REG_RDX]),
               static_cast<unsigned long>(r[REG_RSI]), static_cast<unsigned long>(r[REG_RDI]));
    // Stack slots are 64 bits wide here: 32 of them, four a line.
    const uint64_t *sp = reinterpret_cast<const uint64_t *>(r[REG_RSP]);
    for (int i = 0; i < 32; i += 4) {
      Log_Printf("SIGNAL: stack %p : 0x%08" PRIx64 " 0x%08" PRIx64 " 0x%08" PRIx64
                 " 0x%08" PRIx64 "\n",
                 static_cast<const void *>(sp + i), SigStackWord(sp + i), SigStackWord(sp + i + 1),
                 SigStackWord(sp + i + 2), SigStackWord(sp + i + 3));
    }
  }
  Util_LogBacktrace(0);
  // The handler runs with all signals blocked, because Sig_Init installs it with a full mask. This
  // opens all but SIGPROF, so that a fault during the panic reaches SigHandler and its loop check;
  // a blocked fault would make the kernel kill the process at once.
  sigset_t onlyProf;
  sigemptyset(&onlyProf);
  sigaddset(&onlyProf, SIGPROF);
  SigMaskChange(SIG_SETMASK, &onlyProf, nullptr);
  Panic_Exit("Unexpected signal: %d.\n", sig);
}

void SigHandler(int sig, siginfo_t *info, void *context) {
  ucontext_t *uc = static_cast<ucontext_t *>(context);
  // Tested before the table, so an armed thread's fault never becomes a crash report. The jump
  // makes sigsetjmp return the signal number and restores the mask saved there, undoing the
  // handler's full block.
  if ((sig == SIGSEGV || sig == SIGBUS) && sigFaultCatch.armed) {
    siglongjmp(sigFaultCatch.jump, sig);
  }
  if (sig <= 0 || sig >= SIG_NUM_RECORDS) {
    return;
  }
  SigRecord &rec = sigRecords[sig];
  switch (rec.mode) {
    case SIG_MODE_CRASH:
      if (rec.chain) {
        SigCallPrevious(sig, info, context);
      } else {
        SigCrashReport(sig, uc);
      }
      break;
    case SIG_MODE_DEFERRED:
      // The signal is counted first. If immediate delivery is allowed and the last delivery is
      // finished, the count is taken back and the callback runs here; otherwise the count stays
      // for SigDispatch.
      rec.pending = rec.pending + 1;
      sigTotalPending = sigTotalPending + 1;
      if (sigImmediateDepth > 0) {
        if (rec.delivering) {
          Log_Printf("Serial signal %d delayed.\n", sig);
        } else {
          rec.pending = rec.pending - 1;
          sigTotalPending = sigTotalPending - 1;
          rec.delivering = true;
          rec.callback(sig, rec.clientData);
        }
      }
      break;
    // The previous handler runs before the callback. This mode neither counts the signal nor looks
    // at delivering.
    case SIG_MODE_IMMEDIATE:
      if (rec.chain) {
        SigCallPrevious(sig, info, context);
      }
      rec.callback(sig, rec.clientData);
      break;
    default:
      break;
  }
}

// Delivers deferred signals from the main loop, lowest number first, one
// occurrence at a time; a signal waits while its last delivery is unfinished.
void SigDispatch(void *) {
  while (sigTotalPending != 0) {
    sigset_t old;
    // Choosing a signal and lowering both counts must not be interrupted by the handler, which
    // changes the same fields.
    SigMaskChange(SIG_BLOCK, &sigFullSet, &old);
    int sig = 1;
    for (; sig < SIG_NUM_RECORDS; sig++) {
      if (sigRecords[sig].pending > 0 && !sigRecords[sig].delivering) {
        break;
      }
    }
    // Pending signals remain, but each is still being delivered. Returning leaves them for a later
    // poll; looping on would spin, since sigTotalPending is not zero.
    if (sig == SIG_NUM_RECORDS) {
      SigMaskChange(SIG_SETMASK, &old, nullptr);
      return;
    }
    SigRecord &rec = sigRecords[sig];
    rec.pending = rec.pending - 1;
    sigTotalPending = sigTotalPending - 1;
    rec.delivering = true;
    // Copied while signals are blocked, so the callback and its data belong together. The old mask
    // returns before the call, letting new signals arrive while the callback runs.
    SigCallback callback = rec.callback;
    void *clientData = rec.clientData;
    SigMaskChange(SIG_SETMASK, &old, nullptr);
    if (callback != nullptr) {
      callback(sig, clientData);
    }
  }
}

// The monitor device that could lift the core-size limit for us belongs to
// a virtual-machine process; this process has none, so asking always fails.
bool SigMonitorAllowCoreDump() { return false; }

[[noreturn]] void SigCoreDumpChild(bool doubt) {
  if (sigCoreDumpHook != nullptr) {
    sigCoreDumpHook(sigCoreDumpHookData);
  }
  uid_t ruid = getuid();
  // A core written with a raised effective id could hold what only root may
  // read: when the id cannot be dropped, this child dumps nothing.
  if (Cred_SetResUid(static_cast<uid_t>(-1), ruid, static_cast<uid_t>(-1)) != 0) {
    _exit(1);
  }
  // If the effective id can be raised to root again, the dump counts as doubtful, which only
  // changes the log line's wording. The id is lowered once more before the abort, and if that
  // fails the child exits without a core.
  if (!SigMonitorAllowCoreDump()) {
    if (Cred_SetResUid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) == 0) {
      doubt = true;
    }
    if (Cred_SetResUid(static_cast<uid_t>(-1), ruid, static_cast<uid_t>(-1)) != 0) {
      _exit(1);
    }
  }
  Log_Printf("%s core...\n", doubt ? "Attempting to dump" : "Dumping");
  // The child has to die by the signal itself, since the parent checks for that. The exit below is
  // reached only when the abort did not end it.
  Sig_Reraise(SIGABRT);
  _exit(1);
}

}  // namespace

bool Sig_Init() {
  if (sigInitialised) {
    Log_Printf("Sig_Init already initialized \n");
    return true;
  }
  sigInitialised = true;
  sigfillset(&sigFullSet);
  sigset_t old;
  // Held until the loop ends, so that no signal reaches the handler on this thread while the table
  // is half filled.
  SigMaskChange(SIG_BLOCK, &sigFullSet, &old);
  for (int sig = 1; sig <= 29; sig++) {
    switch (sig) {
      // SIGKILL and SIGSTOP cannot be caught: sigaction would fail on them and SigAction would
      // assert.
      case SIGTRAP:
      case SIGKILL:
      case SIGCONT:
      case SIGSTOP:
      case SIGPROF:
      case SIGWINCH:
        continue;
      default:
        break;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    // The full mask keeps a second signal from nesting inside the handler on the same thread;
    // SA_RESTART lets many interrupted system calls resume by themselves.
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // Ignored: a write to a closed pipe then fails with EPIPE and a write
    // past the file-size limit with EFBIG, which their writers handle,
    // instead of ending the process (a log that cannot grow must not end a
    // session).
    if (sig == SIGPIPE || sig == SIGCHLD || sig == SIGTTIN || sig == SIGTTOU || sig == SIGXFSZ) {
      sa.sa_handler = SIG_IGN;
    } else {
      sa.sa_flags |= SA_SIGINFO;
      sa.sa_sigaction = SigHandler;
      // Set before the handler goes in. Sig_SetCallback accepts a callback only for a record in
      // this mode; ignored and skipped signals stay at mode 0.
      sigRecords[sig].mode = SIG_MODE_CRASH;
    }
    SigAction(sig, &sa, &sigRecords[sig].previous);
  }
  SigMaskChange(SIG_SETMASK, &old, nullptr);
  Poll_AddCallback(POLL_CS_MAIN_AND_NESTED, POLL_FLAG_PERIODIC, SigDispatch, nullptr,
                   POLL_MAIN_LOOP, 0, nullptr);
  return true;
}

void Sig_IgnoreFileSizeLimit() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = SIG_IGN;
  SigAction(SIGXFSZ, &sa, nullptr);
}

// The handlers stay installed. Deferred signals are still counted afterwards, but the main loop no
// longer drains them.
void Sig_Exit() {
  Poll_RemoveCallback(POLL_CS_MAIN_AND_NESTED, POLL_FLAG_PERIODIC, SigDispatch, nullptr,
                      POLL_MAIN_LOOP);
}

void Sig_SetCallback(int sig, int modeAndFlags, SigCallback callback, void *clientData) {
  ASSERT(sig > 0 && sig < SIG_NUM_RECORDS);
  // For example 0x12 splits into mode 2, deferred, with the chain bit set.
  int mode = modeAndFlags & SIG_MODE_MASK;
  bool chain = (modeAndFlags & SIG_FLAG_CHAIN) != 0;
  sigset_t all, old;
  sigfillset(&all);
  SigMaskChange(SIG_BLOCK, &all, &old);
  SigRecord &rec = sigRecords[sig];
  if (mode == SIG_MODE_CRASH) {
    // Pending occurrences would have no callback to go to, so they leave the total as well;
    // otherwise it would never return to zero.
    if (rec.mode == SIG_MODE_DEFERRED && rec.pending > 0) {
      Log_Warn("Dropping unhandled signal %d.\n", sig);
      sigTotalPending = sigTotalPending - rec.pending;
      rec.pending = 0;
    }
    rec.callback = nullptr;
    rec.clientData = nullptr;
  } else {
    // Going from one callback to another needs a step through SIG_MODE_CRASH, which clears the
    // first.
    ASSERT(rec.mode == SIG_MODE_CRASH);
    ASSERT(mode != SIG_MODE_REFUSED);
    rec.callback = callback;
    rec.clientData = clientData;
  }
  rec.chain = chain;
  rec.mode = mode;
  SigMaskChange(SIG_SETMASK, &old, nullptr);
}

void Sig_Done(int sig) {
  ASSERT(sig > 0 && sig < SIG_NUM_RECORDS);
  sigRecords[sig].delivering = false;
}

// For a callback that declines a signal: it logs, then ends the delivery just as Sig_Done does.
void Sig_Ignored(int sig, const char *reason) {
  int tid = static_cast<int>(Util_CurrentTid());
  if (reason != nullptr) {
    Log_Printf("Ignored signal %d -- tid %d (%s).\n", sig, tid, reason);
  } else {
    Log_Printf("Ignored signal %d -- tid %d.\n", sig, tid);
  }
  Sig_Done(sig);
}

// Calls nest and must be paired: each true needs a later false.
void Sig_AllowImmediate(bool allow) {
  sigImmediateDepth = sigImmediateDepth + (allow ? 1 : -1);
}

void Sig_SetCoreDumpHook(SigCoreDumpHook hook, void *clientData) {
  sigCoreDumpHook = hook;
  sigCoreDumpHookData = hook != nullptr ? clientData : nullptr;
}

void Sig_BlockAll(sigset_t *oldMask) {
  sigset_t all;
  sigfillset(&all);
  SigMaskChange(SIG_BLOCK, &all, oldMask);
}

void Sig_Block(int sig, sigset_t *oldMask) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  SigMaskChange(SIG_BLOCK, &set, oldMask);
}

void Sig_Unblock(int sig, sigset_t *oldMask) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  SigMaskChange(SIG_UNBLOCK, &set, oldMask);
}

void Sig_SetMask(const sigset_t *mask) { SigMaskChange(SIG_SETMASK, mask, nullptr); }

// Fault signals such as SIGSEGV stay open. ThreadBody calls this so that signals sent to the whole
// process go to threads that have not blocked them.
void Sig_BlockAsyncSignals() {
  static const int asyncSignals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                                     SIGTSTP, SIGURG, SIGVTALRM, SIGIO,   SIGTERM};
  sigset_t set;
  sigemptyset(&set);
  for (int sig : asyncSignals) {
    sigaddset(&set, sig);
  }
  SigMaskChange(SIG_BLOCK, &set, nullptr);
}

void Sig_Reraise(int sig) {
  struct sigaction dfl, kept;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  SigAction(sig, &dfl, &kept);
  // Aimed at this thread alone. Inside the handler the signal is blocked, so it stays pending
  // until the unblock below, which is where the default action strikes. The lines after that
  // matter only if the process survives.
  syscall(SYS_tgkill, static_cast<pid_t>(getpid()), static_cast<pid_t>(syscall(SYS_gettid)), sig);
  sigset_t old, set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  SigMaskChange(SIG_UNBLOCK, &set, &old);
  SigMaskChange(SIG_SETMASK, &old, nullptr);
  SigAction(sig, &kept, nullptr);
}

int Sig_DumpCore() {
  bool doubt = false;
  struct rlimit limit;
  if (getrlimit(RLIMIT_CORE, &limit) != 0) {
    Log_Printf("Unable to get core dump limit: %s.\n", strerror(errno));
    doubt = true;
  } else if (limit.rlim_cur != RLIM_INFINITY) {
    Log_Printf("Core dump limit is %lu kb.\n", static_cast<unsigned long>(limit.rlim_cur / 1024));
    doubt = true;
  }

  // With SIGCHLD ignored, as Sig_Init leaves it, the kernel would discard the child's status and
  // waitpid would fail with ECHILD. The old setting is put back on each return.
  struct sigaction dfl, oldChld;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGCHLD, &dfl, &oldChld);

  pid_t child = static_cast<pid_t>(syscall(SYS_fork));
  if (child < 0) {
    Log_Printf("Fork failed: %s\n", strerror(errno));
    sigaction(SIGCHLD, &oldChld, nullptr);
    return -1;
  }
  if (child == 0) {
    SigCoreDumpChild(doubt);
  }

  int result = -1;
  // Polls once a second, logs from second 11 on and gives up at second 120. The result stays -1
  // unless the child left a core.
  for (int seconds = 0;; seconds++) {
    int status = 0;
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) {
      // An abort with a core gives status 0x86 on Linux, signal 6 plus the core flag 0x80; a plain
      // _exit(1) gives 0x100 and counts as failure.
      if (WIFSIGNALED(status) && WCOREDUMP(status)) {
        result = child;
      } else {
        Log_Printf("Child process %d failed to dump core (status %#x).\n", child,
                   static_cast<unsigned>(status));
      }
      break;
    }
    if (r < 0) {
      Log_Printf("Failed to wait for child process %d: %s.\n", child, strerror(errno));
      break;
    }
    if (r != 0) {
      Log_Printf("Wait for child process %d returned %d.\n", child, r);
      break;
    }
    if (seconds >= SIG_CORE_WAIT_LIMIT_S) {
      Log_Printf("Timed out waiting for child process %d.\n", child);
      break;
    }
    if (seconds >= SIG_CORE_WAIT_NOTICE_S) {
      Log_Printf("Waiting for child process %d to dump core...\n", child);
    }
    sleep(1);
  }
  sigaction(SIGCHLD, &oldChld, nullptr);

  if (result > 0) {
    char cwd[4096];
    char name[4096 + 32];
    if (getcwd(cwd, sizeof cwd) != nullptr) {
      // The name is built, not looked up: child 4242 in /tmp gives /tmp/core.4242.
      Str_BoundedFormat(name, sizeof name, "%s/core.%d", cwd, result);
    } else {
      name[0] = '\0';
    }
    Panic_SetCoreDumpFileName(name);
  }
  return result;
}

// Handed out because sigsetjmp must be called in the caller's own frame, which has to stay live
// while the catch is armed.
sigjmp_buf *Sig_ThreadJumpBuffer() { return &sigFaultCatch.jump; }

int Sig_ArmFaultCatch(int setjmpValue) {
  // The direct return of sigsetjmp is 0 and arms the catch. After a jump the value is the signal
  // number, so the same call disarms it and a further fault is treated as a crash.
  sigFaultCatch.armed = setjmpValue == 0;
  return setjmpValue;
}

// Call this before the function that called sigsetjmp returns, or a later fault would jump into a
// dead frame.
void Sig_DisarmFaultCatch() { sigFaultCatch.armed = false; }
