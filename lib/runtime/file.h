// File services: path tests, absolute paths, temporary files and the per-user
// private temporary directory, copying, moving and replacing files with their
// user messages, and the texts of the file-I/O result codes. Called by the
// log, preferences, utilities and configuration writers; it never keeps an
// open descriptor or a lock of its own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct FileIODescriptor;

// Access flags of FileIO_CheckAccess (the low bits of the file-I/O flags).
enum {
  FILEIO_ACCESS_READ = 1,
  FILEIO_ACCESS_WRITE = 2,
  FILEIO_ACCESS_EXEC = 4,
  FILEIO_ACCESS_EXISTS = 8,
};

// Choices that File_CreatePrompt takes instead of asking.
enum {
  FILE_CHOICE_ASK = -1,
  FILE_CHOICE_OVERWRITE = 1,
  FILE_CHOICE_CANCEL = 2,
};

// Paths and texts returned by these operations are new heap strings (free()).

// 0 (SUCCESS) when access() grants the mode, else 2 (generic error, errno set).
int FileIO_CheckAccess(const char *path, int accessFlags);
bool File_PathExists(const char *path);
bool File_IsDir(const char *path);
bool File_IsPlainFile(const char *path);
bool File_IsAbsolute(const char *path);
bool File_IsOnNetworkFs(const char *path);
// Seconds since the epoch, -1 when the path cannot be examined.
int64_t File_ModTime(const char *path);
int64_t File_GetModTime(const char *path);
char *File_ModTimeText(const char *path);
int64_t File_SizeOfPath(const char *path);
// Equal strings, or the same device and inode with the same mount device.
bool File_SameFile(const char *path1, const char *path2);
// Either output may be null.
void File_SplitDirAndBase(const char *path, char **dir, char **base);
char *File_CurrentDir(const char *drive);
char *File_FullPath(const char *path);
int64_t File_GetFreeSpace(const char *path);
bool File_LargeFilesSupported(const char *path);
// The preferred I/O block size of a path (second output always 0); false
// when the path cannot be examined.
bool File_GetBlockSize(const char *path, uint32_t *blockSize, uint32_t *reserved);

// Texts of FileIOResult codes. The text stays valid until the calling
// thread's next call of the same function. Codes outside the table give
// "XXX Error message not implemented".
const char *FileIO_ResultText(int code);
const char *FileIO_ResultPlainText(int code);

void File_DumpStats(unsigned number);

// A new file opened read-write (create-exclusive, mode 0600) named by the
// template and the first free decimal counter; *outPath receives its path.
// -1 on failure (a message is appended).
int File_OpenNewTemp(const char *tmpl, char **outPath);
// Removes the path; when it is a symbolic link in a directory that may be
// trusted, the link's target is removed first. 0 or -1.
int File_RemoveFollowingLink(const char *path);
// As above; a path that does not exist counts as success.
int File_RemoveIfPresent(const char *path);
bool File_MakeDir(const char *path);
bool File_RemoveDir(const char *path);
// Entries other than "." and ".." (names array freed by the caller, each
// name and the array); -1 when the directory cannot be opened.
int File_ListDir(const char *path, char ***outNames);
bool File_ReplaceByRename(const char *oldPath, const char *newPath);
bool File_MoveOrCopy(const char *from, const char *to);
bool File_CopyFromNameToName(const char *from, const char *to, int choice);
bool File_CopyFromFdToName(FileIODescriptor *from, const char *to, int choice);
bool File_CopyFromFdToFd(FileIODescriptor *from, FileIODescriptor *to);
// Creates the path for writing into *fd; returns a FileIOResult code.
int File_CreatePrompt(FileIODescriptor *fd, const char *path, int accessFlags, int choice);

char *File_GetTmpDir(bool usePrefs);
char *File_PrivateTmpDir(bool usePrefs);
bool FileIsGroupMember(gid_t gid);

// Test seam: forgets the cached private temporary directory so that a test
// can point TMPDIR elsewhere. Never called by the system itself.
void FileResetPrivateTmpDirCache();
// Test seam: the number of counter values File_OpenNewTemp tries.
void FileSetTempNameTriesMax(unsigned tries);
