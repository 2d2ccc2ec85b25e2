#include "ipc/ipcbuffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "misc/fatal.h"

namespace {

IPCBufferPool gFallbackPool;
IPCBufferPool *gPool = &gFallbackPool;

void PutLE32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetLE32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

void IPC_EncodeHeader(const IPCMessageHeader &h, uint8_t *out) {
  PutLE32(out, h.magic);
  PutLE32(out + 4, h.length);
  PutLE32(out + 8, h.seq);
  out[12] = static_cast<uint8_t>(h.type);
  out[13] = static_cast<uint8_t>(h.type >> 8);
  uint16_t pri = static_cast<uint16_t>(h.pri);
  out[14] = static_cast<uint8_t>(pri);
  out[15] = static_cast<uint8_t>(pri >> 8);
  PutLE32(out + 16, static_cast<uint32_t>(h.ts));
  PutLE32(out + 20, static_cast<uint32_t>(h.ts >> 32));
}

IPCMessageHeader IPC_DecodeHeader(const uint8_t *in) {
  IPCMessageHeader h;
  h.magic = GetLE32(in);
  h.length = GetLE32(in + 4);
  h.seq = GetLE32(in + 8);
  h.type = static_cast<uint16_t>(in[12] | in[13] << 8);
  h.pri = static_cast<int16_t>(static_cast<uint16_t>(in[14] | in[15] << 8));
  h.ts = GetLE32(in + 16) | static_cast<uint64_t>(GetLE32(in + 20)) << 32;
  return h;
}

uint32_t IPCMessageBuffer::Length() const { return GetLE32(frame + 4); }

void IPCMessageBuffer::SetLength(uint32_t length) { PutLE32(frame + 4, length); }

int IPC_BufferClassOf(uint32_t size) {
  int64_t n = (static_cast<int64_t>(size) + IPC_BUFFER_CLASS0 - 1) / IPC_BUFFER_CLASS0 - 1;
  int cls = 0;
  while (n > 0) {
    cls++;
    n >>= 1;
  }
  return cls;
}

IPCMessageBuffer *IPC_AllocBuffer(uint32_t size) {
  ASSERT(size <= IPC_MAX_PAYLOAD);
  int cls = IPC_BufferClassOf(size);
  IPCMessageBuffer *buf = gPool->heads[cls];
  if (buf != nullptr) {
    gPool->heads[cls] = buf->next;
  } else {
    uint32_t capacity = IPC_BUFFER_CLASS0 << cls;
    void *mem = malloc(offsetof(IPCMessageBuffer, frame) + IPC_HEADER_SIZE + capacity);
    if (mem == nullptr) NOT_IMPLEMENTED();
    buf = static_cast<IPCMessageBuffer *>(mem);
    buf->sizeClass = cls;
    buf->capacity = capacity;
    memset(buf->frame, 0, IPC_HEADER_SIZE);
    PutLE32(buf->frame, IPC_FREED_MAGIC);
  }
  buf->next = nullptr;
  buf->thread = nullptr;
  buf->bytesDone = 0;
  buf->SetLength(0);
  return buf;
}

IPCMessageBuffer *IPC_GrowBuffer(IPCMessageBuffer *buf, uint32_t size, uint32_t keep) {
  if (buf->capacity >= size) return buf;
  IPCMessageBuffer *grown = IPC_AllocBuffer(size);
  memcpy(grown->Bytes(), buf->Bytes(), IPC_HEADER_SIZE + keep);
  IPC_FreeBuffer(buf);
  return grown;
}

void IPC_FreeBuffer(IPCMessageBuffer *buf) {
  if (buf == nullptr) return;
  PutLE32(buf->frame, IPC_FREED_MAGIC);
  buf->next = gPool->heads[buf->sizeClass];
  gPool->heads[buf->sizeClass] = buf;
}

void IPC_FreeBufferPool() {
  for (IPCMessageBuffer *&head : gPool->heads) {
    while (head != nullptr) {
      IPCMessageBuffer *next = head->next;
      free(head);
      head = next;
    }
  }
}

void IPCBufferUsePool(IPCBufferPool *pool) { gPool = pool != nullptr ? pool : &gFallbackPool; }
