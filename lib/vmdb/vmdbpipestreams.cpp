#include "vmdb/vmdbpipestreams.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>

#include "misc/fatal.h"
#include "misc/str.h"
#include "runtime/log.h"

namespace {

constexpr int kDirIn = 0;
constexpr int kDirOut = 1;
constexpr int kMaxLengthDigits = 8;

VmdbPipeBuf &Buf(VmdbPipeStreams *s, int direction) {
  return direction == kDirIn ? s->in : s->out;
}

// Brings the capacity to the rule's size for need; false when memory ran out.
bool Grow(VmdbPipeBuf &b, size_t need) {
  size_t cap = VmdbPipeStreamsGrowSize(need);
  if (cap == b.capacity) return true;
  void *p = realloc(b.data, cap);
  if (p == nullptr) return false;
  b.data = static_cast<uint8_t *>(p);
  b.capacity = cap;
  return true;
}

bool ResetBuf(VmdbPipeBuf &b, size_t pos, size_t used) {
  bool ok = Grow(b, used + 1);
  b.used = used;
  b.pos = pos;
  if (pos == used) b.added = b.ended = 0;
  return ok;
}

// A token's head: its length in lower-case hex without leading zeros, then
// one blank. A length takes at most 16 digits.
constexpr size_t kMaxHead = 17;

size_t HeadSize(size_t length) {
  unsigned bits = 64u - static_cast<unsigned>(__builtin_clzll(length | 1));
  return ((bits + 3u) >> 2) + 1u;
}

uint8_t *PutHead(uint8_t *p, size_t length) {
  if (length < 16) {  // most tokens: one digit
    p[0] = static_cast<uint8_t>("0123456789abcdef"[length]);
    p[1] = ' ';
    return p + 2;
  }
  size_t digits = HeadSize(length) - 1;
  for (size_t i = digits; i-- > 0; length >>= 4) p[i] = "0123456789abcdef"[length & 15];
  p[digits] = ' ';
  return p + digits + 1;
}

// Most tokens are a few bytes: two overlapping fixed-size moves cost less
// than a call.
void CopyShort(uint8_t *p, const char *bytes, size_t length) {
  if (length >= 8) {
    memcpy(p, bytes, 8);
    memcpy(p + length - 8, bytes + length - 8, 8);
  } else if (length >= 4) {
    memcpy(p, bytes, 4);
    memcpy(p + length - 4, bytes + length - 4, 4);
  } else if (length > 0) {
    // One to three bytes: first, middle and last cover them all.
    p[0] = static_cast<uint8_t>(bytes[0]);
    p[length / 2] = static_cast<uint8_t>(bytes[length / 2]);
    p[length - 1] = static_cast<uint8_t>(bytes[length - 1]);
  }
}

uint8_t *PutToken(uint8_t *p, const char *bytes, size_t length) {
  p = PutHead(p, length);
  if (length <= 16) CopyShort(p, bytes, length);
  else memcpy(p, bytes, length);
  return p + length;
}

bool IsHexDigit(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What this end says when it gives a stream up by its own decision.
constexpr const char *kOutputOverCap = "a message for the peer would pass the stream's message cap";
constexpr const char *kInputRefused =
    "a message from the peer passes the stream's message cap or is not well compressed";
constexpr const char *kNotTokens = "the peer's input is not a token stream";
constexpr const char *kNoMemory = "out of memory";

// Gives the stream up for why; the first cause is the one kept.
void Refuse(VmdbPipeStreams *s, const char *why) {
  if (!(s->state & VMDB_PIPE_BROKEN)) s->refusal = why;
  s->state |= VMDB_PIPE_BROKEN;
}

VmdbResult ReportError(VmdbPipeStreams *s, int status, VmdbResult code, const char *text) {
  if (status == OVL_STATUS_EOF) {
    Log_Printf("vmdbPipe_Streams %s: OVL_STATUS_EOF\n", text);
  } else if (status == OVL_STATUS_ERROR) {
    Log_Printf("vmdbPipe_Streams: %s\n", text);
  } else {
    NOT_REACHED();
  }
  s->state |= VMDB_PIPE_BROKEN;
  return code;
}

// Appends length bytes (from source, or from the start of the same buffer,
// the staging area) to one direction's buffer; through zlib in compressed mode.
VmdbResult Append(VmdbPipeStreams *s, int direction, const void *source, size_t length,
                  bool flush) {
  VmdbPipeBuf &b = Buf(s, direction);
  VmdbResult failed = direction == kDirIn ? VMDB_E_PIPE_READ_FAILED : VMDB_E_PIPE_WRITE_FAILED;
  size_t base = direction == kDirIn ? VMDB_PIPE_STAGING : 0;
  if (length == 0 && !(s->compressed && flush)) return VMDB_S_OK;
  if (!s->compressed) {
    if (b.used - base + length > s->messageCap) return failed;
    if (b.capacity - b.used < length && !Grow(b, b.used + length)) return VMDB_E_MEMORY;
    memmove(b.data + b.used, source != nullptr ? source : b.data, length);
    b.used += length;
    b.added += length;
    return VMDB_S_OK;
  }
  // The source may be the staging area, which moves when the buffer grows.
  size_t consumed = 0;
  b.added += length;
  for (;;) {
    if (b.capacity == b.used && !Grow(b, b.used + (length > 0 ? length : 64))) {
      return VMDB_E_MEMORY;
    }
    const uint8_t *src = source != nullptr ? static_cast<const uint8_t *>(source) : b.data;
    b.z.next_in = const_cast<Bytef *>(src + consumed);
    b.z.avail_in = static_cast<uInt>(length - consumed);
    b.z.next_out = b.data + b.used;
    b.z.avail_out = static_cast<uInt>(b.capacity - b.used);
    uInt roomBefore = b.z.avail_out;
    int rc;
    if (direction == kDirOut) {
      rc = deflate(&b.z, flush ? Z_SYNC_FLUSH : Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR) return failed;
    } else {
      rc = inflate(&b.z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return failed;
    }
    consumed = length - b.z.avail_in;
    b.used += roomBefore - b.z.avail_out;
    if (b.used - base > s->messageCap) return failed;
    // Done once all input is taken and zlib did not fill the room it had.
    if (b.z.avail_in == 0 && b.z.avail_out != 0) break;
    if (rc == Z_BUF_ERROR && b.z.avail_out != 0) break;
    if (rc == Z_STREAM_END) break;
  }
  return VMDB_S_OK;
}

// Writes from the output position until all is written or the channel stops.
int WriteOut(VmdbPipeStreams *s) {
  int status = OVL_STATUS_SUCCESS;
  while (s->out.pos < s->out.used) {
    size_t n = 0;
    status = OVL_Start(s->channel, OVL_DIR_WRITE, s->out.data + s->out.pos,
                       s->out.used - s->out.pos, &n);
    if (status != OVL_STATUS_SUCCESS) break;
    s->out.pos += n;
    s->written += n;
  }
  return status;
}

void OutputDone(VmdbPipeStreams *s) {
  s->state |= VMDB_PIPE_WRITABLE;
  ResetBuf(s->out, 0, 0);
}

// The input's first message end at or after the read position, or null.
// Looked up, not searched for: every token of a message asks for it.
const uint8_t *MessageEnd(VmdbPipeStreams *s) {
  return s->inEnd != 0 ? s->in.data + s->inEnd : nullptr;
}

// Records the first zero byte in [from, used) as the message end unless one
// is known already; the readable bit follows.
void FindMessageEnd(VmdbPipeStreams *s, size_t from) {
  if (s->inEnd == 0 && from < s->in.used) {
    const void *z = memchr(s->in.data + from, 0, s->in.used - from);
    if (z != nullptr) s->inEnd = static_cast<size_t>(static_cast<const uint8_t *>(z) - s->in.data);
  }
  if (s->inEnd != 0) {
    s->state |= VMDB_PIPE_READABLE;
  } else {
    s->state &= ~VMDB_PIPE_READABLE;
  }
}

// Parses "<1-8 hex digits> " at the read position; the content must end
// before the message's zero byte. -1 when malformed.
long ParseLength(VmdbPipeStreams *s, size_t *contentStart) {
  const uint8_t *end = MessageEnd(s);
  if (end == nullptr) return -1;
  const uint8_t *p = s->in.data + s->in.pos;
  int digits = 0;
  unsigned long len = 0;
  while (p + digits < end && IsHexDigit(p[digits])) {
    if (digits == kMaxLengthDigits) return -1;
    uint8_t c = p[digits];
    len = len * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    ++digits;
  }
  if (digits == 0 || p + digits >= end || p[digits] != ' ') return -1;
  size_t start = s->in.pos + digits + 1;
  size_t messageEnd = static_cast<size_t>(end - s->in.data);
  if (len > messageEnd - start) return -1;
  *contentStart = start;
  return static_cast<long>(len);
}

VmdbResult Consume(VmdbPipeStreams *s, char *dst, size_t start, size_t length) {
  VmdbPipeBuf &b = s->in;
  if (start + length >= b.used) {
    Refuse(s, kNotTokens);
    return VMDB_E_PIPE_READ_FAILED;
  }
  if (dst != nullptr) {
    memcpy(dst, b.data + start, length);
    dst[length] = '\0';
  }
  b.pos = start + length;
  if (b.data[b.pos] != 0) return VMDB_S_OK;
  s->messagesDone++;
  size_t rest = b.used - b.pos - 1;
  memmove(b.data + VMDB_PIPE_STAGING, b.data + b.pos + 1, rest);
  ResetBuf(b, VMDB_PIPE_STAGING, VMDB_PIPE_STAGING + rest);
  s->inEnd = 0;
  FindMessageEnd(s, VMDB_PIPE_STAGING);
  return VMDB_S_OK;
}

// Adds freshly read bytes of the staging area (or given bytes) to the input.
VmdbResult TakeInput(VmdbPipeStreams *s, const void *source, size_t n) {
  size_t before = s->in.used;
  VmdbResult rc = Append(s, kDirIn, source, n, false);
  if (rc != VMDB_S_OK) {
    Refuse(s, rc == VMDB_E_MEMORY ? kNoMemory : kInputRefused);
    if (rc == VMDB_E_PIPE_READ_FAILED) {
      Log_Printf("vmdbPipe_Streams: message larger than %zu bytes or bad compressed data\n",
                 s->messageCap);
    }
    return rc;
  }
  // Only the new bytes are searched; a message already whole stays so.
  FindMessageEnd(s, before);
  if (!(s->state & VMDB_PIPE_READABLE)) {
    if (s->in.used == s->in.capacity && !Grow(s->in, s->in.used + 1)) {
      Refuse(s, kNoMemory);
      return VMDB_E_MEMORY;
    }
  }
  return VMDB_S_OK;
}

const VmdbPipeStreamsOps kOps = {
    VmdbPipeStreams_Retain,   VmdbPipeStreams_Release,     VmdbPipeStreams_WriteStr,
    VmdbPipeStreams_Flush,    VmdbPipeStreams_Wait,        VmdbPipeStreams_WaitTimeout,
    VmdbPipeStreams_GetState, VmdbPipeStreams_ReadStr,     VmdbPipeStreams_AllocReadStr,
    VmdbPipeStreams_GetOSHandle, VmdbPipeStreams_Pump,
};

void FreeBuffers(VmdbPipeStreams *s) {
  free(s->in.data);
  free(s->out.data);
}

}  // namespace

size_t VmdbPipeStreamsGrowSize(size_t need) {
  if (need <= 1024) return 1024;
  if (need < 65536) {
    size_t cap = 1024;
    while (cap < need) cap *= 2;
    return cap;
  }
  return (need + 65535) / 65536 * 65536;
}

VmdbPipeStreams *VmdbPipeStreams_New(uintptr_t handle, int secure) {
  auto *s = static_cast<VmdbPipeStreams *>(calloc(1, sizeof(VmdbPipeStreams)));
  if (s == nullptr) return nullptr;
  s->messageCap = VMDB_PIPE_MESSAGE_CAP;
  if (!ResetBuf(s->in, VMDB_PIPE_STAGING, VMDB_PIPE_STAGING) || !ResetBuf(s->out, 0, 0)) {
    FreeBuffers(s);
    free(s);
    return nullptr;
  }
  // Each stream is a user of the layer while it lives.
  OVL_Init();
  int kind = secure ? OVL_KIND_SECURESOCK : OVL_KIND_FD;
  if (OVL_Create(handle, kind, &s->channel) != OVL_STATUS_SUCCESS) {
    OVL_Exit();
    FreeBuffers(s);
    free(s);
    return nullptr;
  }
  // A blocking descriptor would stall the one thread until the peer sends;
  // under a TLS session it would also stall inside the library mid-record.
  int fd = VmdbPipeStreams_GetOSHandle(s, 0);
  int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  s->compressed = 0;
  s->state = VMDB_PIPE_WRITABLE;
  s->ops = kOps;
  return s;
}

int VmdbPipeStreams_StartCompression(VmdbPipeStreams *s) {
  memset(&s->in.z, 0, sizeof s->in.z);
  memset(&s->out.z, 0, sizeof s->out.z);
  if (deflateInit2(&s->out.z, 1, Z_DEFLATED, 9, 1, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  if (inflateInit2(&s->in.z, 11) != Z_OK) {
    deflateEnd(&s->out.z);
    return 0;
  }
  s->compressed = 1;
  return 1;
}

void VmdbPipeStreams_SetMessageCap(VmdbPipeStreams *s, size_t cap) { s->messageCap = cap; }

VmdbPipeStreams *VmdbPipeStreams_Retain(VmdbPipeStreams *s) {
  s->refCount++;
  return s;
}

void VmdbPipeStreams_Release(VmdbPipeStreams *s) {
  if (--s->refCount > 0) return;
  OVL_Destroy(s->channel);
  OVL_Exit();
  if (s->compressed) {
    deflateEnd(&s->out.z);
    inflateEnd(&s->in.z);
  }
  FreeBuffers(s);
  free(s);
}

VmdbResult VmdbPipeStreams_WriteStr(VmdbPipeStreams *s, const char *str) {
  VmdbPipeToken token = {str, str != nullptr ? strlen(str) : 0};
  return VmdbPipeStreamsWriteTokens(s, &token, 1);
}

VmdbResult VmdbPipeStreamsWriteTokens(VmdbPipeStreams *s, const VmdbPipeToken *tokens,
                                      int count) {
  if (!(s->state & VMDB_PIPE_WRITABLE)) return VMDB_E_PIPE_WOULD_BLOCK;
  if (s->state & VMDB_PIPE_BROKEN) return VMDB_E_PIPE_WRITE_FAILED;
  VmdbPipeBuf &b = s->out;
  VmdbResult rc = VMDB_S_OK;
  // An upper bound first: when the batch fits the room left and the cap
  // even so, it is formatted in one pass. Only a batch near either limit
  // has its exact size counted, since the buffer grows to exactly that.
  size_t bound = static_cast<size_t>(count) * kMaxHead;
  for (const VmdbPipeToken *t = tokens; t < tokens + count; ++t) bound += t->length;
  if (!s->compressed && (b.capacity - b.used < bound || b.used + bound > s->messageCap)) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += HeadSize(tokens[i].length) + tokens[i].length;
    if (b.used + total > s->messageCap) {
      rc = VMDB_E_PIPE_WRITE_FAILED;
    } else if (b.capacity - b.used < total && !Grow(b, b.used + total)) {
      rc = VMDB_E_MEMORY;
    }
  }
  if (rc == VMDB_S_OK && !s->compressed) {
    uint8_t *start = b.data + b.used, *p = start;
    for (const VmdbPipeToken *t = tokens; t < tokens + count; ++t) {
      p = PutToken(p, t->bytes, t->length);
    }
    size_t n = static_cast<size_t>(p - start);
    b.used += n;
    b.added += n;
    return VMDB_S_OK;
  }
  // zlib takes the bytes as they come; only the heads need formatting.
  for (int i = 0; i < count && rc == VMDB_S_OK; ++i) {
    uint8_t head[kMaxHead];
    size_t headLen = static_cast<size_t>(PutHead(head, tokens[i].length) - head);
    rc = Append(s, kDirOut, head, headLen, false);
    if (rc == VMDB_S_OK) rc = Append(s, kDirOut, tokens[i].bytes, tokens[i].length, false);
  }
  if (rc != VMDB_S_OK) {
    Refuse(s, rc == VMDB_E_MEMORY ? kNoMemory : kOutputOverCap);
    Log_Printf("vmdbPipe_Streams: could not buffer %d token(s) of %zu bytes\n", count,
               bound - static_cast<size_t>(count) * kMaxHead);
  }
  return rc;
}

VmdbResult VmdbPipeStreamsEndMessage(VmdbPipeStreams *s) {
  if (s->out.added == s->out.ended) return VMDB_S_OK;
  if (!(s->state & VMDB_PIPE_WRITABLE)) return VMDB_E_PIPE_WOULD_BLOCK;
  if (s->state & VMDB_PIPE_BROKEN) return VMDB_E_PIPE_WRITE_FAILED;
  static const char zero = '\0';
  VmdbResult rc = Append(s, kDirOut, &zero, 1, true);
  if (rc != VMDB_S_OK) {
    Refuse(s, rc == VMDB_E_MEMORY ? kNoMemory : kOutputOverCap);
    return rc;
  }
  s->out.ended = s->out.added;
  return VMDB_S_OK;
}

VmdbResult VmdbPipeStreamsWriteOut(VmdbPipeStreams *s) {
  if (s->out.pos >= s->out.used) return VMDB_S_OK;
  if (!(s->state & VMDB_PIPE_WRITABLE)) return VMDB_E_PIPE_WOULD_BLOCK;
  // A stream broken by what it read may still write what it ended before.
  int status = WriteOut(s);
  if (s->out.pos >= s->out.used) {
    OutputDone(s);
    return VMDB_S_OK;
  }
  s->state &= ~VMDB_PIPE_WRITABLE;
  if (status != OVL_STATUS_PENDING) {
    return ReportError(s, status, VMDB_E_PIPE_WRITE_FAILED, "Couldn't initiate write");
  }
  return VMDB_S_OK;
}

size_t VmdbPipeStreamsUnwritten(const VmdbPipeStreams *s) { return s->out.used - s->out.pos; }

const char *VmdbPipeStreams_Refusal(const VmdbPipeStreams *s) {
  return (s->state & VMDB_PIPE_BROKEN) ? s->refusal : nullptr;
}

VmdbResult VmdbPipeStreams_Flush(VmdbPipeStreams *s, int mode) {
  if (s->out.added == 0) return VMDB_S_OK;
  if (!(s->state & VMDB_PIPE_WRITABLE)) return VMDB_E_PIPE_WOULD_BLOCK;
  if (s->state & VMDB_PIPE_BROKEN) return VMDB_E_PIPE_WRITE_FAILED;
  // The message being written ends here; those ended before it and not yet
  // written go with it.
  VmdbResult rc = VmdbPipeStreamsEndMessage(s);
  if (rc == VMDB_S_OK) rc = VmdbPipeStreamsWriteOut(s);
  if (rc != VMDB_S_OK) return rc;
  switch (mode) {
    case VMDB_PIPE_FLUSH_START:
      return VMDB_S_OK;
    case VMDB_PIPE_FLUSH_WAIT:
      return VmdbPipeStreams_Wait(s, VMDB_PIPE_WAIT_WRITABLE);
    case VMDB_PIPE_FLUSH_WAIT_REPLY:
      rc = VmdbPipeStreams_Wait(s, VMDB_PIPE_WAIT_WRITABLE);
      if (rc < 0) return rc;
      return VmdbPipeStreams_Wait(s, VMDB_PIPE_WAIT_READABLE);
    default:
      NOT_REACHED();
  }
}

VmdbResult VmdbPipeStreams_Wait(VmdbPipeStreams *s, int direction) {
  return VmdbPipeStreams_WaitTimeout(s, direction, -1);
}

VmdbResult VmdbPipeStreams_WaitTimeout(VmdbPipeStreams *s, int direction, int ms) {
  if (direction == VMDB_PIPE_WAIT_NONE) return VMDB_S_OK;
  int bit = direction == VMDB_PIPE_WAIT_WRITABLE ? VMDB_PIPE_WRITABLE : VMDB_PIPE_READABLE;
  struct pollfd pfd;
  pfd.fd = VmdbPipeStreams_GetOSHandle(s, direction == VMDB_PIPE_WAIT_WRITABLE ? 1 : 0);
  pfd.events = direction == VMDB_PIPE_WAIT_WRITABLE ? POLLOUT : POLLIN;
  int polls = 0;
  while (!(s->state & bit)) {
    if (s->state & VMDB_PIPE_BROKEN) {
      return bit == VMDB_PIPE_WRITABLE ? VMDB_E_PIPE_WRITE_FAILED : VMDB_E_PIPE_READ_FAILED;
    }
    if (ms != -1 && polls > ms / 100) return VMDB_E_TIMEOUT;
    pfd.revents = 0;
    poll(&pfd, 1, 100);
    ++polls;
    VmdbResult rc = VmdbPipeStreams_Pump(s);
    if (rc < 0) return rc;
  }
  return VMDB_S_OK;
}

int VmdbPipeStreams_GetState(VmdbPipeStreams *s) { return s->state; }

VmdbResult VmdbPipeStreams_ReadStr(VmdbPipeStreams *s, char *buf, size_t size) {
  if (!(s->state & VMDB_PIPE_READABLE)) return VMDB_E_PIPE_WOULD_BLOCK;
  if (s->state & VMDB_PIPE_BROKEN) return VMDB_E_PIPE_READ_FAILED;
  size_t start = 0;
  long len = ParseLength(s, &start);
  if (len < 0) {
    Log_Printf("VmdbPipeStreams_ReadStr: Couldn't parse the string\n");
    Refuse(s, kNotTokens);
    return VMDB_E_PIPE_READ_FAILED;
  }
  if (size <= static_cast<size_t>(len)) return VMDB_E_BUFFER;
  return Consume(s, buf, start, static_cast<size_t>(len));
}

VmdbResult VmdbPipeStreams_AllocReadStr(VmdbPipeStreams *s, const VmdbAllocator *allocator,
                                        char **out) {
  if (!(s->state & VMDB_PIPE_READABLE)) return VMDB_E_PIPE_WOULD_BLOCK;
  if (s->state & VMDB_PIPE_BROKEN) return VMDB_E_PIPE_READ_FAILED;
  size_t start = 0;
  long len = ParseLength(s, &start);
  if (len < 0) {
    Log_Printf("VmdbPipeStreams_AllocReadStr: Couldn't parse the string\n");
    Refuse(s, kNotTokens);
    return VMDB_E_PIPE_READ_FAILED;
  }
  char *dst = nullptr;
  if (len > 0) {
    dst = static_cast<char *>(allocator->alloc(allocator, static_cast<size_t>(len) + 1));
    if (dst == nullptr) {
      Refuse(s, kNoMemory);
      return VMDB_E_MEMORY;
    }
  }
  VmdbResult rc = Consume(s, dst, start, static_cast<size_t>(len));
  if (rc != VMDB_S_OK) {
    if (dst != nullptr) allocator->free(allocator, dst);
    return rc;
  }
  *out = dst;
  return VMDB_S_OK;
}

int VmdbPipeStreams_GetOSHandle(VmdbPipeStreams *s, int direction) {
  int fd = -1;
  if (OVL_GetOSHandle(s->channel, direction == 0 ? OVL_DIR_READ : OVL_DIR_WRITE, &fd) !=
      OVL_STATUS_SUCCESS) {
    return -1;
  }
  return fd;
}

VmdbResult VmdbPipeStreams_Pump(VmdbPipeStreams *s) {
  if (s->state & VMDB_PIPE_BROKEN) return VMDB_E_PIPE_READ_FAILED;
  // A TLS session hands out a record in staging-sized pieces; what it holds
  // back shows on no descriptor, so it is taken now or the next message
  // could wait for a poll that never fires.
  while (!(s->state & VMDB_PIPE_READABLE) || OVLReadBuffered(s->channel) > 0) {
    size_t n = 0;
    int status = s->readPending ? OVL_Complete(s->channel, OVL_DIR_READ, &n)
                                : OVL_Start(s->channel, OVL_DIR_READ, s->in.data,
                                            VMDB_PIPE_STAGING, &n);
    if (status == OVL_STATUS_PENDING) {
      s->readPending = 1;
      s->drained = 1;
      break;
    }
    if (status != OVL_STATUS_SUCCESS) {
      return ReportError(s, status, VMDB_E_PIPE_READ_FAILED, "Couldn't read");
    }
    s->readPending = 0;
    // A TLS session hands out one record at a time: a short read leaves
    // the next record in the descriptor, where Poll sees it.
    s->drained = n < VMDB_PIPE_STAGING && OVLReadBuffered(s->channel) == 0;
    VmdbResult rc = TakeInput(s, nullptr, n);
    if (rc != VMDB_S_OK) return rc;
    // The rest of a message that is not all there yet comes with the next
    // readiness: reading on now would come back empty.
    if (s->drained) break;
  }
  if (s->state & VMDB_PIPE_WRITABLE) return VMDB_S_OK;
  size_t n = 0;
  int status = OVL_Complete(s->channel, OVL_DIR_WRITE, &n);
  if (status == OVL_STATUS_SUCCESS) {
    s->out.pos += n;
    s->written += n;
    status = WriteOut(s);
  }
  if (s->out.pos >= s->out.used) {
    OutputDone(s);
    return VMDB_S_OK;
  }
  if (status == OVL_STATUS_PENDING) return VMDB_S_OK;
  return ReportError(s, status == OVL_STATUS_SUCCESS ? OVL_STATUS_ERROR : status,
                     VMDB_E_PIPE_WRITE_FAILED, "Couldn't complete write");
}

bool VmdbPipeStreamsSkipMessage(VmdbPipeStreams *s) {
  if (!(s->state & VMDB_PIPE_READABLE) || (s->state & VMDB_PIPE_BROKEN)) return false;
  const uint8_t *end = MessageEnd(s);
  if (end == nullptr) return false;
  size_t zero = static_cast<size_t>(end - s->in.data);
  // Consume(start = zero, 0 bytes) lands on the zero byte and ends the message.
  return Consume(s, nullptr, zero, 0) == VMDB_S_OK;
}

VmdbResult VmdbPipeStreamsFeed(VmdbPipeStreams *s, const void *bytes, size_t length) {
  if (s->state & VMDB_PIPE_BROKEN) return VMDB_E_PIPE_READ_FAILED;
  return TakeInput(s, bytes, length);
}
