/*
 * Builds locks, recursive locks, conditions, barriers and semaphores for a group of processes out
 * of atomic counters in memory and pipes to sleep on. The uncontended paths stay in the counters;
 * a thread that must sleep waits on a pipe, and whoever lets it go writes one byte there. Pipes
 * for locks and threads lie in a record that the whole group shares, so a descriptor number stored
 * there has to mean the same pipe in each process. For that, a new pipe is moved to a high
 * reserved number and sent over the peer sockets, and the receiver installs it under that same
 * number. MX_Start has to run in a process before it takes locks.
 */
#include "runtime/mx.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "misc/fatal.h"
#include "runtime/groupareaseam.h"
#include "runtime/hostinfo.h"
#include "runtime/log.h"
#include "runtime/panic.h"
#include "runtime/poll.h"
#include "runtime/vthread.h"

namespace {

// The pipe lives here and not in MXLock, which only carries the slot's index. A slot belongs to
// whoever changed inUse from 0 to 1.
struct MXLockSlot {
  MXPipe pipe;
  uint32_t inUse;
};

struct MXThreadSlot {
  MXPipe pipe;
  // Link in a condition's waiting list. A thread has only this one link and one pipe, so it can
  // wait on one condition at a time.
  uint8_t nextWaiter;
  uint8_t created;
};

// Lies in the group area: the same record in every process of the group.
struct MXState {
  uint64_t timeStamp;
  uint32_t locksInUse;
  // How many rounds MX_LockTake tries before sleeping; 0 with a single CPU, where the holder
  // cannot run while another thread spins.
  uint32_t spinCount;
  uint8_t initialised;
  MXLockSlot locks[MX_MAX_LOCKS];
  MXThreadSlot threads[MX_MAX_THREADS];
};

// This process's pointer to the shared record. Lock and thread slot functions that use it directly
// need MXStateGet to have run first.
MXState *mxState = nullptr;

// Per process: the reserved range and its rotating candidate.
int reservedFirst = -1;
int reservedLimit = -1;
std::atomic<int> nextCandidate{0};

std::mutex peersMutex;
std::vector<int> peers;  // newest first

int CurTid() { return VThread_CurID(); }

// Takes the top MX_RESERVED_FDS numbers below the soft descriptor limit: with a limit of 1024 the
// last one is 1023. More than 50 numbers must remain below the range. The result depends on the
// limit, and a receiver rejects numbers outside its own range, so the processes of a group need
// matching limits.
void MXReserveRange() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) NOT_IMPLEMENTED();
  // Large limits are clamped to what a descriptor number can hold.
  rlim_t limit = std::min<rlim_t>(rl.rlim_cur, 1 << 30);
  if (limit <= MX_RESERVED_FDS + 50) NOT_IMPLEMENTED();
  reservedLimit = static_cast<int>(limit);
  reservedFirst = reservedLimit - MX_RESERVED_FDS;
}

bool InReservedRange(int fd) {
  if (reservedFirst < 0) MXReserveRange();
  return fd >= reservedFirst && fd < reservedLimit;
}

// Only the read end is made non-blocking, so a reader that finds the byte gone gets EAGAIN and
// does not hang. MXBroadcastFD may replace both numbers, which is why they are stored in p only
// afterwards.
void MXPipeCreate(MXPipe *p) {
  int fds[2];
  if (pipe(fds) != 0) NOT_IMPLEMENTED();
  int flags = fcntl(fds[0], F_GETFL);
  if (flags < 0 || fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) != 0) NOT_IMPLEMENTED();
  MXBroadcastFD(&fds[0]);
  MXBroadcastFD(&fds[1]);
  p->readFd = fds[0];
  p->writeFd = fds[1];
  __atomic_store_n(&p->signalled, 0, __ATOMIC_SEQ_CST);
}

// Closes the ends in this process only. The -1 left behind makes a second call do nothing.
void MXPipeDestroy(MXPipe *p) {
  if (p->readFd >= 0) close(p->readFd);
  if (p->writeFd >= 0) close(p->writeFd);
  p->readFd = -1;
  p->writeFd = -1;
}

// The flag must be set before the byte is written. In the other order a waiter could read the
// byte, see signalled still 0, drop the byte and go back to sleep with nothing left to wake it.
// Two wakes before one wait count as one, because the second byte then finds the flag cleared.
void MXPipeWake(MXPipe *p) {
  __atomic_store_n(&p->signalled, 1, __ATOMIC_SEQ_CST);
  char b = 0;
  ssize_t n;
  do {
    n = write(p->writeFd, &b, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) Panic_Exit("MX: wake write to %d returned %zd: %s\n", p->writeFd, n, strerror(errno));
}

// Blocks until the pipe is woken; dies with the thread's watched threads.
void MXPipeWait(MXPipe *p) {
  for (;;) {
    struct pollfd pfd = {p->readFd, POLLIN, 0};
    int r = poll(&pfd, 1, 100);
    if (r < 0 && errno != EINTR) {
      Panic_Exit("Semaphore %d wait poll failed: %s\n", p->readFd, strerror(errno));
    }
    // The 100 ms limit on poll brings control here regularly, so the check on watched threads also
    // runs while no wake arrives.
    if (r <= 0) {
      VThread_CheckWatchedOrExit();
      continue;
    }
    char b;
    ssize_t n = read(p->readFd, &b, 1);
    if (n == 1) {
      // The byte only ends the poll; the flag decides. A byte left over from an earlier wake finds
      // 0 here and the wait goes on.
      if (__atomic_exchange_n(&p->signalled, 0, __ATOMIC_SEQ_CST) != 0) return;
      continue;
    }
    if (n == 0) Panic_Exit("Semaphore %d wait read returned %d.\n", p->readFd, 0);
    if (errno == EAGAIN || errno == EINTR) {
      VThread_CheckWatchedOrExit();
      continue;
    }
    Panic_Exit("Semaphore %d wait read failed: %s\n", p->readFd, strerror(errno));
  }
}

// One look without blocking: true when a wake-up was taken.
bool MXPipeTryWait(MXPipe *p) {
  struct pollfd pfd = {p->readFd, POLLIN, 0};
  int r = poll(&pfd, 1, 0);
  if (r < 0 && errno != EINTR) {
    Panic_Exit("Semaphore %d wait poll failed: %s\n", p->readFd, strerror(errno));
  }
  if (r <= 0) return false;
  char b;
  ssize_t n = read(p->readFd, &b, 1);
  // A leftover byte is used up but reported as no wake.
  if (n == 1) return __atomic_exchange_n(&p->signalled, 0, __ATOMIC_SEQ_CST) != 0;
  if (n == 0) Panic_Exit("Semaphore %d wait read returned %d.\n", p->readFd, 0);
  if (errno == EAGAIN || errno == EINTR) return false;
  Panic_Exit("Semaphore %d wait read failed: %s\n", p->readFd, strerror(errno));
}

// Maps the shared record on first use in this process. Only thread 0 fills it in, and only while
// initialised is 0; others take it as they find it. The slots of threads 0 to 2 are created here,
// while those of other threads need their own MX_ThreadSlotCreate call.
MXState *MXStateGet() {
  if (mxState == nullptr) {
    mxState = static_cast<MXState *>(GroupArea_Alloc("MXState", sizeof(MXState)));
    ASSERT_NOT_IMPLEMENTED(mxState != nullptr);
  }
  if (reservedFirst < 0) MXReserveRange();
  if (CurTid() == 0 && !mxState->initialised) {
    mxState->initialised = 1;
    mxState->timeStamp = __builtin_ia32_rdtsc();
    mxState->spinCount = Hostinfo_NumCPUs() < 2 ? 0 : 30000;
    for (MXThreadSlot &t : mxState->threads) {
      t.pipe = {-1, -1, 0};
      t.nextWaiter = MX_NO_THREAD;
      t.created = 0;
    }
    for (int tid = 0; tid < 3; tid++) MX_ThreadSlotCreate(tid);
  }
  return mxState;
}

MXThreadSlot *ThreadSlot(int tid) {
  ASSERT(tid >= 0 && tid < MX_MAX_THREADS);
  return &MXStateGet()->threads[tid];
}

// Condition word bytes.
uint8_t CondFirst(uint32_t w) { return w & 0xFF; }
// The latest arrival, head of a newest-first chain through nextWaiter; it does not include the
// thread in the first byte.
uint8_t CondRecent(uint32_t w) { return (w >> 8) & 0xFF; }
// Wake-ups given but not yet used up by a leaving waiter; CondGrant keeps this at or below the
// waiter count.
uint8_t CondGranted(uint32_t w) { return (w >> 16) & 0xFF; }
uint8_t CondWaiters(uint32_t w) { return (w >> 24) & 0xFF; }
// Packs the four bytes so that a single compare-and-swap changes them together. First 3, recent 5,
// granted 1 and waiters 3 give 0x03010503. The cast keeps a waiter count of 128 or more from being
// shifted into the sign bit of an int.
uint32_t CondWord(uint8_t first, uint8_t recent, uint8_t granted, uint8_t waiters) {
  return first | (recent << 8) | (granted << 16) | (static_cast<uint32_t>(waiters) << 24);
}

// Queues the calling thread, gives up the lock and sleeps on the thread's own pipe. The caller
// must hold the lock and holds it again on return. A woken thread unlinks itself and passes any
// remaining grant to the next one, so wakes run along the list one at a time.
void CondWaitRaw(MXCondition *cond, MXLock *lock) {
  int me = CurTid();
  MXThreadSlot *self = ThreadSlot(me);
  ASSERT(self->created);
  uint32_t old = __atomic_load_n(&cond->word, __ATOMIC_SEQ_CST);
  uint32_t nw;
  // The link is written before the swap publishes this thread in the word, and written anew on
  // each retry because the latest arrival may have changed.
  do {
    if (CondFirst(old) == MX_NO_THREAD) {
      self->nextWaiter = MX_NO_THREAD;
      nw = CondWord(me, CondRecent(old), CondGranted(old), CondWaiters(old) + 1);
    } else {
      self->nextWaiter = CondRecent(old);
      nw = CondWord(CondFirst(old), me, CondGranted(old), CondWaiters(old) + 1);
    }
  } while (!__atomic_compare_exchange_n(&cond->word, &old, nw, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST));
  // The thread is already queued at this point, so a waker that takes the lock next finds it.
  // Giving the lock first would let a wake fall in between and be lost.
  MX_LockGive(lock);
  MXPipeWait(&self->pipe);

  // This thread is the first to wake. When it has no successor yet, take
  // the chain of later arrivals and turn it into oldest-first order.
  old = __atomic_load_n(&cond->word, __ATOMIC_SEQ_CST);
  if (self->nextWaiter == MX_NO_THREAD) {
    while (CondRecent(old) != MX_NO_THREAD) {
      nw = CondWord(CondFirst(old), MX_NO_THREAD, CondGranted(old), CondWaiters(old));
      if (__atomic_compare_exchange_n(&cond->word, &old, nw, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
        // Reverses the detached chain. If thread 3 waits first and 4, 5 and 6 follow, the chain
        // reads 6, 5, 4; after the loop it reads 4, 5, 6 and thread 4 becomes the successor of 3.
        uint8_t prev = MX_NO_THREAD;
        uint8_t cur = CondRecent(old);
        while (cur != MX_NO_THREAD) {
          MXThreadSlot *t = ThreadSlot(cur);
          uint8_t next = t->nextWaiter;
          t->nextWaiter = prev;
          prev = cur;
          cur = next;
        }
        self->nextWaiter = prev;
        break;
      }
    }
  }
  old = __atomic_load_n(&cond->word, __ATOMIC_SEQ_CST);
  do {
    nw = CondWord(self->nextWaiter, CondRecent(old), CondGranted(old) - 1, CondWaiters(old) - 1);
  } while (!__atomic_compare_exchange_n(&cond->word, &old, nw, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST));
  self->nextWaiter = MX_NO_THREAD;
  MX_LockTake(lock);
  // The test uses the word this thread itself stored. With grants left, passing the wake on falls
  // to this thread; with none left, a later CondGrant sees 0 and writes the wake itself.
  if (CondGranted(nw) > 0 && CondFirst(nw) != MX_NO_THREAD) {
    MXPipeWake(&ThreadSlot(CondFirst(nw))->pipe);
  }
}

// Raises the grant count by one or up to the number of waiters, and wakes only the first thread.
// With no ungranted waiter it returns at once, so a wake is not remembered for later arrivals.
// With three waiters, waking one makes granted 1 and writes a byte; waking all then makes it 3
// without another write, as the first thread is already on its way.
void CondGrant(MXCondition *cond, bool all) {
  uint32_t old = __atomic_load_n(&cond->word, __ATOMIC_SEQ_CST);
  uint32_t nw;
  do {
    uint8_t granted = CondGranted(old);
    uint8_t waiters = CondWaiters(old);
    if (granted >= waiters) return;
    nw = CondWord(CondFirst(old), CondRecent(old), all ? waiters : granted + 1, waiters);
  } while (!__atomic_compare_exchange_n(&cond->word, &old, nw, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST));
  if (CondGranted(old) == 0) MXPipeWake(&ThreadSlot(CondFirst(old))->pipe);
}

// The socket number itself travels as the callback data. When receiving fails for good, the
// callback is removed before the socket is closed, so that polling does not go on with a number
// that may be reused.
void MXPeerSocketCb(void *clientData) {
  int sock = static_cast<int>(reinterpret_cast<intptr_t>(clientData));
  if (!MXReceiveFD(sock)) {
    Poll_RemoveCallback(PollClassSetOf(0) | PollClassSetOf(1),
                        POLL_FLAG_READ | POLL_FLAG_PERIODIC, MXPeerSocketCb, clientData,
                        POLL_DEVICE);
    MX_RemovePeerSocket(sock);
  }
}

// Closes every descriptor a control message carried except keep.
void CloseCarried(struct msghdr *msg, int keep) {
  for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The payload length divided by the size of an int gives the number of descriptors: 8 bytes of
    // payload mean two. They are copied out with memcpy because the data need not be aligned for
    // an int.
    size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; i++) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (fd != keep) close(fd);
    }
  }
}

}  // namespace

bool MX_Start() {
  MXStateGet();
  return true;
}

// Thread 0 tears down the shared pipes, so the others must have finished with them by then. Any
// other thread just drops its process's pointer. The pointer is cleared last because
// MX_ThreadSlotDelete asserts that it is set.
int MX_Stop() {
  if (mxState != nullptr && CurTid() == 0) {
    for (MXLockSlot &s : mxState->locks) {
      if (s.inUse) {
        MXPipeDestroy(&s.pipe);
        s.inUse = 0;
      }
    }
    mxState->locksInUse = 0;
    for (int tid = 0; tid < MX_MAX_THREADS; tid++) {
      if (mxState->threads[tid].created) MX_ThreadSlotDelete(tid);
    }
    mxState->initialised = 0;
  }
  mxState = nullptr;
  return 0;
}

void MX_ThreadSlotCreate(int tid) {
  ASSERT(mxState != nullptr && tid >= 0 && tid < MX_MAX_THREADS);
  MXThreadSlot &t = mxState->threads[tid];
  MXPipeCreate(&t.pipe);
  t.nextWaiter = MX_NO_THREAD;
  t.created = 1;
}

void MX_ThreadSlotDelete(int tid) {
  ASSERT(mxState != nullptr && tid >= 0 && tid < MX_MAX_THREADS);
  MXThreadSlot &t = mxState->threads[tid];
  MXPipeDestroy(&t.pipe);
  t.created = 0;
}

// Raising locksInUse first claims room: below MX_MAX_LOCKS there is a free slot somewhere, so the
// search ends. The exchange on inUse decides between threads that look at the same slot.
void MX_LockCreate(MXLock *lock, uint32_t order) {
  MXState *s = MXStateGet();
  uint32_t inUse = __atomic_fetch_add(&s->locksInUse, 1, __ATOMIC_SEQ_CST);
  ASSERT(inUse < MX_MAX_LOCKS);
  for (uint32_t i = 0;; i = (i + 1) % MX_MAX_LOCKS) {
    if (__atomic_exchange_n(&s->locks[i].inUse, 1, __ATOMIC_SEQ_CST) == 0) {
      MXPipeCreate(&s->locks[i].pipe);
      lock->count = 0;
      lock->slot = i;
      lock->order = order;
      lock->noSpin = 0;
      return;
    }
  }
}

// count is the holder plus the threads queued behind it, and 0 means free. If A holds the lock,
// count is 1; B adds itself, making 2, and sleeps. When A gives the lock, count drops to 1 and B
// is woken as the owner.
void MX_LockTake(MXLock *lock) {
  uint32_t expected = 0;
  if (__atomic_compare_exchange_n(&lock->count, &expected, 1, false, __ATOMIC_ACQUIRE,
                                  __ATOMIC_RELAXED)) {
    return;
  }
  uint32_t spins = lock->noSpin ? 0 : mxState->spinCount;
  for (uint32_t i = 0; i < spins; i++) {
    uint32_t c = __atomic_load_n(&lock->count, __ATOMIC_RELAXED);
    if (c == 0) {
      expected = 0;
      if (__atomic_compare_exchange_n(&lock->count, &expected, 1, false, __ATOMIC_ACQUIRE,
                                      __ATOMIC_RELAXED)) {
        return;
      }
    } else if (c > 1) {
      // Others are already queued and the lock will be handed to them, so more spinning could not
      // win it.
      break;
    }
    __builtin_ia32_pause();
  }
  // An old value of 0 means the lock came free after the last look, and the addition itself took
  // it. Otherwise the wake is the hand-over: count already includes this thread, so nothing is
  // tried again after the wait.
  if (__atomic_fetch_add(&lock->count, 1, __ATOMIC_ACQUIRE) == 0) return;
  MXPipeWait(&mxState->locks[lock->slot].pipe);
}

// An old value of 2 or more means someone is queued. The count then does not reach 0, so no
// newcomer can slip in before the woken thread.
void MX_LockGive(MXLock *lock) {
  if (__atomic_fetch_sub(&lock->count, 1, __ATOMIC_RELEASE) >= 2) {
    MXPipeWake(&mxState->locks[lock->slot].pipe);
  }
}

void MX_LockDelete(MXLock *lock) {
  MXState *s = MXStateGet();
  ASSERT(lock->slot < MX_MAX_LOCKS);
  // The pipe goes before the slot is released, since a new owner could otherwise have its fresh
  // pipe closed. locksInUse drops last, so that a creator which passes the check there finds a
  // slot already free.
  MXPipeDestroy(&s->locks[lock->slot].pipe);
  __atomic_store_n(&s->locks[lock->slot].inUse, 0, __ATOMIC_SEQ_CST);
  __atomic_fetch_sub(&s->locksInUse, 1, __ATOMIC_SEQ_CST);
}

void MX_RecLockCreate(MXRecLock *lock, uint32_t order) {
  MX_LockCreate(&lock->lock, order);
  lock->owner = -1;
  lock->depth = 0;
}

void MX_RecLockTake(MXRecLock *lock) {
  int me = CurTid();
  // Reading owner without the lock is enough: only this thread stores its own id there, so a match
  // means it already holds the lock. depth is changed only by the holder.
  if (__atomic_load_n(&lock->owner, __ATOMIC_ACQUIRE) != me) {
    MX_LockTake(&lock->lock);
    __atomic_store_n(&lock->owner, me, __ATOMIC_RELEASE);
  }
  lock->depth++;
}

void MX_RecLockGive(MXRecLock *lock) {
  ASSERT(lock->owner == CurTid() && lock->depth > 0);
  if (--lock->depth == 0) {
    // owner is cleared while the inner lock is still held; afterwards the store could wipe out the
    // id of the next owner.
    __atomic_store_n(&lock->owner, -1, __ATOMIC_RELEASE);
    MX_LockGive(&lock->lock);
  }
}

bool MX_RecLockTryTake(MXRecLock *lock) {
  int me = CurTid();
  if (__atomic_load_n(&lock->owner, __ATOMIC_ACQUIRE) != me) {
    uint32_t expected = 0;
    // Succeeds only when count is 0 and does not queue on failure, so a failed try leaves nothing
    // to undo.
    if (!__atomic_compare_exchange_n(&lock->lock.count, &expected, 1, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED)) {
      return false;
    }
    __atomic_store_n(&lock->owner, me, __ATOMIC_RELEASE);
  }
  lock->depth++;
  return true;
}

bool MX_RecLockIsMine(const MXRecLock *lock) {
  return __atomic_load_n(&lock->owner, __ATOMIC_ACQUIRE) == CurTid();
}

bool MX_RecLockOwnerIs(const MXRecLock *lock, int tid) {
  return __atomic_load_n(&lock->owner, __ATOMIC_ACQUIRE) == tid;
}

void MX_RecLockDelete(MXRecLock *lock) { MX_LockDelete(&lock->lock); }

void MX_CondCreate(MXCondition *cond) {
  cond->word = CondWord(MX_NO_THREAD, MX_NO_THREAD, 0, 0);
}

void MX_CondWait(MXCondition *cond, MXLock *lock) { CondWaitRaw(cond, lock); }

// Releases the lock completely whatever its depth, since the inner lock is taken only once. A
// caller at depth 3 sleeps with the lock free and gets depth 3 back. The owner fields are cleared
// before the wait and restored after it because they may be touched only while the inner lock is
// held.
void MX_CondWaitRec(MXCondition *cond, MXRecLock *lock) {
  ASSERT(MX_RecLockIsMine(lock));
  int32_t owner = lock->owner;
  int32_t depth = lock->depth;
  lock->owner = -1;
  lock->depth = 0;
  CondWaitRaw(cond, &lock->lock);
  lock->owner = owner;
  lock->depth = depth;
}

void MX_CondWakeOne(MXCondition *cond) { CondGrant(cond, false); }
void MX_CondWakeAll(MXCondition *cond) { CondGrant(cond, true); }

void MX_BarrierCreate(MXBarrier *barrier, uint32_t order, uint32_t count) {
  MX_LockCreate(&barrier->lock, order);
  MX_CondCreate(&barrier->cond);
  barrier->count = count;
  barrier->arrived = 0;
}

// With a count of 3, the first two arrivals wait and the third sets arrived back to 0 and wakes
// them, which readies the barrier for another round. A count of 0 or 1 lets each arrival straight
// through.
void MX_BarrierArrive(MXBarrier *barrier) {
  MX_LockTake(&barrier->lock);
  if (++barrier->arrived < barrier->count) {
    MX_CondWait(&barrier->cond, &barrier->lock);
  } else {
    barrier->arrived = 0;
    MX_CondWakeAll(&barrier->cond);
  }
  MX_LockGive(&barrier->lock);
}

void MX_SemCreate(const char *, int32_t value, MXSemaphore *sem) {
  MXStateGet();
  MXPipeCreate(&sem->pipe);
  sem->value = value;
  sem->posted = 0;
}

// Only the change of posted from 0 to 1 writes to the pipe, so several posts before a wait let
// just one wait through.
void MX_SemPost(MXSemaphore *sem) {
  uint32_t expected = 0;
  if (__atomic_compare_exchange_n(&sem->posted, &expected, 1, false, __ATOMIC_SEQ_CST,
                                  __ATOMIC_SEQ_CST)) {
    MXPipeWake(&sem->pipe);
  }
}

void MX_SemWait(MXSemaphore *sem) {
  MXPipeWait(&sem->pipe);
  // A post that comes between the wake and this store adds no wake of its own. The caller must
  // therefore look for work after the wait returns, not before.
  __atomic_store_n(&sem->posted, 0, __ATOMIC_SEQ_CST);
}

bool MX_SemTryWait(MXSemaphore *sem) {
  if (!MXPipeTryWait(&sem->pipe)) return false;
  __atomic_store_n(&sem->posted, 0, __ATOMIC_SEQ_CST);
  return true;
}

// The descriptor is meant for polling. The byte must be taken through MX_SemWait or MX_SemTryWait;
// reading it directly leaves posted at 1, and later posts would then wake nobody.
int MX_SemReadFd(const MXSemaphore *sem) { return sem->pipe.readFd; }

void MX_SemDelete(MXSemaphore *sem) {
  // Thread 0 first tells the peers to close their copies of both ends, while the numbers are still
  // known; MXPipeDestroy sets them to -1.
  if (CurTid() == 0) {
    std::lock_guard<std::mutex> guard(peersMutex);
    for (int sock : peers) {
      MXPassFD(sock, sem->pipe.readFd, false);
      MXPassFD(sock, sem->pipe.writeFd, false);
    }
  }
  MXPipeDestroy(&sem->pipe);
}

// Only pipes created after this call are sent to the new peer. The socket is from now on closed by
// MX_RemovePeerSocket.
void MX_AddPeerSocket(int sock) {
  std::lock_guard<std::mutex> guard(peersMutex);
  peers.insert(peers.begin(), sock);
}

void MX_RemovePeerSocket(int sock) {
  std::lock_guard<std::mutex> guard(peersMutex);
  // A socket that is not in the list is left alone, so a repeated call cannot close a number that
  // has since been reused.
  auto it = std::find(peers.begin(), peers.end(), sock);
  if (it != peers.end()) {
    peers.erase(it);
    close(sock);
  }
}

void MX_WatchPeerSocket(int sock) {
  Poll_AddCallback(PollClassSetOf(0) | PollClassSetOf(1), POLL_FLAG_READ | POLL_FLAG_PERIODIC,
                   MXPeerSocketCb, reinterpret_cast<void *>(static_cast<intptr_t>(sock)),
                   POLL_DEVICE, sock, nullptr);
}

void MXReservedRange(int *first, int *limit) {
  if (reservedFirst < 0) MXReserveRange();
  *first = reservedFirst;
  *limit = reservedLimit;
}

uint32_t MXSpinCount() { return MXStateGet()->spinCount; }

// Walks the range from a rotating start, at most once round. The unsigned cast keeps the remainder
// from going negative after the counter overflows. Only this process's descriptor table is
// checked.
int MXGetUnusedFD() {
  if (reservedFirst < 0) MXReserveRange();
  for (int tries = 0; tries < MX_RESERVED_FDS; tries++) {
    int fd = reservedFirst + static_cast<int>(static_cast<unsigned>(nextCandidate.fetch_add(1)) %
                                              MX_RESERVED_FDS);
    if (fcntl(fd, F_GETFL) < 0 && errno == EBADF) return fd;
  }
  Panic_Exit("MXGetUnusedFD: couldn't allocate a free file descriptor\n");
}

// With no peers the descriptor keeps its number. Otherwise it moves into the reserved range and
// *fd changes, so callers must not keep the old value. The mutex is held until the last send;
// MXPassFD must not take it, as it is not recursive.
void MXBroadcastFD(int *fd) {
  std::lock_guard<std::mutex> guard(peersMutex);
  if (peers.empty()) return;
  int target = MXGetUnusedFD();
  if (dup2(*fd, target) < 0) {
    Panic_Exit("MXBroadcastFD: dup(%d) failed: %s\n", *fd, strerror(errno));
  }
  int flags = fcntl(*fd, F_GETFL);
  if (flags < 0 || fcntl(target, F_SETFL, flags) != 0) NOT_IMPLEMENTED();
  close(*fd);
  *fd = target;
  for (int sock : peers) MXPassFD(sock, target, true);
}

void MXPassFD(int sock, int fd, bool pass) {
  // The first word is 0 to install and 1 to close, the reverse of pass. The two 4-byte pieces form
  // the 8 bytes that MXReceiveFD expects; a close message carries the number alone, with no
  // descriptor attached.
  int32_t words[2] = {pass ? 0 : 1, fd};
  struct iovec iov[2] = {{&words[0], 4}, {&words[1], 4}};
  struct msghdr msg = {};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (pass) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a closed peer socket into an error return, which ends in the panic below
    // and not in SIGPIPE.
    n = sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) Panic_Exit("MXPassFD: sendmsg failed: %s\n", strerror(errno));
}

// Handles one message from a peer, either closing a number or installing the carried descriptor
// under it. False tells MXPeerSocketCb to drop the socket.
bool MXReceiveFD(int sock) {
  int tid = CurTid();
  int32_t words[2] = {0, 0};
  struct iovec iov = {words, sizeof words};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Room for more than the one descriptor expected, so that extra ones are
  // seen (and closed) rather than cut off.
  alignas(struct cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    Log_Printf("MXReceiveFD: thread %d recvmsg failed: %s.\n", tid, strerror(errno));
    return errno == EAGAIN;
  }
  if (msg.msg_controllen == 0) msg.msg_control = nullptr;
  // A closed connection, where recvmsg returns 0, also ends here.
  if (n != static_cast<ssize_t>(sizeof words)) {
    CloseCarried(&msg, -1);
    Log_Printf("MXReceiveFD: thread %d recvmsg returned %d.\n", tid, static_cast<int>(n));
    return false;
  }
  int32_t closeFlag = words[0];
  int32_t number = words[1];
  // The number is checked before anything acts on it, because both close and dup2 below would hit
  // whatever this process has open under it.
  if ((msg.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0 || (closeFlag != 0 && closeFlag != 1) ||
      !InReservedRange(number)) {
    CloseCarried(&msg, -1);
    Log_Printf("MXReceiveFD: thread %d recvmsg data error\n", tid);
    return false;
  }
  if (closeFlag == 1) {
    CloseCarried(&msg, -1);
    close(number);
    return true;
  }
  struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
  // Exactly one control message with exactly one descriptor is accepted; on anything else all that
  // came along is closed, so none leaks.
  if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
      c->cmsg_len != CMSG_LEN(sizeof(int)) || CMSG_NXTHDR(&msg, c) != nullptr) {
    CloseCarried(&msg, -1);
    Log_Printf("MXReceiveFD: thread %d recvmsg data error\n", tid);
    return false;
  }
  int received;
  memcpy(&received, CMSG_DATA(c), sizeof received);
  // dup2 replaces whatever was open under the number. If the kernel happened to deliver the
  // descriptor under that very number, there is nothing to move, and closing it would undo the
  // transfer.
  if (received != number && dup2(received, number) < 0) {
    Log_Printf("MXReceiveFD: thread %d recvmsg dup failed: %s\n", tid, strerror(errno));
    close(received);
    return false;
  }
  if (received != number) close(received);
  // The number is shared with the group: it must survive exec like the
  // sender's does, so it loses the close-on-exec flag the receive gave it.
  int fdFlags = fcntl(number, F_GETFD);
  int flags = fcntl(number, F_GETFL);
  if (fdFlags < 0 || flags < 0 || fcntl(number, F_SETFD, fdFlags & ~FD_CLOEXEC) != 0 ||
      fcntl(number, F_SETFL, flags | O_NONBLOCK) != 0) {
    Log_Printf("MXReceiveFD: thread %d recvmsg fcntl failed: %s\n", tid, strerror(errno));
    return false;
  }
  return true;
}
