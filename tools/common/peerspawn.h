// The command line of the test peers under tools/ and starting the other
// end of a session: a socketpair whose one end a child program gets as
// "--fd N" after its own arguments. Process plumbing only: no wire format and nothing of lib/, so
// that peers written apart from the library may share it.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/toolargs.h"

// Runs argv (program first, no terminating null) on the far end of a new
// socketpair and returns the near end, or -1 when no pair could be made.
// *child is the child's pid, or -1 when fork failed.
inline int PeerSpawn_Start(std::vector<char *> argv, pid_t *child) {
  int sv[2];
  *child = -1;
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
  *child = fork();
  if (*child == 0) {
    close(sv[0]);
    std::string n = std::to_string(sv[1]);
    argv.push_back(const_cast<char *>("--fd"));
    argv.push_back(n.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(sv[1]);
  return sv[0];
}

// --fd N, or --spawn PROGRAM ARGS... (the rest of the line), --script FILE
// for the peers that read a script, --help, and the flags a program adds of
// its own (a value flag fills *value, a plain one sets *on).
struct PeerArgs {
  int fd = -1;
  const char *script = nullptr;
  std::vector<char *> spawn;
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
