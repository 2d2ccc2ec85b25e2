// Shared by the IPC fuzz targets: a process with the IPC library up, the
// built-in handlers registered, and a fresh peer link per input whose far
// end the target writes into. The library reads through the event loop's
// passes, as a process's loop drives it: a read callback hands on a bounded
// number of frames and the loop reads on. Nothing the peer sends may end
// the process, and however the link was used before, a well-formed test
// call on a link that is still up gets exactly one correct answer. A held
// link feeds its bytes while messages are held (as during a dialog's wait)
// with a small share of the incoming queue: the queue never passes that
// share, and once the hold ends it drains and the link is read again. A
// call this process makes while the peer floods (made from a timer of the
// loop, as the bridge's users poll is) leaves before its wait's first turn
// of the loop, which keeps turning within a bound while the marks ahead of
// the answer are read and, room being short, run (exactly as many as make
// room); it returns the peer's answer, and every mark runs once, in order.
// Each frame is freed once: the buffer pool never hands one buffer out
// twice.
#pragma once

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_util.h"
#include "ipc_peer_wire.h"
#include "ipc/ipcbuiltin.h"
#include "ipc/ipcthread.h"
#include "ipc/ipcversion.h"
#include "ipc/marshal.h"
#include "ipc/msgtable.h"
#include "ipc/orkfer.h"
#include "ipc/transport.h"
#include "runtime/poll.h"

namespace ipcfuzz {

inline void NoteClose(IPCThread *, void *data, bool) { *static_cast<bool *>(data) = true; }

// GuiHost_MarkModified (one-way, >d): the marks a flood is made of. The
// runs of those the target numbered, and the runs out of their order.
constexpr uint16_t kMark = 283;
struct Marks {
  bool counting = false;
  bool inCall = false;
  int32_t next = 0;
  int outOfOrder = 0;
  int inCallRuns = 0;
};
inline Marks &MarkRuns() {
  static Marks m;
  return m;
}

inline void RunMark(IPCCall &call) {
  Marks &m = MarkRuns();
  if (!m.counting) return;
  if (call.Int(0) != m.next) m.outOfOrder++;
  m.next++;
  if (m.inCall) m.inCallRuns++;
}

inline void SetUpOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  signal(SIGPIPE, SIG_IGN);
  Poll_Setup(0);
  IPC_Init(nullptr);
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, "UI", 6, 0x40000, false);
  IPC_DeclareMyThread(&desc);
  IPC_RegisterBuiltinHandlers(6);
  // The transfer layer's main-loop callback, as a process registers it:
  // it reads on what a reader paused for a full queue left read ahead.
  ORKfer();
  ORKfer_SetHandler(kMark, 6, RunMark);
}

// A held link's share of the incoming queue.
constexpr int kHeldFrames = 4;
constexpr int64_t kHeldBytes = 512;

// ORK_GetVMID (safe call, <d): the call this process makes during a flood.
constexpr uint16_t kGetVMID = 537;
// The most marks the library may hand on (run, or queue to run later)
// between two turns of the loop: a turn hands frames on in a few steps of
// at most IPC_FRAMES_PER_CALLBACK each.
constexpr int64_t kTurnBound = 6 * IPC_FRAMES_PER_CALLBACK;

// What the peer does during a call: the marks it had written before the
// call (read inside the wait), a reply to another call before the answer
// (dropped), the answer's value, the marks it writes behind the answer,
// and the share of the queue the wait has.
struct FloodCall {
  int ahead = 0;
  bool strayReply = false;
  int32_t value = 0;
  int behind = 0;
  int share = IPC_DEFAULT_INCOMING_FRAMES;
};

// A call's plan from the last four bytes of an input (zero past its
// start): the marks ahead of the answer (up to 4080, many times what one
// read callback hands on), those behind it, a stray reply or not, the
// wait's share of the queue (smaller shares make the wait run marks to
// make room), and the answer.
inline FloodCall PlanFrom(const uint8_t *data, size_t size) {
  uint8_t b[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < 4 && i < size; i++) b[i] = data[size - 1 - i];
  static const int kShares[] = {4, 16, 256, IPC_DEFAULT_INCOMING_FRAMES};
  FloodCall plan;
  plan.ahead = b[0] * 16;
  plan.behind = b[1];
  plan.strayReply = (b[2] & 1) != 0;
  plan.share = kShares[(b[2] >> 1) & 3];
  plan.value = static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
  return plan;
}

struct Link {
  int far = -1;
  IPCThread *thread = nullptr;
  bool closed = false;
  bool held = false;
  int checks = 0;

  explicit Link(bool trusted) {
    IPC_SetIncomingLimits(IPC_DEFAULT_INCOMING_FRAMES, IPC_DEFAULT_INCOMING_BYTES);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
    far = sv[1];
    // The peer's writes may have to wait: the feeding loop sees it.
    fcntl(far, F_SETFL, fcntl(far, F_GETFL) | O_NONBLOCK);
    IPCThreadDesc desc;
    IPC_InitThreadDesc(&desc, "ORK", 1, 0x10000, trusted);
    thread = IPC_DeclareThread(&desc, IPC_CreateTransport(IPC_TRANSPORT_FD, sv[0], false));
    IPC_SetDisconnectCallback(thread, NoteClose, &closed);
    IPC_StartThread(thread);
  }

  // From now on messages are held, with a small share of the queue.
  void Hold() {
    held = true;
    IPC_SetIncomingLimits(kHeldFrames, kHeldBytes);
    ORKfer_HoldMessages(true);
  }

  // While held, what waits stays within its share (one frame larger than
  // the byte share may wait alone).
  void CheckHeldShare() {
    if (!held || closed) return;
    int frames = 0, peak = 0;
    int64_t bytes = 0, peakBytes = 0;
    IPC_GetIncomingQueueSize(thread, &frames, &bytes);
    IPC_GetIncomingQueuePeak(thread, &peak, &peakBytes);
    fuzzutil::Check(frames <= kHeldFrames && peak <= kHeldFrames,
                    "held frames stay within their share");
    fuzzutil::Check(frames <= 1 || bytes <= kHeldBytes, "held bytes stay within their share");
  }

  // Ends the hold: what waited runs, the link is read again up to what the
  // peer wrote, and nothing is left waiting or paused.
  void Release() {
    if (!held) return;
    held = false;
    ORKfer_HoldMessages(false);
    for (int i = 0; i < 1000 && !closed; i++) {
      // A closed thread may be freed by the queue processor: not read again.
      ORKferProcessQueue();
      if (closed) return;
      Read();
      if (closed) return;
      Drain();
      int frames = 0;
      int64_t bytes = 0;
      IPC_GetIncomingQueueSize(thread, &frames, &bytes);
      if (!IPC_IsReadingPaused(thread) && frames == 0) break;
    }
    if (closed) return;
    int frames = 0;
    int64_t bytes = 0;
    IPC_GetIncomingQueueSize(thread, &frames, &bytes);
    fuzzutil::Check(!IPC_IsReadingPaused(thread), "reading resumes once the hold ends");
    fuzzutil::Check(frames == 0, "the queue drains once the hold ends");
  }

  // Writes bytes to the link and lets the library read them.
  void Feed(const uint8_t *data, size_t n) {
    while (n > 0 && !closed) {
      ssize_t w = write(far, data, n);
      if (w < 0 && errno == EAGAIN) {
        // Only a reader paused by a full held queue leaves the peer's
        // writes waiting; the wait ends with the hold.
        fuzzutil::Check(held && IPC_IsReadingPaused(thread),
                        "the peer's writes wait only for a paused reader");
        Release();
        continue;
      }
      if (w <= 0) break;
      data += w;
      n -= static_cast<size_t>(w);
      Read();
      Drain();
      CheckHeldShare();
    }
  }

  // Bytes the peer wrote that the library has not read off the link.
  int Unread() const {
    int n = 0;
    return ioctl(IPC_ThreadDescriptor(thread), FIONREAD, &n) == 0 ? n : 0;
  }

  // Whether the read-ahead area holds the whole of the next frame.
  bool AheadHoldsFrame() const {
    uint32_t left = thread->aheadEnd - thread->aheadStart;
    if (left < 24) return false;
    uint32_t length;
    memcpy(&length, thread->readAhead + thread->aheadStart + 4, 4);
    return length <= left - 24;
  }

  // Lets the library read what the peer wrote, as the loop does: turns of
  // it (that never sleep) until it has nothing more it could read now. A
  // read callback hands on a bounded number of frames; the rest is read on
  // in later turns, from the descriptor or from what was read ahead.
  void Read() {
    for (int turn = 0; turn < 100000 && !closed; turn++) {
      if (IPC_IsReadingPaused(thread) || IPC_ThreadVanished(thread)) return;
      if (Unread() == 0 && !AheadHoldsFrame()) return;
      Poll_Run(false, nullptr, 0, 0);
    }
    fuzzutil::Check(closed || IPC_IsReadingPaused(thread) ||
                        (Unread() == 0 && !AheadHoldsFrame()),
                    "the loop reads what the peer wrote");
  }

  // Reads what the library wrote; appended to out when given.
  void Drain(std::string *out = nullptr) { peerwire::ReadWaiting(far, out); }

  // Everything the library has queued for the peer, read off the link.
  void Flush(std::string *out = nullptr) {
    for (int i = 0; i < 1000 && !closed; i++) {
      Drain(out);
      if (thread->writeHead == nullptr) return;
      IPCWrite(thread);
    }
    fuzzutil::Check(closed || thread->writeHead == nullptr, "the write queue drains");
  }

  // No frame is half read: the next byte the peer writes starts a frame.
  // A frame's start may wait in a buffer of its own or in the read-ahead
  // area behind whole frames.
  bool InSync() const {
    if (thread->partial != nullptr && thread->partial->bytesDone != 0) return false;
    uint32_t at = thread->aheadStart;
    while (at < thread->aheadEnd) {
      uint32_t left = thread->aheadEnd - at;
      if (left < 24) return false;
      uint32_t length;
      memcpy(&length, thread->readAhead + at + 4, 4);
      if (length > left - 24) return false;
      at += 24 + length;
    }
    return true;
  }

  // A test call (IPCTest_ReturnInt) on a link that is up and in step must
  // be answered once, with its value, its sequence number and time stamp.
  void ExpectTestCallAnswered() {
    if (held || closed || !InSync() || checks >= 16) return;
    ORKferProcessQueue();
    Flush();
    if (closed) return;
    uint32_t k = static_cast<uint32_t>(++checks);
    uint32_t seq = 0x7e570000u + k;
    uint64_t ts = 0x1122334455667700ull + k;
    int32_t value = static_cast<int32_t>(k * 2654435761u);
    std::string payload;
    peerwire::PutLE32(&payload, static_cast<uint32_t>(value));
    std::string call = peerwire::Frame(seq, 177, 4, ts, payload);
    fuzzutil::Check(write(far, call.data(), call.size()) == static_cast<ssize_t>(call.size()),
                    "the test call is written whole");
    Read();
    ORKferProcessQueue();
    std::string got;
    Flush(&got);
    fuzzutil::Check(!closed, "a well-formed test call keeps the link");
    fuzzutil::Check(got.size() == 28, "exactly one answer to the test call");
    fuzzutil::Check(peerwire::GetLE32(got, 0) == peerwire::kMagic &&
                        peerwire::GetLE32(got, 4) == 4 && peerwire::GetLE32(got, 8) == seq,
                    "the answer's header");
    fuzzutil::Check(static_cast<uint8_t>(got[12]) == 177 && static_cast<uint8_t>(got[13]) == 0x80 &&
                        got[14] == 4 && got[15] == 0,
                    "the answer is the test call's reply");
    fuzzutil::Check(peerwire::GetLE32(got, 16) == static_cast<uint32_t>(ts) &&
                        peerwire::GetLE32(got, 20) == static_cast<uint32_t>(ts >> 32),
                    "the answer carries the call's time stamp");
    fuzzutil::Check(peerwire::GetLE32(got, 24) == static_cast<uint32_t>(value),
                    "the answer's value");
  }

  // The peer's number of this process's message n on this link; 0 when
  // its interface has none.
  uint16_t Wire(int n) const {
    int w = thread->versionRow != nullptr ? IPCVersionOutgoing(thread->versionRow, n) : -1;
    return w > 0 ? static_cast<uint16_t>(w) : 0;
  }

  // Marks handed on so far: run, or queued to run.
  int64_t HandedOn() const {
    int frames = 0;
    int64_t bytes = 0;
    IPC_GetIncomingQueueSize(thread, &frames, &bytes);
    return MarkRuns().next + frames;
  }

  struct Call {
    Link *link;
    FloodCall plan;
    uint16_t markWire;
    bool returned = false;
    IPCSendStatus status = IPC_SEND_VANISHED;
    int32_t value = -1;
    int turns = 0;
    int64_t lastTurn = -1;
    int64_t longest = 0;
  };

  // The call, made from a timer of the loop, as the bridge's users poll is.
  static void Caller(void *data) {
    Call *c = static_cast<Call *>(data);
    MarkRuns().inCall = true;
    c->status = ORKfer_Send(kGetVMID, c->link->thread, &c->value);
    MarkRuns().inCall = false;
    c->returned = true;
  }

  // The peer while the call waits: a timer of the wait's nested passes,
  // due at every turn of the loop. At its first turn it finds the request
  // and answers at once, behind the marks it wrote before; at every turn
  // it notes the marks handed on since the last.
  static void PeerTurn(void *data) {
    Call *c = static_cast<Call *>(data);
    if (c->returned) return;
    Poll_AddCallback(PollClassSetOf(1), 0, PeerTurn, c, POLL_REALTIME, 0, nullptr);
    Link *l = c->link;
    if (l->closed) return;
    int64_t handed = l->HandedOn();
    if (c->lastTurn >= 0) c->longest = std::max(c->longest, handed - c->lastTurn);
    c->lastTurn = handed;
    if (c->turns++ != 0) return;
    peerwire::Request request = peerwire::TakeCallRequest(l->far);
    uint16_t replyType = static_cast<uint16_t>(request.type | peerwire::kReplyBit);
    std::string answer;
    peerwire::PutLE32(&answer, static_cast<uint32_t>(c->plan.value));
    std::string out;
    if (c->plan.strayReply) out += peerwire::Frame(request.seq + 1, replyType, 4, 0, answer);
    out += peerwire::Frame(request.seq, replyType, 4, 0, answer);
    for (int i = 0; i < c->plan.behind; i++) out += l->Mark(c->markWire, c->plan.ahead + i);
    l->WriteAll(out);
  }

  std::string Mark(uint16_t wire, int32_t v) const {
    std::string payload;
    peerwire::PutLE32(&payload, static_cast<uint32_t>(v));
    return peerwire::Frame(0x6d61726bu + static_cast<uint32_t>(v), wire, 4, 0, payload);
  }

  // Writes bytes the link has room for (the caller keeps them within it).
  void WriteAll(const std::string &bytes) {
    peerwire::WriteWhole(far, bytes, "the link takes what the peer writes during a call");
  }

  // A call this process makes while the peer floods, on a link that is up
  // and in step: see the file's head for what must hold.
  void CallDuringFlood(const FloodCall &plan) {
    if (held || closed || !InSync()) return;
    uint16_t markWire = Wire(kMark);
    if (markWire == 0 || Wire(kGetVMID) == 0) return;
    ORKferProcessQueue();
    Flush();
    if (closed) return;
    Marks &m = MarkRuns();
    m = Marks();
    m.counting = true;
    IPC_SetIncomingLimits(plan.share, IPC_DEFAULT_INCOMING_BYTES);
    // A peer that stopped answering would otherwise keep the input running.
    IPC_SetCallTimeout(thread, 20 * 1000000ll);
    std::string ahead;
    for (int i = 0; i < plan.ahead; i++) ahead += Mark(markWire, i);
    WriteAll(ahead);
    Call call{this, plan, markWire};
    Poll_AddCallback(PollClassSetOf(0), 0, Caller, &call, POLL_REALTIME, 0, nullptr);
    Poll_AddCallback(PollClassSetOf(1), 0, PeerTurn, &call, POLL_REALTIME, 0, nullptr);
    for (int pass = 0; pass < 1000 && !call.returned; pass++) Poll_Run(false, nullptr, 0, 0);
    fuzzutil::Check(call.returned, "a call during a flood returns");
    Poll_RemoveCallback(PollClassSetOf(1), 0, PeerTurn, &call, POLL_REALTIME);
    fuzzutil::Check(!closed, "a call during a flood keeps the link");
    fuzzutil::Check(call.status == IPC_SEND_REPLIED && call.value == plan.value,
                    "a call during a flood returns the peer's answer");
    fuzzutil::Check(call.longest <= kTurnBound, "a call's wait turns the loop within the bound");
    fuzzutil::Check(m.inCallRuns == std::max(0, plan.ahead + 1 - plan.share),
                    "a call's wait runs exactly the marks that make room for its answer");
    IPC_SetIncomingLimits(IPC_DEFAULT_INCOMING_FRAMES, IPC_DEFAULT_INCOMING_BYTES);
    IPC_SetCallTimeout(thread, 0);
    int total = plan.ahead + plan.behind;
    for (int i = 0; i < 1000 && !closed && m.next < total; i++) {
      ORKferProcessQueue();
      Read();
    }
    fuzzutil::Check(!closed && m.next == total && m.outOfOrder == 0,
                    "every mark runs once, in order");
    m.counting = false;
  }

  ~Link() {
    if (held) ORKfer_HoldMessages(false);
    MarkRuns() = Marks();
    if (!closed) IPC_DisconnectThread(thread);
    ORKfer_FreeQueue();
    ORKferProcessQueue();  // disposes (frees) the vanished thread
    close(far);
    // However the frames went (run where read, queued, refused), each was
    // freed once: the buffer pool never hands one buffer out twice.
    IPCMessageBuffer *a = IPC_AllocBuffer(0), *b = IPC_AllocBuffer(0), *c = IPC_AllocBuffer(0);
    fuzzutil::Check(a != b && b != c && a != c, "the buffer pool hands each buffer out once");
    IPC_FreeBuffer(c);
    IPC_FreeBuffer(b);
    IPC_FreeBuffer(a);
  }
};

}  // namespace ipcfuzz
