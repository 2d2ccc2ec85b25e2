// The MX library: locks, recursive locks, semaphores, condition waits and
// barriers for the threads of a virtual-machine process group whose threads
// may live in several processes sharing one memory area. Every blocking
// primitive is a pipe (waiting reads a byte, waking writes one); the pipes'
// descriptors are moved into a reserved range at the top of the descriptor
// table and passed to peer processes over Unix-domain sockets so that the
// numbers agree everywhere. Called by Poll (locking mode) and the
// monitor-action queues; it never allocates the group state itself (the
// group area seam hands it out) and never trusts a peer's message beyond
// the reserved descriptor range.
#pragma once

#include <cstdint>

constexpr int MX_MAX_LOCKS = 50;
constexpr int MX_MAX_THREADS = 64;
// How many numbers at the top of the descriptor table the library keeps.
constexpr int MX_RESERVED_FDS = 258;
constexpr uint8_t MX_NO_THREAD = 255;

// A pipe that blocks one waiter: the layout shared by lock slots, thread
// slots and semaphores.
struct MXPipe {
  int32_t readFd;
  int32_t writeFd;
  uint32_t signalled;
};

struct MXLock {
  uint32_t count;  // 0 free, 1 held, n held with n - 1 waiters
  uint32_t slot;
  uint32_t order;
  uint8_t noSpin;
};

struct MXRecLock {
  MXLock lock;
  int32_t owner;  // thread id, -1 when free
  int32_t depth;
};

// Four bytes: first waiter to wake, most recently queued waiter, wake-ups
// granted, waiters.
struct MXCondition {
  uint32_t word;
};

struct MXBarrier {
  MXLock lock;
  MXCondition cond;
  uint32_t count;
  uint32_t arrived;
};

struct MXSemaphore {
  MXPipe pipe;
  int32_t value;  // stored only
  uint32_t posted;
};

bool MX_Start();
int MX_Stop();
void MX_ThreadSlotCreate(int tid);
void MX_ThreadSlotDelete(int tid);

void MX_LockCreate(MXLock *lock, uint32_t order);
void MX_LockTake(MXLock *lock);
void MX_LockGive(MXLock *lock);
void MX_LockDelete(MXLock *lock);

void MX_RecLockCreate(MXRecLock *lock, uint32_t order);
void MX_RecLockTake(MXRecLock *lock);
void MX_RecLockGive(MXRecLock *lock);
bool MX_RecLockTryTake(MXRecLock *lock);
bool MX_RecLockIsMine(const MXRecLock *lock);
bool MX_RecLockOwnerIs(const MXRecLock *lock, int tid);
void MX_RecLockDelete(MXRecLock *lock);

void MX_CondCreate(MXCondition *cond);
void MX_CondWait(MXCondition *cond, MXLock *lock);
void MX_CondWaitRec(MXCondition *cond, MXRecLock *lock);
void MX_CondWakeOne(MXCondition *cond);
void MX_CondWakeAll(MXCondition *cond);

void MX_BarrierCreate(MXBarrier *barrier, uint32_t order, uint32_t count);
void MX_BarrierArrive(MXBarrier *barrier);

void MX_SemCreate(const char *name, int32_t value, MXSemaphore *sem);
void MX_SemPost(MXSemaphore *sem);
void MX_SemWait(MXSemaphore *sem);
bool MX_SemTryWait(MXSemaphore *sem);
int MX_SemReadFd(const MXSemaphore *sem);
void MX_SemDelete(MXSemaphore *sem);

void MX_AddPeerSocket(int sock);
void MX_RemovePeerSocket(int sock);
void MX_WatchPeerSocket(int sock);

// Descriptor passing. A message is two 32-bit words {close flag, number};
// passing carries the descriptor itself as the one SCM_RIGHTS descriptor.
int MXGetUnusedFD();
void MXPassFD(int sock, int fd, bool pass);
void MXBroadcastFD(int *fd);
// Receives one message: true when it was applied (or nothing was there);
// false, with a log line, for a failure or a message refused (a number
// outside the reserved range, truncated or unexpected control data, whose
// descriptors are closed).
bool MXReceiveFD(int sock);
// The reserved range [first, limit) of this process.
void MXReservedRange(int *first, int *limit);
// Spin count in use (0 on a single-processor host).
uint32_t MXSpinCount();
