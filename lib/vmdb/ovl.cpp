/*
 * Runs reads and writes on a channel through one shared step, which tries the system or TLS call
 * at once and maps its outcome to a status. When the call would block, the step keeps the buffer
 * and size in that direction's record, and OVL_Complete later repeats the same call from there.
 * Each direction holds at most one pending operation, independent of the other. OVL_Init must come
 * before creating, starting or completing, since these refuse to work while the user count is 0.
 */
#include "vmdb/ovl.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "misc/fatal.h"
#include "vmdb/securesock.h"

namespace {

int gUsers = 0;

SecureSock *SockOf(const OVLChannel *ch) { return reinterpret_cast<SecureSock *>(ch->handle); }

// The TLS library writes with write(2): a peer that went away must come back
// as EPIPE, not as the signal that ends the process. A SIGPIPE that was
// already pending before the write is left for its owner.
long SecureWriteNoSigpipe(SecureSock *sock, const void *buffer, size_t size) {
  sigset_t pipeSet, old, pendingBefore;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  // Blocking only this thread's SIGPIPE is enough, because the signal for a broken write goes to
  // the writing thread.
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigpending(&pendingBefore);
  bool wasPending = sigismember(&pendingBefore, SIGPIPE);
  long n = SecureSock_Write(sock, buffer, size);
  // The signal calls below may change errno, and OVLStep needs the write's own value to tell
  // EAGAIN from a real error.
  int err = errno;
  if (!wasPending) {
    sigset_t pendingAfter;
    sigpending(&pendingAfter);
    if (sigismember(&pendingAfter, SIGPIPE)) {
      // The zero timeout takes the pending signal without waiting. It must be consumed before the
      // old mask returns, or it would be delivered then.
      struct timespec zero = {0, 0};
      while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// One read or write step; records the operation as pending on EAGAIN.
int OVLStep(OVLChannel *ch, int direction, void *buffer, size_t size, size_t *count) {
  OVLDirection &d = ch->dir[direction];
  long n;
  do {
    if (ch->kind == OVL_KIND_SECURESOCK) {
      n = direction == OVL_DIR_READ ? SecureSock_Read(SockOf(ch), buffer, size)
                                    : SecureWriteNoSigpipe(SockOf(ch), buffer, size);
    } else {
      int fd = static_cast<int>(ch->handle);
      if (direction == OVL_DIR_READ) {
        n = read(fd, buffer, size);
      } else {
        // A peer that went away is a failed write, not a SIGPIPE that ends
        // the process.
        n = send(fd, buffer, size, MSG_NOSIGNAL);
        // Pipes and other non-sockets refuse send with ENOTSOCK, so they fall back to write.
        if (n < 0 && errno == ENOTSOCK) n = write(fd, buffer, size);
      }
    }
  } while (n < 0 && errno == EINTR);
  // Zero bytes mean the end of the stream only when reading; a write of zero counts as success.
  if (n == 0 && direction == OVL_DIR_READ) return OVL_STATUS_EOF;
  // A short transfer is also a success: if 4096 bytes were asked for and 100 moved, count is 100
  // and the caller must start another operation for the rest. Count is not set on any other
  // status.
  if (n >= 0) {
    *count = static_cast<size_t>(n);
    return OVL_STATUS_SUCCESS;
  }
  if (errno != EAGAIN && errno != EWOULDBLOCK) return OVL_STATUS_ERROR;
  // On a retry from OVL_Complete the record is already filled and stays as it is. The buffer is
  // kept by pointer, so it must stay valid until the operation completes.
  if (!d.pending) {
    d.pending = 1;
    d.buffer = buffer;
    d.size = size;
  }
  return OVL_STATUS_PENDING;
}

}  // namespace

int OVL_Init() {
  // The platform has nothing to start.
  ++gUsers;
  return 1;
}

void OVL_Exit() {
  if (gUsers > 0) --gUsers;
}

// On success the channel takes over the handle, which OVL_Destroy closes; on failure the handle
// stays open and with the caller.
int OVL_Create(uintptr_t handle, int kind, OVLChannel **out) {
  if (gUsers == 0) return OVL_STATUS_NOT_INITIALIZED;
  if (kind < 0 || kind > OVL_KIND_SECURESOCK) return OVL_STATUS_INVALID_ARG;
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
      fd = SecureSock_GetFd(SockOf(ch));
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
    SecureSock_Close(SockOf(channel));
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
  // Starting over a pending operation would lose its buffer, so the caller must complete that one
  // first.
  if (channel->dir[direction].pending) return OVL_STATUS_BUSY;
  return OVLStep(channel, direction, buffer, size, count);
}

int OVL_Complete(OVLChannel *channel, int direction, size_t *count) {
  if (gUsers == 0) return OVL_STATUS_NOT_INITIALIZED;
  if (direction < 0 || direction > OVL_DIR_WRITE) return OVL_STATUS_INVALID_ARG;
  OVLDirection &d = channel->dir[direction];
  if (!d.pending) return OVL_STATUS_NOT_PENDING;
  int status = OVLStep(channel, direction, d.buffer, d.size, count);
  // End of stream and errors also clear the record, so the direction is free for a new start after
  // any outcome but pending.
  if (status != OVL_STATUS_PENDING) {
    d.pending = 0;
    d.buffer = nullptr;
    d.size = 0;
  }
  return status;
}

size_t OVLReadBuffered(const OVLChannel *channel) {
  if (channel->kind != OVL_KIND_SECURESOCK) return 0;
  int n = SecureSock_Pending(SockOf(channel));
  // A negative count must become 0 before the cast, which would turn it into a huge size.
  return n > 0 ? static_cast<size_t>(n) : 0;
}
