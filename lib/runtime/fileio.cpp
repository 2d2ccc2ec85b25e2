// File I/O on POSIX descriptors with write coalescing. Many small pieces of a
// vectored transfer are gathered into one buffer so that the kernel sees one
// large transfer; the settings come from the configuration once per process.
#include "runtime/fileio.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "misc/fatal.h"
#include "misc/iovector.h"
#include "misc/str.h"
#include "runtime/config.h"
#include "runtime/cred.h"
#include "runtime/filelock.h"
#include "runtime/log.h"

namespace {

// Opens, closes, positions and transfers on POSIX descriptors, with reads and writes going through
// a replaceable table of system calls that starts out as the real ones. An open may take a lock
// first and keeps its path in the descriptor, so that a failed open or the close can give it back.
// Vectored transfers pass through a Coalescer, which either lends out the caller's pieces or
// stands in one buffer for them; after a read that buffer is scattered back. Call table and
// coalescing settings are process-wide, so the two setters affect transfers on every descriptor.
const FileIOPlatform kRealPlatform = {
    ::readv, ::writev, ::pread, ::pwrite, ::read, ::write,
};
FileIOPlatform gPlatform = kRealPlatform;

// Thresholds that decide when an unforced vectored transfer is copied into one buffer.
struct CoalesceSettings {
  // Set once the values are final, whether they came from the configuration or from
  // FileIOSetCoalesceSettings.
  bool loaded = false;
  bool enable = true;
  // A transfer needs more pieces than this: with 5, five pieces go out as they are and six may be
  // gathered.
  int32_t count = 5;
  // The average piece must be smaller than this many bytes.
  int32_t size = 16384;
};
CoalesceSettings gCoalesce;

std::atomic<bool> gBufferedNoticeLogged{false};

// The open flags of each open action.
const int kOpenActionFlags[] = {
    0,                  // open an existing file
    O_TRUNC,            // open an existing file and empty it
    O_CREAT,            // open, creating it when missing
    O_CREAT | O_EXCL,   // create; fail when it exists
    O_CREAT | O_TRUNC,  // create, or empty it when it exists
};

// Runs from each Coalescer, but only the first call reads the configuration; later configuration
// changes have no effect here.
void LoadCoalesceSettings() {
  if (gCoalesce.loaded) return;
  gCoalesce.enable = Config_GetBool(true, "filePosix.coalesce.enable");
  gCoalesce.count = Config_GetLong(5, "filePosix.coalesce.count");
  gCoalesce.size = Config_GetLong(16384, "filePosix.coalesce.size");
  gCoalesce.loaded = true;
}

size_t SumLengths(const IOVectorEntry *entries, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += entries[i].iov_len;
  return total;
}

// The one-buffer form of a vectored transfer, when the pieces are many and
// small (or the caller forces it). Owns the buffer.
class Coalescer {
 public:
  // Leaves buf_ null to pass the caller's pieces through, or fills single_ to replace them. With
  // the defaults, 8 pieces totalling 32768 bytes average 4096 and are gathered; 6 pieces totalling
  // 98304 average exactly 16384 and are not. Forcing skips the thresholds, but a single piece is
  // still used in place.
  Coalescer(const IOVectorEntry *entries, int count, size_t total, bool forced, bool isWrite)
      : entries_(entries), count_(count) {
    LoadCoalesceSettings();
    if (count <= 1) return;
    if (!forced && (!gCoalesce.enable || count <= gCoalesce.count ||
                    total / static_cast<size_t>(count) >= static_cast<size_t>(gCoalesce.size))) {
      return;
    }
    // malloc(0) may return null, which active() would take as no coalescing, so at least one byte
    // is requested.
    buf_ = static_cast<uint8_t *>(malloc(total > 0 ? total : 1));
    ASSERT_MEM_ALLOC(buf_);
    // Only a write needs the bytes up front; for a read the transfer fills the buffer and
    // ScatterBack distributes it.
    if (isWrite) IOVector_Gather(entries, static_cast<uint32_t>(count), buf_, total);
    single_.iov_base = buf_;
    single_.iov_len = total;
  }
  ~Coalescer() { free(buf_); }
  // A copy would free the same buffer twice.
  Coalescer(const Coalescer &) = delete;
  Coalescer &operator=(const Coalescer &) = delete;

  bool active() const { return buf_ != nullptr; }
  const IOVectorEntry *entries() const { return active() ? &single_ : entries_; }
  int count() const { return active() ? 1 : count_; }
  // After a read: hands the bytes read back to the caller's pieces.
  void ScatterBack(size_t bytesRead) {
    // Takes the count actually read, so a short transfer hands back just the bytes that arrived.
    // Without a buffer the bytes already lie in the caller's pieces.
    if (active()) IOVector_Scatter(buf_, bytesRead, entries_, static_cast<uint32_t>(count_));
  }

 private:
  // Borrowed: the caller's array must outlive this object, since ScatterBack still reads it after
  // the transfer.
  const IOVectorEntry *entries_;
  int count_;
  uint8_t *buf_ = nullptr;
  IOVectorEntry single_{};
};

// Drops the first `done` bytes from the front of a mutable vector (a read may
// stop anywhere).
void Advance(std::vector<IOVectorEntry> *vec, size_t *first, size_t done) {
  // With lengths 4, 4, 8 and 6 bytes done, the first entry is passed, leaving 2; the second then
  // starts 2 bytes later with length 2.
  while (*first < vec->size() && done >= (*vec)[*first].iov_len) {
    done -= (*vec)[*first].iov_len;
    ++*first;
  }
  if (done > 0 && *first < vec->size()) {
    IOVectorEntry &e = (*vec)[*first];
    e.iov_base = static_cast<uint8_t *>(e.iov_base) + done;
    e.iov_len -= done;
  }
}

// readv and writev reject more than IOV_MAX entries in one call, so a longer vector goes out in
// several rounds of the caller's loop.
int CallCount(const std::vector<IOVectorEntry> &vec, size_t first) {
  return static_cast<int>(std::min<size_t>(vec.size() - first, IOV_MAX));
}

// Drops entries of length 0 from the front, so that a transfer of 0 bytes
// only ever means end of file.
void SkipEmpty(const std::vector<IOVectorEntry> &vec, size_t *first) {
  while (*first < vec.size() && vec[*first].iov_len == 0) ++*first;
}

// Gives back the lock an open took (shared unless opened for writing) and
// empties the descriptor; errno is kept for the caller's report.
void ReleaseLockAndReset(FileIODescriptor *fd) {
  // Releasing the lock and freeing the path may both change errno.
  int err = errno;
  if (fd->lockPath != nullptr) {
    FileLock_Release(fd->lockPath, (fd->flags & FILEIO_OPEN_ACCESS_WRITE) == 0);
    free(fd->lockPath);
  }
  FileIO_Reset(fd);
  errno = err;
}

}  // namespace

// Overwrites the fields without closing or freeing anything, so a descriptor that still owns a
// file or lock path must go through FileIO_CloseFile instead.
void FileIO_Reset(FileIODescriptor *fd) {
  fd->posix = -1;
  fd->flags = 0;
  fd->lockPath = nullptr;
}

bool FileIO_IsOpen(const FileIODescriptor *fd) { return fd->posix != -1; }

// Adopts an already open descriptor, translating its open flags into access flags. No lock path is
// recorded, so closing it later releases no lock.
FileIODescriptor FileIO_WrapFd(int posix, int openFlags) {
  FileIODescriptor fd;
  FileIO_Reset(&fd);
  fd.posix = posix;
  // The access mode is a value under a mask, not a set of bits: O_RDONLY is 0 and could not be
  // tested for with a plain AND.
  switch (openFlags & O_ACCMODE) {
    case O_RDWR:
      fd.flags = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
      break;
    case O_WRONLY:
      fd.flags = FILEIO_OPEN_ACCESS_WRITE;
      break;
    default:
      fd.flags = FILEIO_OPEN_ACCESS_READ;
      break;
  }
  // On Linux O_SYNC contains the O_DSYNC bit, so the whole mask is compared; O_DSYNC alone must
  // not count as sync.
  if ((openFlags & O_SYNC) == O_SYNC) fd.flags |= FILEIO_OPEN_SYNC;
  return fd;
}

// On failure the descriptor ends up reset, any lock taken is released and errno still names the
// cause. The descriptor is reset at entry too, so it must not own an open file.
FileIOResult FileIO_OpenPath(FileIODescriptor *fd, const char *path, uint32_t access,
                             FileIOOpenAction action) {
  ASSERT(fd != nullptr && path != nullptr);
  ASSERT(action >= FILEIO_OPEN && action <= FILEIO_OPEN_CREATE_EMPTY);
  FileIO_Reset(fd);

  // The lock comes before open() because an action with O_TRUNC would otherwise empty a file that
  // another process holds.
  if (access & FILEIO_OPEN_LOCKED) {
    bool shared = (access & FILEIO_OPEN_ACCESS_WRITE) == 0;
    // Both 0 (held elsewhere) and -1 (error) end here; lockPath is still null, so nothing gets
    // released.
    if (FileLock_Acquire(path, shared) <= 0) {
      Log_Warn("FILEIO: Failed to get a lock for file '%s'.\n", path);
      FileIO_Reset(fd);
      return FILEIO_LOCK_FAILED;
    }
    fd->lockPath = UTIL_SAFE_STRDUP(path);
  }

  if (access & FILEIO_OPEN_UNBUFFERED) {
    access &= ~FILEIO_OPEN_UNBUFFERED;
    // exchange() lets just one caller see false, even when several threads open at once.
    if (!gBufferedNoticeLogged.exchange(true)) Log_Printf("FILEIO: Reverting to buffered IO.\n");
  }
  // Stored before the open is tried, since ReleaseLockAndReset reads the write bit from here to
  // release the same kind of lock that was taken.
  fd->flags = access;

  int flags;
  if ((access & FILEIO_OPEN_ACCESS_READ) && (access & FILEIO_OPEN_ACCESS_WRITE)) {
    flags = O_RDWR;
  } else if (access & FILEIO_OPEN_ACCESS_WRITE) {
    flags = O_WRONLY;
  } else {
    flags = O_RDONLY;
  }
  if (access & FILEIO_OPEN_NONBLOCK) flags |= O_NONBLOCK;
  flags |= O_LARGEFILE | kOpenActionFlags[action];
  if (access & FILEIO_OPEN_SYNC) flags |= O_SYNC;

  int posix;
  if (access & FILEIO_OPEN_PRIVILEGED) {
    // Root is held for the open() alone; the unlink below runs with the restored identity. errno
    // is carried across the drop because the error mapping depends on it.
    CredRaised saved = CredRaiseRoot();
    posix = open(path, flags, 0600);
    int err = errno;
    CredDropRoot(saved);
    errno = err;
  } else {
    posix = open(path, flags, 0600);
  }

  auto fail = [&](FileIOResult result) {
    ReleaseLockAndReset(fd);
    return result;
  };

  if (posix < 0) {
    if (errno == EEXIST) return fail(FILEIO_OPEN_ERROR_EXIST);
    if (errno == ENOENT) return fail(FILEIO_FILE_NOT_FOUND);
    return fail(FILEIO_ERROR);
  }
  // Unlinking removes just the name; the file itself lives on until its last descriptor is closed.
  if ((access & FILEIO_OPEN_DELETE_ASAP) && unlink(path) != 0) {
    int err = errno;
    close(posix);
    errno = err;
    return fail(FILEIO_ERROR);
  }
  // Set last, so FileIO_IsOpen is true only after a complete success.
  fd->posix = posix;
  return FILEIO_SUCCESS;
}

// Closes before unlocking, so that the next lock holder does not overlap with this descriptor. The
// descriptor is reset even when close() fails, and errno from close() survives.
int FileIO_CloseFile(FileIODescriptor *fd) {
  int rc = close(fd->posix);
  ReleaseLockAndReset(fd);
  return rc == 0 ? 0 : -1;
}

// Loops over short reads until size bytes are in. If 16 bytes are asked for and 10 remain, the
// next read returns 0 and the result is FILEIO_READ_ERROR_EOF with *actual 10. A size of 0
// succeeds without a system call.
FileIOResult FileIO_ReadAll(FileIODescriptor *fd, void *buf, size_t size, size_t *actual) {
  uint8_t *p = static_cast<uint8_t *>(buf);
  size_t done = 0;
  FileIOResult result = FILEIO_SUCCESS;
  while (done < size) {
    ssize_t n = gPlatform.read(fd->posix, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = FILEIO_ERROR;
      break;
    }
    if (n == 0) {
      result = FILEIO_READ_ERROR_EOF;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (actual != nullptr) *actual = done;
  return result;
}

// Resumes after short writes, unlike the vectored writes below; on failure *actual tells how much
// was taken.
FileIOResult FileIO_WriteAll(FileIODescriptor *fd, const void *buf, size_t size, size_t *actual) {
  const uint8_t *p = static_cast<const uint8_t *>(buf);
  size_t done = 0;
  FileIOResult result = FILEIO_SUCCESS;
  while (done < size) {
    ssize_t n = gPlatform.write(fd->posix, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = FILEIO_ERROR;
      break;
    }
    if (n == 0) {  // nothing taken and no reason given: do not spin
      errno = ENOSPC;
      result = FILEIO_ERROR;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (actual != nullptr) *actual = done;
  return result;
}

// Returns the new absolute position, whatever the origin, or -1 with errno set.
int64_t FileIO_SetPosition(FileIODescriptor *fd, int64_t offset, FileIOSeekOrigin origin) {
  int whence;
  switch (origin) {
    case FILEIO_SEEK_BEGIN: whence = SEEK_SET; break;
    case FILEIO_SEEK_CURRENT: whence = SEEK_CUR; break;
    case FILEIO_SEEK_END: whence = SEEK_END; break;
    default:
      errno = EINVAL;
      return -1;
  }
  off_t pos = lseek(fd->posix, static_cast<off_t>(offset), whence);
  return pos < 0 ? -1 : static_cast<int64_t>(pos);
}

int64_t FileIO_Size(const FileIODescriptor *fd) {
  struct stat st;
  if (fstat(fd->posix, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Growing the file adds zero bytes; the file position stays where it was.
bool FileIO_SetSize(FileIODescriptor *fd, uint64_t size) {
  return ftruncate(fd->posix, static_cast<off_t>(size)) == 0;
}

int FileIO_Flush(FileIODescriptor *fd) {
  // This descriptor's own result: a machine-wide sync() says nothing about
  // whether this file reached the disk.
  if (Config_GetBool(false, "fileIO.useFsync")) return fsync(fd->posix) == 0 ? 0 : -1;
  // fdatasync() may leave out metadata such as timestamps that is not needed to read the data
  // back.
  return fdatasync(fd->posix) == 0 ? 0 : -1;
}

// Reads from the current position until the pieces are full, the file ends or an error occurs;
// *actual is valid in each case.
FileIOResult FileIO_ReadVector(FileIODescriptor *fd, const IOVectorEntry *entries, int count,
                               size_t /*totalSize*/, size_t *actual) {
  if (actual != nullptr) *actual = 0;
  if (count <= 0) return FILEIO_ERROR;
  size_t total = SumLengths(entries, count);
  Coalescer co(entries, count, total, false, false);

  // A private copy, because Advance shifts bases and lengths while ScatterBack needs the caller's
  // entries unchanged.
  std::vector<IOVectorEntry> vec(co.entries(), co.entries() + co.count());
  size_t first = 0;
  size_t done = 0;
  FileIOResult result = FILEIO_SUCCESS;
  while (done < total) {
    SkipEmpty(vec, &first);
    ssize_t n = gPlatform.readv(fd->posix, vec.data() + first, CallCount(vec, first));
    if (n < 0) {
      if (errno == EINTR) continue;
      result = FILEIO_ERROR;
      break;
    }
    if (n == 0) {
      result = FILEIO_READ_ERROR_EOF;
      break;
    }
    // A short read is not the end of the file: read on.
    done += static_cast<size_t>(n);
    Advance(&vec, &first, static_cast<size_t>(n));
  }
  int err = errno;
  // Runs after errors and end of file too, so the bytes counted in *actual do reach the caller's
  // pieces.
  co.ScatterBack(done);
  if (actual != nullptr) *actual = done;
  errno = err;
  return result;
}

FileIOResult FileIO_WriteVector(FileIODescriptor *fd, const IOVectorEntry *entries, int count,
                                size_t /*totalSize*/, size_t *actual) {
  if (actual != nullptr) *actual = 0;
  if (count <= 0) return FILEIO_ERROR;
  // The total is what the entries hold, whatever the caller stated: a larger
  // stated total would write bytes nobody gave us.
  size_t total = SumLengths(entries, count);
  Coalescer co(entries, count, total, false, true);

  std::vector<IOVectorEntry> vec(co.entries(), co.entries() + co.count());
  size_t first = 0;
  size_t done = 0;
  FileIOResult result = FILEIO_SUCCESS;
  while (done < total) {
    SkipEmpty(vec, &first);
    ssize_t n = gPlatform.writev(fd->posix, vec.data() + first, CallCount(vec, first));
    if (n < 0) {
      if (errno == EINTR) continue;
      result = FILEIO_ERROR;
      break;
    }
    done += static_cast<size_t>(n);
    // Leaves before the boundary check, which matters only when another round is needed.
    if (done == total) break;
    // Go on only from a boundary between entries; a write that stopped inside
    // one is an error, as is one that took nothing.
    size_t i = first;
    size_t left = static_cast<size_t>(n);
    // With lengths 4, 4, 8, a write of 8 bytes ends with i at the third entry and left 0, so the
    // loop goes on; a write of 6 leaves 2 and fails. A coalesced write is one entry, so any short
    // write of it fails.
    while (i < vec.size() && left >= vec[i].iov_len) {
      left -= vec[i].iov_len;
      ++i;
    }
    if (n == 0 || left != 0) {
      if (n == 0) errno = ENOSPC;
      result = FILEIO_ERROR;
      break;
    }
    first = i;
  }
  if (actual != nullptr) *actual = done;
  return result;
}

// Reads at an explicit offset without moving the file position. Several pieces are always
// coalesced, whatever the settings. A count of 0 or below succeeds, where FileIO_ReadVector
// returns an error.
FileIOResult FileIO_ReadVectorAt(FileIODescriptor *fd, const IOVectorEntry *entries, int count,
                                 uint64_t offset, size_t /*totalSize*/) {
  size_t total = SumLengths(entries, count > 0 ? count : 0);
  if (count <= 0) return total == 0 ? FILEIO_SUCCESS : FILEIO_ERROR;
  Coalescer co(entries, count, total, true, false);

  size_t done = 0;
  bool stop = false;
  for (int i = 0; i < co.count() && !stop; ++i) {
    const IOVectorEntry &e = co.entries()[i];
    uint8_t *base = static_cast<uint8_t *>(e.iov_base);
    size_t got = 0;
    while (got < e.iov_len) {
      ssize_t n = gPlatform.pread(fd->posix, base + got, e.iov_len - got,
                                  static_cast<off_t>(offset + done + got));
      if (n < 0 && errno == EINTR) continue;
      // End of file and a real error both stop the transfer and give FILEIO_ERROR, so callers
      // cannot tell them apart by the result.
      if (n <= 0) {
        stop = true;
        break;
      }
      got += static_cast<size_t>(n);  // short but not the end: read on
    }
    done += got;
  }
  int err = errno;
  co.ScatterBack(done);
  errno = err;
  return done == total ? FILEIO_SUCCESS : FILEIO_ERROR;
}

// Forced coalescing makes this a single pwrite unless it is interrupted; a short write is not
// resumed but reported as FILEIO_ERROR.
FileIOResult FileIO_WriteVectorAt(FileIODescriptor *fd, const IOVectorEntry *entries, int count,
                                  uint64_t offset, size_t /*totalSize*/) {
  size_t total = SumLengths(entries, count > 0 ? count : 0);
  if (count <= 0) return total == 0 ? FILEIO_SUCCESS : FILEIO_ERROR;
  Coalescer co(entries, count, total, true, true);

  size_t done = 0;
  for (int i = 0; i < co.count(); ++i) {
    const IOVectorEntry &e = co.entries()[i];
    ssize_t n;
    do {
      n = gPlatform.pwrite(fd->posix, e.iov_base, e.iov_len, static_cast<off_t>(offset + done));
    } while (n < 0 && errno == EINTR);
    if (n < 0) break;
    done += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < e.iov_len) break;
  }
  return done == total ? FILEIO_SUCCESS : FILEIO_ERROR;
}

FileIOResult FileIO_ReadAt(FileIODescriptor *fd, void *buf, size_t size, uint64_t offset) {
  // One entry is never coalesced, so the data lands directly in buf.
  IOVectorEntry e{buf, size};
  return FileIO_ReadVectorAt(fd, &e, 1, offset, size);
}

FileIOResult FileIO_WriteAt(FileIODescriptor *fd, const void *buf, size_t size, uint64_t offset) {
  // The entry type has no const form; pwrite only reads from the buffer.
  IOVectorEntry e{const_cast<void *>(buf), size};
  return FileIO_WriteVectorAt(fd, &e, 1, offset, size);
}

void FileIOSetPlatform(const FileIOPlatform *platform) {
  // Starting from the real calls means replacements from an earlier installation do not linger.
  gPlatform = kRealPlatform;
  if (platform == nullptr) return;
  if (platform->readv) gPlatform.readv = platform->readv;
  if (platform->writev) gPlatform.writev = platform->writev;
  if (platform->pread) gPlatform.pread = platform->pread;
  if (platform->pwrite) gPlatform.pwrite = platform->pwrite;
  if (platform->read) gPlatform.read = platform->read;
  if (platform->write) gPlatform.write = platform->write;
}

void FileIOSetCoalesceSettings(bool enable, int32_t count, int32_t size) {
  // Keeps LoadCoalesceSettings from overwriting these values with the configured ones.
  gCoalesce.loaded = true;
  gCoalesce.enable = enable;
  gCoalesce.count = count;
  gCoalesce.size = size;
}

void FileIOResetBufferedNoticeForTest() { gBufferedNoticeLogged = false; }
