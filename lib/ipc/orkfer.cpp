#include "ipc/orkfer.h"

#include <algorithm>
#include <memory>
#include <cstring>
#include <sched.h>
#include <utility>
#include <vector>

#include "ipc/ipcthread.h"
#include "ipc/ipcversion.h"
#include "ipc/marshal.h"
#include "ipc/msgtable.h"
#include "ipc/transport.h"
#include "misc/fatal.h"
#include "misc/str.h"
#include "runtime/hostinfo.h"
#include "runtime/log.h"
#include "runtime/panic.h"
#include "runtime/poll.h"
#include "runtime/vthread.h"

namespace {

constexpr uint32_t kPermissionRoles = 0x2b0000;
constexpr uint32_t kPermissionExcluded = 0x20000;

// Calls waiting for their reply. A reply frame is kept only when one of
// these awaits it: the same thread, sequence number and wire number (a reply
// carries its request's type). The first such frame ends the wait's claim,
// so a second copy is dropped like any other reply nobody awaits.
struct PendingReply {
  IPCThread *thread;
  uint32_t seq;
  int wire;
};
std::vector<PendingReply> gPending;

// Argument and reply lists for the messages being run or sent, one pair a
// level of nesting, kept from message to message: running or sending one
// allocates nothing.
struct CallLists {
  std::vector<IPCValue> args;
  std::vector<IPCValue> replies;
};
std::vector<std::unique_ptr<CallLists>> gCallLists;
size_t gCallListsInUse = 0;

// The next level's lists while it lives; levels end in the order they began.
class CallListsLease {
 public:
  CallListsLease() {
    if (gCallListsInUse == gCallLists.size()) gCallLists.push_back(std::make_unique<CallLists>());
    lists_ = gCallLists[gCallListsInUse++].get();
  }
  ~CallListsLease() { gCallListsInUse--; }
  CallListsLease(const CallListsLease &) = delete;
  CallListsLease &operator=(const CallListsLease &) = delete;
  CallLists *operator->() const { return lists_; }

 private:
  CallLists *lists_;
};

// Handlers running now, nested ones counted: the state their runs go on
// with may not be torn down under them.
int gHandlersRunning = 0;

IPCRunGate gRunGate = nullptr;

// Whether the application's gate lets a message of this header run now.
bool GateOpen(const IPCMessageHeader &h) {
  return gRunGate == nullptr || gRunGate(h.length + static_cast<uint32_t>(IPC_HEADER_SIZE));
}

IPCQueueHeader &Queue() {
  IPCMessageTable *table = ORKferTable();
  ASSERT(table != nullptr);
  return table->queue;
}

const char *RowName(int n) {
  IPCMessageEntry *row = ORKferRow(n);
  return row != nullptr && row->name != nullptr ? row->name : "";
}

bool Alive(IPCThread *t) { return t != nullptr && t->inUse && !t->vanished; }

// Ends the claim of the call awaiting this reply; false when none awaits it.
bool ClaimReply(IPCThread *t, uint32_t seq, int wire) {
  auto it = std::find_if(gPending.begin(), gPending.end(), [&](const PendingReply &p) {
    return p.thread == t && p.seq == seq && p.wire == wire;
  });
  if (it == gPending.end()) return false;
  gPending.erase(it);
  return true;
}

void Unpend(IPCThread *t, uint32_t seq) {
  auto it = std::find_if(gPending.begin(), gPending.end(),
                         [&](const PendingReply &p) { return p.thread == t && p.seq == seq; });
  if (it != gPending.end()) gPending.erase(it);
}

// The number of a received frame in this process's numbering; -1 or -2 when
// it has none. thread must have a version row for numbers from 128 up.
int TranslateIncoming(const IPCThread *t, int n) {
  if (n < IPC_FIRST_TRANSLATED) return n;
  return IPCVersionIncoming(t->versionRow, n);
}

void PeerViolation(IPCThread *t, IPCMessageBuffer *frame, const char *label) {
  if (label != nullptr) ORKfer_DumpMessage(label, frame);
  IPC_FreeBuffer(frame);
  if (Alive(t)) IPCDisconnectFor(t, IPC_LINK_PROTOCOL);
}

// Dumps a frame; one run where it was read is copied into a buffer of its
// own first, so that the dump shows it as it shows any other.
void DumpFrame(const char *label, IPCMessageBuffer *frame, const uint8_t *payload) {
  if (frame->sizeClass != IPC_VIEW_CLASS) {
    ORKfer_DumpMessage(label, frame);
    return;
  }
  uint32_t length = frame->Length();
  IPCMessageBuffer *copy = IPCAllocClassBuffer(IPC_BufferClassOf(length));
  memcpy(copy->Bytes(), frame->Bytes(), IPC_HEADER_SIZE);
  memcpy(copy->Payload(), payload, length);
  copy->bytesDone = static_cast<uint32_t>(IPC_HEADER_SIZE) + length;
  copy->thread = frame->thread;
  ORKfer_DumpMessage(label, copy);
  IPC_FreeBuffer(copy);
}

// The main loop's turn: queued messages, then frames that a paused reader
// left read ahead (Poll does not see them: the descriptor may have nothing
// more to read).
void PollQueueCallback(void *) {
  ORKferProcessQueue();
  IPCReadBuffered();
}

// Whether a frame may join its thread's share of the incoming queue now.
// A thread with nothing queued always takes one frame, whatever its size.
bool HeldFits(const IPCState *st, const IPCThread *t, const IPCMessageBuffer *frame) {
  if (t->queuedIncoming == 0) return true;
  return t->queuedIncoming < st->incomingFrameLimit &&
         t->queuedIncomingBytes + static_cast<int64_t>(frame->Length() + IPC_HEADER_SIZE) <=
             st->incomingByteLimit;
}

// Queues a frame that must wait, or, when its thread's share is full, keeps
// it aside and stops reading that thread until the queue makes room. A
// peer that sends faster than its messages may run is slowed down, never
// dropped: memory stays within the limits.
void EnqueueHeld(IPCState *st, IPCMessageBuffer *frame) {
  IPCThread *t = frame->thread;
  if (t == nullptr || HeldFits(st, t, frame)) {
    ORKferEnqueue(frame);
    return;
  }
  ASSERT(t->parked == nullptr);
  if (!t->pauseLogged) {
    t->pauseLogged = true;
    Log_Printf("IPC: thread %s has %d frames (%lld bytes) waiting to run; reading from it "
               "pauses until they make room.\n",
               t->threadName, t->queuedIncoming, static_cast<long long>(t->queuedIncomingBytes));
  }
  t->parked = frame;
  IPCPauseReading(t);
}

// Queues the kept-aside frames that now fit and reads their threads again;
// true when any was queued.
bool UnparkFrames(IPCState *st) {
  bool any = false;
  for (IPCThread *t : st->threadList) {
    if (t == nullptr) break;
    if (t->parked == nullptr || !HeldFits(st, t, t->parked)) continue;
    IPCMessageBuffer *frame = t->parked;
    t->parked = nullptr;
    ORKferEnqueue(frame);
    IPCResumeReading(t);
    any = true;
  }
  return any;
}

bool HasPendingReplyFrom(const IPCThread *t) {
  return std::any_of(gPending.begin(), gPending.end(),
                     [t](const PendingReply &p) { return p.thread == t; });
}

// Whether frames t sent are still to run: kept aside, running now, or
// queued and able to run some day (an unnegotiated thread's early messages
// only once a call to it brings the answer that negotiates).
bool HoldsLiveFrames(const IPCState *st, const IPCThread *t) {
  if (t->parked != nullptr) return true;
  if (st->myThread != nullptr) {
    for (IPCMessageBuffer *f = st->myThread->executing; f != nullptr; f = f->next) {
      if (f->thread == t) return true;
    }
  }
  if (t->queuedIncoming == 0) return false;
  if (t->versionRow != nullptr || HasPendingReplyFrom(t)) return true;
  for (IPCMessageBuffer *f = Queue().head; f != nullptr; f = f->next) {
    if (f->thread == t && (f->Header().type & IPC_TYPE_REPLY) != 0) return true;
  }
  return false;
}

// Closes the threads whose input has ended once everything they sent before
// has run: the application hears of a lost link only after the link's last
// messages.
void CloseEndedLinks(IPCState *st) {
  for (;;) {
    IPCThread *ended = nullptr;
    for (IPCThread *t : st->threadList) {
      if (t == nullptr) break;
      if (t->readEnded && !t->vanished && !HoldsLiveFrames(st, t)) {
        ended = t;
        break;
      }
    }
    if (ended == nullptr) return;
    // The disconnect callback may free threads: the list is looked at anew.
    IPC_CloseThread(ended);
  }
}

// Whether any thread needs the queue processor although nothing is queued.
bool LinksNeedCare(const IPCState *st) {
  for (IPCThread *t : st->threadList) {
    if (t == nullptr) break;
    if (t->parked != nullptr || (t->readEnded && !t->vanished)) return true;
  }
  return false;
}

// Removes frame from the queue (prev is its predecessor or null).
void Unlink(IPCMessageBuffer *prev, IPCMessageBuffer *frame) {
  IPCQueueHeader &q = Queue();
  if (prev != nullptr) prev->next = frame->next;
  else q.head = frame->next;
  if (q.tail == frame) q.tail = prev;
  frame->next = nullptr;
  if (IPCThread *t = frame->thread; t != nullptr) {
    t->queuedIncoming--;
    t->queuedIncomingBytes -= frame->Length() + IPC_HEADER_SIZE;
    if (t->queuedIncoming == 0) t->pauseLogged = false;
  }
}

// What a wait's dispatch passes wait for: what only a thread's link can
// bring and, for a call, the reply to seq on it.
struct Awaited {
  IPCThread *const *thread;  // kept current by the waiter's reference
  bool reply;
  uint32_t seq;
};

// Whether the call (t, seq) still waits for its reply to arrive.
bool ReplyStillToCome(const IPCThread *t, uint32_t seq) {
  return std::any_of(gPending.begin(), gPending.end(),
                     [&](const PendingReply &p) { return p.thread == t && p.seq == seq; });
}

void DispatchPass(bool groundState, bool wait, const Awaited *awaited);

// Waits, in dispatch passes, until dest has a version row; false when dest
// went away or its call time-out passed (it is then disconnected).
bool WaitForNegotiation(IPCThread *&dest, const char *name, IPCSendStatus *status) {
  if (dest->versionRow != nullptr) return true;
  Log_Printf("ORkfer: Waiting for version negotiation...\n");
  int64_t start = Hostinfo_MonotonicUs();
  while (dest->versionRow == nullptr) {
    bool pushed = IPC_PushThreadRef(&dest);
    Awaited awaited{&dest, false, 0};
    DispatchPass(false, true, &awaited);
    if (pushed) IPC_PopThreadRef();
    if (dest == nullptr || IPCLinkDown(dest)) {
      *status = IPC_SEND_VANISHED;
      return false;
    }
    if (dest->versionRow != nullptr) break;
    if (dest->callTimeoutUs > 0 && Hostinfo_MonotonicUs() - start > dest->callTimeoutUs) {
      Log_Printf("IPC: Call timeout (%s), disconnecting thread %s.\n", name, dest->threadName);
      IPCDisconnectFor(dest, IPC_LINK_TIMEOUT);
      *status = IPC_SEND_TIMED_OUT;
      return false;
    }
  }
  Log_Printf("ORkfer: done.\n");
  return true;
}

IPCThread *ImplicitDestination(IPCMessageEntry *row) {
  IPCState *st = IPCGetState();
  if (st->mustNameDest) {
    Log_Printf("Must specify destination thread for this module '%s'.\n", IPC_MyThreadName());
    NOT_IMPLEMENTED();
  }
  if (row->mustNameDest) {
    Log_Printf("Must specify destination thread for message '%s'.\n", row->name);
    PANIC();
  }
  ASSERT(row->destMask != 0);
  if (row->rememberedDest != nullptr) {
    if (row->rememberedDest->generation != row->rememberedGeneration) {
      Log_Printf("Previous thread which received implicit messages has been freed.\n");
      NOT_IMPLEMENTED();
    }
    return row->rememberedDest;
  }
  IPCThread *dest = IPCFindThreadByType(row->destMask);
  if (dest == nullptr) {
    Log_Printf("Cannot find a thread of type %d for msg '%s'\n", static_cast<int>(row->destMask),
               row->name);
    NOT_IMPLEMENTED();
  }
  row->rememberedDest = dest;
  row->rememberedGeneration = dest->generation;
  return dest;
}

// Takes the reply to (dest, seq) off the queue when it has arrived.
IPCMessageBuffer *TakeReply(IPCThread *dest, uint32_t seq) {
  IPCMessageBuffer *prev = nullptr;
  for (IPCMessageBuffer *f = Queue().head; f != nullptr; prev = f, f = f->next) {
    IPCMessageHeader h = f->Header();
    if ((h.type & IPC_TYPE_REPLY) != 0 && h.seq == seq && f->thread == dest) {
      Unlink(prev, f);
      return f;
    }
  }
  return nullptr;
}

IPCSendStatus WaitForReply(IPCThread *&dest, uint32_t seq, IPCMessageEntry *row, va_list *args) {
  int64_t start = Hostinfo_MonotonicUs();
  for (;;) {
    bool pushed = IPC_PushThreadRef(&dest);
    // A destination gone already has nothing more to say: no pass waits for it.
    Awaited awaited{&dest, true, seq};
    if (!IPCLinkDown(dest)) DispatchPass(false, true, &awaited);
    if (pushed) IPC_PopThreadRef();
    if (dest == nullptr) return IPC_SEND_VANISHED;
    IPCMessageBuffer *reply = TakeReply(dest, seq);
    if (reply != nullptr) {
      CallListsLease lists;
      bool ok = ORKfer_Unmarshal(row->parts.reply.c_str(), reply->Payload(), reply->Length(),
                                 &lists->replies);
      if (ok) {
        ORKferStoreReply(row->parts.reply.c_str(), lists->replies, args);
        IPC_FreeBuffer(reply);
        return IPC_SEND_REPLIED;
      }
      ORKfer_DumpMessage("Invalid reply", reply);
      Log_Printf("Could not unmarshall message reply (number %d) -- disconnecting thread %s.\n",
                 reply->Header().type, dest->threadName);
      IPC_FreeBuffer(reply);
      if (Alive(dest)) IPCDisconnectFor(dest, IPC_LINK_PROTOCOL);
      return IPC_SEND_MALFORMED;
    }
    if (IPCLinkDown(dest)) return IPC_SEND_VANISHED;
    if (dest->callTimeoutUs > 0 && Hostinfo_MonotonicUs() - start > dest->callTimeoutUs) {
      Log_Printf("IPC: Call timeout, disconnecting thread %s.\n", dest->threadName);
      IPCDisconnectFor(dest, IPC_LINK_TIMEOUT);
      return IPC_SEND_TIMED_OUT;
    }
  }
}

IPCSendStatus SendToDestination(int n, IPCMessageEntry *row, IPCThread *&dest, va_list *args,
                                uint32_t seq) {
  IPCMessageBuffer *buf = IPC_AllocBuffer(0);
  {
    CallListsLease lists;
    ORKferValuesFromArgs(row->parts.args.c_str(), args, &lists->args);
    buf = ORKfer_MarshalValues(row->parts.args.c_str(), buf, lists->args.data(),
                               lists->args.size());
  }

  IPCState *st = IPCGetState();
  if (dest == st->myThread) NOT_IMPLEMENTED();
  IPCQueueHeader &q = Queue();
  if (q.currentSafeCall != 0 && row->kind == IPC_MSG_UNSAFE_CALL) {
    Panic_Exit("ORKFER: Attempt to send message %s while processing safe call %s\n", row->name,
               RowName(q.currentSafeCall));
  }
  int wire = n;
  if (n >= IPC_FIRST_TRANSLATED) {
    IPCSendStatus status = IPC_SEND_VANISHED;
    if (!WaitForNegotiation(dest, row->name, &status)) {
      IPC_FreeBuffer(buf);
      return status;
    }
    wire = IPCVersionOutgoing(dest->versionRow, n);
    if (wire <= 0) {
      // The peer's interface has no such message: nothing can be sent.
      Log_Printf("ORkfer: ipc version mismatch %d %d\n", n, wire);
      IPC_FreeBuffer(buf);
      return IPC_SEND_VANISHED;
    }
  }
  IPCMessageHeader h{};
  h.magic = IPC_MAGIC;
  h.length = buf->Length();
  h.seq = seq;
  h.type = static_cast<uint16_t>(wire);
  h.pri = static_cast<int16_t>(st->myThread != nullptr ? st->myThread->priority : -1);
  h.ts = static_cast<uint64_t>(Hostinfo_MonotonicUs());
  buf->SetHeader(h);
  buf->thread = dest;
  if (row->parts.hasReply) gPending.push_back({dest, seq, wire});
  // A vanished destination keeps the frame unsent (with a log line) until
  // the thread is destroyed; one whose link is down drops it.
  bool vanished = IPCLinkDown(dest);
  if (!IPC_QueueWrite(buf) || vanished) {
    Unpend(dest, seq);
    return IPC_SEND_VANISHED;
  }
  if (!row->parts.hasReply) return IPC_SEND_REPLIED;
  // Kept for the end of the pass, the request would wait for the wait's
  // own loop turn; the peer may be answering others meanwhile.
  IPCWriteNow(dest);
  IPCThread *target = dest;
  IPCSendStatus status = WaitForReply(dest, seq, row, args);
  // A reply that arrives after the wait ended is dropped on receipt.
  Unpend(target, seq);
  return status;
}

bool HasHandler(const IPCMessageEntry *row) {
  return row->handler != nullptr || row->handlerInt != nullptr || row->handlerString != nullptr ||
         row->handlerDouble != nullptr || row->handlerInt64 != nullptr;
}

bool RunnableKind(IPCMessageKind kind, IPCMessageKind lowest) {
  return kind != IPC_MSG_UNDECLARED && kind >= lowest;
}

// What becomes of a frame that is not a reply, by its number and the state
// of the queue. The one rule for both ways a frame comes in (in a buffer of
// its own, or where it was read): a number from 128 up waits for its
// thread's interface version; a number with no declared message costs the
// peer its link; a safe call runs at once, also inside a wait; anything
// else runs at once only when nothing waits ahead of it and nothing holds
// it, and is queued otherwise.
enum class ArrivalFate { kEarly, kBadNumber, kRunNow, kQueue };

struct Arrival {
  ArrivalFate fate;
  int n;              // in this process's numbering (for a bad number, what translation gave)
  bool untranslated;  // a number from 128 up that the thread's version does not map
  IPCMessageTable *table;
  IPCMessageEntry *row;  // the declared row (run now, queue)
};

inline Arrival SortArrival(const IPCThread *t, const IPCMessageHeader &h) {
  Arrival a{ArrivalFate::kBadNumber, h.type & 0x7fff, false, ORKferTable(), nullptr};
  if (a.n >= IPC_FIRST_TRANSLATED) {
    if (t->versionRow == nullptr) {
      a.fate = ArrivalFate::kEarly;
      return a;
    }
    a.n = TranslateIncoming(t, a.n);
    a.untranslated = a.n <= 0;
  }
  // The table once per frame: each lookup of it is a call into the
  // process globals.
  if (a.table == nullptr || a.n < 1 || a.n >= IPC_MAX_MESSAGES ||
      a.table->rows[a.n].kind == IPC_MSG_UNDECLARED) {
    return a;
  }
  a.row = &a.table->rows[a.n];
  const IPCQueueHeader &q = a.table->queue;
  bool runNow = a.row->kind == IPC_MSG_SAFE_CALL ||
                (q.head == nullptr && q.holdCount <= 0 && t->versionRow != nullptr && GateOpen(h));
  a.fate = runNow ? ArrivalFate::kRunNow : ArrivalFate::kQueue;
  return a;
}

// The peer was heard from (when its transport keeps that time).
inline void NoteReceived(IPCThread *t) {
  if (t->transport != nullptr && t->transport->lastReceive != 0) {
    Hostinfo_TimeOfDayUs(&t->transport->lastReceive);
  }
}

// Refuses a frame the peer should not have sent; true when it may run.
bool UnsafeCallAllowed(IPCState *st, const IPCQueueHeader &q, IPCThread *caller,
                       IPCMessageEntry *row, const IPCMessageHeader &h) {
  IPCThread *me = st->myThread;
  if (me == nullptr || caller->id == me->logicalId) return true;
  if (q.holdCount > 0) {
    Log_Printf("Attempt to handle unsafe call to %s while not in ground state (logical %d, "
               "real %d)\n",
               row->name, me->logicalId, me->id);
    return false;
  }
  if (me->priority >= h.pri) {
    Log_Printf("Unsafe call (%s) from lower priority process (my priority %d, caller priority "
               "%d)\n",
               row->name, me->priority, h.pri);
    return false;
  }
  return true;
}

// Counts a handler's run as long as it lasts, however it ends.
class HandlerRun {
 public:
  HandlerRun() { gHandlersRunning++; }
  ~HandlerRun() { gHandlersRunning--; }
  HandlerRun(const HandlerRun &) = delete;
  HandlerRun &operator=(const HandlerRun &) = delete;
};

// Runs the handler of a frame whose arguments are in call, and queues its
// reply to the caller. The frame is listed on this process's thread
// (myThread, when there is one) while its handler runs, and stays the
// executing run's to free whatever the handler does. A handler may destroy
// the record (shutting IPC down), whose list then goes with it: the
// generation tells. ref is the caller as the thread-reference stack keeps
// it, null once the handler destroyed it. Inlined into ExecuteFrame for
// the same reason as it.
__attribute__((always_inline)) inline void InvokeAndReply(IPCMessageBuffer *frame,
                                                          const IPCMessageHeader &h, int n,
                                                          IPCMessageEntry *row,
                                                          IPCThread *myThread, IPCThread *caller,
                                                          IPCThread *const &ref, IPCCall &call) {
  IPCThread *execOwner = myThread;
  int execGeneration = execOwner != nullptr ? execOwner->generation : 0;
  if (execOwner != nullptr) {
    frame->next = execOwner->executing;
    execOwner->executing = frame;
  }
  IPCMessageBuffer *reply;
  {
    HandlerRun running;
    if (HasHandler(row)) {
      reply = ORKferInvokeRow(row, n, &call);
    } else {
      // A peer may send any declared message. One this process does not
      // serve is still checked like any other, and a caller is not left
      // waiting: it gets the empty answer.
      if (!row->unservedLogged) {
        row->unservedLogged = true;
        Log_Printf("IPC: no handler for message #%d (%s) from thread %s -- %s.\n", n, row->name,
                   caller->threadName,
                   row->parts.hasReply ? "answered with empty values" : "ignored");
      }
      reply = ORKferMarshalRowReply(row, call);
    }
  }
  if (execOwner != nullptr && execOwner->generation == execGeneration) {
    // Frames nest strictly, so this one is at the head; the record may no
    // longer be myThread (IPC_exit forgets it), its list is still its own.
    if (execOwner->executing == frame) execOwner->executing = frame->next;
  }
  frame->next = nullptr;
  if (reply == nullptr) return;
  if (ref == nullptr || ref->vanished) {
    if (ref == nullptr) {
      Log_Printf("%s:%d thread disconnected during call of %s\n",
                 SourceFileId_Text(SOURCE_FILE_ID), __LINE__, row->name);
    }
    IPC_FreeBuffer(reply);
    return;
  }
  IPCMessageHeader rh = h;
  rh.type = static_cast<uint16_t>(h.type | IPC_TYPE_REPLY);
  rh.length = reply->Length();
  reply->SetHeader(rh);
  reply->thread = ref;
  IPC_QueueWrite(reply);
}

// Runs one message whose header, number and row are known, with the state
// and table the caller holds: the whole of a frame's dispatch looks each up
// once.
// Inlined into the receive path (a frame that runs at once is nearly every
// frame): one call less, and the receive's loads are not done again.
// payload is the frame's payload: its own, or, for a header-only record,
// the bytes where the frame was read.
__attribute__((always_inline)) inline void ExecuteFrame(IPCState *st, IPCMessageTable *table,
                                                        IPCMessageBuffer *frame,
                                                        const uint8_t *payload,
                                                        const IPCMessageHeader &h, int n,
                                                        IPCMessageEntry *row) {
  IPCThread *caller = frame->thread;
  if ((static_cast<uint32_t>(row->msgRoleSet) & caller->threadRoleSet) == 0) {
    Log_Printf("(%s) Illegal message from %s: '%s' (threadRoleSet 0x%x msgRoleSet 0x%x)\n",
               IPC_MyThreadName(), caller->threadName, row->name, caller->threadRoleSet,
               static_cast<uint32_t>(row->msgRoleSet));
    IPC_FreeBuffer(frame);
    return;
  }
  IPCQueueHeader &q = table->queue;
  if (row->kind == IPC_MSG_UNSAFE_CALL && !UnsafeCallAllowed(st, q, caller, row, h)) {
    // The peer broke the call rules: its message is not run and it goes.
    Log_Printf("IPC: refusing unsafe call %s from thread %s -- disconnecting.\n", row->name,
               caller->threadName);
    PeerViolation(caller, frame, nullptr);
    return;
  }
  // The row's kind, kept: a handler may rebuild the table and the row with it.
  const bool safeCall = row->kind == IPC_MSG_SAFE_CALL;
  IPCThread *myThread = st->myThread;
  IPCThread *savedCaller = st->currentCaller;
  int savedPermission = st->currentCallerPermission;
  int savedSafeCall = q.currentSafeCall;
  int savedLogical = myThread != nullptr ? myThread->logicalId : 0;

  IPCThread *ref = caller;
  if (!IPCPushThreadRef(st, &ref)) {
    Log_Printf("IPC: too many nested messages; refusing %s from thread %s -- disconnecting.\n",
               row->name, caller->threadName);
    PeerViolation(caller, frame, nullptr);
    return;
  }
  st->currentCaller = caller;
  st->currentCallerPermission =
      (caller->threadRoleSet & kPermissionRoles) != 0 &&
              (caller->threadRoleSet & kPermissionExcluded) == 0
          ? IPC_DEFAULT_PERMISSION
          : caller->permission;
  if (row->kind == IPC_MSG_UNSAFE_CALL && myThread != nullptr) myThread->logicalId = caller->id;
  if (safeCall) q.currentSafeCall = n;

  {
    CallListsLease lists;
    size_t argCount = 0;
    if (!ORKferUnmarshalInto(row->parts.args.c_str(), payload, frame->Length(), &lists->args,
                             &argCount)) {
      DumpFrame("Invalid message", frame, payload);
      Log_Printf("Could not unmarshall message (number %d) -- disconnecting thread %s.\n", n,
                 caller->threadName);
      if (Alive(caller)) IPCDisconnectFor(caller, IPC_LINK_PROTOCOL);
    } else {
      IPCCall call(n, row->parts.hasReply ? row->parts.reply.c_str() : nullptr,
                   lists->args.data(), argCount, &lists->replies);
      InvokeAndReply(frame, h, n, row, myThread, caller, ref, call);
    }
  }
  st->currentCaller = savedCaller;
  st->currentCallerPermission = savedPermission;
  // Only a safe call changed the current one (nested messages restore
  // their own); the handler may have rebuilt the table, so it is looked up
  // again, which every frame would pay for otherwise.
  if (safeCall) Queue().currentSafeCall = savedSafeCall;
  if (st->myThread != nullptr && st->myThread == myThread) myThread->logicalId = savedLogical;
  IPCPopThreadRef(st);
  IPC_FreeBuffer(frame);
}

// Whether the reply a wait is for has joined the queue, where the waiter
// takes it once the pass ends. A reply kept aside is claimed but not in.
bool ReplyIn(const Awaited &awaited, const IPCThread *t) {
  if (!awaited.reply || ReplyStillToCome(t, awaited.seq)) return false;
  if (t->parked == nullptr) return true;
  IPCMessageHeader h = t->parked->Header();
  return (h.type & IPC_TYPE_REPLY) == 0 || h.seq != awaited.seq;
}

// A call waits for what only t's link can bring while t's reading is
// paused for a full queue: the reply lies behind frames that may not run
// during the wait and cannot all be kept. So that neither side waits for
// the other for ever, t's oldest one-way messages run now, in the order
// they came, one each time the frame kept aside does not fit: as many as
// make room for what lies ahead of the reply, and no more, since they run
// inside the caller's wait, which did not ask for them. Between them t is
// read on until its reply is in. The read that brings the reply may keep
// aside a frame behind it: that one waits for the call to return, and is
// no full queue. Frames that cannot run yet keep their places. A queue
// that holds nothing that may run (the peer sent only calls, or
// unnegotiated messages, ahead of what the wait needs) cannot make room:
// the peer goes. One call hands on at most IPC_FRAMES_PER_CALLBACK frames
// (run or read), as a read callback does: a peer that keeps its link full
// would otherwise keep the wait from its loop for as long as it writes.
// The next pass goes on where this one stopped. True when anything
// happened, or the reply is in.
bool ReleaseForWait(IPCState *st, const Awaited &awaited) {
  IPCThread *t = *awaited.thread;
  if (t->parked == nullptr) return false;
  IPCThread *ref = t;
  if (!IPCPushThreadRef(st, &ref)) return false;
  bool ran = false;
  bool replyIn = false;
  bool noRoom = false;
  for (int handedOn = 0; handedOn < IPC_FRAMES_PER_CALLBACK && ref != nullptr && !ref->vanished &&
                         ref->parked != nullptr;) {
    if (ReplyIn(awaited, ref)) {
      replyIn = true;
      break;
    }
    if (HeldFits(st, ref, ref->parked)) {
      // Room made: the kept frame joins the queue and reading goes on (a
      // frame that does not fit is kept aside again), up to the reply.
      IPCMessageBuffer *frame = ref->parked;
      ref->parked = nullptr;
      ORKferEnqueue(frame);
      IPCResumeReading(ref);
      ran = true;
      if (!awaited.reply || !ReplyStillToCome(ref, awaited.seq)) break;
      handedOn += IPC_ReadLoop(ref);
      continue;
    }
    IPCMessageBuffer *prev = nullptr, *found = nullptr;
    for (IPCMessageBuffer *f = Queue().head; f != nullptr; prev = f, f = f->next) {
      IPCMessageHeader h = f->Header();
      if (f->thread != ref || (h.type & IPC_TYPE_REPLY) != 0 || ref->versionRow == nullptr) {
        continue;
      }
      int n = TranslateIncoming(ref, h.type & 0x7fff);
      IPCMessageEntry *row = n > 0 ? ORKferDeclaredRow(n) : nullptr;
      if (row != nullptr && row->kind == IPC_MSG_ONEWAY) {
        found = f;
        break;
      }
    }
    if (found == nullptr) {
      noRoom = true;
      break;
    }
    // Room comes once the gate opens; meanwhile the wait's passes go on.
    if (!GateOpen(found->Header())) break;
    Unlink(prev, found);
    ORKfer_ExecuteMessage(found);
    handedOn++;
    ran = true;
  }
  if (noRoom && Alive(ref)) {
    Log_Printf("IPC: thread %s filled its incoming queue (%d frames, %lld bytes) with messages "
               "that cannot run while a call waits for it -- disconnecting.\n",
               ref->threadName, ref->queuedIncoming,
               static_cast<long long>(ref->queuedIncomingBytes));
    IPCDisconnectFor(ref, IPC_LINK_LIMIT);
    ran = true;
  }
  IPCPopThreadRef(st);
  return UnparkFrames(st) || ran || replyIn;
}

// Whether what a wait waits for has come: its reply claimed (in the queue,
// or kept aside until room is made), or the link negotiated; or the thread
// is gone.
bool AwaitedCame(const Awaited &awaited) {
  const IPCThread *t = *awaited.thread;
  if (t == nullptr) return true;
  return awaited.reply ? !ReplyStillToCome(t, awaited.seq) : t->versionRow != nullptr;
}

// One dispatch pass. awaited, when given, is what the wait that runs the
// pass waits for. A pass that handed frames on still takes its turn of
// the loop (timers, other descriptors, pending writes), only without
// sleeping, unless what its wait waits for has come: each of these steps
// hands on a bounded number of frames, so a peer that never pauses holds
// neither the loop nor a wait inside it. A pass with nothing to do sleeps
// in the loop until something comes.
void DispatchPass(bool groundState, bool wait, const Awaited *awaited) {
  IPCQueueHeader &q = Queue();
  ASSERT(q.forbidDispatchCount <= 0);
  if (!groundState) q.holdCount++;
  bool ran = ORKferProcessQueue();
  if (!ran && awaited != nullptr && *awaited->thread != nullptr) {
    ran = ReleaseForWait(IPCGetState(), *awaited);
  }
  if (!ran) ran = IPCReadBuffered();
  if (!ran || awaited == nullptr || !AwaitedCame(*awaited)) {
    if (wait && !ran) Poll_MainLoop(false, nullptr, 1);
    else Poll_Run(false, nullptr, 1, 0);
    VThread_CheckWatchedOrExit();
  }
  if (!groundState) Queue().holdCount--;
}

const IPCSeamOps kSeamOps = {
    IPCFindThreadByType,
    [] {
      IPCState *st = IPCGetState();
      return st != nullptr && st->myThread != nullptr ? st->myThread->threadRoleSet : 0u;
    },
    IPCCloseAllExcept,
    ORKferSendV,
    [] { ORKfer_Dispatch(false); },
    [](IPCThread *t) {
      // Quietly: a destroyed peer is an expected answer here, not a fault.
      IPCState *st = IPCGetState();
      if (st == nullptr) return false;
      for (IPCThread &rec : st->pool) {
        if (&rec == t) return rec.inUse && !IPCLinkDown(&rec);
      }
      return false;
    },
    [] { return static_cast<int32_t>(IPC_MyThreadID()); },
};

}  // namespace

bool ORKfer() {
  Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, PollQueueCallback, nullptr, POLL_MAIN_LOOP, 0,
                   nullptr);
  return true;
}

void ORKfer_Exit() {
  Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, PollQueueCallback, nullptr,
                      POLL_MAIN_LOOP);
  ORKfer_FreeQueue();
  ORKfer_FreeTable();
}

void ORKfer_Reinit() {
  ORKfer_FreeQueue();
  ORKfer_FreeTable();
  ORKfer_AllocTable();
  ORKferDeclareAllMessages();
  ORKfer();
}

IPCSendStatus ORKferSendV(int n, IPCThread *dest, va_list *args) {
  IPCState *st = IPCGetState();
  ASSERT(st != nullptr && st->up);
  uint32_t seq = st->nextSeq++;
  IPCMessageEntry *row = ORKferDeclaredRow(n);
  ASSERT(row != nullptr);
  if (dest != nullptr) {
    if (row->destMask != 0 && (row->destMask & dest->typeMask) == 0) {
      Log_Printf("Thread %s (%d) msg %s (%d)\n", dest->threadName,
                 static_cast<int>(dest->typeMask), row->name, static_cast<int>(row->destMask));
      NOT_IMPLEMENTED();
    }
  } else {
    dest = ImplicitDestination(row);
  }
  IPCThread *target = dest;
  dest->sendsInProgress++;
  IPCSendStatus status = SendToDestination(n, row, dest, args, seq);
  // A destination destroyed meanwhile has no count left to lower.
  if (dest != nullptr && dest == target) dest->sendsInProgress--;
  // A link that ended under this send is reported now, unless frames of it
  // still wait or run.
  if (dest != nullptr && dest == target && dest->readEnded && !dest->vanished) {
    CloseEndedLinks(st);
  }
  return status;
}

void ORKfer_Dispatch(bool groundState) { ORKfer_DispatchPass(groundState, true); }

void ORKfer_DispatchPass(bool groundState, bool wait) { DispatchPass(groundState, wait, nullptr); }

void ORKfer_DispatchAllowing(bool groundState, int count, IPCThread **threads) {
  IPCQueueHeader &q = Queue();
  IPCThread **savedList = q.allowed;
  uint8_t savedCount = q.allowedCount;
  q.allowed = threads;
  q.allowedCount = static_cast<uint8_t>(count);
  ORKfer_DispatchPass(groundState, true);
  Queue().allowed = savedList;
  Queue().allowedCount = savedCount;
}

void ORKfer_HoldMessages(bool hold) { Queue().holdCount += hold ? 1 : -1; }
void ORKfer_ForbidDispatch(bool forbid) { Queue().forbidDispatchCount += forbid ? 1 : -1; }

void IPC_SetIncomingLimits(int frames, int64_t bytes) {
  IPCState *st = IPCGetState();
  if (frames > 0) st->incomingFrameLimit = frames;
  if (bytes > 0) st->incomingByteLimit = bytes;
}

void IPC_SetRunGate(IPCRunGate gate) { gRunGate = gate; }

void IPC_GetIncomingQueueSize(IPCThread *thread, int *frames, int64_t *bytes) {
  *frames = thread->queuedIncoming;
  *bytes = thread->queuedIncomingBytes;
}

void IPC_GetIncomingQueuePeak(IPCThread *thread, int *frames, int64_t *bytes) {
  *frames = thread->queuedIncomingPeak;
  *bytes = thread->queuedIncomingBytesPeak;
}

bool IPC_IsReadingPaused(IPCThread *thread) { return thread->readPaused; }

void ORKferEnqueue(IPCMessageBuffer *frame) {
  IPCQueueHeader &q = Queue();
  frame->next = nullptr;
  if (q.tail != nullptr) q.tail->next = frame;
  else q.head = frame;
  q.tail = frame;
  if (IPCThread *t = frame->thread; t != nullptr) {
    t->queuedIncoming++;
    t->queuedIncomingBytes += frame->Length() + IPC_HEADER_SIZE;
    t->queuedIncomingPeak = std::max(t->queuedIncomingPeak, t->queuedIncoming);
    t->queuedIncomingBytesPeak = std::max(t->queuedIncomingBytesPeak, t->queuedIncomingBytes);
  }
}

void ORKferReceiveMessage(IPCMessageBuffer *frame) { ORKferReceiveFrame(IPCGetState(), frame); }

void ORKferReceiveFrame(IPCState *st, IPCMessageBuffer *frame) {
  IPCThread *t = frame->thread;
  IPCMessageHeader h = frame->Header();
  if (h.magic != IPC_MAGIC) {
    ORKfer_DumpMessage("Bug 5900", frame);
    Log_Printf("IPC Magic number does not match -- disconnecting thread %s.\n", t->threadName);
    PeerViolation(t, frame, nullptr);
    return;
  }
  int n = h.type & 0x7fff;
  if ((h.type & IPC_TYPE_REPLY) != 0) {
    // Whatever its number and whatever the link's state, a reply is only
    // worth keeping for the call that waits for it.
    if (!ClaimReply(t, h.seq, n)) {
      Log_Printf("IPC: dropping reply to message %d (seq %u) from thread %s that no call "
                 "awaits\n",
                 n, h.seq, t->threadName);
      IPC_FreeBuffer(frame);
      return;
    }
    NoteReceived(t);
    EnqueueHeld(st, frame);
    return;
  }
  Arrival a = SortArrival(t, h);
  if (a.fate == ArrivalFate::kEarly) {
    Log_Printf("ORKfer_ReceiveMessage (%s): Early message %s%d for thread %s (%d)\n",
               IPC_MyThreadName(), "", n, t->threadName, static_cast<int>(t->typeMask));
    EnqueueHeld(st, frame);
    return;
  }
  if (a.fate == ArrivalFate::kBadNumber) {
    if (a.untranslated) {
      Log_Printf("ORKferReceiveMessage: Message type translation failed for message %d (%d).\n",
                 a.n, n);
    }
    ORKfer_DumpMessage("Bug 5205", frame);
    Log_Printf("Message number %d is out of the range of valid messages -- disconnecting thread "
               "%s.\n",
               a.n, t->threadName);
    PeerViolation(t, frame, nullptr);
    return;
  }
  NoteReceived(t);
  if (a.fate == ArrivalFate::kRunNow) {
    ExecuteFrame(st, a.table, frame, frame->Payload(), h, a.n, a.row);
    return;
  }
  EnqueueHeld(st, frame);
  if (Queue().holdCount <= 0) ORKferProcessQueue();
}

bool ORKferRunInPlace(IPCState *st, IPCThread *t, const uint8_t *bytes) {
  // Only what ORKferReceiveFrame would run at once, decided by the same
  // rule without a word logged: anything else goes through it, which logs
  // as it always has.
  IPCMessageHeader h = IPC_DecodeHeader(bytes);
  if (h.magic != IPC_MAGIC || (h.type & IPC_TYPE_REPLY) != 0) return false;
  Arrival a = SortArrival(t, h);
  if (a.fate != ArrivalFate::kRunNow) return false;
  NoteReceived(t);
  // The header alone, standing for the frame among those executing.
  IPCMessageBuffer view;
  view.next = nullptr;
  view.thread = t;
  view.sizeClass = IPC_VIEW_CLASS;
  view.capacity = 0;
  view.bytesDone = static_cast<uint32_t>(IPC_HEADER_SIZE);
  memcpy(view.frame, bytes, IPC_HEADER_SIZE);
  ExecuteFrame(st, a.table, &view, bytes + IPC_HEADER_SIZE, h, a.n, a.row);
  return true;
}

bool ORKferThreadAllowed(IPCThread *thread) {
  IPCQueueHeader &q = Queue();
  for (int i = 0; i < q.allowedCount; i++) {
    if (q.allowed[i] == thread) return true;
  }
  return false;
}

namespace {

// Runs, from the head, every queued frame that may run now; true when any ran.
bool RunQueued(IPCQueueHeader &q, IPCMessageKind lowest) {
  bool ranAny = false;
  for (;;) {
    IPCMessageBuffer *prev = nullptr, *found = nullptr;
    for (IPCMessageBuffer *f = q.head; f != nullptr; prev = f, f = f->next) {
      IPCMessageHeader h = f->Header();
      IPCThread *t = f->thread;
      if ((h.type & IPC_TYPE_REPLY) != 0 || t == nullptr || t->versionRow == nullptr) continue;
      int n = TranslateIncoming(t, h.type & 0x7fff);
      IPCMessageEntry *row = n > 0 ? ORKferDeclaredRow(n) : nullptr;
      if (row == nullptr) {
        if (n <= 0) {
          Log_Printf("ORKferProcessQueue: Message type translation failed for message %d (%d).\n",
                     n, h.type & 0x7fff);
        }
        continue;
      }
      if (!RunnableKind(row->kind, lowest)) continue;
      if (row->kind != IPC_MSG_SAFE_CALL && q.holdCount > 0 && q.allowedCount != 0 &&
          !ORKferThreadAllowed(t)) {
        continue;
      }
      if (row->kind != IPC_MSG_SAFE_CALL && !GateOpen(h)) {
        // Shut: only safe calls may still run, as during a hold.
        lowest = IPC_MSG_SAFE_CALL;
        continue;
      }
      found = f;
      break;
    }
    if (found == nullptr) return ranAny;
    Unlink(prev, found);
    ORKfer_ExecuteMessage(found);
    ranAny = true;
  }
}

}  // namespace

bool ORKferProcessQueue() {
  IPCMessageTable *table = ORKferTable();
  IPCState *st = IPCGetState();
  if (table == nullptr || st == nullptr) return false;
  IPCQueueHeader &q = table->queue;
  if (q.head == nullptr && st->vanishedCount == 0 && !LinksNeedCare(st)) return false;
  IPCMessageKind lowest =
      q.holdCount > 0 && q.allowedCount == 0 ? IPC_MSG_SAFE_CALL : IPC_MSG_ONEWAY;
  bool ranAny = false;
  // Frames that ran made room for frames kept aside, which may run in turn.
  do {
    ranAny |= RunQueued(q, lowest);
  } while (UnparkFrames(st));
  // A frame that arrived early and has no declared message now never will
  // run: it is its peer's fault, so the peer goes.
  for (IPCMessageBuffer *prev = nullptr, *f = q.head; f != nullptr;) {
    IPCMessageHeader h = f->Header();
    IPCThread *t = f->thread;
    IPCMessageBuffer *next = f->next;
    int n = t != nullptr && t->versionRow != nullptr ? TranslateIncoming(t, h.type & 0x7fff) : 1;
    if ((h.type & IPC_TYPE_REPLY) == 0 && t != nullptr && t->versionRow != nullptr &&
        (n <= 0 || ORKferDeclaredRow(n) == nullptr)) {
      Unlink(prev, f);
      Log_Printf("Message number %d is out of the range of valid messages -- disconnecting "
                 "thread %s.\n",
                 h.type & 0x7fff, t->threadName);
      PeerViolation(t, f, "Bug 5205");
    } else {
      prev = f;
    }
    f = next;
  }
  CloseEndedLinks(st);
  if (st->vanishedCount != 0) {
    for (int i = 0; i < IPC_MAX_THREADS - 1; i++) {
      IPCThread *t = st->threadList[i];
      if (t == nullptr) break;
      if (t->inUse && t->vanished && !t->disposed && t->queuedIncoming == 0 &&
          t->sendsInProgress == 0) {
        IPCThreadDispose(t);
        i = -1;  // the list may have shifted
      }
    }
  }
  return ranAny;
}

bool ORKferHandlerRunning() { return gHandlersRunning > 0; }

void ORKfer_ExecuteMessage(IPCMessageBuffer *frame) {
  IPCMessageHeader h = frame->Header();
  int n = TranslateIncoming(frame->thread, h.type & 0x7fff);
  IPCMessageEntry *row = ORKferDeclaredRow(n);
  ASSERT(row != nullptr);
  ORKferExecuteDecoded(frame, h, n, row);
}

void ORKferExecuteDecoded(IPCMessageBuffer *frame, const IPCMessageHeader &h, int n,
                          IPCMessageEntry *row) {
  ExecuteFrame(IPCGetState(), ORKferTable(), frame, frame->Payload(), h, n, row);
}

void ORKfer_FreeQueue() {
  IPCMessageTable *table = ORKferTable();
  if (table == nullptr) return;
  IPCQueueHeader &q = table->queue;
  while (q.head != nullptr) {
    IPCMessageBuffer *f = q.head;
    Unlink(nullptr, f);
    IPC_FreeBuffer(f);
  }
  gPending.clear();
}

void ORKferInstallSeam() { IPCSeamInstall(&kSeamOps); }

void ORKferShutdownQueue() {
  ORKfer_FreeQueue();
  IPCSeamInstall(nullptr);
}
