// The overlapped I/O layer: non-blocking reads and writes on one channel
// (a plain descriptor, or a SecureSock carrying a TLS session) where an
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
  uintptr_t handle;  // the descriptor, or the SecureSock's address
  int kind;
  OVLDirection dir[2];
};

int OVL_Init();
void OVL_Exit();
int OVL_Create(uintptr_t handle, int kind, OVLChannel **out);
int OVL_Destroy(OVLChannel *channel);
int OVL_GetOSHandle(OVLChannel *channel, int direction, int *out);
int OVL_Start(OVLChannel *channel, int direction, void *buffer, size_t size, size_t *count);
int OVL_Complete(OVLChannel *channel, int direction, size_t *count);

// Bytes a read can take at once without the descriptor becoming readable:
// what a TLS session has decrypted and not yet handed out. Always 0 for a
// plain descriptor, whose readiness poll(2) reports by itself.
size_t OVLReadBuffered(const OVLChannel *channel);
