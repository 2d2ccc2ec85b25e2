/*
 * Encodes frame headers and keeps message buffers for reuse in free lists, one per size class, in
 * whichever pool is current. An allocation pops the list's head or, when the list is empty, calls
 * malloc; a free marks the header and pushes the buffer back for the next taker. Capacity is fixed
 * at malloc, so a frame that outgrows its buffer moves to another.
 */
#include "ipc/ipcbuffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "misc/fatal.h"

namespace {

IPCBufferPool gFallbackPool;
IPCBufferPool *gPool = &gFallbackPool;

}  // namespace

void IPC_EncodeHeader(const IPCMessageHeader &h, uint8_t *out) {
  IPCPutLE32(out, h.magic);
  IPCPutLE32(out + 4, h.length);
  IPCPutLE32(out + 8, h.seq);
  out[12] = static_cast<uint8_t>(h.type);
  out[13] = static_cast<uint8_t>(h.type >> 8);
  uint16_t pri = static_cast<uint16_t>(h.pri);
  out[14] = static_cast<uint8_t>(pri);
  out[15] = static_cast<uint8_t>(pri >> 8);
  IPCPutLE32(out + 16, static_cast<uint32_t>(h.ts));
  IPCPutLE32(out + 20, static_cast<uint32_t>(h.ts >> 32));
}

int IPC_BufferClassOf(uint32_t size) {
  if (size <= IPC_BUFFER_CLASS0) return 0;  // nearly every frame
  // Rounds up to 16384-byte units, less one, and counts the bits: 16385 bytes give n = 1 and class
  // 1, 49152 give n = 2 and class 2 (65536 bytes), 1048576 give n = 63 and class 6, the last list.
  int64_t n = (static_cast<int64_t>(size) + IPC_BUFFER_CLASS0 - 1) / IPC_BUFFER_CLASS0 - 1;
  int cls = 0;
  while (n > 0) {
    cls++;
    n >>= 1;
  }
  return cls;
}

IPCMessageBuffer *IPCAllocClassBuffer(int cls) {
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
  }
  buf->next = nullptr;
  buf->thread = nullptr;
  buf->bytesDone = 0;
  return buf;
}

IPCMessageBuffer *IPC_AllocBuffer(uint32_t size) {
  ASSERT(size <= IPC_MAX_PAYLOAD);
  IPCMessageBuffer *buf = IPCAllocClassBuffer(IPC_BufferClassOf(size));
  memset(buf->frame, 0, IPC_HEADER_SIZE);
  IPCPutLE32(buf->frame, IPC_FREED_MAGIC);
  return buf;
}

// keep must not exceed either buffer's capacity, and buf is no longer the caller's once a
// different pointer comes back.
IPCMessageBuffer *IPC_GrowBuffer(IPCMessageBuffer *buf, uint32_t size, uint32_t keep) {
  if (buf->capacity >= size) return buf;
  IPCMessageBuffer *grown = IPC_AllocBuffer(size);
  memcpy(grown->Bytes(), buf->Bytes(), IPC_HEADER_SIZE + keep);
  IPC_FreeBuffer(buf);
  return grown;
}

void IPC_FreeBuffer(IPCMessageBuffer *buf) {
  if (buf == nullptr || buf->sizeClass == IPC_VIEW_CLASS) return;
  // A buffer freed twice in a row would be handed out twice.
  ASSERT(gPool->heads[buf->sizeClass] != buf);
  IPCPutLE32(buf->frame, IPC_FREED_MAGIC);
  buf->next = gPool->heads[buf->sizeClass];
  gPool->heads[buf->sizeClass] = buf;
}

// Frees only the buffers idle in the current pool; one still handed out joins whichever pool is
// current when it is freed.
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
