// IOVector: a transfer of whole sectors scattered over several memory pieces,
// with the helpers that gather the pieces into one flat buffer and scatter it
// back (file-I/O write coalescing). Allocation failure here is fatal; the
// vectors never own the memory their entries point at.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

// One memory piece: the platform's iovec.
typedef struct iovec IOVectorEntry;

// A vector without data pieces has this first entry (base 0xF0F0, length 0).
#define IOVECTOR_NODATA_BASE (reinterpret_cast<void *>(uintptr_t{0xF0F0}))

struct IOVector {
  uint8_t flags;            // carried for the user, never tested here
  uint64_t startSector;
  uint64_t numSectors;
  uint64_t numBytes;        // bytes the entries cover
  uint32_t numEntries;
  IOVectorEntry *entries;
  IOVectorEntry *allocEntries;  // entry array owned apart from the vector, or null
  // A vector made here is followed in the same allocation by its inline
  // entries.
};

IOVector *IOVector_Create(uint32_t numEntries);
void IOVector_InitSingle(IOVector *v, IOVectorEntry *entry, uint64_t startSector,
                         uint64_t numSectors, uint32_t sectorSize, void *base, uint8_t flags);
IOVector *IOVector_Clone(const IOVector *v);
void IOVector_CopyInto(const IOVector *src, uint32_t arrayEntries, IOVectorEntry *array,
                       IOVector *dst);
void IOVector_Destroy(IOVector *v);
bool IOVector_AllZero(const IOVector *v);
// A new vector for the first numSectors sectors; v is advanced past them.
IOVector *IOVector_SplitOff(IOVector *v, uint64_t numSectors, uint32_t sectorSize);
// The index of the entry holding byte offset of the concatenated pieces, and
// the offset inside it; count (with a warning) when the offset is past the end.
uint32_t IOVector_Locate(const IOVectorEntry *entries, uint32_t count, uint64_t offset,
                         uint64_t *entryOffset);
size_t IOVector_ReadAt(const IOVectorEntry *entries, uint32_t count, void *buf, size_t length,
                       uint64_t offset);
size_t IOVector_WriteAt(const void *buf, size_t length, const IOVectorEntry *entries,
                        uint32_t count, uint64_t offset);
uint64_t IOVector_CopyOverlap(const IOVector *src, IOVector *dst, uint32_t shift);
void IOVector_Gather(const IOVectorEntry *entries, uint32_t count, void *buf, size_t size);
void IOVector_Scatter(const void *buf, size_t length, const IOVectorEntry *entries,
                      uint32_t count);
