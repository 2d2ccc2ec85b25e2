// The command line of the test peers under tools/ and starting the other
// end of a session: a socketpair whose one end a child program gets as
// "--fd N" after its own arguments. Process plumbing only: no wire format and nothing of lib/, so
// that peers written apart from the library may share it.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// --fd N, or --spawn PROGRAM ARGS... (the rest of the line), and --script
// FILE for the peers that read a script.
struct PeerArgs {
  int fd = -1;
  const char *script = nullptr;
  std::vector<char *> spawn;
};

// False on an option the peer does not take or that lacks its value.
inline bool PeerArgs_Parse(int argc, char **argv, bool takesScript, PeerArgs *args) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--fd") == 0 && i + 1 < argc) {
      args->fd = atoi(argv[++i]);
    } else if (takesScript && strcmp(argv[i], "--script") == 0 && i + 1 < argc) {
      args->script = argv[++i];
    } else if (strcmp(argv[i], "--spawn") == 0 && i + 1 < argc) {
      args->spawn.assign(argv + i + 1, argv + argc);
      break;
    } else {
      return false;
    }
  }
  return true;
}
