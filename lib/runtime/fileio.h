// File I/O on descriptors: opens with open actions, access flags, an optional
// lock file and optional raised privileges, whole-buffer reads and writes, and
// vectored and positioned transfers that coalesce many small pieces into one
// buffer; used by the file services and the configuration writers, it never
// interprets the bytes it moves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "misc/iovector.h"

// FileIOResult
enum FileIOResult : int {
  FILEIO_SUCCESS = 0,
  FILEIO_CANCELLED = 1,
  FILEIO_ERROR = 2,
  FILEIO_OPEN_ERROR_EXIST = 3,
  FILEIO_LOCK_FAILED = 4,
  FILEIO_READ_ERROR_EOF = 5,
  FILEIO_FILE_NOT_FOUND = 6,
  FILEIO_ERROR_LAST = 7,
};

// Access flags of an open.
constexpr uint32_t FILEIO_OPEN_ACCESS_READ = 0x1;
constexpr uint32_t FILEIO_OPEN_ACCESS_WRITE = 0x2;
constexpr uint32_t FILEIO_OPEN_SYNC = 0x4;
constexpr uint32_t FILEIO_OPEN_DELETE_ASAP = 0x8;
constexpr uint32_t FILEIO_OPEN_UNBUFFERED = 0x10;
constexpr uint32_t FILEIO_OPEN_LOCKED = 0x20;
constexpr uint32_t FILEIO_OPEN_NONBLOCK = 0x80;
constexpr uint32_t FILEIO_OPEN_PRIVILEGED = 0x100;

// Open actions (index into the table of open flags).
enum FileIOOpenAction : int {
  FILEIO_OPEN = 0,
  FILEIO_OPEN_EMPTY = 1,
  FILEIO_OPEN_CREATE = 2,
  FILEIO_OPEN_CREATE_SAFE = 3,
  FILEIO_OPEN_CREATE_EMPTY = 4,
};

// Seek origins.
enum FileIOSeekOrigin : int {
  FILEIO_SEEK_BEGIN = 0,
  FILEIO_SEEK_CURRENT = 1,
  FILEIO_SEEK_END = 2,
};

// FileIODescriptor
struct FileIODescriptor {
  int posix;        // -1 when no file is open
  uint32_t flags;   // access flags of the open, less the unbuffered bit
  char *lockPath;   // owned copy of the path when a lock file was taken
};

void FileIO_Reset(FileIODescriptor *fd);
bool FileIO_IsOpen(const FileIODescriptor *fd);
FileIODescriptor FileIO_WrapFd(int posix, int openFlags);
FileIOResult FileIO_OpenPath(FileIODescriptor *fd, const char *path, uint32_t access,
                             FileIOOpenAction action);
int FileIO_CloseFile(FileIODescriptor *fd);
FileIOResult FileIO_ReadAll(FileIODescriptor *fd, void *buf, size_t size, size_t *actual);
FileIOResult FileIO_WriteAll(FileIODescriptor *fd, const void *buf, size_t size, size_t *actual);
int64_t FileIO_SetPosition(FileIODescriptor *fd, int64_t offset, FileIOSeekOrigin origin);
int64_t FileIO_Size(const FileIODescriptor *fd);
bool FileIO_SetSize(FileIODescriptor *fd, uint64_t size);
// The descriptor's own fsync() (with "fileIO.useFsync") or fdatasync() result.
int FileIO_Flush(FileIODescriptor *fd);
// totalSize is the caller's statement; the transfers use the sum of the
// entries' lengths.
FileIOResult FileIO_ReadVector(FileIODescriptor *fd, const IOVectorEntry *entries, int count,
                               size_t totalSize, size_t *actual);
FileIOResult FileIO_WriteVector(FileIODescriptor *fd, const IOVectorEntry *entries, int count,
                                size_t totalSize, size_t *actual);
FileIOResult FileIO_ReadVectorAt(FileIODescriptor *fd, const IOVectorEntry *entries, int count,
                                 uint64_t offset, size_t totalSize);
FileIOResult FileIO_WriteVectorAt(FileIODescriptor *fd, const IOVectorEntry *entries, int count,
                                  uint64_t offset, size_t totalSize);
FileIOResult FileIO_ReadAt(FileIODescriptor *fd, void *buf, size_t size, uint64_t offset);
FileIOResult FileIO_WriteAt(FileIODescriptor *fd, const void *buf, size_t size, uint64_t offset);

// Internal seam around the platform's transfer calls: tests install their own
// to count calls or to make a device fail; nullptr members (or a nullptr
// record) restore the real ones.
struct FileIOPlatform {
  ssize_t (*readv)(int fd, const struct iovec *iov, int count);
  ssize_t (*writev)(int fd, const struct iovec *iov, int count);
  ssize_t (*pread)(int fd, void *buf, size_t size, off_t offset);
  ssize_t (*pwrite)(int fd, const void *buf, size_t size, off_t offset);
  ssize_t (*read)(int fd, void *buf, size_t size);
  ssize_t (*write)(int fd, const void *buf, size_t size);
};
void FileIOSetPlatform(const FileIOPlatform *platform);
// Internal seam: the coalescing settings as if read from the configuration.
void FileIOSetCoalesceSettings(bool enable, int32_t count, int32_t size);
// Test hook: the next unbuffered open logs its once-per-process notice again.
void FileIOResetBufferedNoticeForTest();
