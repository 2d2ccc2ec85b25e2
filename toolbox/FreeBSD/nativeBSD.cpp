/*
 * Lists mounted file systems with a verdict on whether each can be wiped, and fills free space one
 * step at a time. Partition_Open turns the system's mount table into a list through Classify.
 * Wiper_Step alternates between creating a file and filling it until little space remains. The
 * wiper functions here own the state's end of life: completion, an error or an abort frees it, and
 * the caller must then drop its pointer.
 */
#include "nativeBSD.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "toolbox/FreeBSD/bsd_mount.h"

namespace nativeBSD {

namespace {

// 22 MiB (23068672 bytes). Wiper_Step counts the work as finished once free space is at or below
// this.
constexpr uint64_t kBsdReserve = 0x1600000;

// The system library's assertion report, naming this module, and an
// abnormal end.
#define BSD_ASSERT(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      fprintf(stderr, "assertion \"%s\" failed: file \"%s\", line %d\n", #cond,          \
              "toolbox/FreeBSD/nativeBSD.cpp", __LINE__);                                \
      abort();                                                                           \
    }                                                                                    \
  } while (0)

struct BsdTypeRow {
  const char *fsType;
  PartitionType type;
};
const BsdTypeRow kWipeableTypes[] = {
    {"ufs", PARTITION_UFS},
    {"ext2fs", PARTITION_EXT2},
    {"msdos", PARTITION_FAT},
    {"ntfs", PARTITION_NTFS},
};

struct BsdCommentRow {
  const char *fsType;
  const char *comment;
};
const BsdCommentRow kRefusedTypes[] = {
    {"swap", "Swap partition"},
    {"procfs", "Proc partition"},
};

// The first matching rule wins, so a read-only network mount is reported as "Not writable", not as
// remote. An empty comment marks a file system that can be wiped, and only then is the type set.
// Type names must match exactly: "ext4" is in neither table and ends as unknown.
void Classify(Partition *partition, const BsdStatfs &fs) {
  if ((fs.f_flags & BSD_MNT_RDONLY) != 0) {
    partition->comment = "Not writable";
    return;
  }
  if ((fs.f_flags & BSD_MNT_LOCAL) == 0) {
    partition->comment = "Remote filesystem";
    return;
  }
  for (const BsdCommentRow &row : kRefusedTypes) {
    if (strcmp(fs.f_fstypename, row.fsType) == 0) {
      partition->comment = row.comment;
      return;
    }
  }
  for (const BsdTypeRow &row : kWipeableTypes) {
    if (strcmp(fs.f_fstypename, row.fsType) == 0) {
      partition->comment = "";
      partition->type = row.type;
      return;
    }
  }
  partition->comment = "Unknown filesystem. Contact Pellor";
}

}  // namespace

// The limit is tested before a block is written, so a file can pass it by less than one block.
// With a limit of 10 and blocks of 4, writing stops at 12.
bool FileFull(uint64_t written) { return written >= WiperBsdFileFullSize(); }

// Gives the caller a complete list to release with Partition_FreeList, or null after a message on
// standard error. One failing entry discards the whole list. The mount array belongs to
// Bsd_GetMntInfo and is not freed here.
Partition_List *Partition_Open() {
  auto *list = new (std::nothrow) Partition_List;
  if (list == nullptr) {
    fputs("Partition_Open: Not enough memory\n", stderr);
    return nullptr;
  }
  BsdStatfs *mounts = nullptr;
  int count = Bsd_GetMntInfo(&mounts, BSD_MNT_NOWAIT);
  const char *failure = nullptr;
  // An empty table counts as a failure too.
  if (count <= 0) failure = "Partition_Open: Unable to getmntinfo()\n";
  for (int i = 0; failure == nullptr && i < count; i++) {
    Partition partition{};
    size_t length = strlen(mounts[i].f_mntonname);
    // The copy below includes the terminating zero, so the longest accepted path has
    // NATIVE_MAX_PATH - 1 bytes.
    if (length >= NATIVE_MAX_PATH) {
      failure = "NATIVE_MAX_PATH is too small.\n";
      break;
    }
    memcpy(partition.mountPoint, mounts[i].f_mntonname, length + 1);
    Classify(&partition, mounts[i]);
    try {
      list->partitions.push_back(partition);
    } catch (const std::bad_alloc &) {
      failure = "Partition_Open: Not enough memory\n";
    }
  }
  if (failure != nullptr) {
    fputs(failure, stderr);
    Partition_FreeList(list);
    return nullptr;
  }
  return list;
}

// The global function of the same name does the freeing; the leading :: keeps this wrapper from
// calling itself.
void Wiper_FreeState(Wiper_State *state) {
  BSD_ASSERT(state != nullptr);
  ::Wiper_FreeState(state);
}

const char *Wiper_Abort(Wiper_State *state) {
  BSD_ASSERT(state != nullptr);
  nativeBSD::Wiper_FreeState(state);
  return "";
}

// Returns an empty string when the step went well and the error text otherwise; progress is not
// written on an error. Space is measured again at the start of each step.
const char *Wiper_Step(Wiper_State *state, unsigned *progress) {
  BSD_ASSERT(state != nullptr);
  uint64_t freeBytes = 0;
  uint64_t totalBytes = 0;
  const char *error = Wiper_GetSpace(state, &freeBytes, &totalBytes);
  if (*error != 0) {
    nativeBSD::Wiper_FreeState(state);
    return error;
  }
  if (freeBytes <= kBsdReserve) {
    nativeBSD::Wiper_FreeState(state);
    *progress = 100;
    return "";
  }
  switch (state->state) {
    case WIPER_CREATE:
      // "/" after the mount point even for the root: "//wiper0".
      error = WiperCreateFile(state, "/");
      if (*error != 0) {
        nativeBSD::Wiper_FreeState(state);
        return error;
      }
      break;
    case WIPER_FILL: {
      WiperFile *file = state->files;
      for (int i = 0; i < kWiperBlocksPerStep; i++) {
        if (FileFull(file->written)) {
          // The break leaves only the block loop. The step still reports progress, and the next
          // call creates another file.
          state->state = WIPER_CREATE;
          break;
        }
        if (FileIO_WriteAll(&file->fd, state->zeros, kWiperBlockSize, nullptr) != FILEIO_SUCCESS) {
          nativeBSD::Wiper_FreeState(state);
          return "Unable to write to a wiper file";
        }
        file->written += kWiperBlockSize;
      }
      break;
    }
    default:
      // Prints the unexpected value first, since the assertion below shows only its condition
      // before it aborts.
      fprintf(stderr, "state is %u\n", state->state);
      BSD_ASSERT(state->state == WIPER_CREATE || state->state == WIPER_FILL);
  }
  *progress = WiperProgress(freeBytes, totalBytes);
  return "";
}

}  // namespace nativeBSD
