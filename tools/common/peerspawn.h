// Starting the other end of a session for the test peers under tools/: a
// socketpair whose one end a child program gets as "--fd N" after its own
// arguments. Process plumbing only: no wire format and nothing of lib/, so
// that peers written apart from the library may share it.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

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
