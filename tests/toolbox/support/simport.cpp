/*
 * Connects the toolbox's call port to a simulated hypervisor in two ways. SimPort installs a
 * backend whose functions copy the registers into the simulation's form, run the call and copy the
 * results back. TrapPort_Install clears the backend and catches the faults of real port
 * instructions, doing the same copying on the signal context. Both reach the simulation through
 * global pointers, so it must outlive its use.
 */
#include "support/simport.h"

#include <signal.h>
#include <ucontext.h>

#include <cstring>

namespace {

hostsim::Hypervisor *gSim = nullptr;

void Back(const hostsim::Regs &s, HostPort_Regs *r) {
  r->eax = s.eax;
  r->ebx = s.ebx;
  r->ecx = s.ecx;
  r->edx = s.edx;
  // esi and edi keep pointer width because they carry buffer addresses in the block calls; the
  // other registers are 32-bit.
  r->esi = static_cast<uintptr_t>(s.esi);
  r->edi = static_cast<uintptr_t>(s.edi);
  r->ebp = s.ebp;
}

void SimCall(HostPort_Regs *r) {
  hostsim::Regs s = SimRegsOf(*r);
  gSim->Call(s);
  Back(s, r);
}

void SimSend(HostPort_Regs *r) {
  hostsim::Regs s = SimRegsOf(*r);
  gSim->SendBlock(s, reinterpret_cast<const uint8_t *>(r->esi));
  Back(s, r);
}

void SimReceive(HostPort_Regs *r) {
  hostsim::Regs s = SimRegsOf(*r);
  gSim->ReceiveBlock(s, reinterpret_cast<uint8_t *>(r->edi));
  Back(s, r);
}

const HostPortBackend kSimBackend = {SimCall, SimSend, SimReceive};

hostsim::Hypervisor *gTrapSim = nullptr;
unsigned long gTrapCount = 0;

void TrapHandler(int, siginfo_t *, void *ctxp) {
  ucontext_t *ctx = static_cast<ucontext_t *>(ctxp);
  greg_t *g = ctx->uc_mcontext.gregs;
  const uint8_t *ip = reinterpret_cast<const uint8_t *>(g[REG_RIP]);
  hostsim::Regs s;
  s.eax = static_cast<uint32_t>(g[REG_RAX]);
  s.ebx = static_cast<uint32_t>(g[REG_RBX]);
  s.ecx = static_cast<uint32_t>(g[REG_RCX]);
  s.edx = static_cast<uint32_t>(g[REG_RDX]);
  s.esi = static_cast<uint64_t>(g[REG_RSI]);
  s.edi = static_cast<uint64_t>(g[REG_RDI]);
  s.ebp = static_cast<uint32_t>(g[REG_RBP]);
  int length;
  if (ip[0] == 0xED) {
    gTrapSim->Call(s);
    length = 1;
  } else if (ip[0] == 0xF3 && ip[1] == 0x6E) {
    gTrapSim->SendBlock(s, reinterpret_cast<const uint8_t *>(g[REG_RSI]));
    length = 2;
  } else if (ip[0] == 0xF3 && ip[1] == 0x6C) {
    gTrapSim->ReceiveBlock(s, reinterpret_cast<uint8_t *>(g[REG_RDI]));
    length = 2;
  } else {
    // Returning without moving the instruction pointer runs the same instruction again, and its
    // second fault then meets the default action and ends the process.
    signal(SIGSEGV, SIG_DFL);
    return;
  }
  ++gTrapCount;
  // A 32-bit register write clears the upper half, as the hardware's would.
  g[REG_RAX] = static_cast<greg_t>(s.eax);
  g[REG_RBX] = static_cast<greg_t>(s.ebx);
  g[REG_RCX] = static_cast<greg_t>(s.ecx);
  g[REG_RDX] = static_cast<greg_t>(s.edx);
  g[REG_RSI] = static_cast<greg_t>(s.esi);
  g[REG_RDI] = static_cast<greg_t>(s.edi);
  g[REG_RBP] = static_cast<greg_t>(s.ebp);
  // Steps past the emulated instruction, one byte for 0xED and two for the prefixed forms. Without
  // this it would fault again forever.
  g[REG_RIP] += length;
}

}  // namespace

hostsim::Regs SimRegsOf(const HostPort_Regs &r) {
  hostsim::Regs s;
  s.eax = r.eax;
  s.ebx = r.ebx;
  s.ecx = r.ecx;
  s.edx = r.edx;
  s.esi = r.esi;
  s.edi = r.edi;
  s.ebp = r.ebp;
  return s;
}

SimPort::SimPort() {
  // Set before the backend is installed, since SimCall and its siblings use gSim without a check.
  // The destructor undoes the two in reverse order.
  gSim = &hv;
  previous_ = HostPort_SetBackend(&kSimBackend);
}

SimPort::~SimPort() {
  HostPort_SetBackend(previous_);
  gSim = nullptr;
}

void TrapPort_Install(hostsim::Hypervisor *hv) {
  gTrapSim = hv;
  HostPort_SetBackend(nullptr);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = TrapHandler;
  // SA_SIGINFO supplies the register context. SA_NODEFER leaves SIGSEGV unblocked while the
  // handler runs.
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
}

unsigned long TrapPort_Count() { return gTrapCount; }
