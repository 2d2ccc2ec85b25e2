#include "vmdb/vmdbwq.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "misc/fatal.h"
#include "misc/str.h"
#include "runtime/log.h"

namespace {

VmdbWQ *QueueAt(const VmdbAllocator *a, VmdbOffset offset) { return VmdbHeapPtr<VmdbWQ>(a, offset); }

// Formats "<directory>/<tag><pid>.<address>" into a 256-byte name; false
// when it does not fit.
bool FormatName(char *buf, const char *directory, const char *tag, const void *address) {
  return Str_TryFormat(buf, VMDB_EVENT_NAME_SIZE, "%s/%s%d.%p", directory, tag,
                       static_cast<int>(VmdbCurrentPid()), address) >= 0;
}

void QueuePollCallback(void *clientData);
void QueueSoonCallback(void *clientData);
void QueueMainPassCallback(void *clientData);
void QueueOtherPassCallback(void *clientData);

bool HasLoopCallbacks(const VmdbWQ *q) {
  return q->pollOps->registerLoopCb != nullptr && q->pollOps->unregisterLoopCb != nullptr;
}

// The pool mutex guards lists other processes edit: going on without it (a
// failed wait, a holder that died) would corrupt them.
void LockPool(VmdbMutex *mutex) {
  bool locked = VmdbMutex_Lock(mutex);
  ASSERT(locked);
}

// A waiter link of a queue as this process sees it: the links are plain
// pointers in the view of the queue's owner, whose heap may be mapped at
// another address.
VmdbWQWaiter *WaiterHere(const VmdbAllocator *mine, const VmdbWQ *q, VmdbWQWaiter *theirs) {
  if (theirs == nullptr) return nullptr;
  return VmdbHeapPtr<VmdbWQWaiter>(mine, reinterpret_cast<uintptr_t>(theirs) - q->allocator.base);
}

// Per-process teardown of a queue (its registration, its descriptor and its
// poll-operations reference, only in the owner), then the shared records,
// through this process's allocator. The queue is off the pool's list already.
void FreeQueue(const VmdbAllocator *mine, VmdbWQ *q) {
  VmdbAllocator a = *mine;
  if (q->owner == VmdbCurrentPid()) {
    q->pollOps->unregisterCb(q->pollOps, VMDB_POLL_READ, QueuePollCallback, q);
    if (HasLoopCallbacks(q)) {
      VmdbPollOps *ops = q->pollOps;
      ops->unregisterLoopCb(ops, VMDB_LOOP_MAIN_PASS, QueueMainPassCallback, q);
      ops->unregisterLoopCb(ops, VMDB_LOOP_OTHER_PASS, QueueOtherPassCallback, q);
      if (q->soonArmed) ops->unregisterLoopCb(ops, VMDB_LOOP_SOON, QueueSoonCallback, q);
    }
    q->pollOps->release(q->pollOps);
    if (q->waitFd >= 0) VmdbEvent_EndWait(&q->event, q->waitFd);
  }
  for (VmdbWQWaiter *w = WaiterHere(&a, q, q->firstWaiter); w != nullptr;) {
    VmdbWQWaiter *next = WaiterHere(&a, q, w->next);
    a.free(&a, w);
    w = next;
  }
  VmdbEvent_Destroy(&q->event);
  a.free(&a, q);
}

// Takes a queue off the pool's list (pool mutex held).
void UnlinkQueue(VmdbWQPoolHeader *header, const VmdbAllocator *a, VmdbWQ *q) {
  VmdbOffset target = VmdbHeapOffset(a, q);
  VmdbOffset *link = &header->firstQueue;
  while (*link != 0) {
    if (*link == target) {
      *link = q->next;
      return;
    }
    link = &QueueAt(a, *link)->next;
  }
}

// Unlinks and frees a waiter (pool mutex held). Returns true when the queue
// has no waiter left and was taken off the pool's list; the caller frees it
// once the mutex is released.
bool DropWaiter(VmdbWQPoolHeader *header, VmdbWQ *q, VmdbWQWaiter *waiter) {
  for (VmdbWQWaiter **link = &q->firstWaiter; *link != nullptr; link = &(*link)->next) {
    if (*link == waiter) {
      *link = waiter->next;
      break;
    }
  }
  q->allocator.free(&q->allocator, waiter);
  if (q->firstWaiter != nullptr) return false;
  UnlinkQueue(header, &q->allocator, q);
  return true;
}

// Calls the callbacks of the pending waiters. The queue may be freed on the
// way out: the caller must not touch it afterwards.
void RunWaiters(VmdbWQ *q) {
  __atomic_add_fetch(&q->busy, 1, __ATOMIC_SEQ_CST);
  // Removals while this runs are deferred, so the next link stays valid.
  for (VmdbWQWaiter *w = q->firstWaiter; w != nullptr;) {
    VmdbWQWaiter *next = w->next;
    if (!w->removed && __atomic_exchange_n(&w->pending, 0, __ATOMIC_SEQ_CST) != 0) {
      w->callback(w->clientData);
    }
    w = next;
  }

  if (__atomic_sub_fetch(&q->busy, 1, __ATOMIC_SEQ_CST) != 0) return;
  auto *header = VmdbHeapPtr<VmdbWQPoolHeader>(&q->allocator, q->pool);
  LockPool(&header->mutex);
  bool queueEmpty = false;
  for (VmdbWQWaiter *w = q->firstWaiter; w != nullptr && !queueEmpty;) {
    VmdbWQWaiter *next = w->next;
    if (w->removed) queueEmpty = DropWaiter(header, q, w);
    w = next;
  }
  VmdbMutex_Unlock(&header->mutex);
  if (queueEmpty) FreeQueue(&q->allocator, q);
}

void QueuePollCallback(void *clientData) {
  VmdbWQ *q = static_cast<VmdbWQ *>(clientData);
  // Re-arm first, so that a signal arriving while the callbacks run wakes
  // the next pass.
  if (!VmdbEvent_Rearm(&q->event)) {
    bool removed = q->pollOps->unregisterCb(q->pollOps, VMDB_POLL_READ, QueuePollCallback, q);
    ASSERT(removed);
    VmdbEvent_EndWait(&q->event, q->waitFd);
    q->waitFd = VmdbEvent_PrepareWait(&q->event);
    ASSERT(q->waitFd >= 0);
    VmdbResult rc =
        q->pollOps->registerCb(q->pollOps, VMDB_POLL_READ, QueuePollCallback, q, q->waitFd);
    ASSERT(rc == VMDB_S_OK);
  }
  RunWaiters(q);
}

void RunPosted(VmdbWQ *q) {
  if (!q->posted) return;
  q->posted = 0;
  RunWaiters(q);
}

void NoteLoopThread(VmdbWQ *q) {
  __atomic_store_n(&q->loopThread, static_cast<uintptr_t>(pthread_self()), __ATOMIC_RELAXED);
}

// A pass of a class of the queue has begun: what was queued in-process
// runs before the pass waits on its descriptors.
void QueuePassCallback(void *clientData) {
  VmdbWQ *q = static_cast<VmdbWQ *>(clientData);
  NoteLoopThread(q);
  RunPosted(q);
}

void QueueMainPassCallback(void *clientData) { QueuePassCallback(clientData); }
void QueueOtherPassCallback(void *clientData) { QueuePassCallback(clientData); }

void QueueSoonCallback(void *clientData) {
  VmdbWQ *q = static_cast<VmdbWQ *>(clientData);
  q->soonArmed = 0;
  RunPosted(q);
}

// Queues the walk over the waiters in-process when the caller is the
// thread that runs the queue's passes, nested ones included (a pass of any
// class of the queue begins by walking what was queued, and one that began
// already does not wait on its descriptors first); false when the
// descriptor must be signalled instead.
bool PostInProcess(VmdbWQ *q) {
  if (q->owner != VmdbCurrentPid() || !HasLoopCallbacks(q)) return false;
  uintptr_t loop = __atomic_load_n(&q->loopThread, __ATOMIC_RELAXED);
  if (loop == 0 || !pthread_equal(static_cast<pthread_t>(loop), pthread_self())) return false;
  if (!q->soonArmed) {
    if (q->pollOps->registerLoopCb(q->pollOps, VMDB_LOOP_SOON, QueueSoonCallback, q) !=
        VMDB_S_OK) {
      return false;
    }
    q->soonArmed = 1;
  }
  q->posted = 1;
  return true;
}

// Says why the system refused a queue its descriptor: running out of
// descriptors must read as what it is.
VmdbResult SystemRefused(const char *operation, const char *what, int err) {
  Log_Printf("%s: cannot %s: %s\n", operation, what, strerror(err));
  return VMDB_E_FAIL;
}

// Makes this process's queue for a poll-operations object (pool mutex not
// held). Null when it cannot be made, with the reason in *rc: -7 out of
// memory, -1 when the system refuses a descriptor (logged with the system's
// reason), or the poll operations' refusal.
VmdbWQ *NewQueue(VmdbWQPool *pool, VmdbPollOps *ops, VmdbResult *rc) {
  const VmdbAllocator *a = &pool->allocator;
  auto *q = static_cast<VmdbWQ *>(a->calloc(a, 1, sizeof(VmdbWQ)));
  if (q == nullptr) {
    *rc = VMDB_E_MEMORY;
    return nullptr;
  }
  q->owner = VmdbCurrentPid();
  const char *directory = VmdbHeapPtr<const char>(a, pool->header->directory);
  char name[VMDB_EVENT_NAME_SIZE];
  bool named = directory != nullptr && FormatName(name, directory, "wqppollWQ", &q->event);
  ASSERT(directory == nullptr || named);
  if (!VmdbEvent_InitSingleWaiter(&q->event, named ? name : nullptr)) {
    *rc = SystemRefused("VmdbWQPool_AddWaiter", "make a wait queue's event", errno);
    a->free(a, q);
    return nullptr;
  }
  q->waitFd = VmdbEvent_PrepareWait(&q->event);
  if (q->waitFd < 0) {
    *rc = SystemRefused("VmdbWQPool_AddWaiter", "make a wait queue's descriptor", errno);
    VmdbEvent_Destroy(&q->event);
    a->free(a, q);
    return nullptr;
  }
  q->pollOps = ops->retain(ops);
  q->allocator = *a;
  q->pool = VmdbHeapOffset(a, pool->header);
  *rc = ops->registerCb(ops, VMDB_POLL_READ, QueuePollCallback, q, q->waitFd);
  if (*rc == VMDB_S_OK && HasLoopCallbacks(q)) {
    *rc = ops->registerLoopCb(ops, VMDB_LOOP_MAIN_PASS, QueueMainPassCallback, q);
    if (*rc == VMDB_S_OK) {
      *rc = ops->registerLoopCb(ops, VMDB_LOOP_OTHER_PASS, QueueOtherPassCallback, q);
    }
  }
  if (*rc != VMDB_S_OK) {
    // Undoes whatever of the registrations was made.
    FreeQueue(a, q);
    return nullptr;
  }
  return q;
}

}  // namespace

VmdbResult VmdbWQPool_Init(VmdbWQPool *pool, const char *directory) {
  const VmdbAllocator *a = &pool->allocator;
  auto *h = static_cast<VmdbWQPoolHeader *>(a->calloc(a, 1, sizeof(VmdbWQPoolHeader)));
  if (h == nullptr) return VMDB_E_MEMORY;
  char name[VMDB_EVENT_NAME_SIZE];
  if (directory != nullptr && !FormatName(name, directory, "wqpoolMx", &h->mutex)) {
    a->free(a, h);
    return VMDB_E_INVALID_ARG;
  }
  char *dirCopy = VmdbHeapStrdup(a, directory);
  if (directory != nullptr && dirCopy == nullptr) {
    a->free(a, h);
    return VMDB_E_MEMORY;
  }
  if (!VmdbMutex_Init(&h->mutex, directory != nullptr ? name : nullptr)) {
    SystemRefused("VmdbWQPool_Init", "make the pool's lock", errno);
    VmdbHeapFree(a, dirCopy);
    a->free(a, h);
    return VMDB_E_FAIL;
  }
  h->directory = VmdbHeapOffset(a, dirCopy);
  h->firstQueue = 0;
  pool->header = h;
  return VMDB_S_OK;
}

VmdbResult VmdbWQPool_Create(const VmdbAllocator *allocator, const char *directory,
                             VmdbWQPool **out) {
  auto *pool = static_cast<VmdbWQPool *>(allocator->calloc(allocator, 1, sizeof(VmdbWQPool)));
  if (pool == nullptr) return VMDB_E_MEMORY;
  pool->allocator = *allocator;
  pool->ownsHandle = 1;
  VmdbResult rc = VmdbWQPool_Init(pool, directory);
  if (rc != VMDB_S_OK) {
    allocator->free(allocator, pool);
    return rc;
  }
  *out = pool;
  return VMDB_S_OK;
}

void VmdbWQPool_Destroy(VmdbWQPool *pool) {
  if (pool == nullptr) return;
  const VmdbAllocator *a = &pool->allocator;
  VmdbWQPoolHeader *h = pool->header;
  if (h != nullptr) {
    while (h->firstQueue != 0) {
      VmdbWQ *q = QueueAt(a, h->firstQueue);
      h->firstQueue = q->next;
      FreeQueue(a, q);
    }
    VmdbMutex_Destroy(&h->mutex);
    VmdbHeapFreeOffset(a, h->directory);
    a->free(a, h);
    pool->header = nullptr;
  }
  if (pool->ownsHandle) {
    VmdbAllocator copy = *a;
    copy.free(&copy, pool);
  }
}

VmdbResult VmdbWQPool_AddWaiter(VmdbWQPool *pool, VmdbPollOps *pollOps, VmdbWQCallback callback,
                                void *clientData, VmdbWQWaiter **out) {
  if (pool == nullptr || pool->header == nullptr || pollOps == nullptr || callback == nullptr) {
    return VMDB_E_POINTER;
  }
  const VmdbAllocator *a = &pool->allocator;
  VmdbWQPoolHeader *h = pool->header;
  pid_t pid = VmdbCurrentPid();

  LockPool(&h->mutex);
  VmdbWQ *q = nullptr;
  for (VmdbOffset o = h->firstQueue; o != 0; o = QueueAt(a, o)->next) {
    VmdbWQ *c = QueueAt(a, o);
    if (c->owner == pid && c->pollOps == pollOps) {
      q = c;
      break;
    }
  }
  if (q == nullptr) {
    // The queue's set-up registers with the event loop: not under the mutex.
    VmdbMutex_Unlock(&h->mutex);
    VmdbResult made = VMDB_S_OK;
    q = NewQueue(pool, pollOps, &made);
    if (q == nullptr) return made;
    LockPool(&h->mutex);
    q->next = h->firstQueue;
    h->firstQueue = VmdbHeapOffset(a, q);
  }

  auto *w = static_cast<VmdbWQWaiter *>(a->calloc(a, 1, sizeof(VmdbWQWaiter)));
  if (w == nullptr) {
    bool freeQueue = false;
    if (q->firstWaiter == nullptr) {
      UnlinkQueue(h, a, q);
      freeQueue = true;
    }
    VmdbMutex_Unlock(&h->mutex);
    if (freeQueue) FreeQueue(a, q);
    return VMDB_E_MEMORY;
  }
  w->queue = VmdbHeapOffset(a, q);
  w->callback = callback;
  w->clientData = clientData;
  w->next = q->firstWaiter;
  q->firstWaiter = w;
  VmdbMutex_Unlock(&h->mutex);
  *out = w;
  return VMDB_S_OK;
}

VmdbResult VmdbWQPool_RemoveWaiter(VmdbWQPool *pool, VmdbWQWaiter *waiter) {
  if (pool == nullptr || pool->header == nullptr || waiter == nullptr) return VMDB_E_POINTER;
  VmdbWQPoolHeader *h = pool->header;
  VmdbWQ *q = QueueAt(&pool->allocator, waiter->queue);
  LockPool(&h->mutex);
  if (q->owner != VmdbCurrentPid()) {
    VmdbMutex_Unlock(&h->mutex);
    return VMDB_E_WRONG_PROCESS;
  }
  if (__atomic_load_n(&q->busy, __ATOMIC_SEQ_CST) > 0) {
    // A pass over this queue's waiters is running: it frees the waiter.
    waiter->removed = 1;
    VmdbMutex_Unlock(&h->mutex);
    return VMDB_S_OK;
  }
  bool queueEmpty = DropWaiter(h, q, waiter);
  VmdbMutex_Unlock(&h->mutex);
  if (queueEmpty) FreeQueue(&pool->allocator, q);
  return VMDB_S_OK;
}

int VmdbWQPool_ReclaimDead(VmdbWQPool *pool) {
  if (pool == nullptr || pool->header == nullptr) return 0;
  const VmdbAllocator *a = &pool->allocator;
  VmdbWQPoolHeader *h = pool->header;
  std::vector<VmdbWQ *> dead;
  LockPool(&h->mutex);
  for (VmdbOffset o = h->firstQueue; o != 0;) {
    VmdbWQ *q = QueueAt(a, o);
    o = q->next;
    if (q->owner != VmdbCurrentPid() && VmdbProcessGone(q->owner)) {
      UnlinkQueue(h, a, q);
      dead.push_back(q);
    }
  }
  VmdbMutex_Unlock(&h->mutex);
  // Their descriptors and poll registrations died with their process.
  for (VmdbWQ *q : dead) FreeQueue(a, q);
  return static_cast<int>(dead.size());
}

VmdbResult VmdbWQPool_Signal(const VmdbAllocator *allocator, VmdbWQWaiter *waiter) {
  __atomic_store_n(&waiter->pending, 1, __ATOMIC_SEQ_CST);
  VmdbWQ *q = QueueAt(allocator, waiter->queue);
  if (PostInProcess(q)) return VMDB_S_OK;
  return VmdbEvent_Signal(&q->event) ? VMDB_S_OK : VMDB_E_FAIL;
}

VmdbResult VmdbWQPool_GetPollOps(const VmdbAllocator *allocator, VmdbWQWaiter *waiter,
                                 VmdbPollOps **out) {
  VmdbWQ *q = QueueAt(allocator, waiter->queue);
  if (q->owner != VmdbCurrentPid()) return VMDB_E_WRONG_PROCESS;
  *out = q->pollOps->retain(q->pollOps);
  return VMDB_S_OK;
}
