/*
 * Manages descriptions of sector ranges whose data is scattered over several memory pieces, and
 * copies bytes between such pieces and flat buffers. Creating, cloning and splitting handle only
 * the descriptors: the data is shared, never copied or freed here. The copying functions find a
 * byte offset with IOVector_Locate where they need one, then let a common walker cut the transfer
 * at entry borders. They stop at the end of the entries, so a transfer can be shorter than asked.
 */
#include "misc/iovector.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "misc/fatal.h"
#include "runtime/log.h"

namespace {

constexpr const char kIOVectorSource[] = "lib/misc/iovector";

// The inline array directly follows the header in the block made by IOVector_Create; a vector set
// up in other storage has none.
IOVectorEntry *IOVectorInline(IOVector *v) { return reinterpret_cast<IOVectorEntry *>(v + 1); }

// Such a vector has a sector range and a byte count but a first entry of length zero, so its bytes
// cannot be found by adding up entry lengths.
bool IOVectorIsNoData(const IOVector *v) {
  return v->numEntries > 0 && v->entries[0].iov_base == IOVECTOR_NODATA_BASE &&
         v->entries[0].iov_len == 0;
}

// Shifting a 64-bit value by 64 or more is undefined in C++, so that case gets a defined result of
// 0.
uint64_t IOVectorShift(uint64_t value, uint32_t shift) { return shift >= 64 ? 0 : value << shift; }

// Walks at most length bytes of the entries, starting within bytes into entry
// i, and hands each non-empty piece to move(entry, within, bytes so far, n).
// Returns the bytes walked.
template <typename Move>
size_t IOVectorWalk(const IOVectorEntry *entries, uint32_t count, uint32_t i, uint64_t within,
                    size_t length, Move move) {
  size_t copied = 0;
  for (; i < count && copied < length; i++, within = 0) {
    if (entries[i].iov_len == 0) {
      continue;
    }
    // Relies on within being smaller than this entry's length, which IOVector_Locate ensures; from
    // the next entry on it is 0. When Locate fails it returns count, so the loop does not run and
    // the result is 0.
    size_t n = entries[i].iov_len - within;
    if (n > length - copied) {
      n = length - copied;
    }
    move(entries[i], within, copied, n);
    copied += n;
  }
  return copied;
}

}  // namespace

// Sets only the entry count and the two pointers; flags, sector range, byte count and the entries
// themselves are for the caller to fill in.
IOVector *IOVector_Create(uint32_t numEntries) {
  IOVector *v = static_cast<IOVector *>(
      malloc(sizeof(IOVector) + sizeof(IOVectorEntry) * size_t{numEntries}));
  VERIFY_MEM_ALLOC(v);
  v->numEntries = numEntries;
  v->entries = IOVectorInline(v);
  v->allocEntries = nullptr;
  return v;
}

void IOVector_InitSingle(IOVector *v, IOVectorEntry *entry, uint64_t startSector,
                         uint64_t numSectors, uint32_t sectorSize, void *base, uint8_t flags) {
  v->flags = flags;
  v->startSector = startSector;
  v->numSectors = numSectors;
  v->numBytes = numSectors * sectorSize;
  v->numEntries = 1;
  entry->iov_base = base;
  entry->iov_len = v->numBytes;
  v->entries = entry;
  // Recording entry here makes IOVector_Destroy free it, so a vector passed there needs both v and
  // entry to be separate malloc blocks.
  v->allocEntries = entry;
}

IOVector *IOVector_Clone(const IOVector *v) {
  IOVector *c = IOVector_Create(v->numEntries);
  // The clone's inline array always has room, so nothing more is allocated.
  IOVector_CopyInto(v, v->numEntries, c->entries, c);
  return c;
}

// Uses the caller's array when it is large enough and allocates otherwise: three entries with
// arrayEntries 2 go to a new block. In the first case array must outlive dst's use of it. Any
// earlier allocEntries of dst is overwritten without being freed.
void IOVector_CopyInto(const IOVector *src, uint32_t arrayEntries, IOVectorEntry *array,
                       IOVector *dst) {
  dst->flags = src->flags;
  dst->startSector = src->startSector;
  dst->numSectors = src->numSectors;
  dst->numBytes = src->numBytes;
  dst->numEntries = src->numEntries;
  if (src->numEntries > arrayEntries) {
    dst->allocEntries =
        static_cast<IOVectorEntry *>(malloc(sizeof(IOVectorEntry) * src->numEntries));
    VERIFY_MEM_ALLOC(dst->allocEntries);
    dst->entries = dst->allocEntries;
  } else {
    dst->allocEntries = nullptr;
    dst->entries = array;
  }
  if (src->numEntries > 0) {
    memcpy(dst->entries, src->entries, sizeof(IOVectorEntry) * src->numEntries);
  }
}

void IOVector_Destroy(IOVector *v) {
  if (v == nullptr) {
    return;
  }
  // Frees allocEntries rather than entries, since entries may point into v's own block or may have
  // been moved forward by IOVector_SplitOff.
  free(v->allocEntries);
  free(v);
}

// Compares four bytes at a time and the remainder singly, so a 10-byte entry takes two words and
// two bytes. The memcpy avoids any demand on alignment. A vector without bytes counts as all zero.
bool IOVector_AllZero(const IOVector *v) {
  for (uint32_t i = 0; i < v->numEntries; i++) {
    const uint8_t *p = static_cast<const uint8_t *>(v->entries[i].iov_base);
    size_t len = v->entries[i].iov_len;
    size_t j = 0;
    for (; j + 4 <= len; j += 4) {
      uint32_t word;
      memcpy(&word, p + j, 4);
      if (word != 0) {
        return false;
      }
    }
    for (; j < len; j++) {
      if (p[j] != 0) {
        return false;
      }
    }
  }
  return true;
}

// Returns a new vector for the first numSectors sectors and leaves the rest in v. numSectors must
// not exceed v->numSectors, or the unsigned subtraction wraps. The new vector gets room for all of
// v's entries, which is the most it can take.
IOVector *IOVector_SplitOff(IOVector *v, uint64_t numSectors, uint32_t sectorSize) {
  IOVector *n = IOVector_Create(v->numEntries);
  n->flags = v->flags;
  n->startSector = v->startSector;
  n->numSectors = numSectors;
  n->numBytes = v->numBytes;
  n->numEntries = v->numEntries;
  uint64_t splitBytes = numSectors * sectorSize;

  // There are no entry bytes to divide, so both halves keep the marker entry and only the counts
  // are split.
  if (IOVectorIsNoData(v)) {
    n->entries[0] = v->entries[0];
    n->numEntries = 1;
    n->numBytes = splitBytes;
    v->startSector += numSectors;
    v->numSectors -= numSectors;
    v->numBytes -= splitBytes;
    return n;
  }

  if (numSectors == v->numSectors) {
    if (v->numEntries > 0) {
      memcpy(n->entries, v->entries, sizeof(IOVectorEntry) * v->numEntries);
    }
    v->startSector += numSectors;
    v->numSectors = 0;
    v->numEntries = 0;
    v->numBytes = 0;
    return n;
  }

  v->startSector += numSectors;
  v->numSectors -= numSectors;

  // Walk v's entries until they cover splitBytes; an entry that reaches past
  // it is cut in place and its rest stays with v.
  uint32_t taken = 0;
  uint64_t bytes = 0;
  bool cut = false;
  IOVectorEntry rest{};
  for (uint32_t i = 0; i < v->numEntries; i++) {
    taken++;
    bytes += v->entries[i].iov_len;
    if (bytes == splitBytes) {
      break;
    }
    if (bytes > splitBytes) {
      // For entries of 4096 and 4096 bytes split after 12 sectors of 512, splitBytes is 6144. The
      // second entry brings bytes to 8192, so over is 2048: the entry shrinks to 2048 and rest
      // describes the other 2048.
      uint64_t over = bytes - splitBytes;
      // The length is cut first, because base plus the new length is where the rest begins.
      v->entries[i].iov_len -= over;
      rest.iov_base = static_cast<char *>(v->entries[i].iov_base) + v->entries[i].iov_len;
      rest.iov_len = over;
      bytes = splitBytes;
      cut = true;
      break;
    }
  }
  if (taken > 0) {
    // This copy has to come before rest is stored below, which reuses the slot of the cut entry.
    memcpy(n->entries, v->entries, sizeof(IOVectorEntry) * taken);
  }
  n->numEntries = taken;
  n->numBytes = bytes;

  // Only the entries pointer moves; allocEntries still holds the start of any separate block for
  // the later free.
  v->entries += taken;
  v->numEntries -= taken;
  if (cut) {
    v->entries--;
    v->entries[0] = rest;
    v->numEntries++;
  }
  v->numBytes -= n->numBytes;
  return n;
}

uint32_t IOVector_Locate(const IOVectorEntry *entries, uint32_t count, uint64_t offset,
                         uint64_t *entryOffset) {
  uint64_t start = 0;
  uint32_t i = 0;
  for (; i < count; i++) {
    uint64_t end = start + entries[i].iov_len;
    // The strict comparison gives an offset on a border to the following entry and passes over
    // empty ones: with lengths 4096, 0 and 512, offset 4096 is entry 2 at 0. An offset equal to
    // the total length is already invalid.
    if (end > offset) {
      *entryOffset = offset - start;
      return i;
    }
    start = end;
  }
  Log_Warn("%s:%d i %u (of %u), offsets: entry %" PRIu64 ", iov %" PRIu64
           " invalid iov offset\n",
           kIOVectorSource, __LINE__, i, count, start, offset);
  *entryOffset = 0;
  return count;
}

// Returns the bytes copied, which is less than length when the entries end first and 0 when offset
// lies beyond them.
size_t IOVector_ReadAt(const IOVectorEntry *entries, uint32_t count, void *buf, size_t length,
                       uint64_t offset) {
  ASSERT(buf != nullptr);
  uint64_t within;
  uint32_t i = IOVector_Locate(entries, count, offset, &within);
  return IOVectorWalk(entries, count, i, within, length,
                      [buf](const IOVectorEntry &e, uint64_t at, size_t done, size_t n) {
                        memcpy(static_cast<char *>(buf) + done,
                               static_cast<const char *>(e.iov_base) + at, n);
                      });
}

size_t IOVector_WriteAt(const void *buf, size_t length, const IOVectorEntry *entries,
                        uint32_t count, uint64_t offset) {
  ASSERT(buf != nullptr);
  uint64_t within;
  uint32_t i = IOVector_Locate(entries, count, offset, &within);
  return IOVectorWalk(entries, count, i, within, length,
                      [buf](const IOVectorEntry &e, uint64_t at, size_t done, size_t n) {
                        ASSERT(e.iov_base != nullptr);
                        memcpy(static_cast<char *>(e.iov_base) + at,
                               static_cast<const char *>(buf) + done, n);
                      });
}

// Copies the bytes of the sectors that both vectors cover, where a sector is 1 << shift bytes.
// With shift 9 and 4096 bytes each, src from sector 8 spans 4096 to 8192 and dst from sector 12
// spans 6144 to 10240. The 2048 shared bytes start at 2048 in src and at 0 in dst.
uint64_t IOVector_CopyOverlap(const IOVector *src, IOVector *dst, uint32_t shift) {
  uint64_t srcStart = IOVectorShift(src->startSector, shift);
  uint64_t srcEnd = srcStart + src->numBytes;
  uint64_t dstStart = IOVectorShift(dst->startSector, shift);
  uint64_t dstEnd = dstStart + dst->numBytes;
  uint64_t start = srcStart > dstStart ? srcStart : dstStart;
  uint64_t end = srcEnd < dstEnd ? srcEnd : dstEnd;
  // Ranges that merely touch have end equal to start and count as not overlapping.
  if (end <= start) {
    Log_Warn("%s:%d iov [%" PRIu64 ":%" PRIu64 "] and [%" PRIu64 ":%" PRIu64
             "] - no overlap!\n",
             kIOVectorSource, __LINE__, src->startSector, src->numSectors, dst->startSector,
             dst->numSectors);
    return 0;
  }

  uint64_t within;
  uint32_t i = IOVector_Locate(src->entries, src->numEntries, start - srcStart, &within);
  uint64_t remaining = end - start;
  uint64_t copied = 0;
  for (; i < src->numEntries && remaining > 0; i++, within = 0) {
    uint64_t n = src->entries[i].iov_len - within;
    if (n == 0) {
      continue;
    }
    if (n > remaining) {
      n = remaining;
    }
    // The destination position is located anew for each source piece, so the two vectors may be
    // divided into entries quite differently.
    size_t written =
        IOVector_WriteAt(static_cast<const char *>(src->entries[i].iov_base) + within, n,
                         dst->entries, dst->numEntries, start - dstStart + copied);
    // Nothing written means dst's entries hold no bytes at this offset, so going on would make no
    // progress.
    if (written == 0) {
      break;
    }
    copied += written;
    remaining -= written;
  }
  return copied;
}

// Starts at the first entry without IOVector_Locate, so an empty vector causes no warning. If the
// entries hold fewer than size bytes, the rest of buf is left untouched.
void IOVector_Gather(const IOVectorEntry *entries, uint32_t count, void *buf, size_t size) {
  IOVectorWalk(entries, count, 0, 0, size,
               [buf](const IOVectorEntry &e, uint64_t, size_t done, size_t n) {
                 memcpy(static_cast<char *>(buf) + done, e.iov_base, n);
               });
}

// The reverse of IOVector_Gather: fills the entries in order and ignores whatever part of buf does
// not fit. buf may not be null even when length is 0.
void IOVector_Scatter(const void *buf, size_t length, const IOVectorEntry *entries,
                      uint32_t count) {
  ASSERT(buf != nullptr);
  IOVectorWalk(entries, count, 0, 0, length,
               [buf](const IOVectorEntry &e, uint64_t, size_t done, size_t n) {
                 memcpy(e.iov_base, static_cast<const char *>(buf) + done, n);
               });
}
