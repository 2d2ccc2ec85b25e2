// Cross-process events, locks and recursive mutexes as plain records that
// may live in memory shared by several processes; used by the database lock,
// the shared heap, the wait queues and the connections. They never allocate:
// waiting is done on descriptors (an anonymous pipe within one process, named
// FIFOs across processes).
#pragma once

#include <sys/types.h>

#include <cstdint>

// Size of the base-name field, terminator included.
constexpr int VMDB_EVENT_NAME_SIZE = 256;

// Field order is what processes sharing a record agree on; the two 64-bit
// compare-and-swap words are aligned to 8 bytes.
struct VmdbEvent {
  uint8_t initialized;
  uint8_t singleWaiter;  // pipe mode with one waiter at a time: the pipe stays
  alignas(8) uint64_t generation;
  int32_t waiter;
  char fifoName[VMDB_EVENT_NAME_SIZE];  // empty: pipe mode
  alignas(8) uint64_t pipePair;         // read descriptor low, write descriptor high
};

struct VmdbLock {
  VmdbEvent event;
  // Low half the free word (1 free, 0 taken), high half the holder's process
  // id (0 while free): one word, so that the compare-and-swap that takes the
  // lock names its holder too, and no process can die holding it unnamed.
  alignas(8) uint64_t word;
};

constexpr uint64_t VmdbLockWord(int32_t free, int32_t holder) {
  return static_cast<uint32_t>(free) | (static_cast<uint64_t>(static_cast<uint32_t>(holder)) << 32);
}
constexpr uint64_t VMDB_LOCK_FREE = VmdbLockWord(1, 0);
bool VmdbLock_IsFree(const VmdbLock *lock);
// The holder's process id, 0 while the lock is free.
int32_t VmdbLock_Holder(const VmdbLock *lock);

struct VmdbMutex {
  VmdbLock lock;
  int32_t owner;  // kernel thread id, -1 for none
  int32_t count;
  int32_t ownerPid;  // the owner's process: thread ids are reused across processes
};

bool VmdbEvent_Init(VmdbEvent *event, const char *baseName);
void VmdbEvent_Destroy(VmdbEvent *event);
// A descriptor to poll (no events requested) that hangs up once the event is
// signalled; -1 on failure.
int VmdbEvent_PrepareWait(VmdbEvent *event);
bool VmdbEvent_EndWait(VmdbEvent *event, int fd);
bool VmdbEvent_Signal(VmdbEvent *event);
// An event that only one waiter at a time waits on (a wait queue's own event
// loop). Within one process its pipe stays: a signal writes a byte that the
// waiter drains on re-arming, instead of a fresh pipe per wake-up.
bool VmdbEvent_InitSingleWaiter(VmdbEvent *event, const char *baseName);
// Re-arms a single-waiter pipe event on the descriptor its waiter already
// holds; false for any other event, whose waiter ends the wait and prepares a
// new one instead.
bool VmdbEvent_Rearm(VmdbEvent *event);

bool VmdbLock_Init(VmdbLock *lock, const char *baseName);
void VmdbLock_Destroy(VmdbLock *lock);
// False when waiting failed, or when the holder's process died holding the
// lock (logged once): what it was changing cannot be trusted, so a waiter
// never takes the lock over and never waits for ever.
bool VmdbLock_Acquire(VmdbLock *lock);
bool VmdbLock_Release(VmdbLock *lock);

bool VmdbMutex_Init(VmdbMutex *mutex, const char *baseName);
void VmdbMutex_Destroy(VmdbMutex *mutex);
bool VmdbMutex_Lock(VmdbMutex *mutex);
bool VmdbMutex_Unlock(VmdbMutex *mutex);
int VmdbMutex_SetOwner(VmdbMutex *mutex, int owner);

// The FIFO name of one generation ("%s.%.Lx" of the base name and the
// counter) into a buffer of at least VMDB_EVENT_FIFO_PATH_SIZE bytes.
constexpr int VMDB_EVENT_FIFO_PATH_SIZE = 296;
void VmdbEventFifoName(const VmdbEvent *event, uint64_t generation, char *buf);

// Whether a process has ended: gone, or a zombie its parent has not reaped
// yet (which can hold nothing any more). Another user's live process counts
// as alive.
bool VmdbProcessGone(int32_t pid);

// This process's id, cached; a forked child asks the kernel afresh.
pid_t VmdbCurrentPid();

// Internal seam: how long a waiter polls before trying the free word again.
// Tests shorten it to show that a lost wake-up only costs time.
void VmdbLockSetWaitTimeoutMs(int ms);
