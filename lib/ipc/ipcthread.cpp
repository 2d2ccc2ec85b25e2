/*
 * Keeps the process's record of its IPC threads: a fixed pool inside one IPCState, reached through
 * a process-global slot, with at most one record as myThread and the connected peers in
 * threadList. After IPC_Init, IPC_DeclareThread takes a free record and IPC_CloseThread ends its
 * link, marks it vanished and runs the disconnect callback. The record itself lives on until
 * IPCThreadDispose runs the dispose callback, which by default unlinks and wipes it. IPC_Shutdown
 * takes everything down in a fixed order, and the remaining functions look threads up or report on
 * them.
 */
#include "ipc/ipcthread.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>

#include "ipc/ipcversion.h"
#include "ipc/msgtable.h"
#include "ipc/orkfer.h"
#include "ipc/transport.h"
#include "misc/fatal.h"
#include "misc/str.h"
#include "misc/util.h"
#include "runtime/log.h"
#include "runtime/procglobals.h"
#include "runtime/vthread.h"

namespace {

struct IPCRoleRow {
  const char *name;
  const char *peers;
  int priority;
};

constexpr IPCRoleRow kRoleTable[] = {
    {"AIO", "ORK", 7},
    {"CONTROL", "ORK", 1},
    {"MKS", "ORK, UI, MKS, CONTROL", 6},
    {"ORK", "not ORK", 4},
    {"MKSCONTROL", "ORK, UI, MKS, CONTROL", 5},
    {"UI", "ORK, MKS", 2},
    {"SERVER", "not SERVER,AIO", 3},
};

// The thread counter survives IPC_Reset so that ids are never reused.
int gNextThreadId = 1;

// Threads are found among myThread and the listed peers.
template <typename Pred>
IPCThread *FindThread(Pred pred) {
  // myThread is tried before the peers, and the peers in the order they were declared, so the
  // first match wins when several fit. The list is kept packed, which is why an empty slot ends
  // the search.
  IPCState *st = IPCGetState();
  if (st == nullptr) return nullptr;
  if (st->myThread != nullptr && pred(st->myThread)) return st->myThread;
  for (IPCThread *t : st->threadList) {
    if (t == nullptr) break;
    if (pred(t)) return t;
  }
  return nullptr;
}

// The result doubles as the index of the first free slot. The list is one shorter than the pool
// because myThread takes no slot in it.
int ListedPeers(IPCState *st) {
  int n = 0;
  while (n < IPC_MAX_THREADS - 1 && st->threadList[n] != nullptr) n++;
  return n;
}

// Closes the gap so that the list stays packed: with 4 peers and index 1 removed, two pointers
// move down and slot 3 becomes null. A thread that is not listed leaves list and count unchanged.
void RemoveFromList(IPCState *st, IPCThread *thread) {
  if (thread == st->myThread) {
    st->myThread = nullptr;
    st->threadCount--;
    return;
  }
  int n = ListedPeers(st);
  for (int i = 0; i < n; i++) {
    if (st->threadList[i] == thread) {
      memmove(&st->threadList[i], &st->threadList[i + 1],
              (n - i - 1) * sizeof st->threadList[0]);
      st->threadList[n - 1] = nullptr;
      st->threadCount--;
      return;
    }
  }
}

void FreeFramingState(IPCThread *thread);

// Returns a record to the pool by wiping it, which also clears inUse. It does not touch
// threadList, so a listed thread must be taken out by the caller, or the list would point at a
// free record.
void ThreadDestroy(IPCThread *thread) {
  IPCState *st = IPCGetState();
  FreeFramingState(thread);
  if (thread->transport != nullptr) {
    IPC_FreeTransport(thread->transport);
    thread->transport = nullptr;
  }
  // Frames being executed belong to the runs executing them, which free
  // them when their handlers return: the list goes, the frames stay.
  thread->executing = nullptr;
  free(thread->threadName);
  free(thread->interfaceName);
  // The generation is carried across the wipe and raised, say from 3 to 4, so a holder who noted
  // the old number can tell that the record no longer means the same thread.
  int generation = thread->generation + 1;
  bool wasMine = st != nullptr && thread == st->myThread;
  memset(static_cast<void *>(thread), 0, sizeof *thread);
  thread->generation = generation;
  // IPC_FreeThread has already cleared myThread through RemoveFromList and does not get here.
  // IPC_FreeAllThreads does when it runs while myThread is still set.
  if (wasMine) {
    Log_Printf("%s:%d destroying myThread -- bug 5775?\n", SourceFileId_Text(SOURCE_FILE_ID),
               __LINE__);
    Util_LogBacktrace(5775);
    st->myThread = nullptr;
  }
  if (st != nullptr) {
    // Variables registered with IPC_PushThreadRef that point at this record become null, so code
    // that waits across a callback can see that its thread is gone.
    for (int i = 0; i < st->refCount; i++) {
      if (*st->refs[i] == thread) *st->refs[i] = nullptr;
    }
  }
}

// Runs when the link closes and again when the record is destroyed; clearing the pointers keeps
// the second run from freeing the same buffers twice.
void FreeFramingState(IPCThread *thread) {
  IPC_FreeBuffer(thread->partial);
  thread->partial = nullptr;
  IPC_FreeBuffer(thread->parked);
  thread->parked = nullptr;
  thread->readPaused = false;
  IPCFreeReadAhead(thread);
  IPCDropWriteQueue(thread);
}

void CheckedThread(const IPCThread *thread) {
  if (!ThreadCheck(thread)) NOT_IMPLEMENTED();
}

}  // namespace

// Null before the first IPC_Init and after IPC_Shutdown, which is why many of the queries below
// test for it and fall back to a neutral answer.
IPCState *IPCGetState() {
  return static_cast<IPCState *>(ProcessGlobals_GetSlot(PROCESS_GLOBALS_IPC));
}

void IPC_InitOptions(IPCOptions *options, IPCBufferPool *pool, bool mustNameDest) {
  options->pool = pool;
  options->mustNameDest = mustNameDest;
}

void IPC_InitThreadDesc(IPCThreadDesc *desc, const char *name, uint32_t typeMask,
                        uint32_t roleSet, bool trusted) {
  desc->name = name;
  desc->typeMask = typeMask;
  desc->roleSet = roleSet;
  desc->trusted = trusted;
}

bool IPC_Init(const IPCOptions *options) {
  IPCState *st = IPCGetState();
  // A repeated call keeps the existing state with its threads and only sets the pool, options and
  // limits again. The zeroed allocation matters: null slots and a false inUse are what mark the
  // list and the pool as empty.
  if (st == nullptr) {
    st = static_cast<IPCState *>(calloc(1, sizeof(IPCState)));
    VERIFY_MEM_ALLOC(st);
    ProcessGlobals_SetSlot(PROCESS_GLOBALS_IPC, st);
  }
  ORKfer_AllocTable();
  if (options != nullptr && options->pool != nullptr) {
    st->bufferPool = options->pool;
    // ownPool records who frees the buffers: IPC_Shutdown releases them only when the caller
    // supplied no pool of its own.
    st->ownPool = false;
  } else {
    st->bufferPool = &st->ownBufferPool;
    st->ownPool = true;
  }
  IPCBufferUsePool(st->bufferPool);
  st->mustNameDest = options != nullptr && options->mustNameDest;
  st->currentCallerPermission = IPC_DEFAULT_PERMISSION;
  st->incomingFrameLimit = IPC_DEFAULT_INCOMING_FRAMES;
  st->incomingByteLimit = IPC_DEFAULT_INCOMING_BYTES;
  st->writePacketLimit = IPC_DEFAULT_WRITE_PACKETS;
  st->writeByteLimit = IPC_DEFAULT_WRITE_BYTES;
  st->up = true;
  ORKferInstallSeam();
  return true;
}

bool IPC_IsUp() {
  IPCState *st = IPCGetState();
  return st != nullptr && st->up;
}

// Setting saidGoodbye and restoring the default callback makes every close here a clean one that
// is merely logged; the owners' callbacks do not run. The records stay in use until
// IPC_FreeAllThreads. A second call returns early because up is false.
void IPC_exit() {
  IPCState *st = IPCGetState();
  if (st == nullptr || !st->up) return;
  Log_Printf("IPC_exit: disconnecting all threads\n");
  for (IPCThread *t : st->threadList) {
    if (t == nullptr) break;
    if (!t->vanished) {
      t->saidGoodbye = true;
      IPC_SetDisconnectCallback(t, nullptr, nullptr);
      IPC_CloseThread(t);
    }
  }
  st->myThread = nullptr;
  st->up = false;
  st->roleSetUnion = 0;
}

void IPC_FreeAllThreads() {
  IPCState *st = IPCGetState();
  if (st == nullptr) return;
  // Visits all slots instead of stopping at the first null, since IPCCloseAllExcept can leave
  // gaps. The slot is emptied before the record is wiped.
  for (int i = IPC_MAX_THREADS - 2; i >= 0; i--) {
    IPCThread *t = st->threadList[i];
    if (t == nullptr) continue;
    if (!t->vanished) IPC_DisconnectThread(t);
    st->threadList[i] = nullptr;
    ThreadDestroy(t);
  }
  st->threadCount = 0;
  // myThread may have been forgotten by IPC_exit; its record is still in use.
  for (IPCThread &t : st->pool) {
    if (t.inUse) ThreadDestroy(&t);
  }
  st->myThread = nullptr;
}

// Must not run inside a handler. The links close first, then the queue and the records go; the
// buffer pool follows because destroying a thread still releases buffers. The state is freed only
// after that, as the steps before it reach it through IPCGetState.
void IPC_Shutdown() {
  ASSERT(!ORKferHandlerRunning());
  IPCState *st = IPCGetState();
  if (st == nullptr) return;
  IPC_exit();
  ORKferShutdownQueue();
  IPC_FreeAllThreads();
  if (st->ownPool) IPC_FreeBufferPool();
  IPCBufferUsePool(nullptr);
  free(st);
  ProcessGlobals_SetSlot(PROCESS_GLOBALS_IPC, nullptr);
  ORKfer_FreeTable();
}

// Clears the state in place, closing no link and running no callback. IPC_Init then finds the slot
// still set and fills the same block again instead of allocating one.
void IPC_Reset() {
  ASSERT(!ORKferHandlerRunning());
  IPCState *st = IPCGetState();
  if (st != nullptr) {
    IPC_FreeBufferPool();
    memset(static_cast<void *>(st), 0, sizeof *st);
  }
  IPC_Init(nullptr);
}

// A null transport declares the process's own thread, which becomes myThread and takes no list
// slot. On success the thread owns the transport and ThreadDestroy frees it; on a null result it
// still belongs to the caller.
IPCThread *IPC_DeclareThread(const IPCThreadDesc *desc, IPCTransport *transport) {
  IPCState *st = IPCGetState();
  ASSERT(st != nullptr);
  IPCThread *t = nullptr;
  for (IPCThread &cand : st->pool) {
    if (!cand.inUse) {
      t = &cand;
      break;
    }
  }
  if (t == nullptr) {
    Log_Printf("Not enough IPCThread objects in the pool.\n");
    Log_Printf("IPC_DeclareThread failed (null) (was bug 5615)\n");
    return nullptr;
  }
  t->inUse = true;
  t->threadName = UTIL_SAFE_STRDUP(desc->name);
  t->typeMask = desc->typeMask;
  t->threadRoleSet = desc->roleSet;
  t->needsNegotiation = desc->trusted;
  t->transport = transport;
  t->permission = 0;
  t->disconnect = IPC_DefaultDisconnect;
  t->disconnectData = nullptr;
  t->dispose = IPC_FreeThread;
  t->disposeData = nullptr;
  t->interfaceName = UTIL_SAFE_STRDUP("trusted");
  t->versionRow = nullptr;
  // The version row stays null for a thread that has yet to negotiate. A descriptor without the
  // trusted flag, or a transport that skips negotiation, gets the newest row at once.
  if (!desc->trusted || (transport != nullptr && transport->skipNegotiation)) {
    t->versionRow = IPCVersionNewest();
  }

  bool added = st->threadCount <= IPC_MAX_THREADS - 1;
  if (added && transport != nullptr) {
    int slot = ListedPeers(st);
    added = slot < IPC_MAX_THREADS - 1;
    if (added) {
      // F_GETFL doubles as a test that the descriptor is open. Non-blocking mode keeps a slow peer
      // from stalling this process inside a read or write.
      int fd = transport->conn->fd;
      int flags = fcntl(fd, F_GETFL);
      if (flags < 0) {
        int err = errno;
        Util_LogBacktrace(5646);
        Log_Printf("Bug 5646: fd=%d retval=%d errno=%d (%s)\n", fd, flags, err, strerror(err));
        NOT_IMPLEMENTED_BUG(5646);
      }
      ASSERT(fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
      st->threadList[slot] = t;
    }
  }
  if (!added) {
    Log_Printf("IPC_DeclareThread failed (null) (was bug 5615)\n");
    // The transport is detached first, or ThreadDestroy would free what the caller still owns.
    t->transport = nullptr;
    ThreadDestroy(t);
    return nullptr;
  }
  // A provisional number, unique within this process; IPC_LearnMyID and IPC_LearnChildIDs replace
  // it with the number the other side uses.
  t->id = t->logicalId = gNextThreadId++;
  t->priority = IPC_RolePriority(desc->name);
  st->threadCount++;
  if (transport == nullptr) st->myThread = t;
  // Bits are only added here. Removing a thread does not take its roles out again; IPC_exit and
  // IPC_Reset clear the whole set.
  st->roleSetUnion |= desc->roleSet;
  return t;
}

bool IPC_DeclareMyThread(const IPCThreadDesc *desc) {
  ASSERT(IPC_DeclareThread(desc, nullptr) != nullptr);
  ORKferDeclareAllMessages();
  return true;
}

// The default dispose callback. Unlinking has to come first, because afterwards the record is
// blank and may be handed out again.
void IPC_FreeThread(IPCThread *thread, void *) {
  IPCState *st = IPCGetState();
  if (st != nullptr) RemoveFromList(st, thread);
  ThreadDestroy(thread);
}

// For a deliberate end: the flag is set before closing so that the disconnect callback is told the
// loss was expected. With the default callback an unexpected loss ends the process.
void IPC_DisconnectThread(IPCThread *thread) {
  thread->saidGoodbye = true;
  IPC_CloseThread(thread);
}

// Allowed once per thread, as the ASSERT demands. The callback runs last, when the link is closed
// and the queued buffers are gone, and it may end the process. The record is kept; vanishedCount
// counts the closed threads that IPCThreadDispose has not yet handled.
void IPC_CloseThread(IPCThread *thread) {
  CheckedThread(thread);
  ASSERT(!thread->vanished);
  IPCState *st = IPCGetState();
  IPCNoteLinkEnd(thread, IPC_LINK_CLOSED_HERE);
  thread->vanished = true;
  st->vanishedCount++;
  IPCTransportCloseThread(thread);
  Log_Printf("%s IPC closed the connection with thread %s (%p)\n", IPC_MyThreadName(),
             thread->threadName, static_cast<void *>(thread));
  FreeFramingState(thread);
  ASSERT(thread->disconnect != nullptr);
  thread->disconnect(thread, thread->disconnectData, !thread->saidGoodbye);
}

// Closes nothing. It only makes a later IPC_CloseThread report the loss as expected; a repeated
// farewell is logged and otherwise harmless.
void IPC_NoteFarewell(IPCThread *thread) {
  if (thread->saidGoodbye) {
    Log_Printf("Thread %s (%p) has already said goodbye.\n", thread->threadName,
               static_cast<void *>(thread));
  }
  thread->saidGoodbye = true;
}

void IPCForgetFarewellForTest(IPCThread *thread) { thread->saidGoodbye = false; }

// By the time this runs the lost thread is already closed, so it is the one left out when the
// remaining links are shut before the process exits with code 1.
void IPC_DefaultDisconnect(IPCThread *thread, void *, bool unexpected) {
  if (unexpected) {
    Log_Printf("%s IPC Exiting because the \"%s\" thread is unexpectedly gone.\n",
               IPC_MyThreadName(), thread->threadName);
    IPCCloseAllExcept(thread);
    VThread_ExitSelf(1);
  }
  Log_Printf("%s IPC The \"%s\" thread exited cleanly.\n", IPC_MyThreadName(),
             thread->threadName);
}

// A null fn restores the default and drops data with it, so disconnect is not null afterwards,
// which IPC_CloseThread asserts.
void IPC_SetDisconnectCallback(IPCThread *thread, IPCDisconnectFn fn, void *data) {
  thread->disconnect = fn != nullptr ? fn : IPC_DefaultDisconnect;
  thread->disconnectData = fn != nullptr ? data : nullptr;
}

IPCDisconnectFn IPC_GetDisconnectCallback(IPCThread *thread, void **data) {
  if (data != nullptr) *data = thread->disconnectData;
  return thread->disconnect;
}

void IPC_SetDisposeCallback(IPCThread *thread, IPCDisposeFn fn, void *data) {
  thread->dispose = fn != nullptr ? fn : IPC_FreeThread;
  thread->disposeData = fn != nullptr ? data : nullptr;
}

IPCDisposeFn IPC_GetDisposeCallback(IPCThread *thread, void **data) {
  if (data != nullptr) *data = thread->disposeData;
  return thread->dispose;
}

void IPC_SetCallTimeout(IPCThread *thread, int64_t us) { thread->callTimeoutUs = us; }
void IPC_SetYieldAfterWrite(IPCThread *thread, bool flag) { thread->yieldAfterWrite = flag; }
void IPC_SetThreadPermission(IPCThread *thread, int permission) { thread->permission = permission; }

int IPC_GetThreadPermission(IPCThread *thread) {
  CheckedThread(thread);
  return thread->permission;
}

// A counter rather than a switch, so requests can nest: on, on, off leaves 1 and the mode still
// wanted. Each call with true needs its own call with false.
void IPC_SetOneMessagePerRead(bool on) {
  IPCState *st = IPCGetState();
  if (on) st->oneMessagePerRead++;
  else st->oneMessagePerRead--;
}

// Expects a thread that has gone through IPC_CloseThread, whose count it takes back. The
// registered ref shows whether the callback really released the record: ThreadDestroy nulls it,
// and if it is still set the record remains in use and that is logged.
void IPCThreadDispose(IPCThread *thread) {
  IPCState *st = IPCGetState();
  thread->disposed = true;
  st->vanishedCount--;
  IPCThread *ref = thread;
  IPCDisposeFn fn = thread->dispose;
  bool pushed = IPC_PushThreadRef(&ref);
  fn(thread, thread->disposeData);
  if (pushed) IPC_PopThreadRef();
  if (ref != nullptr) {
    Log_Printf("%s:%d Thread %s not deallocated canDisp=%p\n", SourceFileId_Text(SOURCE_FILE_ID),
               __LINE__, ref->threadName, reinterpret_cast<void *>(fn));
  }
}

IPCThread *IPC_FindThreadByID(int id) {
  return FindThread([id](IPCThread *t) { return t->id == id; });
}

IPCThread *IPC_FindThreadByName(const char *name) {
  return FindThread([name](IPCThread *t) { return strcmp(t->threadName, name) == 0; });
}

// All bits of mask must be present: mask 6 finds a thread of type 6 or 7, but not one of type 2 or
// 4. A mask of 0 matches the first thread there is.
IPCThread *IPCFindThreadByType(uint32_t mask) {
  return FindThread([mask](IPCThread *t) { return (t->typeMask & mask) == mask; });
}

int IPC_CountThreadsByType(uint32_t mask) {
  int n = 0;
  // The predicate counts and answers false, so the search never stops early and visits myThread
  // and all listed peers.
  FindThread([&n, mask](IPCThread *t) {
    if ((t->typeMask & mask) == mask) n++;
    return false;
  });
  return n;
}

// One shared bit is enough here, unlike the type count: role set 3 counts a thread with role set
// 2. A role set of 0 counts nobody, while a type mask of 0 counts everybody.
int IPC_CountThreadsByRole(uint32_t roleSet) {
  int n = 0;
  FindThread([&n, roleSet](IPCThread *t) {
    if ((t->threadRoleSet & roleSet) != 0) n++;
    return false;
  });
  return n;
}

// A missing thread is logged with a backtrace, whereas the name, type and id queries below answer
// neutrally without a log line.
IPCThread *IPC_MyThread() {
  IPCState *st = IPCGetState();
  IPCThread *t = st != nullptr ? st->myThread : nullptr;
  if (t == nullptr) {
    Log_Printf("%s:%d no thread\n", SourceFileId_Text(SOURCE_FILE_ID), __LINE__);
    Util_LogBacktrace(0);
  }
  return t;
}

const char *IPC_MyThreadName() {
  IPCState *st = IPCGetState();
  return st != nullptr && st->myThread != nullptr ? st->myThread->threadName : "";
}

uint32_t IPC_MyThreadType() {
  IPCState *st = IPCGetState();
  return st != nullptr && st->myThread != nullptr ? st->myThread->typeMask : 0;
}

int IPC_MyThreadID() {
  IPCState *st = IPCGetState();
  return st != nullptr && st->myThread != nullptr ? st->myThread->id : 0;
}

const char *IPC_ThreadName(const IPCThread *thread) { return thread->threadName; }
int IPC_ThreadID(const IPCThread *thread) { return thread->id; }

// The name is borrowed from the thread, not copied, and is valid only until the record is
// destroyed.
void IPC_GetThreadDesc(const IPCThread *thread, IPCThreadDesc *desc) {
  desc->name = thread->threadName;
  desc->typeMask = thread->typeMask;
  desc->roleSet = thread->threadRoleSet;
  desc->trusted = thread->needsNegotiation;
}

bool IPC_ThreadVanished(IPCThread *thread) {
  CheckedThread(thread);
  return IPCLinkDown(thread);
}

IPCLinkEnd IPC_GetLinkEnd(IPCThread *thread) {
  CheckedThread(thread);
  return thread->linkEnd;
}

const char *IPC_LinkEndText(IPCLinkEnd end) {
  switch (end) {
    case IPC_LINK_UP: return "up";
    case IPC_LINK_CLOSED_HERE: return "closed by this process";
    case IPC_LINK_CLOSED_BY_PEER: return "closed by the peer";
    case IPC_LINK_IO_ERROR: return "read or write failed";
    case IPC_LINK_HANDSHAKE: return "secure handshake failed";
    case IPC_LINK_PROTOCOL: return "malformed frame or protocol fault";
    case IPC_LINK_LIMIT: return "queue limit exceeded";
    case IPC_LINK_TIMEOUT: return "call timed out";
  }
  return "unknown";
}

bool IPC_LinkEndIsAbnormal(IPCLinkEnd end) {
  return end != IPC_LINK_UP && end != IPC_LINK_CLOSED_HERE && end != IPC_LINK_CLOSED_BY_PEER;
}

// Unsent messages are discarded. next is read before its buffer is freed, and the totals return to
// zero together with the list they describe.
void IPCDropWriteQueue(IPCThread *thread) {
  while (thread->writeHead != nullptr) {
    IPCMessageBuffer *next = thread->writeHead->next;
    IPC_FreeBuffer(thread->writeHead);
    thread->writeHead = next;
  }
  thread->writeTail = nullptr;
  thread->queuedPackets = 0;
  thread->queuedBytes = 0;
}

// The first reason stays. After IPCDisconnectFor with IPC_LINK_TIMEOUT, the IPC_LINK_CLOSED_HERE
// that IPC_CloseThread notes is ignored and the timeout is what gets reported.
void IPCNoteLinkEnd(IPCThread *thread, IPCLinkEnd end) {
  if (thread->linkEnd == IPC_LINK_UP) thread->linkEnd = end;
}

void IPCDisconnectFor(IPCThread *thread, IPCLinkEnd end) {
  IPCNoteLinkEnd(thread, end);
  IPC_DisconnectThread(thread);
}

const char *IPC_GetThreadUsername(IPCThread *thread) {
  CheckedThread(thread);
  return thread->transport != nullptr ? thread->transport->userName : nullptr;
}

uint32_t IPC_GetRoleSetUnion() {
  IPCState *st = IPCGetState();
  return st != nullptr ? st->roleSetUnion : 0;
}

// Null stands both for an empty slot and for an index outside the list, so callers can probe any
// i.
IPCThread *IPCThreadListEntry(int i) {
  IPCState *st = IPCGetState();
  return st != nullptr && i >= 0 && i < IPC_MAX_THREADS - 1 ? st->threadList[i] : nullptr;
}

IPCThread *IPC_CurrentCaller() {
  IPCState *st = IPCGetState();
  return st != nullptr ? st->currentCaller : nullptr;
}

uint32_t IPC_CurrentCallerType() {
  IPCThread *t = IPC_CurrentCaller();
  return t != nullptr ? t->typeMask : 0;
}

int IPC_CurrentCallerPermission() {
  IPCState *st = IPCGetState();
  return st != nullptr ? st->currentCallerPermission : IPC_DEFAULT_PERMISSION;
}

// Accepts only the address of a record in the pool that is in use. The address is checked as an
// integer before anything is read through it: two record sizes past the base is index 2, while 8
// bytes past the base fails the remainder test.
bool ThreadCheck(const IPCThread *thread) {
  IPCState *st = IPCGetState();
  uintptr_t base = st != nullptr ? reinterpret_cast<uintptr_t>(&st->pool[0]) : 0;
  uintptr_t p = reinterpret_cast<uintptr_t>(thread);
  if (st != nullptr && thread != nullptr && p >= base && (p - base) % sizeof(IPCThread) == 0 &&
      (p - base) / sizeof(IPCThread) < IPC_MAX_THREADS && thread->inUse) {
    return true;
  }
  Log_Printf("ThreadCheck failed!\n");
  if (thread == nullptr) {
    Log_Printf("  thread = NULL\n");
  } else if (st != nullptr && p >= base && p < base + sizeof st->pool) {
    // Only a pointer into the pool is read: anything else may not be a thread.
    Log_Printf("  thread = {threadName=%s, id=%d, vanished=%s, disposed=%s, inUse=%s}\n",
               thread->threadName != nullptr ? thread->threadName : "(null)", thread->id,
               thread->vanished ? "TRUE" : "FALSE", thread->disposed ? "TRUE" : "FALSE",
               thread->inUse ? "TRUE" : "FALSE");
  }
  Log_Printf("  offset = %d\n  pool size = %d\n", static_cast<int>(p - base),
             static_cast<int>(sizeof(IPCThread)));
  Util_LogBacktrace(0);
  return false;
}

// The match is exact and case-sensitive: "UI" gives 2, while "ui" or any other name outside the
// table gives -1.
int IPC_RolePriority(const char *name) {
  for (const IPCRoleRow &row : kRoleTable) {
    if (strcmp(row.name, name) == 0) return row.priority;
  }
  return -1;
}

// Takes over the number by which the peer knows this process. A clash with a listed thread is
// logged, but the number is adopted all the same; without a reply the old id stays.
void IPC_LearnMyID(IPCThread *peer) {
  int32_t id = 0;
  if (ORKfer_Send(IPC_MSG_CALLER_ID, peer, &id) != IPC_SEND_REPLIED) return;
  IPCState *st = IPCGetState();
  for (IPCThread *t : st->threadList) {
    if (t == nullptr) break;
    if (t->id == id) Log_Printf("Duplicate ID %d for myThread and thread %s\n", id, t->threadName);
  }
  if (st->myThread != nullptr) st->myThread->id = st->myThread->logicalId = id;
}

// Asks two things: the number the parent uses for this process, and the parent's own. The second
// goes to list slot 0 rather than to the argument, so the parent must be the first peer declared.
void IPC_LearnChildIDs(IPCThread *parent) {
  IPCState *st = IPCGetState();
  int32_t id = 0;
  if (ORKfer_Send(IPC_MSG_CALLER_ID, parent, &id) == IPC_SEND_REPLIED && st->myThread != nullptr) {
    st->myThread->id = st->myThread->logicalId = id;
  }
  int32_t parentId = 0;
  if (ORKfer_Send(IPC_MSG_GET_CURRENT_THREAD_ID, parent, &parentId) == IPC_SEND_REPLIED &&
      st->threadList[0] != nullptr) {
    st->threadList[0]->id = st->threadList[0]->logicalId = parentId;
  }
}

// Registers the address of the caller's variable, which must stay valid until it is popped. Pop
// only after a true result, as IPCThreadDispose does.
bool IPC_PushThreadRef(IPCThread **var) { return IPCPushThreadRef(IPCGetState(), var); }

void IPC_PopThreadRef() { IPCPopThreadRef(IPCGetState()); }

// For a process about to exit: links are closed directly, so no disconnect callback runs and no
// record is freed. Emptied slots may leave gaps in the list, and with up false a later IPC_exit
// does nothing.
void IPCCloseAllExcept(IPCThread *keep) {
  IPCState *st = IPCGetState();
  if (st == nullptr || !st->up) return;
  for (IPCThread *&t : st->threadList) {
    if (t == nullptr) continue;
    if (!t->vanished && t != keep) {
      IPCTransportCloseThread(t);
      t = nullptr;
    }
  }
  st->myThread = nullptr;
  st->up = false;
}

// The first word holds the record's own address and the second an owned copy of the name, so size
// must cover two pointers: with 8-byte pointers 16 is the least and 12 gives null. The rest is
// zero.
void *IPC_NewTaggedRecord(size_t size, const char *name) {
  if (size < 2 * sizeof(void *)) return nullptr;
  void **record = static_cast<void **>(calloc(1, size));
  if (record == nullptr) return nullptr;
  char *copy = name != nullptr ? strdup(name) : nullptr;
  if (name != nullptr && copy == nullptr) {
    free(record);
    return nullptr;
  }
  record[0] = record;
  record[1] = copy;
  return record;
}

// Frees the second word too, so it must still hold the copy made at creation, another heap string
// or null.
void IPC_FreeTaggedRecord(void *record) {
  if (record == nullptr) return;
  void **words = static_cast<void **>(record);
  free(words[1]);
  words[0] = nullptr;
  free(record);
}
