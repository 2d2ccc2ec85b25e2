// Mapped memory regions: named regions that the processes of one virtual
// machine map from one backing file so that they share memory. The owner
// creates the backing file and hands out offsets; the others ask the owner
// for its path and for offsets over IPC (or through the peer hooks below).
// The Mem row of the PowerOn module table starts and stops it. It never maps
// a region that the owner's answer puts outside the backing file.
#pragma once

#include <cstdint>

constexpr uint32_t MAPPED_MEM_LOCK_PAGES = 0x1;
constexpr uint32_t MAPPED_MEM_SHARED = 0x2;
constexpr uint32_t MAPPED_MEM_KEEP = 0x200;

typedef bool (*MappedMemPageLockFn)(void *address, const char *name);
typedef void (*MappedMemForEachFn)(const char *name, void *address, uint32_t size, uint32_t flags,
                                   void *data);

// What a non-owner asks the owner (messages 190 and 191). By default the
// group's main process is asked over IPC; without one (no owner to ask) a
// non-owner cannot start. Null restores the default.
struct MappedMemPeerOps {
  // The backing file's path (heap string), or null.
  char *(*getFileName)();
  // The offset reserved for the named region, or -1.
  int64_t (*reserveOffset)(const char *name, uint32_t size);
};
void MappedMem_SetPeerOps(const MappedMemPeerOps *ops);

bool MappedMem_Start();
bool MappedMem_StartOwner(MappedMemPageLockFn callback);
void MappedMem_Stop();
void *MappedMem_MapNamed(const char *name, uint32_t size, void *wanted, uint32_t flags);
void *MappedMem_MapFromFd(const char *name, uint32_t size, void *wanted, uint32_t flags, int fd,
                          int64_t offset);
void MappedMem_Unmap(void *address);
int64_t MappedMem_ReserveOffset(const char *name, uint32_t size);
void MappedMem_ForEach(MappedMemForEachFn fn, void *data);
// A heap copy of the backing file's path (fatal check that the module runs).
char *MappedMem_BackingPath();
void MappedMem_Reset();
void MappedMem_RemoveBacking();
// The offset of the named region's record, or -1 (for tests).
int64_t MappedMemOffsetOf(const char *name);
