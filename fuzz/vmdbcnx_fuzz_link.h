// Shared by the Vmdb connection fuzz targets: a process with Poll up and
// SIGPIPE ignored, a connection of either side on one end of a socketpair,
// and the feeding of an input into the far end in pieces with the Poll
// loop running between them. Nothing the peer sends may end the process.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "runtime/poll.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbcnx.h"

namespace cnxfuzz {

inline void Check(bool ok) {
  if (!ok) abort();
}

inline void SetUpOnce() {
  static bool started = false;
  if (started) return;
  signal(SIGPIPE, SIG_IGN);  // the harness writes on after the peer closed
  Poll_Setup(0);
  started = true;
}

// Reads and drops whatever the connection has written so far.
inline void Drain(int fd) {
  char buf[65536];
  struct pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, 0) > 0 && read(fd, buf, sizeof buf) > 0) {
  }
}

// Connects db as kind on fd (the stream and poll ops handed over to the
// connection); node receives the connection's node name.
inline void Connect(VmdbDb *db, int kind, int fd, char *node) {
  VmdbPipeStreams *s = VmdbPipeStreams_New(static_cast<uintptr_t>(fd), 0);
  s->ops.retain(s);
  VmdbPollOps *ops = VmdbPollOps_New(POLL_CS_MAIN_AND_NESTED);
  Check(VmdbCnx_Connect(db, kind, s, ops, node) == 0);
  s->ops.release(s);
  ops->release(ops);
}

// Writes the input into far in pieces of 1 + (offset * stride) % 512
// bytes, running three Poll passes and draining after each.
inline void Feed(int far, const uint8_t *data, size_t size, size_t stride) {
  size_t off = 0;
  while (off < size) {
    size_t piece = std::min<size_t>(1 + (off * stride) % 512, size - off);
    if (write(far, data + off, piece) < 0) break;
    off += piece;
    for (int i = 0; i < 3; ++i) Poll_Run(false, nullptr, 0, 0);
    Drain(far);
  }
}

}  // namespace cnxfuzz
