#include "ipc/transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/uio.h>
#include <unistd.h>

#include "ipc/ipcthread.h"
#include "ipc/orkfer.h"
#include "vmdb/securesock.h"
#include "misc/fatal.h"
#include "misc/util.h"
#include "runtime/log.h"
#include "runtime/poll.h"

namespace {

constexpr uint32_t kReaderFlags = 0x15;  // periodic, read, and the IPC marker bit
constexpr uint32_t kWriterFlags = 0x18;  // write and the IPC marker bit
constexpr size_t kDumpArea = 16384;

uint8_t gDumpArea[kDumpArea];

void OpNothing(IPCConnection *) {}
void OpReserved(IPCConnection *) { NOT_IMPLEMENTED(); }
int OpDescriptor(IPCConnection *conn) { return conn->fd; }
int IPCRead(IPCThread *thread, IPCMessageBuffer **frame);
int IPCWriteStep(IPCThread *thread);
void IPCTransportClose(IPCConnection *conn);
void IPCTransportFree(IPCConnection *conn) { free(conn); }

const IPCTransportOps kOps = {OpNothing, OpReserved, OpDescriptor, IPCRead,
                              IPCWriteStep, IPCTransportClose, IPCTransportFree, 999};

void IPCReaderCallback(void *data) { IPC_ReadLoop(static_cast<IPCThread *>(data)); }

void IPCWriterCallback(void *data) {
  IPCThread *thread = static_cast<IPCThread *>(data);
  thread->writerRegistered = false;
  IPCWrite(thread);
}

// Why a read or a write failed with err: a peer that closed its end is an
// orderly end, whether or not it read what was sent to it.
IPCLinkEnd FailureEnd(const IPCThread *thread, int err) {
  if (thread->transport->handshakeFailed) return IPC_LINK_HANDSHAKE;
  if (err == EPIPE || err == ECONNRESET) return IPC_LINK_CLOSED_BY_PEER;
  return IPC_LINK_IO_ERROR;
}

// The end of input, or a failed read: the descriptor is read no more (a
// frame begun is dropped). The thread is closed once the frames already
// read have run.
void EndReading(IPCThread *thread, IPCLinkEnd end) {
  IPCNoteLinkEnd(thread, end);
  thread->readEnded = true;
  if (!thread->readPaused) {
    Poll_RemoveCallback(POLL_CS_MAIN_AND_NESTED, kReaderFlags, IPCReaderCallback, thread,
                        POLL_DEVICE);
  }
  thread->readPaused = false;
  IPC_FreeBuffer(thread->partial);
  thread->partial = nullptr;
}

// A failed write: what waits to be written is dropped and nothing more is
// written. Reading goes on up to the end of input, so that the frames the
// peer sent before it went are still run; a failed secure record has
// nothing more to read.
void EndWriting(IPCThread *thread, IPCLinkEnd end) {
  IPCNoteLinkEnd(thread, end);
  thread->writeEnded = true;
  if (thread->writerRegistered) {
    ASSERT(Poll_RemoveCallback(POLL_CS_MAIN_AND_NESTED, kWriterFlags, IPCWriterCallback, thread,
                               POLL_DEVICE));
    thread->writerRegistered = false;
  }
  IPCDropWriteQueue(thread);
  if (SecureSock_IsFailed(thread->transport->conn->sock)) EndReading(thread, end);
}

// Frames queued during a pass are written as it ends, before the
// database's streams (whose rank is higher): a peer waiting for a request
// gets it first.
constexpr int kBeforeWaitRank = 0;

void IPCFlushPending(void *) {
  IPCState *st = IPCGetState();
  if (st == nullptr) return;
  // The list may have holes (threads closed at once by the panic path).
  for (IPCThread *t : st->threadList) {
    if (t != nullptr) IPCWriteNow(t);
  }
}

constexpr uint32_t kReadAheadBytes = 65536;

// Who owns a thread's read-ahead area, decided here and nowhere else. The
// thread owns its area, except while a frame runs where it lies: the run
// that lent it (RunAheadFrame) then holds it too, no read may write over
// it, and a read that needs an area meanwhile takes a new one. Whichever
// lets go last frees it: the thread (IPCFreeReadAhead) unless the area is
// lent, the run (AreaGiveBack) unless the thread still has it as its area.

inline bool AreaLent(const IPCThread *thread) { return thread->lentArea != nullptr; }

// Lends the area to a frame about to run in it; one at a time.
inline uint8_t *AreaLend(IPCThread *thread) {
  ASSERT(!AreaLent(thread) && thread->readAhead != nullptr);
  thread->lentArea = thread->readAhead;
  return thread->readAhead;
}

// The frame that ran in area has ended; ref is its thread, null when that
// was destroyed meanwhile (which left the area to the run).
inline void AreaGiveBack(IPCThread *ref, uint8_t *area) {
  if (ref != nullptr) {
    ASSERT(ref->lentArea == area);
    ref->lentArea = nullptr;
    // Still the thread's area: it keeps it.
    if (ref->readAhead == area) return;
  }
  free(area);
}

// The area a read may write into: the thread's own, or a new one when it
// has none or its own is lent (the run frees that one).
inline uint8_t *AreaForRead(IPCThread *thread) {
  if (thread->readAhead != nullptr && thread->readAhead == thread->lentArea) {
    thread->readAhead = nullptr;
  }
  if (thread->readAhead == nullptr) {
    thread->readAhead = static_cast<uint8_t *>(malloc(kReadAheadBytes));
    ASSERT_MEM_ALLOC(thread->readAhead);
  }
  return thread->readAhead;
}

// A whole frame already read ahead (most of a burst), copied at once into a
// buffer of its size, or null: the frame-by-frame bookkeeping of a read is
// for frames that are not all there yet. Only for a thread that is between
// frames and whose link is open.
inline IPCMessageBuffer *TakeAheadFrame(IPCThread *thread) {
  uint32_t ahead = thread->aheadEnd - thread->aheadStart;
  if (ahead < IPC_HEADER_SIZE) return nullptr;
  const uint8_t *at = thread->readAhead + thread->aheadStart;
  uint32_t length = IPCGetLE32(at + 4);
  if (length > ahead - IPC_HEADER_SIZE) return nullptr;
  IPCMessageBuffer *buf = IPCAllocClassBuffer(IPC_BufferClassOf(length));
  uint32_t total = static_cast<uint32_t>(IPC_HEADER_SIZE) + length;
  memcpy(buf->Bytes(), at, total);
  buf->bytesDone = total;
  thread->aheadStart += total;
  return buf;
}

// Runs the next frame where it lies in the read-ahead area when the whole
// of it is there and it runs at once: no buffer, no copy. 1 when it ran and
// the loop goes on, -1 when it ran and the loop must end, 0 when it was
// not run (the caller takes it the usual way). One frame of a thread at a
// time runs in its area; a nested read of that thread meanwhile takes the
// buffered way.
inline int RunAheadFrame(IPCState *st, IPCThread *thread) {
  if (AreaLent(thread) || st->oneMessagePerRead != 0) return 0;
  uint32_t ahead = thread->aheadEnd - thread->aheadStart;
  if (ahead < IPC_HEADER_SIZE) return 0;
  const uint8_t *at = thread->readAhead + thread->aheadStart;
  uint32_t length = IPCGetLE32(at + 4);
  if (length > ahead - IPC_HEADER_SIZE) return 0;
  IPCThread *ref = thread;
  if (!IPCPushThreadRef(st, &ref)) return 0;
  uint32_t start = thread->aheadStart;
  // Nested passes see the frames after this one only.
  thread->aheadStart += static_cast<uint32_t>(IPC_HEADER_SIZE) + length;
  uint8_t *area = AreaLend(thread);
  bool ran = ORKferRunInPlace(st, thread, at);
  IPCPopThreadRef(st);
  if (!ran) {
    // Nothing ran, so nothing changed: the frame goes the usual way.
    AreaGiveBack(thread, area);
    thread->aheadStart = start;
    return 0;
  }
  AreaGiveBack(ref, area);
  if (ref == nullptr || ref->vanished || ref->readPaused || ref->readEnded) return -1;
  if (thread->readDrained && thread->aheadStart == thread->aheadEnd) return -1;
  return 1;
}

// True when the read-ahead area holds the whole of the next frame.
inline bool AheadHoldsFrame(const IPCThread *thread) {
  uint32_t ahead = thread->aheadEnd - thread->aheadStart;
  if (ahead < IPC_HEADER_SIZE) return false;
  return IPCGetLE32(thread->readAhead + thread->aheadStart + 4) <= ahead - IPC_HEADER_SIZE;
}

// Whether the thread has input that poll(2) cannot see, so that the loop
// would sleep on it: a whole frame already read ahead, or bytes the TLS
// library has already taken off the descriptor and decrypted (what it
// holds of a frame's rest). Bytes still in the descriptor wake the loop
// by themselves, and so does the rest of a frame begun.
inline bool HasUnseenInput(const IPCThread *thread) {
  if (AheadHoldsFrame(thread)) return true;
  // A read that drained its source left nothing behind in the TLS library.
  if (thread->readDrained) return false;
  SecureSock *sock = thread->transport->conn->sock;
  return sock != nullptr && SecureSock_Pending(sock) > 0;
}

constexpr int kFillDeclined = -100;

void IPCReadOnCallback(void *) {
  IPCState *st = IPCGetState();
  if (st == nullptr) return;
  st->readOnArmed = false;
  IPCReadBuffered();
}

// The read loop stopped at its bound. More input on the descriptor wakes
// the loop by itself; input Poll cannot see does not, so a timer due at
// once keeps the loop from sleeping on it. While one is registered and has
// not run, a loop that stops again needs no other: one timer keeps the
// loop from sleeping however many reads stopped, and a stop costs a test
// of the flag rather than a removal and a registration.
void ReadOnSoon(IPCState *st, IPCThread *thread) {
  if (st->readOnArmed || !HasUnseenInput(thread)) return;
  st->readOnArmed = true;
  Poll_AddCallback(POLL_CS_MAIN_AND_NESTED, 0, IPCReadOnCallback, nullptr, POLL_REALTIME, 0,
                   nullptr);
}

// Reads more input into the read-ahead area, after what the area already
// holds of the next frame (moved to its start), so that the frame can run
// where it lies like the rest of a burst. Returns IPC_READ_FRAME when bytes
// came in, the read's end codes, or kFillDeclined when the read operation
// must take the frame its usual way: one frame per read, the area lent to
// a running frame, or a frame too large for the area.
inline int FillAhead(IPCState *st, IPCThread *thread) {
  if (st->oneMessagePerRead != 0 || AreaLent(thread)) return kFillDeclined;
  uint32_t ahead = thread->aheadEnd - thread->aheadStart;
  uint8_t *area = thread->readAhead;
  if (ahead != 0) {
    if (ahead >= IPC_HEADER_SIZE &&
        IPCGetLE32(area + thread->aheadStart + 4) > kReadAheadBytes - IPC_HEADER_SIZE) {
      return kFillDeclined;
    }
    if (thread->aheadStart != 0) memmove(area, area + thread->aheadStart, ahead);
  } else {
    area = AreaForRead(thread);
  }
  thread->aheadStart = 0;
  thread->aheadEnd = ahead;
  SecureSock *sock = thread->transport->conn->sock;
  size_t asked = kReadAheadBytes - ahead;
  for (;;) {
    ssize_t n = SecureSock_Read(sock, area + ahead, asked);
    if (n > 0) {
      thread->readDrained = static_cast<size_t>(n) < asked && SecureSock_Pending(sock) == 0;
      thread->aheadEnd = ahead + static_cast<uint32_t>(n);
      return IPC_READ_FRAME;
    }
    if (n < 0 && errno == EINTR) continue;
    // Nothing more now: what the area holds of a frame waits for the next
    // readiness. At the end of input a frame begun is dropped.
    thread->readDrained = true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return IPC_READ_MORE;
    thread->aheadStart = thread->aheadEnd;
    return n == 0 ? IPC_READ_EOF : IPC_READ_ERROR;
  }
}

// Reads one frame. Small requests go through the thread's read-ahead area,
// so a burst of small frames costs one read and each byte is copied once;
// requests at least as large as that area are read straight into the frame.
int IPCRead(IPCThread *thread, IPCMessageBuffer **frame) {
  IPCConnection *conn = thread->transport->conn;
  if (conn->fd == -1) NOT_IMPLEMENTED();
  if (thread->vanished) {
    Log_Printf("%s IPCRead: Ignoring read from vanished thread '%s'\n", IPC_MyThreadName(),
               thread->threadName);
    return IPC_READ_MORE;
  }
  IPCMessageBuffer *buf = thread->partial;
  if (buf == nullptr) {
    buf = TakeAheadFrame(thread);
    if (buf != nullptr) {
      *frame = buf;
      return IPC_READ_FRAME;
    }
    buf = thread->partial = IPC_AllocBuffer(0);
  }
  // One frame per callback must leave nothing behind in user space, or the
  // next frame would wait for more input that may never come.
  bool readAhead = IPCGetState()->oneMessagePerRead == 0;
  for (;;) {
    uint32_t done = buf->bytesDone;
    uint32_t need;
    if (done < IPC_HEADER_SIZE) {
      need = static_cast<uint32_t>(IPC_HEADER_SIZE) - done;
    } else {
      uint32_t length = buf->Length();
      if (length > IPC_MAX_PAYLOAD) return IPC_READ_OVERSIZE;
      if (length > buf->capacity) {
        buf = IPC_GrowBuffer(buf, length, done - static_cast<uint32_t>(IPC_HEADER_SIZE));
        buf->bytesDone = done;
        thread->partial = buf;
      }
      need = static_cast<uint32_t>(IPC_HEADER_SIZE) + length - done;
      if (need == 0) {
        thread->partial = nullptr;
        *frame = buf;
        return IPC_READ_FRAME;
      }
    }
    uint32_t ahead = thread->aheadEnd - thread->aheadStart;
    if (ahead != 0) {
      uint32_t n = std::min(need, ahead);
      memcpy(buf->Bytes() + done, thread->readAhead + thread->aheadStart, n);
      thread->aheadStart += n;
      buf->bytesDone += n;
      continue;
    }
    bool intoAhead = readAhead && need < kReadAheadBytes;
    size_t asked = intoAhead ? kReadAheadBytes : need;
    ssize_t n = SecureSock_Read(conn->sock, intoAhead ? AreaForRead(thread) : buf->Bytes() + done,
                                asked);
    thread->readDrained = n >= 0 && static_cast<size_t>(n) < asked &&
                          SecureSock_Pending(conn->sock) == 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? IPC_READ_MORE : IPC_READ_ERROR;
    }
    if (n == 0) return IPC_READ_EOF;
    if (intoAhead) {
      thread->aheadStart = 0;
      thread->aheadEnd = static_cast<uint32_t>(n);
    } else {
      buf->bytesDone += static_cast<uint32_t>(n);
    }
  }
}

// Frames gathered into one write: enough for what one pass produces.
constexpr int kWriteGather = 32;

int IPCWriteStep(IPCThread *thread) {
  IPCConnection *conn = thread->transport->conn;
  if (conn->fd == -1) NOT_IMPLEMENTED();
  while (thread->writeHead != nullptr) {
    struct iovec pieces[kWriteGather];
    int count = 0;
    for (IPCMessageBuffer *b = thread->writeHead; b != nullptr && count < kWriteGather;
         b = b->next, ++count) {
      size_t total = IPC_HEADER_SIZE + b->Length();
      pieces[count].iov_base = b->Bytes() + b->bytesDone;
      pieces[count].iov_len = total - b->bytesDone;
    }
    ssize_t n = count == 1 ? SecureSock_Write(conn->sock, pieces[0].iov_base, pieces[0].iov_len)
                           : SecureSock_WriteV(conn->sock, pieces, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? IPC_WRITE_BLOCKED : -1;
    }
    if (n == 0) return 0;
    thread->queuedBytes -= n;
    // The bytes written complete frames from the head; the last may be cut.
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      IPCMessageBuffer *buf = thread->writeHead;
      size_t rest = IPC_HEADER_SIZE + buf->Length() - buf->bytesDone;
      if (left < rest) {
        buf->bytesDone += static_cast<uint32_t>(left);
        break;
      }
      left -= rest;
      thread->queuedPackets--;
      thread->writeHead = buf->next;
      if (thread->writeHead == nullptr) thread->writeTail = nullptr;
      IPC_FreeBuffer(buf);
    }
    if (thread->yieldAfterWrite) sched_yield();
  }
  return IPC_WRITE_EMPTY;
}

void IPCTransportClose(IPCConnection *conn) {
  IPCThread *thread = conn->thread;
  if (thread != nullptr && thread->flushPending) {
    // Frames held for the end of the pass go out as they would have at
    // once (a farewell before the close): one try, never a wait.
    thread->flushPending = false;
    if (!thread->writeEnded && !thread->writerRegistered && conn->sock != nullptr) {
      IPCWriteStep(thread);
    }
  }
  if (thread != nullptr) {
    Poll_RemoveCallback(POLL_CS_MAIN_AND_NESTED, kReaderFlags, IPCReaderCallback, thread,
                        POLL_DEVICE);
    if (thread->writerRegistered) {
      ASSERT(Poll_RemoveCallback(POLL_CS_MAIN_AND_NESTED, kWriterFlags, IPCWriterCallback, thread,
                                 POLL_DEVICE));
      thread->writerRegistered = false;
    }
  }
  SecureSock_Close(conn->sock);
  conn->sock = nullptr;
  conn->thread = nullptr;
  conn->fd = -1;
}

}  // namespace

IPCTransport *IPC_CreateTransport(int kind, int fd, bool skipNegotiation) {
  if (kind != IPC_TRANSPORT_FD && kind != IPC_TRANSPORT_SSL_SERVER &&
      kind != IPC_TRANSPORT_SSL_CLIENT) {
    NOT_IMPLEMENTED();
  }
  IPCTransport *t = static_cast<IPCTransport *>(calloc(1, sizeof(IPCTransport)));
  IPCConnection *conn = static_cast<IPCConnection *>(calloc(1, sizeof(IPCConnection)));
  if (t == nullptr || conn == nullptr) {
    Log_Printf("Unrecoverable memory allocation failure at %s:%d.  Bug number: %d\n",
               SourceFileId_Text(SOURCE_FILE_ID), __LINE__, -1);
    NOT_IMPLEMENTED();
  }
  conn->ops = &kOps;
  conn->fd = fd;
  conn->sock = SecureSock_New(fd, true);
  if (kind != IPC_TRANSPORT_FD) {
    SecureSock_Startup("/usr/lib/pellor", "libdir");
    // A failed handshake leaves the record failed: the first read or write
    // ends the link, whose end then names the handshake.
    int done = kind == IPC_TRANSPORT_SSL_SERVER ? SecureSock_Accept(conn->sock)
                                                : SecureSock_Connect(conn->sock);
    t->handshakeFailed = done == 0;
    if (t->handshakeFailed) {
      std::string reason;
      t->handshakeFailure = SecureSock_Failure(conn->sock, &reason);
      t->handshakeReason = strdup(reason.c_str());
      ASSERT_MEM_ALLOC(t->handshakeReason);
    }
  }
  t->ops = &kOps;
  t->conn = conn;
  t->skipNegotiation = skipNegotiation;
  return t;
}

void IPC_FreeTransport(IPCTransport *transport) {
  if (transport == nullptr) return;
  if (transport->conn->sock != nullptr) IPCTransportClose(transport->conn);
  transport->ops->free(transport->conn);
  free(transport->userName);
  free(transport->text2);
  free(transport->handshakeReason);
  free(transport);
}

int IPC_StartThread(IPCThread *thread) {
  IPCConnection *conn = thread->transport->conn;
  conn->thread = thread;
  uint32_t flags = conn->ops->kind == 999 ? kReaderFlags : 0x05;
  int r = Poll_AddCallback(POLL_CS_MAIN_AND_NESTED, flags, IPCReaderCallback, thread, POLL_DEVICE,
                           conn->fd, nullptr);
  if (r != 0) return r;
  thread->started = true;
  return 0;
}

int IPC_ReadLoop(IPCThread *thread) {
  IPCState *st = IPCGetState();
  if (thread->readPaused || thread->readEnded) return 0;
  int handled = 0;
  for (;;) {
    if (handled == IPC_FRAMES_PER_CALLBACK) {
      ReadOnSoon(st, thread);
      return handled;
    }
    IPCMessageBuffer *frame = nullptr;
    // The rest of a burst comes from the read-ahead area; the read
    // operation is asked only when that holds no whole frame (it does the
    // same first).
    int r = IPC_READ_FRAME;
    if (thread->partial != nullptr || thread->vanished || thread->transport->conn->fd == -1) {
      r = thread->transport->ops->read(thread, &frame);
    } else {
      int ran = RunAheadFrame(st, thread);
      if (ran < 0) return handled + 1;
      if (ran > 0) {
        handled++;
        continue;
      }
      frame = TakeAheadFrame(thread);
      if (frame == nullptr) {
        // The first frame of a read runs in the area too.
        r = FillAhead(st, thread);
        if (r == IPC_READ_FRAME) continue;
        if (r == kFillDeclined) r = thread->transport->ops->read(thread, &frame);
      }
    }
    if (r == IPC_READ_MORE) return handled;
    if (r == IPC_READ_OVERSIZE) {
      // A peer cannot make this process allocate past the largest buffer.
      Log_Printf("IPC: frame of %u bytes from thread %s exceeds %u -- disconnecting thread.\n",
                 thread->partial->Length(), thread->threadName, IPC_MAX_PAYLOAD);
      IPC_DumpInput(thread, thread->partial->Bytes(), IPC_HEADER_SIZE);
      IPCDisconnectFor(thread, IPC_LINK_PROTOCOL);
      return handled;
    }
    if (r == IPC_READ_EOF || r == IPC_READ_ERROR) {
      int err = errno;
      EndReading(thread, r == IPC_READ_EOF ? IPC_LINK_CLOSED_BY_PEER : FailureEnd(thread, err));
      // Closed now, unless frames it sent before its end still wait or run.
      ORKferProcessQueue();
      return handled;
    }
    IPCThread *ref = thread;
    frame->thread = thread;
    if (!IPCPushThreadRef(st, &ref)) {
      Log_Printf("IPC: messages nested too deep; refusing a frame from thread %s -- "
                 "disconnecting.\n",
                 thread->threadName);
      IPC_FreeBuffer(frame);
      IPCDisconnectFor(thread, IPC_LINK_PROTOCOL);
      return handled;
    }
    ORKferReceiveFrame(st, frame);
    IPCPopThreadRef(st);
    handled++;
    if (st->oneMessagePerRead != 0 || ref == nullptr || ref->vanished || ref->readPaused ||
        ref->readEnded) {
      return handled;
    }
    // Another read would only come back empty (EAGAIN): Poll calls again
    // once the descriptor is readable.
    if (thread->readDrained && thread->aheadStart == thread->aheadEnd) return handled;
  }
}

bool IPCReadBuffered() {
  // Every dispatch pass asks: the list is packed from its first slot, so
  // the first empty slot ends it.
  IPCState *st = IPCGetState();
  if (st == nullptr) return false;
  bool any = false;
  for (int i = 0; i < IPC_MAX_THREADS - 1; ++i) {
    IPCThread *t = st->threadList[i];
    if (t == nullptr) break;
    if (t->vanished || t->readPaused || t->readEnded || t->transport == nullptr) continue;
    // Anything else Poll tells of when it comes.
    if (!HasUnseenInput(t)) continue;
    any = true;
    IPC_ReadLoop(t);
  }
  return any;
}

bool IPC_QueueWrite(IPCMessageBuffer *buf) {
  IPCThread *thread = buf->thread;
  IPCState *st = IPCGetState();
  if (!thread->vanished && IPCLinkDown(thread)) {
    // Gone for writing, though not closed yet: nothing is kept for it.
    Log_Printf("%s IPCWrite: Ignoring write to vanished thread '%s'\n", IPC_MyThreadName(),
               thread->threadName);
    IPC_FreeBuffer(buf);
    return true;
  }
  buf->next = nullptr;
  buf->bytesDone = 0;
  if (thread->writeTail != nullptr) thread->writeTail->next = buf;
  else thread->writeHead = buf;
  thread->writeTail = buf;
  thread->queuedPackets++;
  thread->queuedBytes += buf->Length() + IPC_HEADER_SIZE;
  if (!thread->vanished && (st->writePacketLimit != 0 || st->writeByteLimit != 0) &&
      ((st->writePacketLimit != 0 && thread->queuedPackets > st->writePacketLimit) ||
       (st->writeByteLimit != 0 && thread->queuedBytes > st->writeByteLimit))) {
    Log_Printf("IPC: IPCThread (%s) exceeded write buffer limit: %d packets, %d bytes.\n",
               thread->threadName, thread->queuedPackets, static_cast<int>(thread->queuedBytes));
    IPCDisconnectFor(thread, IPC_LINK_LIMIT);
    return false;
  }
  // Inside a pass the frames wait for its end, so that what the pass
  // produced leaves in one write before it waits; outside one they go now.
  if (!thread->vanished && !thread->writerRegistered) {
    if (thread->flushPending) return true;
    if (Poll_CallBeforeWait(POLL_CS_MAIN_AND_NESTED, kBeforeWaitRank, IPCFlushPending, nullptr)) {
      thread->flushPending = true;
      return true;
    }
  }
  IPCWrite(thread);
  return true;
}

void IPCWrite(IPCThread *thread) {
  if (IPCLinkDown(thread)) {
    Log_Printf("%s IPCWrite: Ignoring write to vanished thread '%s'\n", IPC_MyThreadName(),
               thread->threadName);
    return;
  }
  int r = thread->transport->ops->write(thread);
  int err = errno;
  if (r == IPC_WRITE_BLOCKED) {
    if (!thread->writerRegistered) {
      Poll_AddCallback(POLL_CS_MAIN_AND_NESTED, kWriterFlags, IPCWriterCallback, thread,
                       POLL_DEVICE, thread->transport->conn->fd, nullptr);
      thread->writerRegistered = true;
    }
  } else if (r == 0 || r == -1) {
    // Not closed here: this may run inside a handler of the peer's frames.
    EndWriting(thread, r == 0 ? IPC_LINK_CLOSED_BY_PEER : FailureEnd(thread, err));
  }
}

void IPCWriteNow(IPCThread *thread) {
  if (!thread->flushPending) return;
  thread->flushPending = false;
  IPCWrite(thread);
}

void IPCPauseReading(IPCThread *thread) {
  if (thread->readPaused || thread->readEnded) return;
  thread->readPaused = true;
  if (thread->started) {
    Poll_RemoveCallback(POLL_CS_MAIN_AND_NESTED, kReaderFlags, IPCReaderCallback, thread,
                        POLL_DEVICE);
  }
}

void IPCResumeReading(IPCThread *thread) {
  if (!thread->readPaused) return;
  thread->readPaused = false;
  if (thread->started && !thread->vanished && !thread->readEnded) {
    Poll_AddCallback(POLL_CS_MAIN_AND_NESTED, kReaderFlags, IPCReaderCallback, thread,
                     POLL_DEVICE, thread->transport->conn->fd, nullptr);
  }
}

void IPCFreeReadAhead(IPCThread *thread) {
  // A lent area is freed by the run of the frame in it.
  if (thread->readAhead != thread->lentArea) free(thread->readAhead);
  thread->readAhead = nullptr;
  thread->aheadStart = thread->aheadEnd = 0;
}

void IPC_SetWriteLimits(int packets, int64_t bytes) {
  IPCState *st = IPCGetState();
  st->writePacketLimit = packets;
  st->writeByteLimit = bytes;
}

void IPC_GetWriteQueueSize(IPCThread *thread, int *packets, int64_t *bytes) {
  *packets = thread->queuedPackets;
  *bytes = thread->queuedBytes;
}

void IPCTransportCloseThread(IPCThread *thread) {
  if (thread->transport != nullptr && thread->transport->conn->sock != nullptr) {
    thread->transport->ops->close(thread->transport->conn);
  }
}

void ORKfer_DumpMessage(const char *label, IPCMessageBuffer *buf) {
  IPCMessageHeader h = buf->Header();
  IPCThread *thread = buf->thread;
  Log_Printf("IPC Message(%s) from thread %s: msg %p magic=0x%x length=%d seq=%d type=%d%s pri=%d "
             "ts=0x%llx\n",
             label, thread != nullptr ? thread->threadName : "(null)", static_cast<void *>(buf),
             h.magic, static_cast<int>(h.length), static_cast<int>(h.seq), h.type & 0x7fff,
             (h.type & IPC_TYPE_REPLY) != 0 ? " reply" : "", h.pri,
             static_cast<unsigned long long>(h.ts));
  size_t have = std::min<size_t>(buf->bytesDone != 0 ? buf->bytesDone : IPC_HEADER_SIZE,
                                 IPC_HEADER_SIZE + std::min<uint64_t>(h.length, buf->capacity));
  IPC_DumpInput(thread, buf->Bytes(), have);
  Util_LogBacktrace(0);
}

void IPC_DumpInput(IPCThread *thread, const uint8_t *bytes, size_t count) {
  Log_Printf("IPCDUMP input from thread %p %s:\n", static_cast<void *>(thread),
             thread != nullptr ? thread->threadName : "(null)");
  Log_Printf("IPCDUMP already read %d bytes\n", static_cast<int>(count));
  size_t have = std::min(count, kDumpArea);
  memmove(gDumpArea, bytes, have);
  int fd = thread != nullptr && thread->transport != nullptr ? thread->transport->conn->fd : -1;
  if (fd >= 0) {
    while (have < kDumpArea) {
      Log_Printf("IPCDUMP trying to read %d bytes\n", static_cast<int>(kDumpArea - have));
      ssize_t n = read(fd, gDumpArea + have, kDumpArea - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) Log_Printf("IPCDUMP done\n");
        else Log_Printf("IPCDUMP read failed: %s\n", strerror(errno));
        break;
      }
      if (n == 0) {
        Log_Printf("IPCDUMP eof\n");
        break;
      }
      Log_Printf("IPCDUMP read %d bytes\n", static_cast<int>(n));
      have += static_cast<size_t>(n);
    }
    Log_Printf("IPCDUMP read %d bytes total\n", static_cast<int>(have));
  } else {
    Log_Printf("IPCDUMP not socket\n");
  }
  Log_HexDump("IPCDUMP   ", gDumpArea, have);
}

int IPC_ThreadDescriptor(IPCThread *thread) {
  return thread->transport->ops->descriptor(thread->transport->conn);
}

int64_t IPC_GetThreadStartTime(IPCThread *thread) { return thread->transport->startTime; }
int64_t IPC_GetThreadLastReceive(IPCThread *thread) { return thread->transport->lastReceive; }
bool IPC_TransportSkipsNegotiation(const IPCTransport *transport) {
  return transport->skipNegotiation;
}
const char *IPC_GetTransportText(IPCThread *thread) { return thread->transport->text2; }

SecureSockFailure IPC_GetHandshakeFailure(const IPCThread *thread, std::string *reason) {
  const IPCTransport *t = thread->transport;
  bool failed = t != nullptr && t->handshakeFailed;
  if (reason != nullptr) {
    *reason = failed && t->handshakeReason != nullptr ? t->handshakeReason : "";
  }
  return failed ? t->handshakeFailure : SECURESOCK_FAILED_NOT;
}
