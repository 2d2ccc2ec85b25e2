// Transport owns the framing of legacy IPC: the transports that carry frames
// for one peer thread over a plain or TLS descriptor, the incremental frame
// reader, the per-thread write queue and its limits, the Poll callbacks that
// drive both, and the dumps of a bad frame. Threads and dispatch call it.
// Nothing here blocks, and nothing a peer sends may end this process: a
// frame it cannot take disconnects that peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ipc/ipcbuffer.h"
#include "vmdb/securesock.h"

struct IPCThread;
struct SecureSock;
struct IPCConnection;

enum IPCTransportKind : int {
  IPC_TRANSPORT_FD = 999,
  IPC_TRANSPORT_SSL_SERVER = 1001,
  IPC_TRANSPORT_SSL_CLIENT = 1002,
};

// Read results besides a complete frame.
constexpr int IPC_READ_FRAME = 1;
constexpr int IPC_READ_MORE = -2;
constexpr int IPC_READ_EOF = 0;
constexpr int IPC_READ_ERROR = -1;
constexpr int IPC_READ_OVERSIZE = -4;
// Write results.
constexpr int IPC_WRITE_EMPTY = -3;
constexpr int IPC_WRITE_BLOCKED = -2;

struct IPCTransportOps {
  void (*open)(IPCConnection *conn);
  void (*reserved)(IPCConnection *conn);
  int (*descriptor)(IPCConnection *conn);
  int (*read)(IPCThread *thread, IPCMessageBuffer **frame);
  int (*write)(IPCThread *thread);
  void (*close)(IPCConnection *conn);
  void (*free)(IPCConnection *conn);
  int kind;
};

struct IPCConnection {
  IPCThread *thread;
  const IPCTransportOps *ops;
  SecureSock *sock;
  int fd;
};

struct IPCTransport {
  const IPCTransportOps *ops;
  IPCConnection *conn;
  char *userName;
  char *text2;
  int64_t startTime;
  int64_t lastReceive;
  bool skipNegotiation;
  // The secure handshake did not complete: the first read or write fails.
  bool handshakeFailed;
  // What made it fail, and why in a few words (null when it did not),
  // kept past the record's close for whoever tells the user.
  SecureSockFailure handshakeFailure;
  char *handshakeReason;
};

// What one peer may leave unread in its write queue before it is
// disconnected (IPC_SetWriteLimits changes both; 0 lifts a limit). A peer
// that sends calls and never reads the answers would otherwise grow this
// process without end. Every queued frame holds at least a 16 KiB pool
// buffer however short it is, so the packet limit bounds the memory of
// small frames as the byte limit bounds that of large ones.
constexpr int IPC_DEFAULT_WRITE_PACKETS = 1024;
constexpr int64_t IPC_DEFAULT_WRITE_BYTES = 16ll << 20;

// The frames one call of the read loop hands on. A peer that writes
// without a pause keeps every read full, and a loop that read on until a
// read came back short would hold the event loop for as long as the peer
// kept it up: no timer, no other descriptor, no delivery to a console.
// What is left is read on, in order, once the loop has run the rest of
// its pass. A call's wait reaches the loop within the same bound.
constexpr int IPC_FRAMES_PER_CALLBACK = 256;

IPCTransport *IPC_CreateTransport(int kind, int fd, bool skipNegotiation);
void IPC_FreeTransport(IPCTransport *transport);
int IPC_StartThread(IPCThread *thread);
// Reads and hands on the frames the descriptor has, at most
// IPC_FRAMES_PER_CALLBACK of them; returns how many it handed on. Nothing
// is read while reading is paused or after the end of input.
int IPC_ReadLoop(IPCThread *thread);
// Stop and start reading the thread's descriptor (its reader callback goes
// and comes back); frames already read ahead wait meanwhile.
void IPCPauseReading(IPCThread *thread);
void IPCResumeReading(IPCThread *thread);
// The thread lets go of its read-ahead area (it is closed or destroyed):
// freed, unless a frame still runs in it, whose run then frees it.
void IPCFreeReadAhead(IPCThread *thread);
// Reads on every thread that has input Poll cannot see: whole frames
// already read into its read-ahead area, or bytes the TLS library has
// already decrypted. The descriptor may have nothing more to read, so a
// handler that waits in nested passes would not get them otherwise. True
// when there were any.
bool IPCReadBuffered();
// Appends a framed buffer (its thread set) to that thread's write queue;
// false when the write limits closed the thread.
bool IPC_QueueWrite(IPCMessageBuffer *buf);
void IPCWrite(IPCThread *thread);
// Writes at once what the thread's queue keeps for the end of the pass: a
// call's request leaves before its wait, behind what was queued before it.
// What the descriptor does not take now waits for it to be writable.
void IPCWriteNow(IPCThread *thread);
void IPC_SetWriteLimits(int packets, int64_t bytes);
void IPC_GetWriteQueueSize(IPCThread *thread, int *packets, int64_t *bytes);
// Closes the thread's transport through its close operation.
void IPCTransportCloseThread(IPCThread *thread);

void ORKfer_DumpMessage(const char *label, IPCMessageBuffer *buf);
void IPC_DumpInput(IPCThread *thread, const uint8_t *bytes, size_t count);

int IPC_ThreadDescriptor(IPCThread *thread);
int64_t IPC_GetThreadStartTime(IPCThread *thread);
int64_t IPC_GetThreadLastReceive(IPCThread *thread);
bool IPC_TransportSkipsNegotiation(const IPCTransport *transport);
const char *IPC_GetTransportText(IPCThread *thread);
// What made the secure handshake of thread's link fail
// (SECURESOCK_FAILED_NOT when it did not, or the link is plain), and in
// *reason, when given, why in a few words, the TLS library's reason where it
// gave one. Readable until the thread is freed, also once its link closed.
SecureSockFailure IPC_GetHandshakeFailure(const IPCThread *thread, std::string *reason = nullptr);
