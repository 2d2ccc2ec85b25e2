// File services on POSIX (see file.h).
#include "runtime/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "misc/fatal.h"
#include "misc/random.h"
#include "misc/str.h"
#include "misc/util.h"
#include "runtime/config.h"
#include "runtime/fileio.h"
#include "runtime/log.h"
#include "runtime/msg.h"
#include "runtime/preference.h"
#include "runtime/product.h"

namespace {

// The kFsType values are compared with f_type as statfs() reports it.
constexpr long kFsTypeNfs = 0x6969;
constexpr long kFsTypeSmb = 0x517B;
constexpr long kFsTypeVmfs = 0x2FABF15E;
constexpr long kFsTypeNoLargeFiles = 0x137D;
constexpr unsigned long kVmfsFreeSpaceRequest = 3000;
constexpr size_t kPathBufSize = 4096;
constexpr size_t kLinkTargetMax = 1024;
constexpr int kPrivateTmpDirRandomTries = 250;

// A busy directory can hold many leftover temporary names, but not this
// many; past it the name space is taken to be exhausted.
unsigned gTempNameTriesMax = 1000000;

// Null until File_PrivateTmpDir first succeeds. The string belongs to this pointer, so callers get
// copies and must never be handed the pointer itself.
std::atomic<char *> gPrivateTmpDir{nullptr};

const char *const kNotImplementedText = "XXX Error message not implemented";

struct ResultTextRow {
  const char *key;
  const char *text;
};

// Indexed directly by result code, so the rows must stay in the order of the FILEIO codes. The
// null row has to be caught before its text is used.
const ResultTextRow kResultTexts[FILEIO_ERROR_LAST] = {
    {"msg.file.error.SUCCESS", "Success"},
    {"msg.file.error.CANCELLED", "The operation was cancelled by the user"},
    {nullptr, nullptr},  // generic error: the errno text
    {"msg.file.error.OPEN_ERROR_EXIST", "The file already exists"},
    {"msg.file.error.LOCK_FAILED", "Couldn't obtain the requested lock"},
    {"msg.file.error.READ_ERROR_EOF", "Tried to read beyond the end of the file"},
    {"msg.file.error.FILE_NOT_FOUND", "Could not find the file"},
};

char *Dup(const char *s) { return UTIL_SAFE_STRDUP(s); }
char *Dup(const std::string &s) { return UTIL_SAFE_STRDUP(s.c_str()); }

// A directory in which the effective user may create files.
bool FileIsUsableTmpDir(const char *dir) {
  // Judges by the mode bits of one class only, as the kernel does: owner first, then group, then
  // others. An owner without write permission is refused even if others may write.
  struct stat st;
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  uid_t euid = geteuid();
  // The superuser is not held back by permission bits, so being a directory is enough.
  if (euid == 0) return true;
  mode_t need;
  if (st.st_uid == euid) {
    need = S_IWUSR | S_IXUSR;
  } else if (FileIsGroupMember(st.st_gid)) {
    need = S_IWGRP | S_IXGRP;
  } else {
    need = S_IWOTH | S_IXOTH;
  }
  // Creating a file needs both write and search permission. For an owner need is 0300, so mode
  // 0700 passes and 0500 fails.
  return (st.st_mode & need) == need;
}

// Whether a symbolic link found in dir may be followed: never in a
// world-writable sticky directory (anyone may have planted it there) nor in
// a directory that the effective user does not own.
bool FileLinkDirIsTrusted(const std::string &dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return false;
  if ((st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH)) return false;
  return st.st_uid == geteuid();
}

std::string FileDirOf(const char *path) {
  const char *slash = strrchr(path, '/');
  // "a" gives ".", "/a" gives "/" and "/a/b" gives "/a", so the result can be passed to stat() and
  // is never empty.
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, slash - path);
}

// Removes path; a symbolic link's target goes first when it may be followed.
int FileRemove(const char *path, bool missingIsFine) {
  struct stat st;
  // lstat() looks at the link itself, so a dangling link is still found and removed.
  if (lstat(path, &st) != 0) {
    return missingIsFine && errno == ENOENT ? 0 : -1;
  }
  if (S_ISLNK(st.st_mode)) {
    std::string dir = FileDirOf(path);
    // When the directory does not qualify, only the link is removed and its target stays.
    if (FileLinkDirIsTrusted(dir)) {
      char target[kLinkTargetMax];
      ssize_t n = readlink(path, target, sizeof target);
      if (n < 0) return -1;
      // readlink() cuts silently and adds no terminator. A result that fills all 1024 bytes may be
      // incomplete, so the longest accepted target has 1023 bytes, which also leaves room for the
      // '\0'.
      if (static_cast<size_t>(n) >= sizeof target) {
        // A cut target would name some other file.
        errno = ENAMETOOLONG;
        return -1;
      }
      target[n] = '\0';
      // A relative target counts from the link's directory, not from the working directory: link
      // "/d/l" to "x" means "/d/x". A target that is already gone is no failure. If the target is
      // itself a link, just that link is removed.
      std::string full = target[0] == '/' ? std::string(target) : dir + "/" + target;
      if (unlink(full.c_str()) != 0 && errno != ENOENT) return -1;
    }
  }
  if (unlink(path) != 0) {
    return missingIsFine && errno == ENOENT ? 0 : -1;
  }
  return 0;
}

bool FileCopyNameToName(const char *from, const char *to, int choice, bool *created);

// Big-file probe: can a file in dir grow past 2 GiB?
bool FileCanHoldBigFiles(const char *dir) {
  std::string tmpl = std::string(dir) + "/.vmBigFileTest";
  char *name = nullptr;
  // The probe needs a real file, so a directory in which none can be created answers false.
  int posix = File_OpenNewTemp(tmpl.c_str(), &name);
  if (posix < 0) return false;
  FileIODescriptor fd = FileIO_WrapFd(posix, O_RDWR);
  struct sigaction ignore, old;
  memset(&ignore, 0, sizeof ignore);
  // Writing past the process's file size limit raises SIGXFSZ, which would end the process by
  // default. Ignored, the write fails with an error instead. The setting is process-wide, so the
  // old action is put back straight after the probe.
  ignore.sa_handler = SIG_IGN;
  sigfillset(&ignore.sa_mask);
  ignore.sa_flags = SA_RESTART;
  bool answer = false;
  if (sigaction(SIGXFSZ, &ignore, &old) != 0) {
    Log_Printf("FileIOPosix: Unable to ignore SIGXFSZ\n");
  } else {
    const int64_t twoGiB = 0x80000000LL;
    size_t written = 0;
    // Seeking to 2147483648 and writing one byte makes the file 2147483649 bytes long, past the
    // largest signed 32-bit offset. File systems with sparse files store little more than that
    // byte.
    if (FileIO_SetPosition(&fd, twoGiB, FILEIO_SEEK_BEGIN) == twoGiB &&
        FileIO_WriteAll(&fd, "0", 1, &written) == FILEIO_SUCCESS && written == 1) {
      answer = true;
    }
    sigaction(SIGXFSZ, &old, nullptr);
  }
  FileIO_CloseFile(&fd);
  // The name is needed until here, so it is freed after the unlink.
  unlink(name);
  free(name);
  return answer;
}

}  // namespace

int FileIO_CheckAccess(const char *path, int accessFlags) {
  // The FILEIO bits differ from those of access() and must be translated: READ|WRITE is 3 here but
  // R_OK|W_OK is 6. F_OK is 0, so EXISTS adds no bit, and flags of 0 also test for existence.
  // access() judges by the real user ID, not the effective one.
  int mode = 0;
  if (accessFlags & FILEIO_ACCESS_READ) mode |= R_OK;
  if (accessFlags & FILEIO_ACCESS_WRITE) mode |= W_OK;
  if (accessFlags & FILEIO_ACCESS_EXEC) mode |= X_OK;
  if (accessFlags & FILEIO_ACCESS_EXISTS) mode |= F_OK;
  return access(path, mode) == 0 ? FILEIO_SUCCESS : FILEIO_ERROR;
}

bool File_PathExists(const char *path) {
  // Links are followed, so a dangling link counts as not existing.
  return FileIO_CheckAccess(path, FILEIO_ACCESS_EXISTS) == FILEIO_SUCCESS;
}

bool File_IsDir(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool File_IsPlainFile(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool File_IsAbsolute(const char *path) { return path != nullptr && path[0] == '/'; }

bool File_IsOnNetworkFs(const char *path) {
  struct statfs sfs;
  // A path that cannot be examined is reported as not on a network.
  if (statfs(path, &sfs) != 0) return false;
  return sfs.f_type == kFsTypeNfs || sfs.f_type == kFsTypeSmb;
}

int64_t File_ModTime(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtime);
}

int64_t File_GetModTime(const char *path) { return File_ModTime(path); }

char *File_ModTimeText(const char *path) {
  int64_t t = File_ModTime(path);
  if (t == -1) return nullptr;
  time_t tt = static_cast<time_t>(t);
  char buf[64];
  if (ctime_r(&tt, buf) == nullptr) return nullptr;
  size_t len = strlen(buf);
  // ctime_r() ends its text with a newline, which is cut so that the text can be placed inside a
  // line.
  if (len > 0 && buf[len - 1] == '\n') buf[len - 1] = '\0';
  return Dup(buf);
}

int64_t File_SizeOfPath(const char *path) {
  if (path == nullptr) return -1;
  FileIODescriptor fd;
  // The size comes from an opened file, so a file without read permission gives -1 even where
  // stat() would work.
  FileIO_Reset(&fd);
  if (FileIO_OpenPath(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) != FILEIO_SUCCESS) {
    return -1;
  }
  int64_t size = FileIO_Size(&fd);
  FileIO_CloseFile(&fd);
  return size;
}

bool File_SameFile(const char *path1, const char *path2) {
  // Equal strings count as the same file without touching the disk, even when nothing exists at
  // that path. Different strings need both paths to be examinable.
  if (strcmp(path1, path2) == 0) return true;
  struct stat st1, st2;
  if (stat(path1, &st1) != 0 || stat(path2, &st2) != 0) return false;
  // The full device and inode numbers name one file; no mount-table lookup
  // or cut inode number can confuse two files.
  return st1.st_dev == st2.st_dev && st1.st_ino == st2.st_ino;
}

void File_SplitDirAndBase(const char *path, char **dir, char **base) {
  // Splits at the last slash and drops it: "/a/b" gives "/a" and "b", "a/" gives "a" and "". Both
  // "/b" and "b" give an empty directory, so the caller cannot tell them apart from the outputs.
  const char *slash = strrchr(path, '/');
  if (dir != nullptr) {
    *dir = slash == nullptr ? Dup("") : Dup(std::string(path, slash - path));
  }
  if (base != nullptr) {
    *base = Dup(slash == nullptr ? path : slash + 1);
  }
}

char *File_CurrentDir(const char *drive) {
  if (drive != nullptr && drive[0] != '\0') {
    Log_Warn("Drive letter %s on Linux?\n", drive);
  }
  char buf[kPathBufSize];
  if (getcwd(buf, sizeof buf) == nullptr) {
    // Saved at once, because the message and log calls may change errno before it is used a second
    // time.
    int err = errno;
    Msg_Append("@&!*@*@(msg.filePosix.getcwd)Unable to retrieve the current working directory: "
               "%s. Please check if the directory has been deleted or unmounted.\n",
               Err_Text(err));
    Log_Printf("%s:%d getcwd() failed:%s\n", SourceFileId_Text(SOURCE_FILE_ID), __LINE__,
               Err_Text(err));
    return nullptr;
  }
  return Dup(buf);
}

char *File_FullPath(const char *path) {
  // An absolute path is returned as it stands, with links and ".." unresolved. Only relative paths
  // go through realpath() below.
  if (path != nullptr && File_IsAbsolute(path)) return Dup(path);
  char *cwd = File_CurrentDir(nullptr);
  if (cwd == nullptr) return nullptr;
  // A null or empty path means the working directory. The cwd string passes to the caller here,
  // while on the other path it is freed after the join.
  if (path == nullptr || path[0] == '\0') return cwd;
  char joined[kPathBufSize];
  int n = snprintf(joined, sizeof joined, "%s/%s", cwd, path);
  free(cwd);
  if (n < 0 || static_cast<size_t>(n) >= sizeof joined) {
    Log_Warn("File_FullPath: Couldn't snprintf\n");
    return nullptr;
  }
  char resolved[PATH_MAX];
  // realpath() fails when the path does not exist. The plain joined path is returned then, so
  // names of files yet to be created still work.
  if (realpath(joined, resolved) != nullptr) return Dup(resolved);
  return Dup(joined);
}

int64_t File_GetFreeSpace(const char *path) {
  char *full = File_FullPath(path);
  if (full == nullptr) return -1;
  std::string p = full;
  free(full);
  struct statfs sfs;
  // A path that does not exist yet is measured at its nearest existing parent: "/a/b/c" falls back
  // to "/a/b", then "/a", then "/". Errors other than ENOENT end the search, and so does failure
  // at "/", which keeps the loop finite.
  while (statfs(p.c_str(), &sfs) != 0) {
    if (errno != ENOENT || p == "/") {
      Log_Printf("File_GetFreeSpace: Couldn't statfs\n");
      return -1;
    }
    size_t slash = p.rfind('/');
    p = slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
  }
  // This file system is asked through its own request, which writes the byte count into a 64-bit
  // variable.
  if (sfs.f_type == kFsTypeVmfs) {
    int posix = open(p.c_str(), O_RDONLY);
    if (posix < 0) return -1;
    int64_t bytes = 0;
    int rc = ioctl(posix, kVmfsFreeSpaceRequest, &bytes);
    close(posix);
    return rc < 0 ? -1 : bytes;
  }
  // f_bavail counts the blocks open to unprivileged users. Both factors are widened first, so the
  // product is computed in 64 bits.
  return static_cast<int64_t>(sfs.f_bavail) * static_cast<int64_t>(sfs.f_bsize);
}

bool File_LargeFilesSupported(const char *path) {
  char *full = File_FullPath(path);
  if (full == nullptr) return false;
  std::string dir;
  // The directory holding the path is examined, even when the path is itself a directory, so the
  // file need not exist.
  const char *slash = strrchr(full, '/');
  if (slash == nullptr) {
    char *cwd = File_CurrentDir(nullptr);
    if (cwd == nullptr) {
      free(full);
      return false;
    }
    dir = cwd;
    free(cwd);
  } else {
    // A file right under "/" keeps that '/' as its directory.
    size_t length = static_cast<size_t>(slash - full);
    dir.assign(full, length == 0 ? 1 : length);
  }
  free(full);
  struct statfs sfs;
  if (statfs(dir.c_str(), &sfs) != 0) return false;
  // Known file system types are answered at once. Others are probed by writing a temporary file,
  // so this query needs write permission in the directory.
  if (sfs.f_type == kFsTypeNoLargeFiles) return false;
  if (sfs.f_type == kFsTypeVmfs) return true;
  return FileCanHoldBigFiles(dir.c_str());
}

bool File_GetBlockSize(const char *path, uint32_t *blockSize, uint32_t *reserved) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  if (blockSize != nullptr) *blockSize = static_cast<uint32_t>(st.st_blksize);
  if (reserved != nullptr) *reserved = 0;
  return true;
}

const char *FileIO_ResultText(int code) {
  // Keeps the returned pointer valid after the function ends and gives each thread its own text.
  thread_local std::string text;
  if (code == FILEIO_ERROR) {
    // The generic code has no text of its own and reads errno, so call this before anything else
    // can change errno.
    text = Err_Text(errno);
    return text.c_str();
  }
  if (code == FILEIO_ERROR_LAST) NOT_IMPLEMENTED();
  if (code < 0 || code > FILEIO_ERROR_LAST) return kNotImplementedText;
  // The table text is the default and the key names the setting that can replace it. The
  // configured string is copied into text, so it can be freed before returning.
  char *configured = Config_GetString(kResultTexts[code].text, "%s", kResultTexts[code].key);
  text = configured != nullptr ? configured : kResultTexts[code].text;
  free(configured);
  return text.c_str();
}

const char *FileIO_ResultPlainText(int code) {
  // Unlike FileIO_ResultText, this uses neither errno nor the configuration, and it returns
  // constant strings that stay valid throughout.
  if (code == FILEIO_ERROR) return "Generic error";
  if (code == FILEIO_LOCK_FAILED) return "Failed to lock the file";
  if (code == FILEIO_ERROR_LAST) NOT_IMPLEMENTED();
  if (code < 0 || code > FILEIO_ERROR_LAST) return kNotImplementedText;
  return kResultTexts[code].text;
}

void File_DumpStats(unsigned number) {
  // The module keeps no counters: its table holds only the end marker.
  struct Counter {
    const char *name;
    int value;
  };
  static const Counter kCounters[] = {{"file_Last", 0}};
  // The bound leaves out the last row: with the marker alone, 0 + 1 < 1 is false and nothing is
  // logged.
  for (size_t i = 0; i + 1 < sizeof kCounters / sizeof kCounters[0]; i++) {
    if (kCounters[i].value != 0) {
      Log_Printf("STAT %u %-26s %10d\n", number, kCounters[i].name, kCounters[i].value);
    }
  }
}

int File_OpenNewTemp(const char *tmpl, char **outPath) {
  std::string base;
  // A relative template is placed in the temporary directory, an absolute one is used where it is.
  // The counter is appended to it: "/tmp/x" tries "/tmp/x0", then "/tmp/x1".
  if (File_IsAbsolute(tmpl)) {
    base = tmpl;
  } else {
    char *dir = File_GetTmpDir(true);
    if (dir == nullptr) return -1;
    base = std::string(dir) + "/" + tmpl;
    free(dir);
  }
  std::string path;
  int err = EEXIST;
  // unsigned and bounded: the counter can neither wrap nor run for ever.
  for (unsigned counter = 0; counter < gTempNameTriesMax; counter++) {
    path = base + std::to_string(counter);
    // O_EXCL makes the check and the creation one step, so two processes cannot get the same file,
    // and an existing link under that name is not followed.
    int posix = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_LARGEFILE, 0600);
    if (posix >= 0) {
      if (outPath != nullptr) *outPath = Dup(path);
      return posix;
    }
    err = errno;
    // Only a taken name is worth another number. Errors such as a missing directory or denied
    // permission would come back for each one.
    if (err != EEXIST) break;
  }
  Msg_Append("@&!*@*@(msg.file.maketemp.openFailed)Failed to create temporary file \"%s\": %s.\n",
             path.c_str(), Err_Text(err));
  // Restored because the message call may have changed it, and callers may read errno after -1.
  errno = err;
  return -1;
}

void FileSetTempNameTriesMax(unsigned tries) { gTempNameTriesMax = tries; }

int File_RemoveFollowingLink(const char *path) { return FileRemove(path, false); }

int File_RemoveIfPresent(const char *path) { return FileRemove(path, true); }

// The umask cuts the mode down: 022 leaves 0755. An existing directory counts as failure, and
// parents are not created.
bool File_MakeDir(const char *path) { return mkdir(path, 0777) == 0; }

bool File_RemoveDir(const char *path) { return rmdir(path) == 0; }

int File_ListDir(const char *path, char ***outNames) {
  DIR *dir = opendir(path);
  if (dir == nullptr) return -1;
  std::vector<char *> names;
  while (struct dirent *ent = readdir(dir)) {
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
    // readdir() may reuse its entry on the next call, so each name is copied.
    char *name = strdup(ent->d_name);
    ASSERT_MEM_ALLOC(name);
    names.push_back(name);
  }
  closedir(dir);
  int count = static_cast<int>(names.size());
  if (outNames != nullptr) {
    // One extra slot holds a closing null, so an empty directory yields 0 and an array with just
    // that null. malloc() is used because the caller releases it with free().
    char **array = static_cast<char **>(malloc((names.size() + 1) * sizeof(char *)));
    ASSERT_MEM_ALLOC(array);
    for (size_t i = 0; i < names.size(); i++) array[i] = names[i];
    array[names.size()] = nullptr;
    *outNames = array;
  } else {
    // A null outNames asks only for the count, so the copies are released here.
    for (char *name : names) free(name);
  }
  return count;
}

bool File_ReplaceByRename(const char *oldPath, const char *newPath) {
  struct stat st;
  // newPath holds the new content and ends up under the name oldPath. Its permissions are set
  // before the rename, so the replaced name never shows the new content with the wrong mode. If
  // oldPath cannot be examined, as when it does not exist, the mode is left alone.
  if (stat(oldPath, &st) == 0 && chmod(newPath, st.st_mode & 07777) != 0) {
    Msg_Append("@&!*@*@(msg.filePosix.replaceChmodFailed)Failed to duplicate file permissions "
               "from \"%s\" to \"%s\": %s\n",
               oldPath, newPath, Err_LastText());
    return false;
  }
  // rename() swaps the file in one step, so readers find either the old or the new content. If it
  // fails, oldPath is unchanged and newPath remains.
  if (rename(newPath, oldPath) != 0) {
    Msg_Append("@&!*@*@(msg.filePosix.replaceRenameFailed)Failed to rename \"%s\" to \"%s\": %s\n",
               newPath, oldPath, Err_LastText());
    return false;
  }
  return true;
}

bool File_MoveOrCopy(const char *from, const char *to) {
  if (rename(from, to) == 0) return true;
  int err = errno;
  if (err != EXDEV) {
    // Only a move across file systems is done by copying; any other
    // failure would fail the copy or the removal the same way.
    Msg_Append("@&!*@*@(msg.File.MoveOrCopy.rename.failure)Unable to move the '%s' file to "
               "'%s': %s.\n\n",
               from, to, Err_Text(err));
    return false;
  }
  bool created = false;
  // The destination is overwritten without asking, as the rename() above would have done.
  if (!FileCopyNameToName(from, to, FILE_CHOICE_OVERWRITE, &created)) {
    // Never leave a partial copy under the new name; a destination that
    // was never opened is not ours to remove.
    if (created) unlink(to);
    return false;
  }
  // The source goes only after the copy has been written and closed. If its removal fails, both
  // files remain and the result is false.
  if (File_RemoveFollowingLink(from) != 0) {
    Msg_Append("@&!*@*@(msg.File.MoveOrCopy.remove.failure)The '%s' file was copied to '%s' "
               "but could not be removed: %s.\n\n",
               from, to, Err_LastText());
    return false;
  }
  return true;
}

bool File_CopyFromFdToFd(FileIODescriptor *from, FileIODescriptor *to) {
  char buf[1024];
  for (;;) {
    size_t got = 0;
    FileIOResult rd = FileIO_ReadAll(from, buf, sizeof buf, &got);
    if (rd != FILEIO_SUCCESS && rd != FILEIO_READ_ERROR_EOF) {
      Msg_Append("@&!*@*@(msg.File.CopyFromFdToFd.read.failure)Read error: %s.\n\n",
                 FileIO_ResultText(rd));
      return false;
    }
    // The end-of-file result can come with a last, shorter piece. Those bytes are written before
    // the result is checked below, or the tail of the file would be lost.
    if (got > 0) {
      FileIOResult wr = FileIO_WriteAll(to, buf, got, nullptr);
      if (wr != FILEIO_SUCCESS) {
        Msg_Append("@&!*@*@(msg.File.CopyFromFdToFd.write.failure)Write error: %s.\n\n",
                   FileIO_ResultText(wr));
        return false;
      }
    }
    if (rd == FILEIO_READ_ERROR_EOF) return true;
  }
}

int File_CreatePrompt(FileIODescriptor *fd, const char *path, int accessFlags, int choice) {
  static const char *const kButtons[] = {"@&!*@*@(button.file.create.retry)Retry",
                                         "@&!*@*@(button.file.create.overwrite)Overwrite",
                                         "@&!*@*@(button.cancel)Cancel", nullptr};
  // Write access is added to whatever the caller asks for.
  uint32_t access = static_cast<uint32_t>(accessFlags) | FILEIO_OPEN_ACCESS_WRITE;
  // The first attempt never replaces an existing file. Only an Overwrite answer switches to the
  // action that empties it.
  FileIOOpenAction action = FILEIO_OPEN_CREATE_SAFE;
  bool retriedUnasked = false;
  for (;;) {
    FileIOResult result = FileIO_OpenPath(fd, path, access, action);
    // Success and all failures other than an existing file go straight back to the caller. Only
    // the existing file leads to a choice.
    if (result != FILEIO_OPEN_ERROR_EXIST) return result;
    int answer;
    if (choice != FILE_CHOICE_ASK) {
      // Choices share the numbers of the buttons: 0 Retry, 1 Overwrite, 2 Cancel. With choice 0,
      // the first collision sets retriedUnasked and opens again, and a second collision becomes
      // Cancel.
      answer = choice;
      // A Retry chosen in advance cannot change anything by itself: take it
      // once, then give up rather than loop.
      if (answer == 0) {
        if (retriedUnasked) answer = FILE_CHOICE_CANCEL;
        retriedUnasked = true;
      }
    } else {
      answer = Msg_QuestionF(
          kButtons, 2,
          "@&!*@*@(msg.File.CreatePrompt.question)The '%s' file that %s was about to create "
          "already exists.\nTo allow %s to overwrite the content of the file, please select "
          "Overwrite.\nTo allow %s to retry the operation after you have moved the file to "
          "another location, please select Retry.\nTo cancel the operation, please select "
          "Cancel.\n",
          path, PRODUCT_NAME, PRODUCT_NAME, PRODUCT_NAME);
    }
    switch (answer) {
      case 0:
        action = FILEIO_OPEN_CREATE_SAFE;
        break;
      case FILE_CHOICE_OVERWRITE:
        action = FILEIO_OPEN_CREATE_EMPTY;
        break;
      default:
        return FILEIO_CANCELLED;
    }
  }
}

namespace {

// The copies; *created tells whether the destination was opened for
// writing (and so may hold a partial copy).
bool FileCopyFdToName(FileIODescriptor *from, const char *to, int choice, bool *created) {
  *created = false;
  FileIODescriptor dst;
  FileIO_Reset(&dst);
  int result = File_CreatePrompt(&dst, to, 0, choice);
  // Cancelling was the user's decision, so no error message is added.
  if (result == FILEIO_CANCELLED) return false;
  if (result != FILEIO_SUCCESS) {
    Msg_Append("@&!*@*@(msg.File.CopyFromFdToName.create.failure)Unable to create a new '%s' "
               "file: %s.\n\n",
               to, FileIO_ResultText(result));
    return false;
  }
  *created = true;
  bool ok = File_CopyFromFdToFd(from, &dst);
  // Some file systems report a failed write only at close, so a failing close makes the whole copy
  // count as failed.
  if (FileIO_CloseFile(&dst) != 0) {
    Msg_Append("@&!*@*@(msg.File.CopyFromFdToName.close.failure)Unable to close the '%s' file: "
               "%s.\n\n",
               to, Err_LastText());
    ok = false;
  }
  return ok;
}

bool FileCopyNameToName(const char *from, const char *to, int choice, bool *created) {
  *created = false;
  FileIODescriptor src;
  FileIO_Reset(&src);
  // The source is opened first, so an unreadable source leaves the destination untouched and
  // *created false.
  FileIOResult result = FileIO_OpenPath(&src, from, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
  if (result != FILEIO_SUCCESS) {
    Msg_Append("@&!*@*@(msg.File.CopyFromNameToName.open.failure)Unable to open the '%s' file "
               "for read access: %s.\n\n",
               from, FileIO_ResultText(result));
    return false;
  }
  // The source is closed whether or not the copy worked.
  bool ok = FileCopyFdToName(&src, to, choice, created);
  if (FileIO_CloseFile(&src) != 0) {
    Msg_Append("@&!*@*@(msg.File.CopyFromNameToName.close.failure)Unable to close the '%s' "
               "file: %s.\n\n",
               from, Err_LastText());
    ok = false;
  }
  return ok;
}

}  // namespace

bool File_CopyFromFdToName(FileIODescriptor *from, const char *to, int choice) {
  bool created;
  // The flag is dropped here: after a failed copy, a partial destination stays for the caller to
  // deal with.
  return FileCopyFdToName(from, to, choice, &created);
}

bool File_CopyFromNameToName(const char *from, const char *to, int choice) {
  bool created;
  return FileCopyNameToName(from, to, choice, &created);
}

char *File_GetTmpDir(bool usePrefs) {
  // Candidates are tried in order and the first usable one wins: the preference if asked for,
  // TMPDIR, /tmp, the home directory, the working directory, then the root.
  std::vector<std::string> candidates;
  if (usePrefs) {
    char *pref = Preference_GetString(nullptr, "tmpDirectory");
    if (pref != nullptr) {
      candidates.push_back(pref);
      free(pref);
    }
  }
  if (const char *env = getenv("TMPDIR")) candidates.push_back(env);
  candidates.push_back("/tmp");
  candidates.push_back("~");
  char cwd[kPathBufSize];
  if (getcwd(cwd, sizeof cwd) != nullptr) candidates.push_back(cwd);
  candidates.push_back("/");
  for (const std::string &c : candidates) {
    // Expansion comes before the test, so entries such as "~" are judged by the directory they
    // stand for. The accepted string passes to the caller and rejected ones are freed.
    char *expanded = Util_ExpandVars(c.c_str());
    if (expanded == nullptr) continue;
    if (FileIsUsableTmpDir(expanded)) return expanded;
    free(expanded);
  }
  Log_Printf("File_GetTmpDir: Couldn't get a temporary directory\n");
  return nullptr;
}

char *File_PrivateTmpDir(bool usePrefs) {
  // Once a directory is cached, usePrefs and later changes of TMPDIR have no effect.
  if (char *cached = gPrivateTmpDir.load()) return Dup(cached);
  char *base = File_GetTmpDir(usePrefs);
  if (base == nullptr) {
    Log_Printf("Could not get base temporary directory.\n");
    return nullptr;
  }
  std::string baseDir = base;
  free(base);

  uid_t euid = geteuid();
  std::string user;
  // The size needed for the user lookup comes from the system. Without a name there is no
  // directory, since the name is part of the path.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) {
    Log_Printf("sysconf(_SC_GETPW_R_SIZE_MAX) failed.\n");
  } else {
    std::vector<char> buf(static_cast<size_t>(size));
    struct passwd pw, *found = nullptr;
    int rc = getpwuid_r(euid, &pw, buf.data(), buf.size(), &found);
    if (rc == ENOMEM) {
      Log_Printf("Not enough memory.\n");
    } else if (found == nullptr) {
      Log_Printf("Unable to retrieve the username associated with user ID %u.\n",
                 static_cast<unsigned>(euid));
    } else {
      user = found->pw_name;
    }
  }
  if (user.empty()) {
    Log_Printf("Could not get user name, user ID: %d.\n", static_cast<int>(euid));
    return nullptr;
  }

  std::string dir = baseDir + "/pellor-" + user;
  bool found = false;
  // Try 0 uses the plain name, so later runs of the same user can find the directory again. The
  // next 250 tries add a random number, which makes 251 attempts in all.
  for (int tries = 0; tries <= kPrivateTmpDirRandomTries; tries++) {
    if (tries > 0) {
      uint32_t n;
      if (!Random_Crypto(sizeof n, &n)) {
        Log_Printf("Call to Random_Crypto failed.\n");
        return nullptr;
      }
      dir = baseDir + "/pellor-" + user + "-" + std::to_string(n);
    }
    // Creating with mode 0700 in one step leaves no moment in which others could enter the
    // directory.
    if (mkdir(dir.c_str(), 0700) == 0) {
      found = true;
      break;
    }
    struct stat st;
    // An existing directory is reused only if it is no link, belongs to the effective user and is
    // closed to everyone else. The set-group-ID bit is ignored because a new directory can inherit
    // it from its parent: 02700 passes, 0755 does not.
    if (errno == EEXIST && lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == euid && (st.st_mode & ~S_ISGID & 07777) == 0700) {
      found = true;
      break;
    }
  }
  if (!found) {
    Log_Printf("Failed to create a safe temporary directory, path \"%s\". The maximum number of "
               "attempts was exceeded.\n",
               dir.c_str());
    return nullptr;
  }
  char *mine = Dup(dir);
  char *expected = nullptr;
  // The exchange succeeds only while the cache is still null, and the cache then owns mine. On
  // failure, expected receives the pointer that the other thread stored.
  if (!gPrivateTmpDir.compare_exchange_strong(expected, mine)) {
    // Another thread published first: everyone uses its directory.
    free(mine);
    return Dup(expected);
  }
  return Dup(mine);
}

bool FileIsGroupMember(gid_t gid) {
  // The first call, with size 0, only returns the number of groups, and the second fills the list.
  // If the second fails, count is -1 and the loop does not run, so the answer is false.
  int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  count = getgroups(count, groups.data());
  for (int i = 0; i < count; i++) {
    if (groups[i] == gid) return true;
  }
  return false;
}

void FileResetPrivateTmpDirCache() {
  // The pointer is cleared and the old string freed in one statement, and free(nullptr) is
  // harmless when nothing was cached. No other thread may be inside File_PrivateTmpDir, which
  // copies the cached string without a lock.
  free(gPrivateTmpDir.exchange(nullptr));
}
