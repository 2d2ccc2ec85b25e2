// GrowBuf: the byte buffer into which texts of unknown length are gathered
// (messages, escaped strings, file lines, code-set conversions). Used by the
// string, message, dictionary and file modules; it reports allocation failure
// to its caller and never ends the process.
#pragma once

#include <cstddef>
#include <cstdint>

struct GrowBuf {
  char *data;         // heap block, null while nothing is allocated
  uint32_t size;      // bytes in use
  uint32_t capacity;  // size of the heap block
};

void GrowBuf_Init(GrowBuf *buf);
// Frees the block and leaves the buffer empty, as after GrowBuf_Init.
void GrowBuf_Destroy(GrowBuf *buf);
char *GrowBuf_Data(const GrowBuf *buf);
uint32_t GrowBuf_Size(const GrowBuf *buf);
// Sets the used size unchecked: the caller keeps it at most the capacity.
void GrowBuf_SetSize(GrowBuf *buf, uint32_t size);
uint32_t GrowBuf_Capacity(const GrowBuf *buf);
// A new heap block (caller frees) with a copy of the contents, or null.
char *GrowBuf_Copy(const GrowBuf *buf);
// Reallocates the block to exactly capacity bytes; false leaves it unchanged.
bool GrowBuf_Resize(GrowBuf *buf, uint32_t capacity);
// Reallocates to twice the capacity (1024 from empty) or to minimum when that
// is larger, even when the room already suffices; false leaves it unchanged.
bool GrowBuf_Grow(GrowBuf *buf, uint32_t minimum);
// Appends length bytes; a length of 0 or less does nothing. False (buffer
// unchanged) when the buffer cannot grow or the size would pass 32 bits.
bool GrowBuf_Append(GrowBuf *buf, const void *bytes, ptrdiff_t length);
// Shrinks the block to the used size.
bool GrowBuf_Trim(GrowBuf *buf);
