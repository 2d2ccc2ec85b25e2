// Shared by the IPC fuzz targets: a process with the IPC library up, the
// built-in handlers registered, and a fresh peer link per input whose far
// end the target writes into. Nothing the peer sends may end the process,
// and however the link was used before, a well-formed test call on a link
// that is still up gets exactly one correct answer. A held link feeds its
// bytes while messages are held (as during a dialog's wait) with a small
// share of the incoming queue: the queue never passes that share, and once
// the hold ends it drains and the link is read again. Each frame is freed
// once: the buffer pool never hands one buffer out twice.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_util.h"
#include "ipc/ipcbuiltin.h"
#include "ipc/ipcthread.h"
#include "ipc/orkfer.h"
#include "ipc/transport.h"
#include "runtime/poll.h"

namespace ipcfuzz {

inline void NoteClose(IPCThread *, void *data, bool) { *static_cast<bool *>(data) = true; }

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
}

inline void PutLE32(std::string *out, uint32_t v) {
  for (int i = 0; i < 4; i++) out->push_back(static_cast<char>(v >> (8 * i)));
}

inline uint32_t GetLE32(const std::string &in, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  return v;
}

// A frame as the peer writes it: the 24-byte header, then the payload.
inline std::string PeerFrame(uint32_t seq, uint16_t type, int16_t pri, uint64_t ts,
                             const std::string &payload) {
  std::string f;
  PutLE32(&f, 0x12911776u);
  PutLE32(&f, static_cast<uint32_t>(payload.size()));
  PutLE32(&f, seq);
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(type >> 8));
  f.push_back(static_cast<char>(pri));
  f.push_back(static_cast<char>(static_cast<uint16_t>(pri) >> 8));
  PutLE32(&f, static_cast<uint32_t>(ts));
  PutLE32(&f, static_cast<uint32_t>(ts >> 32));
  return f + payload;
}

// A held link's share of the incoming queue.
constexpr int kHeldFrames = 4;
constexpr int64_t kHeldBytes = 512;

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
      IPCReadBuffered();
      if (closed) return;
      IPC_ReadLoop(thread);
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

  // Lets the library read what the peer wrote: one read callback hands on
  // a bounded number of frames, so frames it left read ahead are read on.
  void Read() {
    IPC_ReadLoop(thread);
    for (int i = 0; i < 10000 && !closed && IPCReadBuffered(); i++) {
    }
  }

  // Reads what the library wrote; appended to out when given.
  void Drain(std::string *out = nullptr) {
    char sink[65536];
    ssize_t n;
    while ((n = recv(far, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
      if (out != nullptr) out->append(sink, static_cast<size_t>(n));
    }
  }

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
    PutLE32(&payload, static_cast<uint32_t>(value));
    std::string call = PeerFrame(seq, 177, 4, ts, payload);
    fuzzutil::Check(write(far, call.data(), call.size()) == static_cast<ssize_t>(call.size()),
                    "the test call is written whole");
    Read();
    ORKferProcessQueue();
    std::string got;
    Flush(&got);
    fuzzutil::Check(!closed, "a well-formed test call keeps the link");
    fuzzutil::Check(got.size() == 28, "exactly one answer to the test call");
    fuzzutil::Check(GetLE32(got, 0) == 0x12911776u && GetLE32(got, 4) == 4 &&
                        GetLE32(got, 8) == seq,
                    "the answer's header");
    fuzzutil::Check(static_cast<uint8_t>(got[12]) == 177 && static_cast<uint8_t>(got[13]) == 0x80 &&
                        got[14] == 4 && got[15] == 0,
                    "the answer is the test call's reply");
    fuzzutil::Check(GetLE32(got, 16) == static_cast<uint32_t>(ts) &&
                        GetLE32(got, 20) == static_cast<uint32_t>(ts >> 32),
                    "the answer carries the call's time stamp");
    fuzzutil::Check(GetLE32(got, 24) == static_cast<uint32_t>(value), "the answer's value");
  }

  ~Link() {
    if (held) ORKfer_HoldMessages(false);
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
