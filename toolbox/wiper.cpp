/*
 * Wipes free space as a state machine that the caller drives by calling Wiper_Step repeatedly on
 * the state from Wiper_Start. Each step first measures the file system, then either creates a file
 * or appends zero blocks to the newest one, and a full file sends the next step back to creating.
 * The files stay open on a list in the state, so the space remains taken until Wiper_FreeState
 * closes them. A step that fails or finishes frees the state itself, so the caller must not step
 * or abort it afterwards.
 */
#include "wiper.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Stop when this little is left.
constexpr uint64_t kLinuxReserve = 0x500000;
constexpr uint64_t kDefaultLinuxMax = 0x7fffffff;
constexpr uint64_t kDefaultBsdFull = 0x80000000ull;

uint64_t gLinuxMax = kDefaultLinuxMax;
uint64_t gBsdFull = kDefaultBsdFull;

// f_blocks, f_bfree and f_bavail are counted in f_frsize units, so that is the block size to
// multiply them by.
bool WiperStatvfs(const char *mountPoint, WiperSpace *space) {
  struct statvfs st;
  if (statvfs(mountPoint, &st) != 0) return false;
  space->blockSize = st.f_frsize;
  space->blocks = st.f_blocks;
  space->freeBlocks = st.f_bfree;
  space->availBlocks = st.f_bavail;
  return true;
}

WiperSpaceProvider gSpace = WiperStatvfs;

}  // namespace

void WiperSetSpaceProvider(WiperSpaceProvider provider) {
  gSpace = provider != nullptr ? provider : WiperStatvfs;
}

void WiperSetFileLimits(uint64_t linuxMax, uint64_t bsdFull) {
  gLinuxMax = linuxMax != 0 ? linuxMax : kDefaultLinuxMax;
  gBsdFull = bsdFull != 0 ? bsdFull : kDefaultBsdFull;
}

uint64_t WiperBsdFileFullSize() { return gBsdFull; }

// Asks whether one more whole block would pass the limit. With the default of 2147483647 a file
// takes 32767 blocks (2147418112 bytes); another 65536 would make 2147483648, so it counts as
// full.
bool WiperLinuxFileFull(uint64_t written) { return written + kWiperBlockSize > gLinuxMax; }

// Runs from 0 to 99, leaving 100 to mean finished: 250 free of 1000 gives 99 - 24 = 75. totalBytes
// must not be zero, which Wiper_GetSpace ensures.
unsigned WiperProgress(uint64_t freeBytes, uint64_t totalBytes) {
  return static_cast<unsigned>(99 - (freeBytes * 99) / totalBytes);
}

// The record is allocated without initialisation, so each field has to be set here. The caller
// owns the result until a step frees it or it is aborted.
Wiper_State *Wiper_Start(const Partition *partition) {
  auto *state = new (std::nothrow) Wiper_State;
  if (state == nullptr) return nullptr;
  state->zeros = new (std::nothrow) unsigned char[kWiperBlockSize]();
  if (state->zeros == nullptr) {
    delete state;
    return nullptr;
  }
  state->state = WIPER_CREATE;
  // Copies the full NATIVE_MAX_PATH bytes, whatever the string's length, so the source array must
  // be at least that large.
  memcpy(state->mountPoint, partition->mountPoint, NATIVE_MAX_PATH);
  state->mountPoint[NATIVE_MAX_PATH - 1] = 0;
  state->counter = 0;
  state->files = nullptr;
  state->euid = geteuid();
  return state;
}

// Root's free figure includes the blocks reserved for root, other users' does not. On failure
// neither output is written.
const char *Wiper_GetSpace(const Wiper_State *state, uint64_t *freeBytes, uint64_t *totalBytes) {
  WiperSpace space{};
  // A file system without blocks would divide the progress by zero.
  if (!gSpace(state->mountPoint, &space) || space.blocks == 0 || space.blockSize == 0) {
    return "Unable to statfs() the mount point";
  }
  *freeBytes = space.blockSize * (state->euid == 0 ? space.freeBlocks : space.availBlocks);
  *totalBytes = space.blockSize * space.blocks;
  return "";
}

void Wiper_FreeState(Wiper_State *state) {
  WiperFile *file = state->files;
  while (file != nullptr) {
    // The link is read before the record holding it is deleted.
    WiperFile *older = file->next;
    FileIO_CloseFile(&file->fd);
    delete file;
    file = older;
  }
  delete[] state->zeros;
  delete state;
}

const char *Wiper_Abort(Wiper_State *state) {
  Wiper_FreeState(state);
  return "";
}

// On failure only the new record is freed; the state stays valid and is left to the caller.
const char *WiperCreateFile(Wiper_State *state, const char *separator) {
  auto *file = new (std::nothrow) WiperFile;
  if (file == nullptr) return "Not enough memory";
  file->written = 0;
  file->next = nullptr;
  FileIO_Reset(&file->fd);
  for (;;) {
    int length = snprintf(file->path, sizeof file->path, "%s%swiper%u", state->mountPoint,
                          separator, state->counter);
    // Advances on every attempt, so a name that already exists is skipped: if wiper0 is taken, the
    // loop goes on to wiper1.
    state->counter++;
    if (length < 0 || static_cast<size_t>(length) >= sizeof file->path) {
      // A shortened name could land outside the mount point, and every later
      // number would be shortened to the same name: the step fails instead.
      fputs("NATIVE_MAX_PATH is too small\n", stderr);
      delete file;
      return "NATIVE_MAX_PATH is too small";
    }
    FileIOResult result =
        FileIO_OpenPath(&file->fd, file->path, FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_DELETE_ASAP,
                        FILEIO_OPEN_CREATE_SAFE);
    if (result == FILEIO_SUCCESS) break;
    if (result != FILEIO_OPEN_ERROR_EXIST) {
      delete file;
      return "error.create";
    }
  }
  file->next = state->files;
  state->files = file;
  state->state = WIPER_FILL;
  return "";
}

const char *Wiper_Step(Wiper_State *state, unsigned *progress) {
  uint64_t freeBytes = 0;
  uint64_t totalBytes = 0;
  const char *error = Wiper_GetSpace(state, &freeBytes, &totalBytes);
  if (*error != 0) {
    Wiper_FreeState(state);
    return error;
  }
  // Checked once per step, before writing. A fill step adds at most 32 blocks of 65536 bytes, 2
  // MiB, so one begun just above the 5 MiB reserve still leaves about 3 MiB of it.
  if (freeBytes <= kLinuxReserve) {
    Wiper_FreeState(state);
    *progress = 100;
    return "";
  }
  if (state->state == WIPER_CREATE) {
    error = WiperCreateFile(state, "/");
    if (*error != 0) {
      Wiper_FreeState(state);
      return error;
    }
  } else {
    // Never null here, because only WiperCreateFile switches to filling, after it has pushed a
    // file.
    WiperFile *file = state->files;
    for (int i = 0; i < kWiperBlocksPerStep; i++) {
      if (WiperLinuxFileFull(file->written)) {
        state->state = WIPER_CREATE;
        break;
      }
      if (FileIO_WriteAll(&file->fd, state->zeros, kWiperBlockSize, nullptr) != FILEIO_SUCCESS) {
        Wiper_FreeState(state);
        return "Unable to write to a wiper file";
      }
      file->written += kWiperBlockSize;
    }
  }
  *progress = WiperProgress(freeBytes, totalBytes);
  // The progress comes from the measurement at the start of the step, so what this step wrote
  // shows up in the next one.
  return "";
}
