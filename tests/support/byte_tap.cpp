/*
 * Copies bytes both ways between two sockets on a background thread and records what the first one
 * sent. Construction starts the loop, which polls both sides and moves one chunk at a time until
 * each direction has ended. Destruction shuts the sockets down to wake the loop, joins it, and
 * only then closes them.
 */
#include "byte_tap.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// thread_ is the last member declared, so the mutex and the buffer exist before Run can touch
// them.
ByteTap::ByteTap(int a, int b) : a_(a), b_(b), thread_([this] { Run(); }) {}

ByteTap::~ByteTap() {
  shutdown(a_, SHUT_RDWR);
  shutdown(b_, SHUT_RDWR);
  thread_.join();
  close(a_);
  close(b_);
}

std::string ByteTap::FromFirst() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

void ByteTap::Run() {
  bool openA = true, openB = true;
  while (openA || openB) {
    // poll ignores an entry whose descriptor is negative, so a finished direction no longer wakes
    // the loop.
    struct pollfd p[2] = {{openA ? a_ : -1, POLLIN, 0}, {openB ? b_ : -1, POLLIN, 0}};
    if (poll(p, 2, 1000) < 0) break;
    openA = openA && Relay(p[0], a_, b_, true);
    openB = openB && Relay(p[1], b_, a_, false);
  }
}

bool ByteTap::Relay(const struct pollfd &p, int from, int to, bool keep) {
  if (p.revents == 0) return true;
  char buf[4096];
  ssize_t n = read(from, buf, sizeof buf);
  if (n <= 0) {
    // The far side sees the end too.
    shutdown(to, SHUT_WR);
    return false;
  }
  if (keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.append(buf, static_cast<size_t>(n));
  }
  // write may take fewer bytes than asked, so the rest goes out in further rounds.
  for (ssize_t off = 0; off < n;) {
    ssize_t w = write(to, buf + off, static_cast<size_t>(n - off));
    if (w <= 0) return false;
    off += w;
  }
  return true;
}
