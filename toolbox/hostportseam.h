// HostPortSeam: the one point where the call port's backend is chosen. The
// program uses the real port instructions; test programs install a
// simulation (in process, or over a socket to tools/hostsim).
// Callers: HostPort's transfers; test set-up code.
// Never: choose a backend from the environment inside the library.
#pragma once

#include "toolbox/hostport.h"

struct HostPortBackend {
  void (*call)(HostPort_Regs *regs);
  void (*sendBlock)(HostPort_Regs *regs);
  void (*receiveBlock)(HostPort_Regs *regs);
};

// The real x86-64 port instructions.
extern const HostPortBackend kHostPortRealBackend;

// Installs a backend (none puts the real one back); returns the previous.
const HostPortBackend *HostPort_SetBackend(const HostPortBackend *backend);
