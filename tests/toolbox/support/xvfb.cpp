/*
 * Starts an Xvfb that picks its own display, reads the number back through a pipe and exports it
 * as DISPLAY, so X clients started later from this process use it; the destructor stops the
 * server.
 */
#include "xvfb.h"

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

PrivateXServer::PrivateXServer() {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    // Its probing of display numbers in use is noise here.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
           "800x600x24", static_cast<char *>(nullptr));
    _exit(127);
  }
  // Leaves the server as the sole writer, so its early death reads as end of file.
  close(fds[1]);
  std::string number;
  // Bounded wait for the server to name its display.
  for (int waited = 0; waited < 300; waited++) {
    struct pollfd p = {fds[0], POLLIN, 0};
    // An idle round lasts 100 ms, so 300 of them give a silent server about 30 seconds.
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    ssize_t n = read(fds[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (!number.empty()) {
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
  }
}

PrivateXServer::~PrivateXServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
}
