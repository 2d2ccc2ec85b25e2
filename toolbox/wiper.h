// Wiper: fills a partition's free space with zeros in short steps, through
// wiper files that are unlinked as soon as they are created, until a small
// reserve is left; closing the files gives the space back at once. Owns the
// Wiper_State and WiperFile records and the free-space seam; the FreeBSD
// steps live in FreeBSD/nativeBSD over the same records.
// Callers: the wiper Tcl commands (partitioncmds), nativeBSD, tests.
// Never: write outside the mount point it was given, keep a file's name on
// disk, or point into a partition list (the state keeps its own copy of the
// mount point, so the list may be closed during a wipe).
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "runtime/fileio.h"
#include "toolbox/partition.h"

constexpr uint32_t kWiperBlockSize = 65536;
constexpr int kWiperBlocksPerStep = 32;

struct WiperFile {
  char path[NATIVE_MAX_PATH];
  FileIODescriptor fd;
  uint64_t written;  // bytes written so far
  WiperFile *next;   // the next older file
};

enum WiperStep : uint32_t {
  WIPER_CREATE = 0,  // the next step creates a wiper file
  WIPER_FILL = 1,    // the next step fills the newest one
};

struct Wiper_State {
  uint32_t state;
  char mountPoint[NATIVE_MAX_PATH];
  uint32_t counter;  // number of the next wiper file name
  WiperFile *files;  // newest first
  unsigned char *zeros;  // kWiperBlockSize zero bytes
  uid_t euid;        // effective user at the start
};

// A new state for the partition (state 0, counter 0, no files), or nullptr
// when memory is short.
Wiper_State *Wiper_Start(const Partition *partition);

// Free and total bytes of the state's mount point; "" on success, else
// "Unable to statfs() the mount point" (also for a file system that reports
// no blocks at all).
const char *Wiper_GetSpace(const Wiper_State *state, uint64_t *freeBytes, uint64_t *totalBytes);

// One step; "" with the progress (0 to 100) or an error text. At 100 and on
// every error the state has been freed.
const char *Wiper_Step(Wiper_State *state, unsigned *progress);

// Closes every wiper file (their space comes back) and frees the state.
void Wiper_FreeState(Wiper_State *state);

// Wiper_FreeState; returns "".
const char *Wiper_Abort(Wiper_State *state);

// Step pieces the FreeBSD form shares.
// Opens the next free wiper file name "<mount point><separator>wiper<n>";
// "" on success (the file is pushed as the newest), else the error text.
const char *WiperCreateFile(Wiper_State *state, const char *separator);
// A file no longer takes a block (Linux: it would pass 0x7fffffff bytes).
bool WiperLinuxFileFull(uint64_t written);
// The progress of a step that measured these byte counts.
unsigned WiperProgress(uint64_t freeBytes, uint64_t totalBytes);

// The free-space provider's view of a file system.
struct WiperSpace {
  uint64_t blockSize;
  uint64_t blocks;
  uint64_t freeBlocks;   // free for root
  uint64_t availBlocks;  // free for other users
};
// Returns false when the file system cannot be examined.
using WiperSpaceProvider = bool (*)(const char *mountPoint, WiperSpace *space);

// Internal seams: the free-space provider (statvfs) and the file size limits
// (Linux: most bytes a file may hold, 0x7fffffff; FreeBSD: size at which a
// file is full, 2^31); nullptr and 0 restore the real ones.
void WiperSetSpaceProvider(WiperSpaceProvider provider);
void WiperSetFileLimits(uint64_t linuxMax, uint64_t bsdFull);
uint64_t WiperBsdFileFullSize();
