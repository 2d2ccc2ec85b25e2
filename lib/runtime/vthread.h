// VThread owns the process's thread table: 64 numbered, named slots through
// which log lines and crash reports name threads, threads watch each other and
// end themselves in order. Every module may ask for the current slot; only a
// thread itself (or its creator, before it runs) writes its slot.
#pragma once

#include <sys/types.h>

typedef int VThreadID;

constexpr int VTHREAD_MAX_THREADS = 64;
// Slots 0 to 3 are fixed roles that threads declare themselves into; the
// bridge's main thread is the user interface.
constexpr VThreadID VTHREAD_OTHER_ID = 0;
constexpr VThreadID VTHREAD_UI_ID = 2;
constexpr VThreadID VTHREAD_FIRST_FREE_ID = 4;
constexpr int VTHREAD_NAME_SIZE = 32;

typedef void (*VThreadStartFunc)(void *arg);
typedef void (*VThreadExitCallback)(int arg);

// Live in the bridge.
void VThread_DeclareSelf(VThreadID slot, const char *name);
// Ends the calling thread (the process when it is the last one, with status).
[[noreturn]] void VThread_ExitSelf(int status);
bool VThread_CheckWatched();
void VThread_CheckWatchedOrExit();
bool VThread_IsAlive(VThreadID slot);
// The calling thread's slot: 0 for a thread that holds none.
VThreadID VThread_CurID();
// The slot's name; "" for a free slot, null for a number outside the table.
const char *VThread_CurName();
const char *VThread_Name(VThreadID slot);
// The kernel thread id of the calling thread (the process id without one).
pid_t VThreadCurrentTid();
// Sets the calling thread's slot and records its handle and kernel id.
pid_t VThreadSetKey(VThreadID slot);

// Carried, without callers in the bridge.
void VThread_Init(int count);
VThreadID VThread_Create(VThreadStartFunc start, void *arg, VThreadID slot, const char *name);
void VThread_Destroy(VThreadID slot);
void VThread_SetParent(VThreadID slot, VThreadID parent);
void VThread_SetWatched(VThreadID slot, bool watched);
pid_t VThread_GetTid(VThreadID slot);
void VThread_SetTid(VThreadID slot, pid_t tid);
// Returns the calling thread's slot; fatal when one is set and a new is given.
VThreadID VThread_SetExitCallback(VThreadExitCallback callback);
void VThread_Join(VThreadID slot);
void VThread_Wake(VThreadID slot);
bool VThread_Kill(VThreadID slot);
bool VThread_SetPriority(VThreadID slot, int priority);
