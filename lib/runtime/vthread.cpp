/*
 * Keeps a fixed table of thread slots and binds each thread to its slot through a thread-specific
 * key. An existing thread binds itself with VThread_DeclareSelf; VThread_Create starts a new one
 * and waits until ThreadBody has done the same, both through VThreadSetKey, which records the
 * handle and kernel id. Liveness checks, watching, joining, killing and priorities all work from
 * those recorded values. The table has no lock: the semaphore in VThread_Create is what orders a
 * new thread's writes to its slot before its creator reads them.
 */
#include "runtime/vthread.h"

#include <dirent.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "misc/fatal.h"
#include "misc/str.h"
#include "runtime/cred.h"
#include "runtime/log.h"
#include "runtime/msg.h"
#include "runtime/sig.h"

namespace {

struct VThreadSlot {
  char name[VTHREAD_NAME_SIZE] = {};
  // Reserves the slot: the search in VThread_Create passes over it.
  bool inUse = false;
  bool alive = false;
  bool watched = false;
  // Set when VThread_Create picked the slot itself. Only such slots are freed again by
  // VThread_Destroy; a slot given by number stays reserved.
  bool allocated = false;
  VThreadID parent = -1;
  int exitCount = 0;
  VThreadExitCallback exitCallback = nullptr;
  // Overrides the kernel's answer in VThread_IsAlive, since a thread on its way out still exists
  // for a while.
  bool exiting = false;
  pid_t tid = 0;  // 0 while unknown
  // A pthread_t has no null value, so this flag says whether handle may be used. It is cleared
  // after a join, because joining twice is undefined.
  bool hasHandle = false;
  pthread_t handle = {};
};

// Lives on the creator's stack, so the new thread copies what it needs before posting started.
struct VThreadStartRecord {
  VThreadStartFunc start;
  void *arg;
  VThreadID slot;
  struct itimerval profTimer;
  sem_t started;  // posted once the new thread has recorded its kernel id
};

VThreadSlot gSlots[VTHREAD_MAX_THREADS];
// Where the search for a free slot begins. VThread_Init moves it past the slots it reserves.
VThreadID gFirstFree = VTHREAD_FIRST_FREE_ID;
pthread_once_t gKeyOnce = PTHREAD_ONCE_INIT;
pthread_key_t gKey;
int gKeyError = 0;
bool gHasGettid = true;

void KeyCreate() { gKeyError = pthread_key_create(&gKey, nullptr); }

bool SlotValid(VThreadID slot) { return slot >= 0 && slot < VTHREAD_MAX_THREADS; }

// Cuts the name to 31 bytes plus the terminator; a null name becomes empty.
void CopyName(VThreadSlot &s, const char *name) {
  if (name == nullptr) name = "";
  size_t n = strnlen(name, VTHREAD_NAME_SIZE - 1);
  memcpy(s.name, name, n);
  s.name[n] = '\0';
}

// The number of kernel tasks in this process, or -1 when it cannot be read.
int CountProcessThreads() {
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (struct dirent *ent = readdir(dir)) {
    // Skips the "." and ".." entries, leaving one directory per task.
    if (ent->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

int CountOthersAlive(VThreadID self) {
  int left = 0;
  for (VThreadID i = 0; i < VTHREAD_MAX_THREADS; ++i) {
    if (i != self && gSlots[i].inUse && VThread_IsAlive(i)) ++left;
  }
  return left;
}

void *ThreadBody(void *data) {
  auto *shared = static_cast<VThreadStartRecord *>(data);
  VThreadStartFunc start = shared->start;
  void *arg = shared->arg;
  VThreadID slot = shared->slot;
  struct itimerval profTimer = shared->profTimer;

  signal(SIGCHLD, SIG_IGN);
  pid_t tid = VThreadSetKey(slot);
  Log_Printf("VTHREAD thread %d \"%s\" pid %d started\n", slot, gSlots[slot].name,
             static_cast<int>(tid));
  // After this the creator may destroy the record.
  sem_post(&shared->started);
  Sig_BlockAsyncSignals();
  setitimer(ITIMER_PROF, &profTimer, nullptr);
  if (start != nullptr) start(arg);
  return nullptr;
}

void ReleaseSlot(VThreadSlot &s) {
  s.inUse = false;
  s.allocated = false;
}

}  // namespace

pid_t VThreadCurrentTid() {
  if (gHasGettid) {
    long tid = syscall(SYS_gettid);
    if (tid != -1) return static_cast<pid_t>(tid);
    // Remembers that the kernel lacks the call, so later calls go straight to the process id.
    if (errno == ENOSYS) gHasGettid = false;
  }
  return getpid();
}

pid_t VThreadSetKey(VThreadID slot) {
  ASSERT(SlotValid(slot));
  pthread_once(&gKeyOnce, KeyCreate);
  if (gKeyError != 0) {
    NOT_IMPLEMENTED();
  }
  // slot + 1 is stored so that an unset key (null) stays apart from slot 0.
  void *value = reinterpret_cast<void *>(static_cast<intptr_t>(slot) + 1);
  if (pthread_setspecific(gKey, value) != 0 || pthread_getspecific(gKey) != value) {
    NOT_IMPLEMENTED();
  }
  VThreadSlot &s = gSlots[slot];
  s.handle = pthread_self();
  s.hasHandle = true;
  s.tid = VThreadCurrentTid();
  return s.tid;
}

VThreadID VThread_CurID() {
  pthread_once(&gKeyOnce, KeyCreate);
  if (gKeyError != 0) return VTHREAD_OTHER_ID;
  void *value = pthread_getspecific(gKey);
  if (value == nullptr) return VTHREAD_OTHER_ID;
  // Undoes the offset from VThreadSetKey: a stored 1 is slot 0. A thread that never bound itself
  // also gets slot 0, so callers cannot tell the two apart.
  return static_cast<VThreadID>(reinterpret_cast<intptr_t>(value) - 1);
}

const char *VThread_Name(VThreadID slot) {
  return SlotValid(slot) ? gSlots[slot].name : nullptr;
}

// Needs no range check, because VThreadSetKey admits only valid slots and an unbound thread maps
// to slot 0.
const char *VThread_CurName() { return gSlots[VThread_CurID()].name; }

void VThread_DeclareSelf(VThreadID slot, const char *name) {
  ASSERT(SlotValid(slot));
  VThreadSlot &s = gSlots[slot];
  s.inUse = true;
  s.parent = -1;
  CopyName(s, name);
  VThreadSetKey(slot);
  s.alive = true;
}

void VThread_ExitSelf(int status) {
  VThreadID slot = VThread_CurID();
  VThreadSlot &s = gSlots[slot];
  // The count makes re-entry harmless, for instance from the exit callback. Entry 1 logs and runs
  // the callback, entry 2 only marks and logs, and from entry 3 on the thread goes straight to the
  // ending below.
  int entry = ++s.exitCount;
  if (entry == 1) {
    Log_Printf("VTHREAD thread %d start exiting\n", slot);
    if (s.exitCallback != nullptr) s.exitCallback(0);
  }
  if (entry <= 2) {
    s.exiting = true;
    Log_Printf("VTHREAD thread %d exiting, %d left\n", slot, CountOthersAlive(slot));
  }
  Sig_BlockAll(nullptr);
  if (s.hasHandle) {
    // The platform would end a process whose last thread exits with status 0;
    // the status given here must survive, so the last thread ends the process.
    int threads = CountProcessThreads();
    // A count of -1, when the task directory cannot be read, also falls through to exit and ends
    // the process.
    if (threads > 1) {
      pthread_exit(reinterpret_cast<void *>(static_cast<intptr_t>(status)));
    }
  }
  exit(status);
}

bool VThread_IsAlive(VThreadID slot) {
  ASSERT(SlotValid(slot));
  const VThreadSlot &s = gSlots[slot];
  // Must come first: kill with id 0 would address the whole process group and succeed.
  if (s.tid == 0) return false;
  // Signal 0 sends nothing and only tests whether the id exists. EPERM means it exists but may not
  // be signalled, so it counts as present.
  if (kill(s.tid, 0) == 0 || errno == EPERM) return !s.exiting;
  if (errno == ESRCH) return false;
  NOT_IMPLEMENTED();
}

bool VThread_CheckWatched() {
  VThreadID self = VThread_CurID();
  VThreadID parent = gSlots[self].parent;
  for (VThreadID i = 0; i < VTHREAD_MAX_THREADS; ++i) {
    VThreadSlot &s = gSlots[i];
    // A thread checks only its parent and its own children, and of those only the watched ones.
    if (!s.watched || (i != parent && s.parent != self)) continue;
    // The flag is read again after the liveness test, because VThread_Destroy clears it before
    // joining; a thread ended on purpose in between is then not reported.
    if (!VThread_IsAlive(i) && s.watched) {
      Log_Printf("VTHREAD watched thread %d \"%s\" died\n", i, s.name);
      return false;
    }
  }
  return true;
}

void VThread_CheckWatchedOrExit() {
  if (!VThread_CheckWatched()) VThread_ExitSelf(1);
}

void VThread_Init(int count) {
  VThreadID self = VThread_CurID();
  ASSERT(self == VTHREAD_OTHER_ID);
  ASSERT(count >= 0 && count + VTHREAD_FIRST_FREE_ID <= VTHREAD_MAX_THREADS);
  // A repeated call first frees what the last one reserved. With count 3, slots 4 to 6 are
  // reserved and the search starts at 7.
  for (VThreadID i = VTHREAD_FIRST_FREE_ID; i < gFirstFree; ++i) {
    ReleaseSlot(gSlots[i]);
  }
  for (VThreadID i = VTHREAD_FIRST_FREE_ID; i < count + VTHREAD_FIRST_FREE_ID; ++i) {
    gSlots[i].inUse = true;
    gSlots[i].parent = -1;
  }
  gFirstFree = count + VTHREAD_FIRST_FREE_ID;
}

// With slot -1 it takes the first free slot and asserts when there is none. With a null start it
// only names the slot and records the parent, starting no thread.
VThreadID VThread_Create(VThreadStartFunc start, void *arg, VThreadID slot, const char *name) {
  if (slot == -1) {
    for (VThreadID i = gFirstFree; i < VTHREAD_MAX_THREADS; ++i) {
      if (!gSlots[i].inUse) {
        slot = i;
        break;
      }
    }
    ASSERT(slot != -1);
    gSlots[slot].inUse = true;
    gSlots[slot].allocated = true;
  }
  ASSERT(SlotValid(slot));
  VThreadSlot &s = gSlots[slot];
  CopyName(s, name);
  s.parent = VThread_CurID();

  if (start != nullptr) {
    VThreadStartRecord record;
    record.start = start;
    record.arg = arg;
    record.slot = slot;
    getitimer(ITIMER_PROF, &record.profTimer);
    if (sem_init(&record.started, 0, 0) != 0) {
      NOT_IMPLEMENTED();
    }
    pthread_t handle;
    int err = pthread_create(&handle, nullptr, ThreadBody, &record);
    if (err != 0) {
      sem_destroy(&record.started);
      // The name and a searched-for slot are given back, so a failed start leaves the slot free
      // for the next attempt.
      Msg_Append("@&!*@*@(msg.vthreadPosix.createThreadFailed)Cannot start thread: %s\n",
                 Err_Text(err));
      s.name[0] = '\0';
      if (s.allocated) ReleaseSlot(s);
      return -1;
    }
    // The record must outlive the new thread's use of it, so an interrupted wait is repeated;
    // returning early would leave that thread reading a dead stack frame.
    while (sem_wait(&record.started) != 0) {
      ASSERT(errno == EINTR);
    }
    sem_destroy(&record.started);
    ASSERT(s.hasHandle);
  }
  s.alive = true;
  Log_Printf("VTHREAD %s thread %d \"%s\"\n", start != nullptr ? "create" : "declare", slot,
             s.name);
  return slot;
}

void VThread_Destroy(VThreadID slot) {
  ASSERT(SlotValid(slot));
  VThreadSlot &s = gSlots[slot];
  Log_Printf("VTHREAD destroy thread %d \"%s\"\n", slot, s.name);
  // Cleared before the join so that watchers do not take the thread's end for a failure. The join
  // only waits: something else must make the thread finish.
  s.watched = false;
  s.alive = false;
  if (s.hasHandle) {
    pthread_join(s.handle, nullptr);
    s.hasHandle = false;
    s.tid = 0;
  }
  s.name[0] = '\0';
  if (s.allocated) ReleaseSlot(s);
}

void VThread_SetParent(VThreadID slot, VThreadID parent) {
  ASSERT(SlotValid(slot));
  gSlots[slot].parent = parent;
}

void VThread_SetWatched(VThreadID slot, bool watched) {
  ASSERT(SlotValid(slot));
  gSlots[slot].watched = watched;
}

pid_t VThread_GetTid(VThreadID slot) {
  ASSERT(SlotValid(slot));
  return gSlots[slot].tid;
}

void VThread_SetTid(VThreadID slot, pid_t tid) {
  ASSERT(SlotValid(slot));
  gSlots[slot].tid = tid;
}

VThreadID VThread_SetExitCallback(VThreadExitCallback callback) {
  VThreadID self = VThread_CurID();
  VThreadSlot &s = gSlots[self];
  ASSERT(s.exitCallback == nullptr || callback == nullptr);
  s.exitCallback = callback;
  return self;
}

// Keeps the slot's name and reservation; VThread_Destroy is what gives them up, and it skips the
// join once hasHandle is false.
void VThread_Join(VThreadID slot) {
  ASSERT(SlotValid(slot));
  VThreadSlot &s = gSlots[slot];
  if (s.hasHandle) {
    pthread_join(s.handle, nullptr);
    s.hasHandle = false;
  }
}

void VThread_Wake(VThreadID slot) {
  ASSERT(SlotValid(slot));
  if (gSlots[slot].hasHandle) pthread_kill(gSlots[slot].handle, SIGCONT);
}

bool VThread_Kill(VThreadID slot) {
  ASSERT(SlotValid(slot));
  VThreadSlot &s = gSlots[slot];
  CredRaised saved = CredRaiseRoot();
  // A slot without a handle is treated as "no such thread". The raised rights end before the log
  // line and before the join, which can block for as long as the thread runs.
  int err = s.hasHandle ? pthread_kill(s.handle, SIGTERM) : ESRCH;
  CredDropRoot(saved);
  if (err != 0) {
    Log_Printf("VTHREAD cannot kill thread %d: %s\n", slot, Err_Text(err));
    return false;
  }
  VThread_Join(slot);
  return true;
}

bool VThread_SetPriority(VThreadID slot, int priority) {
  ASSERT(SlotValid(slot));
  // Id 0 would name the calling process, not the slot's thread.
  if (gSlots[slot].tid == 0) return false;
  CredRaised saved = CredRaiseRoot();
  // Linux applies this to the single thread whose kernel id is given. The result is kept before
  // the rights are dropped.
  int rc = setpriority(PRIO_PROCESS, static_cast<id_t>(gSlots[slot].tid), priority);
  CredDropRoot(saved);
  return rc == 0;
}
