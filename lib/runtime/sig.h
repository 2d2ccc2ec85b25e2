// Sig owns the process's POSIX signal handling and core dumps: handlers only
// count a signal or write a crash report, deferred signals reach their
// callbacks from a Poll main-loop callback, and the panic path asks it for a
// core file. Nothing outside this module installs signal handlers.
#pragma once

#include <csetjmp>
#include <csignal>

// Modes of a signal record (the low four bits given to Sig_SetCallback).
enum SigMode {
  SIG_MODE_NONE = 0,       // not handled
  SIG_MODE_CRASH = 1,      // crash report
  SIG_MODE_DEFERRED = 2,   // counted, delivered from the main loop
  SIG_MODE_REFUSED = 3,    // never accepted by Sig_SetCallback
  SIG_MODE_IMMEDIATE = 4,  // delivered in the handler
};
// Bit 4 of the mode word: chain to the handler installed before Sig_Init.
constexpr int SIG_FLAG_CHAIN = 0x10;

typedef void (*SigCallback)(int sig, void *clientData);
typedef void (*SigCoreDumpHook)(void *clientData);

// Installs the handlers and registers the dispatcher; returns true (also on
// a repeated call, which only logs).
bool Sig_Init();
// Ignores SIGXFSZ at once, as Sig_Init will: a process that writes its log
// before its module table runs calls it first, so that a write past the
// file-size limit fails with EFBIG instead of ending the process.
void Sig_IgnoreFileSizeLimit();
// Removes the dispatcher's Poll registration.
void Sig_Exit();
void Sig_SetCallback(int sig, int modeAndFlags, SigCallback callback, void *clientData);
// A deferred or immediate callback calls this once it has handled the signal.
void Sig_Done(int sig);
void Sig_Ignored(int sig, const char *reason);
void Sig_AllowImmediate(bool allow);
void Sig_SetCoreDumpHook(SigCoreDumpHook hook, void *clientData);

// Signal masks of the calling thread; a failure is fatal after a log line.
void Sig_BlockAll(sigset_t *oldMask);
void Sig_Block(int sig, sigset_t *oldMask);
void Sig_Unblock(int sig, sigset_t *oldMask);
void Sig_SetMask(const sigset_t *mask);
void Sig_BlockAsyncSignals();

// Delivers sig to the calling thread with its default action.
void Sig_Reraise(int sig);

// Has a forked child dump core; returns the child's id when it did (the core
// file's name goes to the panic path), else -1.
int Sig_DumpCore();

// Per-thread fault catch: sigsetjmp(*Sig_ThreadJumpBuffer(), 1), then pass
// its result to Sig_ArmFaultCatch; a caught SIGSEGV/SIGBUS returns there.
sigjmp_buf *Sig_ThreadJumpBuffer();
int Sig_ArmFaultCatch(int setjmpValue);
void Sig_DisarmFaultCatch();
