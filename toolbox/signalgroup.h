// SignalGroup: one handler for a list of signals, with the previous actions
// saved so they can be put back. Used by the start-up (the six exit signals)
// and by the virtual-machine check (a SIGSEGV guard around the first port
// call).
// Never: leave a failure unreported (each one writes its reason to stderr).
#pragma once

#include <signal.h>

// 1 on success; 0 after writing the reason to standard error (actions
// already replaced stay replaced).
int Signal_SetGroupHandler(const int *signals, struct sigaction *saved, int count,
                           void (*handler)(int));
// Puts the saved actions back, signal by signal; 1 on success, 0 on failure.
int Signal_ResetGroupHandler(const int *signals, const struct sigaction *saved, int count);
