// The command line of the test peers under tools/ and starting the other
// end of a session: a socketpair whose one end a child program gets as
// "--fd N" after its own arguments (or in place of "{fd}" in them); a
// program that cannot be started is told, not taken for a session. Process
// plumbing only: no wire format and nothing of lib/, so that peers written
// apart from the library may share it.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/toolargs.h"

// Where the child program finds its end of the socketpair.
enum class PeerSpawnFd {
  kAppended,  // "--fd N" after its own arguments
  kInPlace,   // "{fd}" in its arguments becomes N
};

// Runs argv (program first, looked up in PATH when it has no slash) on the
// far end of a new socketpair and returns the near end. -1, with the reason
// in *why, when no pair could be made, fork failed or the program could not
// be started (the system's reason: the errno of the exec, or of handing the
// child its end, passed back through a pipe that a successful exec
// closes). *child is the running child's pid, or -1.
inline int PeerSpawn_Start(const std::vector<std::string> &argv, PeerSpawnFd where,
                           pid_t *child, std::string *why) {
  *child = -1;
  if (argv.empty()) return *why = "no program to run", -1;
  int sv[2], report[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return *why = std::string("no socketpair: ") + strerror(errno), -1;
  }
  if (pipe2(report, O_CLOEXEC) != 0) {
    *why = std::string("no pipe: ") + strerror(errno);
    close(sv[0]);
    close(sv[1]);
    return -1;
  }
  // Built before the fork: the child only execs or reports.
  std::string n = std::to_string(sv[1]);
  std::vector<std::string> words = argv;
  for (std::string &w : words) {
    for (size_t at; where == PeerSpawnFd::kInPlace && (at = w.find("{fd}")) != std::string::npos;) {
      w.replace(at, 4, n);
    }
  }
  if (where == PeerSpawnFd::kAppended) {
    words.push_back("--fd");
    words.push_back(n);
  }
  std::vector<char *> cargs;
  for (std::string &w : words) cargs.push_back(w.data());
  cargs.push_back(nullptr);
  // What the child reports when it cannot go on: the step that failed and
  // its errno. Any end of the child before its exec is told this way, or
  // the parent would take a child that never ran the program as started.
  enum Step : int { kExec, kHandOver };
  *child = fork();
  if (*child == 0) {
    int failed[2] = {kHandOver, 0};
    // The child's end alone survives the exec.
    int flags = fcntl(sv[1], F_GETFD);
    if (flags != -1 && fcntl(sv[1], F_SETFD, flags & ~FD_CLOEXEC) != -1) {
      execvp(cargs[0], cargs.data());
      failed[0] = kExec;
    }
    failed[1] = errno;
    ssize_t w = write(report[1], failed, sizeof failed);
    (void)w;
    _exit(127);
  }
  int forkErrno = errno;
  close(sv[1]);
  close(report[1]);
  if (*child < 0) {
    close(sv[0]);
    close(report[0]);
    return *why = std::string("cannot fork: ") + strerror(forkErrno), -1;
  }
  int failed[2] = {0, 0};
  ssize_t got;
  do {
    got = read(report[0], failed, sizeof failed);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof failed)) {
    waitpid(*child, nullptr, 0);
    *child = -1;
    close(sv[0]);
    return *why = (failed[0] == kHandOver ? "cannot hand " + argv[0] + " its descriptor: "
                                          : "cannot run " + argv[0] + ": ") +
                  strerror(failed[1]),
           -1;
  }
  // The near end stays with this process only, not with what it runs later.
  return sv[0];
}

// --fd N, or --spawn PROGRAM ARGS... (the rest of the line), --script FILE
// for the peers that read a script, --help, and the flags a program adds of
// its own (a value flag fills *value, a plain one sets *on).
struct PeerArgs {
  int fd = -1;
  const char *script = nullptr;
  std::vector<std::string> spawn;
  bool help = false;
};

struct PeerFlag {
  const char *name;
  bool *on;            // a plain flag, or null
  std::string *value;  // a flag with a value, or null
};

// False, with the reason in *why, on an option the program does not take,
// a missing value, a descriptor that is not open or a script that cannot be
// read. --help stops the parse.
inline bool PeerArgs_Parse(int argc, char **argv, bool takesScript, PeerArgs *args,
                           std::string *why, const std::vector<PeerFlag> &own = {}) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool hasValue = i + 1 < argc;
    const PeerFlag *flag = nullptr;
    for (const PeerFlag &f : own) {
      if (a == f.name) flag = &f;
    }
    if (a == "--help" || a == "-h") {
      args->help = true;
      return true;
    } else if (flag != nullptr && flag->on != nullptr) {
      *flag->on = true;
    } else if (flag != nullptr) {
      if (!hasValue) return *why = a + " needs a value", false;
      *flag->value = argv[++i];
    } else if (a == "--fd") {
      if (!hasValue) return *why = "--fd needs a descriptor number", false;
      if (!ToolArgs_Fd(argv[++i], &args->fd)) {
        return *why = std::string("--fd ") + argv[i] + ": not an open descriptor", false;
      }
    } else if (takesScript && a == "--script") {
      if (!hasValue) return *why = "--script needs a file", false;
      args->script = argv[++i];
      if (!ToolArgs_Readable(args->script)) {
        return *why = std::string("--script ") + args->script + ": cannot read it: " +
                      strerror(errno),
               false;
      }
    } else if (a == "--spawn") {
      if (!hasValue) return *why = "--spawn needs a program", false;
      args->spawn.assign(argv + i + 1, argv + argc);
      return true;
    } else {
      return *why = "unknown option " + a, false;
    }
  }
  return true;
}
