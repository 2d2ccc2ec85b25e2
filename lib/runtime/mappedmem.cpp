/*
 * Gives several processes common memory by mapping named regions of one temporary file. The owner
 * creates that file, grows it for each reservation and assigns the offsets; a process that is not
 * the owner opens it by the path its peer hooks report and asks them for offsets. Each process
 * keeps its records in a MappedMemState in a process globals slot, which a start function must
 * fill before regions can be mapped or reserved and which MappedMem_Stop clears. Mapping by name
 * follows the same steps in both roles: find or make a record, get an offset, check it against the
 * file, then call mmap.
 */
#include "runtime/mappedmem.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <new>
#include <string>

#include "misc/fatal.h"
#include "runtime/file.h"
#include "runtime/ipcseam.h"
#include "runtime/log.h"
#include "runtime/msg.h"
#include "runtime/procglobals.h"

namespace {

constexpr size_t kPage = 4096;
constexpr int64_t kNoOffset = -1;

struct MappedRegion {
  std::string name;
  void *address = nullptr;
  uint32_t size = 0;
  uint32_t flags = 0;
  bool inUse = false;
  // -1 while none is assigned (0 is a valid offset: the owner's first).
  int64_t offset = kNoOffset;
};

struct MappedMemState {
  std::list<MappedRegion> regions;  // newest first
  bool owner = false;
  MappedMemPageLockFn pageLock = nullptr;
  std::string backingPath;
  int fd = -1;
  // End of the space handed out so far, which is where the owner places its next region.
  int64_t allocated = 0;
};

constexpr int kMsgGetFileName = 190;
constexpr int kMsgReserveOffset = 191;

// The owner is the group's main process; without one there is nobody to ask.
char *IPCGetFileName() {
  IPCThread *owner = IPC_FindThreadByType(1);
  if (owner == nullptr) return nullptr;
  char *path = nullptr;
  int32_t unused = 0;
  if (ORKfer_Send(kMsgGetFileName, owner, &path, &unused) != IPC_SEND_REPLIED) {
    free(path);
    return nullptr;
  }
  return path;
}

int64_t IPCReserveOffset(const char *name, uint32_t size) {
  IPCThread *owner = IPC_FindThreadByType(1);
  // The message carries the size as a signed 32-bit number, so 2 GiB and more is refused before it
  // could turn negative.
  if (owner == nullptr || size > INT32_MAX) return kNoOffset;
  int32_t offset = -1;
  if (ORKfer_Send(kMsgReserveOffset, owner, name, static_cast<int32_t>(size), &offset) !=
      IPC_SEND_REPLIED) {
    return kNoOffset;
  }
  return offset;
}

const MappedMemPeerOps kIPCPeerOps = {IPCGetFileName, IPCReserveOffset};
const MappedMemPeerOps *peerOps = &kIPCPeerOps;

MappedMemState *State() {
  return static_cast<MappedMemState *>(ProcessGlobals_GetSlot(PROCESS_GLOBALS_MAPPED_MEM));
}

bool CreateState(bool owner, MappedMemPageLockFn callback) {
  auto *s = new (std::nothrow) MappedMemState;
  if (s == nullptr) {
    Msg_Append("@&!*@*@(msg.mem.noMem)Cannot allocate data structure for mapped memory.\n");
    return false;
  }
  s->owner = owner;
  s->pageLock = callback;
  if (owner) {
    char *path = nullptr;
    s->fd = File_OpenNewTemp("ram", &path);
    if (s->fd < 0) {
      Msg_Append("@&!*@*@(msg.memPosix.makeTempFailed)Cannot make temporary file for mapped "
                 "memory.\n");
      free(path);
      delete s;
      return false;
    }
    s->backingPath = path;
    free(path);
  } else {
    char *path = peerOps != nullptr ? peerOps->getFileName() : nullptr;
    s->fd = path != nullptr ? open(path, O_RDWR | O_CLOEXEC) : -1;
    if (s->fd < 0) {
      Msg_Append("@&!*@*@(msg.memPosix.tempFileOpenFailed)Cannot open temporary file \"%s\" for "
                 "mapped memory.\n",
                 path != nullptr ? path : "");
      free(path);
      delete s;
      return false;
    }
    free(path);
  }
  // Stored only once the file is open, so State() never returns a half-built state.
  ProcessGlobals_SetSlot(PROCESS_GLOBALS_MAPPED_MEM, s);
  return true;
}

// An offset from the owner must lie where a file can reach and be page
// aligned, else mapping it would be undefined or fail obscurely.
bool OffsetUsable(int64_t offset, uint32_t size) {
  return offset >= 0 && offset % static_cast<int64_t>(kPage) == 0 &&
         offset <= INT64_MAX - static_cast<int64_t>(size);
}

// Every byte of a shared region must lie inside the backing file: a page
// past its end is mapped all the same, and the first touch of it ends the
// process with SIGBUS. Returns null when the region fits, else why not.
const char *PastEndOfFile(int fd, int64_t offset, uint32_t size, char *why, size_t whySize) {
  // The returned text may lie in why, so the caller's buffer must live as long as the text is
  // used. OffsetUsable has to pass first, because it keeps the sum of offset and size from
  // overflowing.
  struct stat st;
  if (fstat(fd, &st) != 0) return strerror(errno);
  // Only a regular file has an end to map past.
  if (!S_ISREG(st.st_mode) || offset + static_cast<int64_t>(size) <= st.st_size) return nullptr;
  snprintf(why, whySize, "beyond the end of the file (%lld bytes)",
           static_cast<long long>(st.st_size));
  return why;
}

// The owner appends the region to the allocated space: starting from 0, a region of 5000 bytes
// gets offset 0 and is rounded up to 8192, where the next one begins. Unmapping does not give
// space back. For a non-owner the peer hook answers, and the caller has to check that answer.
int64_t ReserveFor(MappedMemState *s, const char *name, uint32_t size) {
  if (s->owner) {
    int64_t offset = s->allocated;
    // Whole pages, so that every region's offset can be mapped.
    int64_t rounded = (static_cast<int64_t>(size) + kPage - 1) & ~static_cast<int64_t>(kPage - 1);
    // The file must grow before the offset is given out, or a peer that maps it at once would fail
    // the PastEndOfFile check.
    if (ftruncate(s->fd, offset + rounded) != 0) NOT_IMPLEMENTED();
    s->allocated = offset + rounded;
    return offset;
  }
  return peerOps != nullptr ? peerOps->reserveOffset(name, size) : kNoOffset;
}

// A non-owner erases the record, which invalidates the iterator. The owner only marks it free and
// keeps its offset for a later mapping of the same name and size.
void UnmapRegion(MappedMemState *s, std::list<MappedRegion>::iterator it) {
  if (munmap(it->address, it->size) != 0) NOT_IMPLEMENTED();
  if (s->owner) {
    it->inUse = false;
  } else {
    s->regions.erase(it);
  }
}

}  // namespace

void MappedMem_SetPeerOps(const MappedMemPeerOps *ops) {
  peerOps = ops != nullptr ? ops : &kIPCPeerOps;
}

bool MappedMem_Start() { return CreateState(false, nullptr); }

bool MappedMem_StartOwner(MappedMemPageLockFn callback) { return CreateState(true, callback); }

// The descriptor can be closed before the regions are unmapped because mappings outlast it.
// Regions in use with MAPPED_MEM_KEEP stay mapped although their records are deleted, so
// MappedMem_Unmap can no longer release them.
void MappedMem_Stop() {
  MappedMemState *s = State();
  if (s == nullptr) return;
  if (s->fd >= 0) {
    if (s->owner) {
      // Emptying the file under a region that stays mapped would turn every
      // later access to it into a bus error; such a region keeps its pages.
      bool keptMapped = false;
      for (const MappedRegion &r : s->regions) {
        keptMapped = keptMapped || (r.inUse && (r.flags & MAPPED_MEM_KEEP) != 0);
      }
      if (!keptMapped) (void)ftruncate(s->fd, 0);
      close(s->fd);
      unlink(s->backingPath.c_str());
      s->backingPath.clear();
    } else {
      close(s->fd);
    }
    s->fd = -1;
  }
  for (auto it = s->regions.begin(); it != s->regions.end();) {
    // Fetched beforehand because UnmapRegion may erase the current element.
    auto next = std::next(it);
    if (it->inUse && (it->flags & MAPPED_MEM_KEEP) == 0) UnmapRegion(s, it);
    it = next;
  }
  if (s->owner) {
    s->regions.remove_if([](const MappedRegion &r) { return !r.inUse; });
  }
  delete s;
  ProcessGlobals_SetSlot(PROCESS_GLOBALS_MAPPED_MEM, nullptr);
}

// A free record of the same name is reused, and keeps its offset if the size is equal. A record
// still in use is passed over with a warning, and the name may then get a second record. The
// wanted address is only a hint to mmap, so callers must use the returned one; null means failure.
void *MappedMem_MapNamed(const char *name, uint32_t size, void *wanted, uint32_t flags) {
  MappedMemState *s = State();
  ASSERT(s != nullptr);
  ASSERT(size != 0);
  auto it = s->regions.begin();
  for (; it != s->regions.end(); ++it) {
    if (it->name != name) continue;
    if (!it->inUse) break;
    Log_Warn("MEM reallocating \"%s\" %d bytes\n", name, static_cast<int>(size));
  }
  if (it == s->regions.end()) {
    try {
      s->regions.emplace_front();
    } catch (const std::bad_alloc &) {
      return nullptr;
    }
    it = s->regions.begin();
    it->name = name;
  } else if (it->size != size) {
    // A different size needs a place of its own in the file.
    it->offset = kNoOffset;
  }
  it->size = size;
  it->flags = flags | MAPPED_MEM_SHARED;
  it->address = wanted;
  it->inUse = true;
  if (it->offset == kNoOffset) {
    int64_t offset = ReserveFor(s, name, size);
    // This catches the -1 of a failed reservation as well as an unusable answer from the peer.
    if (!OffsetUsable(offset, size)) {
      Log_Printf("MEM offset %lld for \"%s\" refused\n", static_cast<long long>(offset), name);
      s->regions.erase(it);
      return nullptr;
    }
    it->offset = offset;
  }
  char why[96];
  const char *refusal = PastEndOfFile(s->fd, it->offset, size, why, sizeof why);
  void *addr = MAP_FAILED;
  if (refusal == nullptr) {
    addr = mmap(wanted, size, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, it->offset);
    if (addr == MAP_FAILED) refusal = strerror(errno);
  }
  if (refusal != nullptr) {
    Msg_Append("@&!*@*@(msg.memPosix.mmapFileFailed)Could not mmap %d bytes of memory from file "
               "offset %d at %p: %s.\n",
               static_cast<int>(size), static_cast<int>(it->offset), wanted, refusal);
    s->regions.erase(it);
    return nullptr;
  }
  // MappedMem_Unmap looks regions up by this field, so it must hold the place mmap really chose.
  it->address = addr;
  if (flags & MAPPED_MEM_LOCK_PAGES) {
    // Only MappedMem_StartOwner takes a callback, so a process started with MappedMem_Start gets
    // here when it asks for locked pages.
    if (s->pageLock == nullptr) NOT_IMPLEMENTED();
    // The callback runs once for each page begun: 5000 bytes give offsets 0 and 4096. A single
    // refusal undoes the whole mapping.
    for (size_t off = 0; off < size; off += kPage) {
      void *page = static_cast<uint8_t *>(addr) + off;
      if (!s->pageLock(page, name)) {
        Msg_Append("@&!*@*@(msg.mem.lockFailed.page)Could not lock %d bytes of memory at %p "
                   "(page %p).\n",
                   static_cast<int>(size), addr, page);
        munmap(addr, size);
        s->regions.erase(it);
        return nullptr;
      }
    }
  }
  return addr;
}

// No record is kept, so MappedMem_Unmap cannot find the region and the caller has to munmap it.
// Failures return null without a message. Without MAPPED_MEM_SHARED, writes stay private to this
// process.
void *MappedMem_MapFromFd(const char *, uint32_t size, void *wanted, uint32_t flags, int fd,
                          int64_t offset) {
  char why[96];
  if (!OffsetUsable(offset, size) || PastEndOfFile(fd, offset, size, why, sizeof why) != nullptr) {
    return nullptr;
  }
  void *addr = mmap(wanted, size, PROT_READ | PROT_WRITE,
                    (flags & MAPPED_MEM_SHARED) ? MAP_SHARED : MAP_PRIVATE, fd, offset);
  return addr == MAP_FAILED ? nullptr : addr;
}

// The address must be the exact start of a region in use; for any other value nothing happens.
void MappedMem_Unmap(void *address) {
  MappedMemState *s = State();
  ASSERT(s != nullptr);
  for (auto it = s->regions.begin(); it != s->regions.end(); ++it) {
    if (it->inUse && it->address == address) {
      UnmapRegion(s, it);
      return;
    }
  }
}

// A repeated request for a name gets the recorded offset again, which is how several processes
// reach the same pages. The new record has no address, since nothing is mapped here.
int64_t MappedMem_ReserveOffset(const char *name, uint32_t size) {
  MappedMemState *s = State();
  ASSERT(s != nullptr);
  for (MappedRegion &r : s->regions) {
    if (r.name == name && r.offset != kNoOffset) return r.offset;
  }
  try {
    s->regions.emplace_front();
  } catch (const std::bad_alloc &) {
    return -1;
  }
  MappedRegion &r = s->regions.front();
  r.name = name;
  r.size = size;
  // Being in use keeps MappedMem_MapNamed from taking over the record and MappedMem_Reset from
  // dropping it.
  r.inUse = true;  // handed out
  r.offset = ReserveFor(s, name, size);
  return r.offset;
}

void MappedMem_ForEach(MappedMemForEachFn fn, void *data) {
  MappedMemState *s = State();
  if (s == nullptr) return;
  for (MappedRegion &r : s->regions) fn(r.name.c_str(), r.address, r.size, r.flags, data);
}

char *MappedMem_BackingPath() {
  MappedMemState *s = State();
  ASSERT(s != nullptr);
  return strdup(s->backingPath.c_str());
}

// Gives up the owner role but leaves the file open and the regions in use mapped. A later
// MappedMem_Stop then closes the file without emptying or unlinking it, and new offsets come from
// the peer hooks.
void MappedMem_Reset() {
  MappedMemState *s = State();
  if (s == nullptr) return;
  s->regions.remove_if([](const MappedRegion &r) { return !r.inUse; });
  s->owner = false;
  s->pageLock = nullptr;
  s->allocated = -1;
}

// Only the file's name goes away: the open descriptor and existing mappings keep working, but no
// other process can open the file by this path any more.
void MappedMem_RemoveBacking() {
  MappedMemState *s = State();
  if (s == nullptr || !s->owner) return;
  unlink(s->backingPath.c_str());
  s->backingPath.clear();
}

int64_t MappedMemOffsetOf(const char *name) {
  MappedMemState *s = State();
  if (s == nullptr) return -1;
  // The list is newest first, so the latest of several records with one name answers.
  for (MappedRegion &r : s->regions) {
    if (r.name == name) return r.offset;
  }
  return -1;
}
