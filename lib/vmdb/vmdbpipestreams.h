// Token pipe streams: the byte transport under the database connection
// protocol. A reference-counted stream over one descriptor frames strings as
// "<hex length> <bytes>" tokens, ends messages with a zero byte, buffers both
// directions in memory and optionally deflates the whole byte stream. Owns
// its descriptor (closed at the last release) and both buffers. Used by the
// connection layer and by whoever publishes a database; it never blocks
// unless a wait is asked for, and it never reads a token past the message
// that holds it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <zlib.h>

#include "vmdb/ovl.h"
#include "vmdb/vmdballoc.h"
#include "vmdb/vmdbresult.h"

struct VmdbPipeStreams;

// State bits.
constexpr int VMDB_PIPE_READABLE = 1;  // a whole message is buffered
constexpr int VMDB_PIPE_WRITABLE = 2;  // no write is pending
constexpr int VMDB_PIPE_BROKEN = 4;    // failed; not to be used again

// Wait directions.
constexpr int VMDB_PIPE_WAIT_NONE = 0;
constexpr int VMDB_PIPE_WAIT_WRITABLE = 1;
constexpr int VMDB_PIPE_WAIT_READABLE = 2;

// Flush modes: 0 start writing, 1 also wait until written, 2 then also
// until a reply is readable.
constexpr int VMDB_PIPE_FLUSH_START = 0;
constexpr int VMDB_PIPE_FLUSH_WAIT = 1;
constexpr int VMDB_PIPE_FLUSH_WAIT_REPLY = 2;

// Default bound of one message (and of its inflated form).
constexpr size_t VMDB_PIPE_MESSAGE_CAP = 64u << 20;

struct VmdbPipeStreamsOps {
  VmdbPipeStreams *(*retain)(VmdbPipeStreams *s);
  void (*release)(VmdbPipeStreams *s);
  VmdbResult (*writeStr)(VmdbPipeStreams *s, const char *str);
  VmdbResult (*flush)(VmdbPipeStreams *s, int mode);
  VmdbResult (*wait)(VmdbPipeStreams *s, int direction);
  VmdbResult (*waitTimeout)(VmdbPipeStreams *s, int direction, int ms);
  int (*getState)(VmdbPipeStreams *s);
  VmdbResult (*readStr)(VmdbPipeStreams *s, char *buf, size_t size);
  VmdbResult (*allocReadStr)(VmdbPipeStreams *s, const VmdbAllocator *allocator, char **out);
  int (*getOSHandle)(VmdbPipeStreams *s, int direction);
  VmdbResult (*pump)(VmdbPipeStreams *s);
};

struct VmdbPipeBuf {
  uint8_t *data;
  size_t capacity;
  size_t used;
  size_t added;  // bytes added since the last reset; 0: nothing to flush
  size_t ended;  // output: the value of added when the last message was ended
  size_t pos;
  z_stream z;
};

struct VmdbPipeStreams {
  VmdbPipeStreamsOps ops;
  int refCount;
  OVLChannel *channel;
  int state;
  uint8_t readPending;
  // The last read took less than it asked for (or would have blocked): the
  // descriptor had nothing more then, and another read before it is ready
  // again would come back empty.
  uint8_t drained;
  VmdbPipeBuf in;
  VmdbPipeBuf out;
  uint8_t compressed;
  size_t messageCap;
  uint64_t messagesDone;  // messages read to their end so far
  // Offset in the input of the zero byte that ends the message at the read
  // position, found once as its bytes arrive; 0 while none is buffered.
  size_t inEnd;
  // Bytes handed to the descriptor since the stream was made: a writer that
  // is behind can tell a peer that reads slowly from one that reads nothing.
  uint64_t written;
  // Why this end gave the stream up, when it was its own decision (a
  // message over the cap either way, memory, input that is not a token
  // stream); null while it works, or when the descriptor failed or ended.
  const char *refusal;
};

// Bytes 0..1023 of the input buffer are the staging area of raw reads.
constexpr size_t VMDB_PIPE_STAGING = 1024;

// A new stream over the descriptor (kind 0) or a SecureSock (non-zero) whose
// handshake has run, with reference count 0: the creator retains it. Makes
// the descriptor (the SecureSock's own for kind 1) non-blocking. Null on
// failure (the descriptor or SecureSock is then left open).
VmdbPipeStreams *VmdbPipeStreams_New(uintptr_t handle, int secure);
int VmdbPipeStreams_StartCompression(VmdbPipeStreams *s);
void VmdbPipeStreams_SetMessageCap(VmdbPipeStreams *s, size_t cap);

VmdbPipeStreams *VmdbPipeStreams_Retain(VmdbPipeStreams *s);
void VmdbPipeStreams_Release(VmdbPipeStreams *s);
VmdbResult VmdbPipeStreams_WriteStr(VmdbPipeStreams *s, const char *str);
VmdbResult VmdbPipeStreams_Flush(VmdbPipeStreams *s, int mode);
VmdbResult VmdbPipeStreams_Wait(VmdbPipeStreams *s, int direction);
VmdbResult VmdbPipeStreams_WaitTimeout(VmdbPipeStreams *s, int direction, int ms);
int VmdbPipeStreams_GetState(VmdbPipeStreams *s);
VmdbResult VmdbPipeStreams_ReadStr(VmdbPipeStreams *s, char *buf, size_t size);
VmdbResult VmdbPipeStreams_AllocReadStr(VmdbPipeStreams *s, const VmdbAllocator *allocator,
                                        char **out);
int VmdbPipeStreams_GetOSHandle(VmdbPipeStreams *s, int direction);
VmdbResult VmdbPipeStreams_Pump(VmdbPipeStreams *s);

// One token of a batch: length bytes (null and 0 for the empty token).
struct VmdbPipeToken {
  const char *bytes;
  size_t length;
};

// Internal pieces, visible for the connection layer and tests.
size_t VmdbPipeStreamsGrowSize(size_t need);
// Writes count tokens as as many write-string calls would, in one step: the
// output grows at most once for the batch, and on failure none of it stays
// (the stream is then broken). 0, -26 when not writable, -31 or -7.
VmdbResult VmdbPipeStreamsWriteTokens(VmdbPipeStreams *s, const VmdbPipeToken *tokens,
                                      int count);
// Ends the message being written (its zero byte) without writing it: it
// waits, with the ones ended before it, for VmdbPipeStreamsWriteOut. 0, or
// -26 / -31 / -7 as a flush would fail; nothing is done for an empty message.
VmdbResult VmdbPipeStreamsEndMessage(VmdbPipeStreams *s);
// Starts writing the ended messages not yet written, as a flush in mode 0
// does (the stream stays writable when all went at once). 0 when there was
// nothing to write, or -26 while a write is in flight, or the flush's failure.
VmdbResult VmdbPipeStreamsWriteOut(VmdbPipeStreams *s);
// Bytes ended and not yet handed to the descriptor.
size_t VmdbPipeStreamsUnwritten(const VmdbPipeStreams *s);
// Why this end gave a broken stream up (a phrase), or null when it is not
// broken or broke because its descriptor failed or ended.
const char *VmdbPipeStreams_Refusal(const VmdbPipeStreams *s);
// Drops the rest of the current message up to and including its zero byte;
// false when no whole message is buffered.
bool VmdbPipeStreamsSkipMessage(VmdbPipeStreams *s);
// Hands bytes to the input side as if read from the descriptor (fuzzing).
VmdbResult VmdbPipeStreamsFeed(VmdbPipeStreams *s, const void *bytes, size_t length);
