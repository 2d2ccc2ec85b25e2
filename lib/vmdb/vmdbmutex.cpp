#include "vmdb/vmdbmutex.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "misc/util.h"
#include "runtime/log.h"

namespace {

int gWaitTimeoutMs = 5000;

const char kWakeByte[] = "X";

uint64_t PackPair(int rd, int wr) {
  return static_cast<uint64_t>(static_cast<uint32_t>(rd)) |
         (static_cast<uint64_t>(static_cast<uint32_t>(wr)) << 32);
}
int PairRead(uint64_t pair) { return static_cast<int>(static_cast<uint32_t>(pair)); }
int PairWrite(uint64_t pair) { return static_cast<int>(static_cast<uint32_t>(pair >> 32)); }

bool FifoMode(const VmdbEvent *e) { return e->fifoName[0] != '\0'; }

// The kernel thread id is asked for on every lock, so each thread keeps it.
// A forked child's thread has a new id: the fork handler forgets the cache.
thread_local pid_t tCachedTid = 0;

void ForgetTidInChild() { tCachedTid = 0; }

pid_t CurrentTid() {
  static const int registered = pthread_atfork(nullptr, nullptr, ForgetTidInChild);
  (void)registered;
  if (tCachedTid == 0) tCachedTid = Util_CurrentTid();
  return tCachedTid;
}

// The process id is asked for on every lock too (getpid is a system call);
// a forked child forgets it the same way.
pid_t gCachedPid = 0;

void ForgetPidInChild() { __atomic_store_n(&gCachedPid, 0, __ATOMIC_RELAXED); }

// Adds 1 to the generation counter with 64-bit compare-and-swap; returns the
// old value.
uint64_t BumpGeneration(VmdbEvent *e) {
  uint64_t old = __atomic_load_n(&e->generation, __ATOMIC_SEQ_CST);
  while (!__atomic_compare_exchange_n(&e->generation, &old, old + 1, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
  }
  return old;
}

// A pipe whose read end is already hung up: polling it ends at once.
int HungUpDescriptor() {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK) != 0) return -1;
  ssize_t n = write(fds[1], kWakeByte, 1);
  (void)n;
  close(fds[1]);
  return fds[0];
}

// Opens a FIFO of the event without following a link, and only when it is a
// FIFO owned by this user: the directory may be writable by others.
int OpenOwnFifo(const char *name, int flags) {
  int fd = open(name, flags | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// Removes a FIFO name only when it is a FIFO of this user.
void RemoveOwnFifo(const char *name) {
  struct stat st;
  if (lstat(name, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == geteuid()) unlink(name);
}

// Writes the wake byte into a FIFO whose readers may all have gone: the
// broken pipe must come back as EPIPE, not as a signal that ends the process.
bool WriteWakeNoSigpipe(int fd) {
  sigset_t pipeSet;
  sigset_t old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  bool wasPending = sigismember(&pendingBefore, SIGPIPE);

  ssize_t n = write(fd, kWakeByte, 1);
  int err = errno;
  if (n < 0 && err == EPIPE && !wasPending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n == 1 || err == EPIPE;
}

bool SingleWaiterPipe(const VmdbEvent *e) { return e->singleWaiter && !FifoMode(e); }

// Arms a single-waiter pipe event: drops the bytes of past signals, and puts
// one back when a signal raced with the drain.
void ArmSingleWaiter(VmdbEvent *e) {
  uint64_t g = __atomic_load_n(&e->generation, __ATOMIC_SEQ_CST);
  __atomic_store_n(&e->waiter, 1, __ATOMIC_SEQ_CST);
  uint64_t pair = __atomic_load_n(&e->pipePair, __ATOMIC_SEQ_CST);
  char buf[64];
  while (read(PairRead(pair), buf, sizeof buf) == static_cast<ssize_t>(sizeof buf)) {
  }
  if (__atomic_load_n(&e->generation, __ATOMIC_SEQ_CST) != g) {
    ssize_t n = write(PairWrite(pair), kWakeByte, 1);
    (void)n;  // a full pipe is readable already
  }
}

}  // namespace

pid_t VmdbCurrentPid() {
  static const int registered = pthread_atfork(nullptr, nullptr, ForgetPidInChild);
  (void)registered;
  pid_t pid = __atomic_load_n(&gCachedPid, __ATOMIC_RELAXED);
  if (pid == 0) {
    pid = getpid();
    __atomic_store_n(&gCachedPid, pid, __ATOMIC_RELAXED);
  }
  return pid;
}

void VmdbLockSetWaitTimeoutMs(int ms) { gWaitTimeoutMs = ms > 0 ? ms : 5000; }

void VmdbEventFifoName(const VmdbEvent *event, uint64_t generation, char *buf) {
  // "%s.%.Lx": generation 0 has no digit at all.
  if (generation == 0) {
    snprintf(buf, VMDB_EVENT_FIFO_PATH_SIZE, "%s.", event->fifoName);
  } else {
    snprintf(buf, VMDB_EVENT_FIFO_PATH_SIZE, "%s.%" PRIx64, event->fifoName, generation);
  }
}

bool VmdbEvent_Init(VmdbEvent *event, const char *baseName) {
  memset(event, 0, sizeof *event);
  if (baseName != nullptr) {
    size_t len = strlen(baseName);
    if (len >= static_cast<size_t>(VMDB_EVENT_NAME_SIZE)) return false;
    memcpy(event->fifoName, baseName, len + 1);
  } else {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK) != 0) return false;
    event->pipePair = PackPair(fds[0], fds[1]);
  }
  event->initialized = 1;
  return true;
}

void VmdbEvent_Destroy(VmdbEvent *event) {
  if (!event->initialized) return;
  if (FifoMode(event)) {
    char name[VMDB_EVENT_FIFO_PATH_SIZE];
    VmdbEventFifoName(event, __atomic_load_n(&event->generation, __ATOMIC_SEQ_CST), name);
    RemoveOwnFifo(name);
  } else {
    uint64_t pair = __atomic_load_n(&event->pipePair, __ATOMIC_SEQ_CST);
    close(PairRead(pair));
    close(PairWrite(pair));
  }
  event->initialized = 0;
}

bool VmdbEvent_InitSingleWaiter(VmdbEvent *event, const char *baseName) {
  if (!VmdbEvent_Init(event, baseName)) return false;
  event->singleWaiter = 1;
  return true;
}

bool VmdbEvent_Rearm(VmdbEvent *event) {
  if (!SingleWaiterPipe(event)) return false;
  ArmSingleWaiter(event);
  return true;
}

int VmdbEvent_PrepareWait(VmdbEvent *event) {
  if (SingleWaiterPipe(event)) {
    ArmSingleWaiter(event);
    return dup(PairRead(__atomic_load_n(&event->pipePair, __ATOMIC_SEQ_CST)));
  }
  __atomic_store_n(&event->waiter, 1, __ATOMIC_SEQ_CST);
  uint64_t g = __atomic_load_n(&event->generation, __ATOMIC_SEQ_CST);
  char name[VMDB_EVENT_FIFO_PATH_SIZE];
  int fd;
  if (FifoMode(event)) {
    VmdbEventFifoName(event, g, name);
    for (;;) {
      if (mkfifo(name, 0600) != 0 && errno != EEXIST) return -1;
      fd = OpenOwnFifo(name, O_RDONLY);
      if (fd >= 0) break;
      if (errno != ENOENT) return -1;
      // A signaller that found no reader removed the FIFO between our mkfifo
      // and open; it moved the counter on first, which the check below sees.
      if (__atomic_load_n(&event->generation, __ATOMIC_SEQ_CST) != g) break;
    }
  } else {
    uint64_t pair = __atomic_load_n(&event->pipePair, __ATOMIC_SEQ_CST);
    // A signaller may close this read end between the load and the dup; the
    // counter check below then throws the descriptor away.
    fd = dup(PairRead(pair));
    if (fd < 0 && errno != EBADF) return -1;
  }
  if (__atomic_load_n(&event->generation, __ATOMIC_SEQ_CST) == g && fd >= 0) {
    __atomic_store_n(&event->waiter, 1, __ATOMIC_SEQ_CST);
    return fd;
  }
  // A signal came in between: hand out a descriptor that is already hung up.
  if (fd >= 0) close(fd);
  if (FifoMode(event)) RemoveOwnFifo(name);
  if (__atomic_load_n(&event->generation, __ATOMIC_SEQ_CST) == g) return -1;
  return HungUpDescriptor();
}

bool VmdbEvent_EndWait(VmdbEvent *event, int fd) {
  return event->initialized && close(fd) == 0;
}

bool VmdbEvent_Signal(VmdbEvent *event) {
  if (__atomic_load_n(&event->waiter, __ATOMIC_SEQ_CST) == 0) return true;
  __atomic_store_n(&event->waiter, 0, __ATOMIC_SEQ_CST);

  if (SingleWaiterPipe(event)) {
    BumpGeneration(event);
    uint64_t pair = __atomic_load_n(&event->pipePair, __ATOMIC_SEQ_CST);
    // A full pipe is readable already.
    return write(PairWrite(pair), kWakeByte, 1) == 1 || errno == EAGAIN;
  }

  if (!FifoMode(event)) {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK) != 0) return false;
    uint64_t fresh = PackPair(fds[0], fds[1]);
    uint64_t old = __atomic_load_n(&event->pipePair, __ATOMIC_SEQ_CST);
    while (!__atomic_compare_exchange_n(&event->pipePair, &old, fresh, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
    }
    BumpGeneration(event);
    // Waiters hold duplicates of the old read end; closing the last write
    // end hangs them all up.
    bool ok = write(PairWrite(old), kWakeByte, 1) == 1;
    close(PairWrite(old));
    close(PairRead(old));
    return ok;
  }

  uint64_t g = BumpGeneration(event);
  char name[VMDB_EVENT_FIFO_PATH_SIZE];
  VmdbEventFifoName(event, g, name);
  int fd = OpenOwnFifo(name, O_WRONLY);
  if (fd < 0) {
    int err = errno;
    if (err == ENXIO) RemoveOwnFifo(name);
    return err == ENXIO || err == ENOENT;
  }
  unlink(name);
  bool ok = WriteWakeNoSigpipe(fd);
  close(fd);
  return ok;
}

bool VmdbProcessGone(int32_t pid) {
  if (pid <= 0) return false;
  // kill fails with EPERM for another user's live process: that one lives.
  if (kill(pid, 0) != 0) return errno == ESRCH;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE *f = fopen(path, "re");
  if (f == nullptr) return errno == ENOENT;
  char line[512];
  bool zombie = false;
  if (fgets(line, sizeof line, f) != nullptr) {
    // "pid (name) S ...": the state follows the last ')'.
    const char *close = strrchr(line, ')');
    zombie = close != nullptr && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
  }
  fclose(f);
  return zombie;
}

bool VmdbLock_Init(VmdbLock *lock, const char *baseName) {
  if (!VmdbEvent_Init(&lock->event, baseName)) return false;
  __atomic_store_n(&lock->word, VMDB_LOCK_FREE, __ATOMIC_SEQ_CST);
  return true;
}

bool VmdbLock_IsFree(const VmdbLock *lock) {
  return __atomic_load_n(&lock->word, __ATOMIC_SEQ_CST) == VMDB_LOCK_FREE;
}

int32_t VmdbLock_Holder(const VmdbLock *lock) {
  return static_cast<int32_t>(__atomic_load_n(&lock->word, __ATOMIC_SEQ_CST) >> 32);
}

void VmdbLock_Destroy(VmdbLock *lock) { VmdbEvent_Destroy(&lock->event); }

namespace {

bool TryTake(VmdbLock *lock) {
  uint64_t expected = VMDB_LOCK_FREE;
  return __atomic_compare_exchange_n(&lock->word, &expected,
                                     VmdbLockWord(0, static_cast<int32_t>(VmdbCurrentPid())),
                                     false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

bool HolderDied(const VmdbLock *lock) {
  int32_t holder = VmdbLock_Holder(lock);
  if (holder <= 0 || holder == VmdbCurrentPid()) return false;
  if (!VmdbProcessGone(holder)) return false;
  // Once per dead holder in this process, however many waits find it.
  static int32_t logged = 0;
  if (__atomic_exchange_n(&logged, holder, __ATOMIC_SEQ_CST) != holder) {
    Log_Warn("Vmdb lock: its holder, process %d, died holding it; the data it guards is not "
             "trusted\n",
             holder);
  }
  return true;
}

}  // namespace

bool VmdbLock_Acquire(VmdbLock *lock) {
  if (TryTake(lock)) return true;
  for (;;) {
    int fd = VmdbEvent_PrepareWait(&lock->event);
    if (fd < 0) return false;
    if (TryTake(lock)) {
      // The lock is ours whatever closing the descriptor says; reporting a
      // failure here would leave it taken for good.
      VmdbEvent_EndWait(&lock->event, fd);
      return true;
    }
    struct pollfd pfd = {fd, 0, 0};
    int rc;
    do {
      rc = poll(&pfd, 1, gWaitTimeoutMs);
    } while (rc < 0 && errno == EINTR);
    bool ended = VmdbEvent_EndWait(&lock->event, fd);
    if (rc < 0 || !ended) return false;
    // A holder that died never releases: say so instead of waiting on.
    if (rc == 0 && HolderDied(lock)) return false;
  }
}

bool VmdbLock_Release(VmdbLock *lock) {
  __atomic_store_n(&lock->word, VMDB_LOCK_FREE, __ATOMIC_SEQ_CST);
  return VmdbEvent_Signal(&lock->event);
}

bool VmdbMutex_Init(VmdbMutex *mutex, const char *baseName) {
  if (!VmdbLock_Init(&mutex->lock, baseName)) return false;
  mutex->owner = -1;
  mutex->count = 0;
  mutex->ownerPid = 0;
  return true;
}

void VmdbMutex_Destroy(VmdbMutex *mutex) { VmdbLock_Destroy(&mutex->lock); }

bool VmdbMutex_Lock(VmdbMutex *mutex) {
  pid_t tid = CurrentTid();
  pid_t pid = VmdbCurrentPid();
  if (__atomic_load_n(&mutex->owner, __ATOMIC_RELAXED) != tid ||
      __atomic_load_n(&mutex->ownerPid, __ATOMIC_RELAXED) != pid) {
    if (!VmdbLock_Acquire(&mutex->lock)) return false;
    __atomic_store_n(&mutex->ownerPid, static_cast<int32_t>(pid), __ATOMIC_RELAXED);
    __atomic_store_n(&mutex->owner, tid, __ATOMIC_RELAXED);
  }
  mutex->count++;
  return true;
}

bool VmdbMutex_Unlock(VmdbMutex *mutex) {
  if (--mutex->count > 0) return true;
  __atomic_store_n(&mutex->owner, -1, __ATOMIC_RELAXED);
  __atomic_store_n(&mutex->ownerPid, 0, __ATOMIC_RELAXED);
  return VmdbLock_Release(&mutex->lock);
}

int VmdbMutex_SetOwner(VmdbMutex *mutex, int owner) {
  return __atomic_exchange_n(&mutex->owner, owner, __ATOMIC_RELAXED);
}
