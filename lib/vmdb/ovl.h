// The overlapped I/O layer: non-blocking reads and writes on one channel
// (a plain descriptor, or an SSL socket once that layer plugs in) where an
// operation either completes at once or stays pending with its buffer until
// the event loop completes it. Owns the channel records and the process-wide
// count of users. Called by the token pipe streams only; it never blocks,
// never polls and has no thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int OVL_STATUS_SUCCESS = 0;
constexpr int OVL_STATUS_PENDING = 1;
constexpr int OVL_STATUS_BUSY = 2;
constexpr int OVL_STATUS_NOT_PENDING = 3;
constexpr int OVL_STATUS_EOF = 4;
constexpr int OVL_STATUS_NO_MEMORY = 5;
constexpr int OVL_STATUS_INVALID_ARG = 6;
constexpr int OVL_STATUS_NOT_INITIALIZED = 7;
constexpr int OVL_STATUS_ERROR = 9;

constexpr int OVL_KIND_FD = 0;
constexpr int OVL_KIND_SECURESOCK = 1;

constexpr int OVL_DIR_READ = 0;
constexpr int OVL_DIR_WRITE = 1;

struct OVLDirection {
  uint8_t pending;
  void *buffer;
  size_t size;
  int osFd;
};

struct OVLChannel {
  uintptr_t handle;  // the descriptor, or the SSL socket's address
  int kind;
  OVLDirection dir[2];
};

// What the SSL layer provides for kind 1: read and write with errno set to
// EAGAIN while the library wants more I/O and EPERM once it has failed.
struct OVLSecureSockOps {
  long (*read)(void *sock, void *buf, size_t size);
  long (*write)(void *sock, const void *buf, size_t size);
  void (*close)(void *sock);
  int (*getFd)(void *sock);
};
// The SSL layer installs its operations here; without them kind 1 is refused.
void OVL_SetSecureSockOps(const OVLSecureSockOps *ops);

int OVL_Init();
void OVL_Exit();
int OVL_Create(uintptr_t handle, int kind, OVLChannel **out);
int OVL_Destroy(OVLChannel *channel);
int OVL_GetOSHandle(OVLChannel *channel, int direction, int *out);
int OVL_Start(OVLChannel *channel, int direction, void *buffer, size_t size, size_t *count);
int OVL_Complete(OVLChannel *channel, int direction, size_t *count);
