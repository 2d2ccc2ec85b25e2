// IPCThread owns the IPC library's process state and its pool of 128 thread
// records: this process's own thread and each connected peer, how they are
// declared, numbered, found, closed, disposed and destroyed, the role table
// that gives their priorities, and the thread-reference stack that lets code
// holding a thread across a nested dispatch see it destroyed as null.
// Framing, dispatch and the application call it; it never reads a frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipc/ipcbuffer.h"
#include "misc/fatal.h"

struct IPCTransport;
struct IPCThread;
struct IPCVersionRow;

typedef void (*IPCDisconnectFn)(IPCThread *thread, void *data, bool unexpected);
typedef void (*IPCDisposeFn)(IPCThread *thread, void *data);

constexpr int IPC_MAX_THREADS = 128;
constexpr int IPC_MAX_THREAD_REFS = 1024;
constexpr int IPC_DEFAULT_PERMISSION = 7;

// How a peer's link ended; the first cause found is kept. The two closes
// are orderly, the rest are faults.
enum IPCLinkEnd : int {
  IPC_LINK_UP = 0,
  IPC_LINK_CLOSED_HERE,     // this process closed it (a farewell, a disconnect, the exit)
  IPC_LINK_CLOSED_BY_PEER,  // the peer closed it: end of input
  IPC_LINK_IO_ERROR,        // a read or a write failed
  IPC_LINK_HANDSHAKE,       // the secure handshake failed
  IPC_LINK_PROTOCOL,        // a malformed frame or a message against the protocol
  IPC_LINK_LIMIT,           // a queue limit
  IPC_LINK_TIMEOUT,         // a call went unanswered past its time-out
};

struct IPCThread {
  char *threadName;
  uint32_t typeMask;
  uint32_t threadRoleSet;
  int priority;
  int id;
  int logicalId;
  bool vanished;
  bool disposed;
  int pid;
  IPCTransport *transport;
  // Frames whose handlers run now (on myThread), listed; each is freed by
  // the run that executes it, never with the record.
  IPCMessageBuffer *executing;
  IPCMessageBuffer *partial;
  // Bytes read past the current frame, waiting for the next ones.
  uint8_t *readAhead;
  uint32_t aheadStart;
  uint32_t aheadEnd;
  // The read-ahead area a frame runs in where it was read, while its
  // handler runs: no read may write over it. A read that needs the area
  // then takes a new one, and the frame's reader frees the old one (the
  // rules live with the read loop; it is cleared only by that reader).
  const uint8_t *lentArea;
  // The last read returned less than it asked for: the descriptor had no
  // more then, so the read loop waits for the next readiness.
  bool readDrained;
  // A frame read while this thread's share of the incoming queue had no
  // room for it. It waits here, and the descriptor is not read, until
  // there is room: the peer's further writes wait in the kernel and in the
  // peer.
  IPCMessageBuffer *parked;
  bool readPaused;
  // End of input (or a failed read) and a failed write: nothing more is
  // read, or written. The disconnect callback comes once every frame
  // already read has run.
  bool readEnded;
  bool writeEnded;
  IPCLinkEnd linkEnd;
  IPCMessageBuffer *writeHead;
  IPCMessageBuffer *writeTail;
  bool writerRegistered;
  // Frames were queued during a pass: they are written as it ends.
  bool flushPending;
  int queuedPackets;
  int64_t queuedBytes;
  IPCDisconnectFn disconnect;
  void *disconnectData;
  IPCDisposeFn dispose;
  void *disposeData;
  bool inUse;
  bool saidGoodbye;
  int queuedIncoming;
  int64_t queuedIncomingBytes;
  // The most this thread ever had in the incoming queue.
  int queuedIncomingPeak;
  int64_t queuedIncomingBytesPeak;
  // Logged once a full queue paused reading, until the queue emptied.
  bool pauseLogged;
  int sendsInProgress;
  int permission;
  int64_t callTimeoutUs;
  char *interfaceName;
  const IPCVersionRow *versionRow;
  bool started;
  bool needsNegotiation;
  bool yieldAfterWrite;
  int generation;
};

struct IPCThreadDesc {
  const char *name;
  uint32_t typeMask;
  uint32_t roleSet;
  bool trusted;
};

struct IPCOptions {
  IPCBufferPool *pool;
  bool mustNameDest;
};

struct IPCState {
  bool up;
  IPCThread *myThread;
  uint32_t nextSeq;
  int threadCount;
  IPCThread pool[IPC_MAX_THREADS];
  bool ownPool;
  IPCBufferPool *bufferPool;
  IPCBufferPool ownBufferPool;
  IPCThread *threadList[IPC_MAX_THREADS - 1];
  IPCThread *currentCaller;
  int currentCallerPermission;
  int vanishedCount;
  uint8_t oneMessagePerRead;
  int refCount;
  IPCThread **refs[IPC_MAX_THREAD_REFS];
  bool mustNameDest;
  int writePacketLimit;
  int64_t writeByteLimit;
  uint32_t roleSetUnion;
  // What one peer may have waiting in the incoming queue; at either cap
  // its descriptor is not read until the queue makes room.
  int incomingFrameLimit;
  int64_t incomingByteLimit;
  // The read-on timer is registered and has not run yet (transport's).
  bool readOnArmed;
};

IPCState *IPCGetState();

void IPC_InitOptions(IPCOptions *options, IPCBufferPool *pool, bool mustNameDest);
void IPC_InitThreadDesc(IPCThreadDesc *desc, const char *name, uint32_t typeMask,
                        uint32_t roleSet, bool trusted);
bool IPC_Init(const IPCOptions *options);
bool IPC_IsUp();
void IPC_exit();
void IPC_FreeAllThreads();
// Both free the process state, the thread records and the queue. Never
// from inside a message handler, where nothing calls them: the run of the
// frame would go on with what they freed (a fatal check).
void IPC_Shutdown();
void IPC_Reset();
// IPC_CloseAllExcept is declared by the runtime's seam.

IPCThread *IPC_DeclareThread(const IPCThreadDesc *desc, IPCTransport *transport);
bool IPC_DeclareMyThread(const IPCThreadDesc *desc);
void IPC_FreeThread(IPCThread *thread, void *unused = nullptr);
void IPC_DisconnectThread(IPCThread *thread);
void IPC_CloseThread(IPCThread *thread);
void IPC_NoteFarewell(IPCThread *thread);
// Test hook: the thread is as if its peer had never said goodbye.
void IPCForgetFarewellForTest(IPCThread *thread);
void IPC_DefaultDisconnect(IPCThread *thread, void *data, bool unexpected);
void IPC_SetDisconnectCallback(IPCThread *thread, IPCDisconnectFn fn, void *data);
IPCDisconnectFn IPC_GetDisconnectCallback(IPCThread *thread, void **data);
void IPC_SetDisposeCallback(IPCThread *thread, IPCDisposeFn fn, void *data);
IPCDisposeFn IPC_GetDisposeCallback(IPCThread *thread, void **data);
void IPC_SetCallTimeout(IPCThread *thread, int64_t us);
void IPC_SetYieldAfterWrite(IPCThread *thread, bool flag);
void IPC_SetThreadPermission(IPCThread *thread, int permission);
int IPC_GetThreadPermission(IPCThread *thread);
void IPC_SetOneMessagePerRead(bool on);
void IPCThreadDispose(IPCThread *thread);
// The library's own ends of a link: the cause is kept (unless one is known
// already), then the thread is disconnected.
void IPCNoteLinkEnd(IPCThread *thread, IPCLinkEnd end);
void IPCDisconnectFor(IPCThread *thread, IPCLinkEnd end);
// Frees every frame still queued for writing to the thread's peer.
void IPCDropWriteQueue(IPCThread *thread);
// Nothing more can be exchanged on the thread's link.
inline bool IPCLinkDown(const IPCThread *thread) {
  return thread->vanished || thread->readEnded || thread->writeEnded;
}

IPCThread *IPC_FindThreadByID(int id);
IPCThread *IPC_FindThreadByName(const char *name);
// IPC_FindThreadByType and IPC_MyThreadRoleSet are declared by the seam.
IPCThread *IPCFindThreadByType(uint32_t mask);
int IPC_CountThreadsByType(uint32_t mask);
int IPC_CountThreadsByRole(uint32_t roleSet);
IPCThread *IPC_MyThread();
const char *IPC_MyThreadName();
uint32_t IPC_MyThreadType();
int IPC_MyThreadID();
const char *IPC_ThreadName(const IPCThread *thread);
int IPC_ThreadID(const IPCThread *thread);
void IPC_GetThreadDesc(const IPCThread *thread, IPCThreadDesc *desc);
// True once the link is closed or has reached its end, when nothing more
// can be sent or received; frames already read may still be running.
bool IPC_ThreadVanished(IPCThread *thread);
// How the thread's link ended (IPC_LINK_UP while it is up); readable in the
// disconnect callback and until the thread is freed.
IPCLinkEnd IPC_GetLinkEnd(IPCThread *thread);
// A short English text for a log line ("closed by the peer", ...).
const char *IPC_LinkEndText(IPCLinkEnd end);
// True for the ends that are faults rather than an orderly close.
bool IPC_LinkEndIsAbnormal(IPCLinkEnd end);
const char *IPC_GetThreadUsername(IPCThread *thread);
uint32_t IPC_GetRoleSetUnion();
IPCThread *IPCThreadListEntry(int i);
IPCThread *IPC_CurrentCaller();
uint32_t IPC_CurrentCallerType();
int IPC_CurrentCallerPermission();
bool ThreadCheck(const IPCThread *thread);
int IPC_RolePriority(const char *name);
void IPC_LearnMyID(IPCThread *peer);
void IPC_LearnChildIDs(IPCThread *parent);

// False when the stack is full: the caller must not go on with the thread.
bool IPC_PushThreadRef(IPCThread **var);
void IPC_PopThreadRef();
// The same on a state the caller already holds (every frame pushes one).
inline bool IPCPushThreadRef(IPCState *st, IPCThread **var) {
  if (st->refCount >= IPC_MAX_THREAD_REFS) return false;
  st->refs[st->refCount++] = var;
  return true;
}
inline void IPCPopThreadRef(IPCState *st) {
  ASSERT(st->refCount > 0);
  st->refCount--;
}

// A zeroed record of size bytes whose first word points to itself and whose
// second holds a copy of name; null when out of memory.
void *IPC_NewTaggedRecord(size_t size, const char *name);
void IPC_FreeTaggedRecord(void *record);

// The seam's form of closing every link but keep's.
void IPCCloseAllExcept(IPCThread *keep);
