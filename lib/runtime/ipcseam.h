// The seam between the runtime and the legacy IPC library: the few IPC calls
// the runtime makes (finding the peer, this process's role set, closing the
// links on the way out, sending a message, module-progress reports) in their
// form without any connected peer. The IPC library replaces these bodies; no
// caller changes. Nothing here opens a link or reaches a peer.
#pragma once

#include <cstdint>

struct IPCThread;

// The first IPC thread (this process's own first) whose type mask holds every
// bit of mask; null when there is none, which is always so without a peer.
IPCThread *IPC_FindThreadByType(uint32_t mask);
// This process's IPC role set: as declared, 0 before any declaration.
uint32_t IPC_MyThreadRoleSet();
// Closes the links of every peer except keep, without callbacks, and marks
// IPC as down; nothing to close without a peer.
void IPC_CloseAllExcept(IPCThread *keep);
// Sends message msgNumber to dest (null: the message row's implicit peer)
// with the values and reply pointers the message's signature gives. Without
// a peer of the row's type there is nowhere to send: a logged fatal check.
void ORKfer_Send(int msgNumber, IPCThread *dest, ...);

// Module-progress reports to the group's main process (messages 410 to 413);
// each but Fail waits for the peer's BarrierDone.
void ModuleProgress_Begin(const char *name);
int32_t ModuleProgress_End(const char *name);
int32_t ModuleProgress_Step(const char *name, const char *step);
void ModuleProgress_Fail(const char *name);
// Handler of the peer's BarrierDone (414): ends the wait and keeps the value.
void BarrierDone(int32_t value);

// Records the role set this process declares itself with, until the IPC
// library's own declaration takes over.
void IPCSeamDeclareMyRoleSet(uint32_t roleSet);
