// Death-test helpers for the panic path: called inside the death test's child,
// they make what the path does visible on standard error, where the parent's
// EXPECT_EXIT matches it. No core is dumped.
//   EXPECT_EXIT({ PanicObserve_Start(); PANIC(); },
//               ::testing::ExitedWithCode(1), "POST 3:.*");
#pragma once

#include <functional>
#include <string>

// Lets a fatal error take the whole panic path (the test build otherwise
// ends it at once), turns the core dump off, echoes every text offered to
// the log as "LOG|" text, and every posted message as "POST <severity>:"
// text.
void PanicObserve_Start();
// From now on, a log text containing needle raises a fatal error with the
// given text from inside the log write (after it was echoed).
void PanicObserve_FailLogWrite(const char *needle, const char *panicText);

// Echoes every text offered to the log to standard error as "LOG|" text.
void PanicObserve_EchoLog();

// Runs body in a forked child whose standard error is captured; a body that
// returns ends the child with status 0. For paths that end the process.
struct ChildRun {
  int status;       // as waitpid gives it
  std::string err;  // everything the child wrote to standard error
  bool Exited(int code) const;
};
ChildRun RunInChild(const std::function<void()> &body);
