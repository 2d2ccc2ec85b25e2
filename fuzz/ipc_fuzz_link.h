// Shared by the IPC fuzz targets: a process with the IPC library up, the
// built-in handlers registered, and a fresh peer link per input whose far
// end the target writes into. Nothing the peer sends may end the process.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "ipc/ipcbuiltin.h"
#include "ipc/ipcthread.h"
#include "ipc/orkfer.h"
#include "ipc/transport.h"
#include "runtime/poll.h"

namespace ipcfuzz {

inline void NoteClose(IPCThread *, void *data, bool) { *static_cast<bool *>(data) = true; }

inline void SetUpOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  signal(SIGPIPE, SIG_IGN);
  Poll_Setup(0);
  IPC_Init(nullptr);
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, "UI", 6, 0x40000, false);
  IPC_DeclareMyThread(&desc);
  IPC_RegisterBuiltinHandlers(6);
}

struct Link {
  int far = -1;
  IPCThread *thread = nullptr;
  bool closed = false;

  explicit Link(bool trusted) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
    far = sv[1];
    IPCThreadDesc desc;
    IPC_InitThreadDesc(&desc, "ORK", 1, 0x10000, trusted);
    thread = IPC_DeclareThread(&desc, IPC_CreateTransport(IPC_TRANSPORT_FD, sv[0], false));
    IPC_SetDisconnectCallback(thread, NoteClose, &closed);
    IPC_StartThread(thread);
  }

  // Writes bytes to the link and lets the library read them.
  void Feed(const uint8_t *data, size_t n) {
    while (n > 0 && !closed) {
      ssize_t w = write(far, data, n);
      if (w <= 0) break;
      data += w;
      n -= static_cast<size_t>(w);
      IPC_ReadLoop(thread);
      Drain();
    }
  }

  void Drain() {
    char sink[65536];
    while (recv(far, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }

  ~Link() {
    if (!closed) IPC_DisconnectThread(thread);
    ORKfer_FreeQueue();
    ORKferProcessQueue();  // disposes (frees) the vanished thread
    close(far);
  }
};

}  // namespace ipcfuzz
