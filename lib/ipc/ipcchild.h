// Child processes and remote consoles: starting a peer instead of being
// handed one (a child joined by a socket pair and declared as a thread),
// the child's side that connects back to its parent, the program paths and
// privileged execution they use, and launching the local remote console;
// the children it starts are reaped from the main loop once they end.
// Part of the IPC library; tessel itself never calls it. It never runs a
// program as root unless the host's own configuration names it and the
// file is root's and writable by nobody else.
#pragma once

#include "ipc/ipcthread.h"

// What IPC_SpawnThread returns in a child that goes on without a program.
IPCThread *const IPC_SPAWNED_CHILD = reinterpret_cast<IPCThread *>(-1);

// In the parent: the new thread. In a child without a program name:
// IPC_SPAWNED_CHILD with the outs filled. inherited: a descriptor pair the
// child keeps (its first) or null. argv[0] names the thread's program.
IPCThread *IPC_SpawnThread(const IPCThreadDesc *desc, const int *inherited, const char *program,
                           char *const *argv, bool asRoot, int *secondChannel, int *childChannel);
// A new text "<libdir>/bin/<program>" (libdir from the host's preferences).
char *IPC_BinPath(const char *program);
// Runs path with root's or the real user's effective id; returns only when
// that failed (-1 with errno set). As root, only a program below the
// library directory's bin folder, owned by root and writable by nobody
// else, runs, with a minimal environment.
int IPC_ExecAs(const char *path, char *const *argv, bool asRoot);
// The descriptor of the "ORK" peer, or -1.
int IPC_ParentDescriptor();
void IPC_InitChild(const IPCThreadDesc *own, const IPCThreadDesc *second, int a, int b,
                   IPCThread **parent, IPCThread **secondThread);
void IPC_LaunchRemoteConsole(const char *argument);

// The environment a program run as root gets.
extern const char *const IPC_ROOT_ENVIRONMENT[];
