// The database's wait-queue pool: per process and poll-operations object one
// queue (an event whose wait descriptor sits in that process's event loop),
// and per context or connection a waiter whose callback runs from the loop
// once some process signals it. A signal from the thread that runs the
// queue's loop, in a pass of any class, is queued in-process instead (when
// the poll operations offer loop callbacks): no descriptor is written and
// none has to wake the loop. Records live in the database heap; callbacks
// run without the pool mutex held.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "vmdb/vmdballoc.h"
#include "vmdb/vmdbmutex.h"
#include "vmdb/vmdbpollops.h"
#include "vmdb/vmdbresult.h"

typedef void (*VmdbWQCallback)(void *clientData);

struct VmdbWQPoolHeader {
  VmdbOffset directory;   // heap copy of the database directory, 0 for none
  VmdbOffset firstQueue;
  VmdbMutex mutex;
};

struct VmdbWQPool {
  VmdbAllocator allocator;
  int ownsHandle;
  VmdbWQPoolHeader *header;
};

struct VmdbWQWaiter;

struct VmdbWQ {
  VmdbOffset next;
  pid_t owner;
  VmdbEvent event;
  VmdbPollOps *pollOps;  // retained
  int waitFd;
  VmdbWQWaiter *firstWaiter;
  int busy;
  VmdbAllocator allocator;
  VmdbOffset pool;  // the pool header
  // In-process wake-ups, touched by the owner's loop thread only (the
  // thread is noted by the pass callbacks and read by any signaller).
  uintptr_t loopThread;  // pthread_t of the thread running the passes; 0 until one ran
  uint8_t posted;        // a waiter was signalled in-process since the last walk
  uint8_t soonArmed;     // the one-shot loop callback is registered
};

struct VmdbWQWaiter {
  VmdbOffset queue;
  int32_t pending;
  VmdbWQWaiter *next;
  VmdbWQCallback callback;
  void *clientData;
  uint8_t removed;
};

VmdbResult VmdbWQPool_Create(const VmdbAllocator *allocator, const char *directory,
                             VmdbWQPool **out);
// For a handle whose allocator is set and whose header is absent.
VmdbResult VmdbWQPool_Init(VmdbWQPool *pool, const char *directory);
void VmdbWQPool_Destroy(VmdbWQPool *pool);
// -9 for a missing argument, -7 out of memory; -1 when the system refuses
// the new queue a descriptor (running out of them), logged with the
// system's reason; or the poll operations' refusal to register the queue.
VmdbResult VmdbWQPool_AddWaiter(VmdbWQPool *pool, VmdbPollOps *pollOps, VmdbWQCallback callback,
                                void *clientData, VmdbWQWaiter **out);
VmdbResult VmdbWQPool_RemoveWaiter(VmdbWQPool *pool, VmdbWQWaiter *waiter);
// Frees the queues (with their waiters and events) of processes that died;
// the number freed. Their descriptors and registrations are not touched.
int VmdbWQPool_ReclaimDead(VmdbWQPool *pool);
VmdbResult VmdbWQPool_Signal(const VmdbAllocator *allocator, VmdbWQWaiter *waiter);
VmdbResult VmdbWQPool_GetPollOps(const VmdbAllocator *allocator, VmdbWQWaiter *waiter,
                                 VmdbPollOps **out);
