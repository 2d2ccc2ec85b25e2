// Test backends of the toolbox's call port: the in-process simulated
// hypervisor (SimPort) and the trap-and-emulate harness (TrapPort) that runs
// the real port instructions and serves their faults from the simulation.
#pragma once

#include "hypervisor.h"
#include "toolbox/hostportseam.h"

// Installs the simulation as the call port's backend for its lifetime.
class SimPort {
 public:
  SimPort();
  ~SimPort();
  SimPort(const SimPort &) = delete;
  SimPort &operator=(const SimPort &) = delete;
  hostsim::Hypervisor hv;

 private:
  const HostPortBackend *previous_;
};

// Serves every faulting port instruction of this process from the given
// simulation: a SIGSEGV handler decodes "in eax, dx", "rep outsb" and
// "rep insb" at the instruction pointer, runs the simulation, writes the
// result registers into the signal context and steps over the instruction.
// Any other fault falls back to the default action. Use in a child process.
void TrapPort_Install(hostsim::Hypervisor *hv);
// Number of instructions emulated so far.
unsigned long TrapPort_Count();

hostsim::Regs SimRegsOf(const HostPort_Regs &r);
