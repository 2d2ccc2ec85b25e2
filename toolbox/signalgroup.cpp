/*
 * Installs one handler for a list of signals and later restores what was there, with saved[i]
 * belonging to signals[i], so both calls need the same list in the same order.
 */
#include "toolbox/signalgroup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int Signal_SetGroupHandler(const int *signals, struct sigaction *saved, int count,
                           void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  // Without SA_RESTART, a blocking system call interrupted by the handler can fail with EINTR.
  action.sa_flags = 0;
  if (sigemptyset(&action.sa_mask) != 0) {
    fprintf(stderr, "Unable to empty a signal set: %s.\n\n", strerror(errno));
    return 0;
  }
  // The mask is completed before any action changes, so a bad signal number fails early, and one
  // signal's handler is not interrupted by another of the group.
  for (int i = 0; i < count; ++i) {
    if (sigaddset(&action.sa_mask, signals[i]) != 0) {
      fprintf(stderr, "Unable to add a signal to a signal set: %s.\n\n", strerror(errno));
      return 0;
    }
  }
  for (int i = 0; i < count; ++i) {
    if (sigaction(signals[i], &action, &saved[i]) != 0) {
      fprintf(stderr, "Unable to modify the handler of the signal %d: %s.\n\n", signals[i],
              strerror(errno));
      return 0;
    }
  }
  return 1;
}

int Signal_ResetGroupHandler(const int *signals, const struct sigaction *saved, int count) {
  for (int i = 0; i < count; ++i) {
    if (sigaction(signals[i], &saved[i], nullptr) != 0) {
      fprintf(stderr, "Unable to reset the handler of the signal %d: %s.\n\n", signals[i],
              strerror(errno));
      return 0;
    }
  }
  return 1;
}
