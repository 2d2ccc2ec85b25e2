// The seam between the runtime and the legacy IPC library: the few IPC calls
// the runtime makes (finding the peer, this process's role set, closing the
// links on the way out, sending a message, one dispatch pass, module-progress
// reports). Without the IPC library these answer as a process without any
// peer; the IPC library installs its own operations when it starts, chosen
// at this one point, and no caller changes. Nothing here opens a link.
#pragma once

#include <cstdarg>
#include <cstdint>

struct IPCThread;

// How a send ended. A one-way message is "replied" once it is queued.
enum IPCSendStatus : int {
  IPC_SEND_REPLIED = 0,
  IPC_SEND_VANISHED = 1,   // the destination closed or was destroyed first
  IPC_SEND_TIMED_OUT = 2,  // the destination's call time-out passed (it is disconnected)
  IPC_SEND_MALFORMED = 3,  // the reply did not match its signature (the peer is disconnected)
};

// The first IPC thread (this process's own first) whose type mask holds every
// bit of mask; null when there is none, which is always so without a peer.
IPCThread *IPC_FindThreadByType(uint32_t mask);
// This process's IPC role set: as declared, 0 before any declaration.
uint32_t IPC_MyThreadRoleSet();
// Closes the links of every peer except keep, without callbacks, and marks
// IPC as down; nothing to close without a peer.
void IPC_CloseAllExcept(IPCThread *keep);
// Sends message msgNumber to dest (null: the message row's implicit peer)
// with the values and reply pointers the message's signature gives. A call
// leaves its reply variables untouched unless the status is REPLIED, so
// callers initialise them to their defaults. Without a peer of the row's
// type there is nowhere to send: a logged fatal check.
IPCSendStatus ORKfer_Send(int msgNumber, IPCThread *dest, ...);
IPCSendStatus ORKfer_SendV(int msgNumber, IPCThread *dest, va_list args);

// Module-progress reports to the group's main process (messages 410 to 413);
// each but Fail waits for the peer's BarrierDone. A wait whose peer goes
// away ends with 0 (failure), so the normal link-lost path runs.
void ModuleProgress_Begin(const char *name);
int32_t ModuleProgress_End(const char *name);
int32_t ModuleProgress_Step(const char *name, const char *step);
void ModuleProgress_Fail(const char *name);
// Handler of the peer's BarrierDone (414): ends the wait and keeps the value.
void BarrierDone(int32_t value);

// Records the role set this process declares itself with, until the IPC
// library's own declaration takes over.
void IPCSeamDeclareMyRoleSet(uint32_t roleSet);

// The IPC library's operations; installed once it is up.
struct IPCSeamOps {
  IPCThread *(*findThreadByType)(uint32_t mask);
  uint32_t (*myThreadRoleSet)();
  void (*closeAllExcept)(IPCThread *keep);
  IPCSendStatus (*sendV)(int msgNumber, IPCThread *dest, va_list *args);
  // One dispatch pass outside ground state (what a waiting caller runs).
  void (*dispatchOnce)();
  // Whether thread is still connected (not vanished, not destroyed).
  bool (*threadAlive)(IPCThread *thread);
  // This process's IPC thread id.
  int32_t (*myThreadId)();
};
// Null restores the peerless form.
void IPCSeamInstall(const IPCSeamOps *ops);
