// IPCBuffer owns the legacy IPC frame header's byte layout and the pooled
// message buffers that hold one frame each (header and payload contiguous).
// Framing, marshalling and dispatch call it; it never touches a descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

struct IPCThread;

constexpr uint32_t IPC_MAGIC = 0x12911776u;
constexpr uint32_t IPC_FREED_MAGIC = 0xed6ee889u;
constexpr size_t IPC_HEADER_SIZE = 24;
constexpr uint32_t IPC_MAX_PAYLOAD = 1048576u;
constexpr int IPC_BUFFER_CLASSES = 7;
constexpr uint32_t IPC_BUFFER_CLASS0 = 16384u;
constexpr uint16_t IPC_TYPE_REPLY = 0x8000;

// The 24-byte header, decoded. All fields are little-endian on the wire.
// pri is signed: a thread whose name has no row in the role table has
// priority -1, sent as 0xffff and read back as -1.
struct IPCMessageHeader {
  uint32_t magic;
  uint32_t length;
  uint32_t seq;
  uint16_t type;
  int16_t pri;
  uint64_t ts;
};

// Little-endian fields, read and written a byte at a time (the compiler
// makes one load or store of them where the host allows). Inline: every
// frame's dispatch reads them.
inline uint32_t IPCGetLE32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void IPCPutLE32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void IPC_EncodeHeader(const IPCMessageHeader &h, uint8_t *out);
inline IPCMessageHeader IPC_DecodeHeader(const uint8_t *in) {
  IPCMessageHeader h;
  h.magic = IPCGetLE32(in);
  h.length = IPCGetLE32(in + 4);
  h.seq = IPCGetLE32(in + 8);
  h.type = static_cast<uint16_t>(in[12] | in[13] << 8);
  h.pri = static_cast<int16_t>(static_cast<uint16_t>(in[14] | in[15] << 8));
  h.ts = IPCGetLE32(in + 16) | static_cast<uint64_t>(IPCGetLE32(in + 20)) << 32;
  return h;
}

// The size class of a record that holds only a frame's header, standing
// for a frame whose bytes lie elsewhere (run where it was read): it is
// never pooled, and freeing it does nothing.
constexpr int32_t IPC_VIEW_CLASS = -1;

struct IPCMessageBuffer {
  IPCMessageBuffer *next;
  IPCThread *thread;
  int32_t sizeClass;
  uint32_t capacity;   // payload bytes that fit
  uint32_t bytesDone;  // header and payload bytes read or written so far
  uint8_t frame[IPC_HEADER_SIZE];  // the payload follows at once

  // The whole frame, header and payload, as one byte range. Reached from the
  // record's address, since the payload lies past the declared header array.
  uint8_t *Bytes() { return reinterpret_cast<uint8_t *>(this) + offsetof(IPCMessageBuffer, frame); }
  const uint8_t *Bytes() const {
    return reinterpret_cast<const uint8_t *>(this) + offsetof(IPCMessageBuffer, frame);
  }
  uint8_t *Payload() { return Bytes() + IPC_HEADER_SIZE; }
  const uint8_t *Payload() const { return Bytes() + IPC_HEADER_SIZE; }
  IPCMessageHeader Header() const { return IPC_DecodeHeader(frame); }
  void SetHeader(const IPCMessageHeader &h) { IPC_EncodeHeader(h, frame); }
  uint32_t Length() const { return IPCGetLE32(frame + 4); }
  void SetLength(uint32_t length) { IPCPutLE32(frame + 4, length); }
};

// The seven free lists of a buffer pool.
struct IPCBufferPool {
  IPCMessageBuffer *heads[IPC_BUFFER_CLASSES];
};

int IPC_BufferClassOf(uint32_t size);
// Pops a buffer of the size's class or allocates one; its header is the
// freed marker. More than IPC_MAX_PAYLOAD bytes is a fatal check.
IPCMessageBuffer *IPC_AllocBuffer(uint32_t size);
// The same for a frame of a known class whose header the caller writes at
// once (the read path): no marker, no length.
IPCMessageBuffer *IPCAllocClassBuffer(int cls);
// The buffer itself when it holds size bytes; otherwise a buffer of size's
// class holding the header and the first keep payload bytes (the old one is
// freed; next, thread and bytes done are not carried over).
IPCMessageBuffer *IPC_GrowBuffer(IPCMessageBuffer *buf, uint32_t size, uint32_t keep);
// Returns a pooled buffer; null and header-only records are left alone.
void IPC_FreeBuffer(IPCMessageBuffer *buf);
void IPC_FreeBufferPool();
// The pool buffers come from: the library's own while it is up, else a
// process-wide fallback (codec users without the library).
void IPCBufferUsePool(IPCBufferPool *pool);
