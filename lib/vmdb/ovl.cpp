#include "vmdb/ovl.h"

#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "misc/fatal.h"

namespace {

int gUsers = 0;
const OVLSecureSockOps *gSecure = nullptr;

// One read or write step; records the operation as pending on EAGAIN.
int OVLStep(OVLChannel *ch, int direction, void *buffer, size_t size, size_t *count) {
  OVLDirection &d = ch->dir[direction];
  long n;
  do {
    if (ch->kind == OVL_KIND_SECURESOCK) {
      void *sock = reinterpret_cast<void *>(ch->handle);
      n = direction == OVL_DIR_READ ? gSecure->read(sock, buffer, size)
                                    : gSecure->write(sock, buffer, size);
    } else {
      int fd = static_cast<int>(ch->handle);
      if (direction == OVL_DIR_READ) {
        n = read(fd, buffer, size);
      } else {
        // A peer that went away is a failed write, not a SIGPIPE that ends
        // the process.
        n = send(fd, buffer, size, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = write(fd, buffer, size);
      }
    }
  } while (n < 0 && errno == EINTR);
  if (n == 0 && direction == OVL_DIR_READ) return OVL_STATUS_EOF;
  if (n >= 0) {
    *count = static_cast<size_t>(n);
    return OVL_STATUS_SUCCESS;
  }
  if (errno != EAGAIN && errno != EWOULDBLOCK) return OVL_STATUS_ERROR;
  if (!d.pending) {
    d.pending = 1;
    d.buffer = buffer;
    d.size = size;
  }
  return OVL_STATUS_PENDING;
}

}  // namespace

void OVL_SetSecureSockOps(const OVLSecureSockOps *ops) { gSecure = ops; }

int OVL_Init() {
  // The platform has nothing to start.
  ++gUsers;
  return 1;
}

void OVL_Exit() {
  if (gUsers > 0) --gUsers;
}

int OVL_Create(uintptr_t handle, int kind, OVLChannel **out) {
  if (gUsers == 0) return OVL_STATUS_NOT_INITIALIZED;
  if (kind < 0 || kind > OVL_KIND_SECURESOCK) return OVL_STATUS_INVALID_ARG;
  if (kind == OVL_KIND_SECURESOCK && gSecure == nullptr) return OVL_STATUS_INVALID_ARG;
  auto *ch = static_cast<OVLChannel *>(calloc(1, sizeof(OVLChannel)));
  if (ch == nullptr) return OVL_STATUS_NO_MEMORY;
  ch->handle = handle;
  ch->kind = kind;
  int fd;
  switch (kind) {
    case OVL_KIND_FD:
      fd = static_cast<int>(handle);
      break;
    case OVL_KIND_SECURESOCK:
      fd = gSecure->getFd(reinterpret_cast<void *>(handle));
      break;
    default:
      NOT_REACHED();
  }
  ch->dir[OVL_DIR_READ].osFd = fd;
  ch->dir[OVL_DIR_WRITE].osFd = fd;
  *out = ch;
  return OVL_STATUS_SUCCESS;
}

int OVL_Destroy(OVLChannel *channel) {
  if (channel == nullptr) return OVL_STATUS_SUCCESS;
  if (channel->kind == OVL_KIND_SECURESOCK) {
    gSecure->close(reinterpret_cast<void *>(channel->handle));
  } else {
    close(static_cast<int>(channel->handle));
  }
  free(channel);
  return OVL_STATUS_SUCCESS;
}

int OVL_GetOSHandle(OVLChannel *channel, int direction, int *out) {
  if (gUsers == 0) return OVL_STATUS_NOT_INITIALIZED;
  if (direction < 0 || direction > OVL_DIR_WRITE) {
    *out = -1;
    return OVL_STATUS_INVALID_ARG;
  }
  *out = channel->dir[direction].osFd;
  return OVL_STATUS_SUCCESS;
}

int OVL_Start(OVLChannel *channel, int direction, void *buffer, size_t size, size_t *count) {
  if (gUsers == 0) return OVL_STATUS_NOT_INITIALIZED;
  if (direction < 0 || direction > OVL_DIR_WRITE) return OVL_STATUS_INVALID_ARG;
  if (channel->dir[direction].pending) return OVL_STATUS_BUSY;
  return OVLStep(channel, direction, buffer, size, count);
}

int OVL_Complete(OVLChannel *channel, int direction, size_t *count) {
  if (gUsers == 0) return OVL_STATUS_NOT_INITIALIZED;
  if (direction < 0 || direction > OVL_DIR_WRITE) return OVL_STATUS_INVALID_ARG;
  OVLDirection &d = channel->dir[direction];
  if (!d.pending) return OVL_STATUS_NOT_PENDING;
  int status = OVLStep(channel, direction, d.buffer, d.size, count);
  if (status != OVL_STATUS_PENDING) {
    d.pending = 0;
    d.buffer = nullptr;
    d.size = 0;
  }
  return status;
}
