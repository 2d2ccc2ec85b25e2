#include "misc/growbuf.h"

#include <cstdlib>
#include <cstring>

void GrowBuf_Init(GrowBuf *buf) {
  buf->data = nullptr;
  buf->size = 0;
  buf->capacity = 0;
}

void GrowBuf_Destroy(GrowBuf *buf) {
  free(buf->data);
  // Clearing the sizes too means a destroyed buffer can never be mistaken for
  // one with room, whether or not its owner initialises it again.
  GrowBuf_Init(buf);
}

char *GrowBuf_Data(const GrowBuf *buf) { return buf->data; }

uint32_t GrowBuf_Size(const GrowBuf *buf) { return buf->size; }

void GrowBuf_SetSize(GrowBuf *buf, uint32_t size) { buf->size = size; }

uint32_t GrowBuf_Capacity(const GrowBuf *buf) { return buf->capacity; }

char *GrowBuf_Copy(const GrowBuf *buf) {
  // malloc(0) may yield null; one spare byte keeps an empty copy distinct
  // from a failure.
  char *copy = static_cast<char *>(malloc(buf->size ? buf->size : 1));
  if (copy != nullptr && buf->size > 0) {
    memcpy(copy, buf->data, buf->size);
  }
  return copy;
}

bool GrowBuf_Resize(GrowBuf *buf, uint32_t capacity) {
  if (capacity == 0) {
    // realloc to 0 bytes frees the block; do it plainly.
    free(buf->data);
    buf->data = nullptr;
    buf->capacity = 0;
    return true;
  }
  char *data = static_cast<char *>(realloc(buf->data, capacity));
  if (data == nullptr) {
    return false;
  }
  buf->data = data;
  buf->capacity = capacity;
  return true;
}

bool GrowBuf_Grow(GrowBuf *buf, uint32_t minimum) {
  uint64_t capacity = buf->capacity == 0 ? 1024 : uint64_t{buf->capacity} * 2;
  if (minimum > capacity) {
    capacity = minimum;
  }
  if (capacity > UINT32_MAX) {
    // The capacity is 32 bits: a doubling past that is refused rather than
    // wrapped to a smaller block.
    return false;
  }
  return GrowBuf_Resize(buf, static_cast<uint32_t>(capacity));
}

bool GrowBuf_Append(GrowBuf *buf, const void *bytes, ptrdiff_t length) {
  if (length <= 0) {
    return true;
  }
  uint64_t need = uint64_t{buf->size} + static_cast<uint64_t>(length);
  if (need > UINT32_MAX) {
    return false;
  }
  if (need > buf->capacity && !GrowBuf_Grow(buf, static_cast<uint32_t>(need))) {
    return false;
  }
  memcpy(buf->data + buf->size, bytes, static_cast<size_t>(length));
  buf->size = static_cast<uint32_t>(need);
  return true;
}

bool GrowBuf_Trim(GrowBuf *buf) { return GrowBuf_Resize(buf, buf->size); }
