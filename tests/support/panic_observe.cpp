/*
 * Makes the log and panic paths visible as plain lines on standard error, and runs code in a
 * forked child whose standard error comes back through a pipe. The observers replace the log sink
 * and the message callbacks of the process they run in, so calling them inside such a child leaves
 * the parent untouched.
 */
#include "support/panic_observe.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/log.h"
#include "runtime/msg.h"
#include "runtime/panic.h"

namespace {

const char *gFailNeedle = nullptr;
const char *gFailText = nullptr;

void Echo(const char *prefix, const char *text) {
  // Builds the whole line first so that it goes out in a single write, bypassing stdio buffers.
  std::string line = std::string(prefix) + text;
  if (line.empty() || line.back() != '\n') line += '\n';
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

void LogSink(const char *text, void *) {
  Echo("LOG|", text);
  if (gFailNeedle != nullptr && strstr(text, gFailNeedle) != nullptr) {
    Panic_Exit("%s", gFailText);
  }
}

void Post(int severity, const char *text, const char *) {
  std::string prefix = "POST " + std::to_string(severity) + ":";
  Echo(prefix.c_str(), text);
}

}  // namespace

void PanicObserve_Start() {
  Panic_SetEndAtOnceForTest(false);
  struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  Panic_SetCoreDumpOnPanic(false);
  PanicObserve_EchoLog();
  MsgCallbacks callbacks;
  // Starts from the current callbacks so that only the two post functions change.
  Msg_GetCallbacks(&callbacks);
  callbacks.post = Post;
  callbacks.post2 = Post;
  Msg_SetCallbacks(&callbacks);
}

void PanicObserve_FailLogWrite(const char *needle, const char *panicText) {
  gFailNeedle = needle;
  gFailText = panicText;
}

void PanicObserve_EchoLog() { Log_SetCaptureSink(LogSink, nullptr); }

bool ChildRun::Exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

ChildRun RunInChild(const std::function<void()> &body) {
  int fds[2];
  if (pipe(fds) != 0) abort();
  // Unflushed stdio output would be copied into the child and could be written twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    body();
    _exit(0);
  }
  // The parent must drop its write end, or read would never report the end.
  close(fds[1]);
  ChildRun run{0, {}};
  char buf[4096];
  // Drains the pipe before waiting: a child blocked on a full pipe would never exit.
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      run.err.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}
