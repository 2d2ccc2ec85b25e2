/*
 * Probes the call port, keeps the answer for later queries, then requests I/O privilege between
 * raising and dropping root. The answer does not decide whether the privilege is requested.
 * Start-up returns true whatever either step gave.
 */
#include "runtime/iopl.h"

#include <setjmp.h>
#include <sys/io.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>

#include "runtime/cred.h"
#include "runtime/sig.h"

namespace {

constexpr uint32_t kMagic = 0x4F524B68;
constexpr uint16_t kPort = 0x5658;
constexpr uint32_t kGetVersion = 10;

bool insideVM = false;
IOPLProbeFn probeFn = IOPLProbeCallPort;

}  // namespace

bool IOPLProbeCallPort() {
  volatile bool answered = false;
  // A fault jumps back here with a nonzero value, so the port read is skipped and answered stays
  // false.
  if (Sig_ArmFaultCatch(sigsetjmp(*Sig_ThreadJumpBuffer(), 1)) == 0) {
    uint32_t eax = kMagic;
    // Starts as the complement, so a register the port left untouched cannot pass the comparison
    // below.
    uint32_t ebx = ~kMagic;
    uint32_t ecx = kGetVersion;
    uint32_t edx = kPort;
    __asm__ __volatile__("inl %%dx, %%eax"
                         : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx)
                         :
                         : "memory");
    answered = ebx == kMagic;
  }
  Sig_DisarmFaultCatch();
  return answered;
}

void IOPLSetProbe(IOPLProbeFn probe) { probeFn = probe != nullptr ? probe : IOPLProbeCallPort; }

bool IOPL_Start() {
  insideVM = true;
  if (!probeFn()) insideVM = false;

  // Failures here are not looked at: a process without the privilege simply
  // goes on without it.
  CredRaised saved = CredRaiseRoot();
  errno = 0;
  int priority = getpriority(PRIO_PROCESS, 0);
  (void)iopl(3);
  (void)setpriority(PRIO_PROCESS, 0, priority);
  CredDropRoot(saved);
  return true;
}

bool IOPL_InsideVM() { return insideVM; }
