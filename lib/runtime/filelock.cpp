// Lock files beside a file. The names, the line format, the creation order and
// the staleness rules are shared with every other process (and host) that
// locks the same file, so they are followed to the byte; lines read back are
// other processes' writing and are parsed defensively.
#include "runtime/filelock.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "misc/str.h"
#include "runtime/cred.h"
#include "runtime/file.h"
#include "runtime/hostinfo.h"
#include "runtime/log.h"
#include "runtime/preference.h"

namespace {

// The buffer the absolute path must fit (with its NUL).
constexpr size_t kFullPathMax = 1000;
// The buffer a lock file's name is built in for removal (with its NUL).
constexpr size_t kRemoveNameMax = 4096;
// The longest host name a lock line may carry ("%999s").
constexpr size_t kHostMax = 999;
// The longest first line of a WRITELOCK or MULTILOCK file worth reading:
// ten columns of id, a blank and the longest host name.
constexpr size_t kFirstLineMax = 11 + kHostMax + 2;

constexpr const char *kWriteLock = ".WRITELOCK";
constexpr const char *kReadLock = ".READLOCK";
constexpr const char *kMultiLock = ".MULTILOCK";
constexpr const char *kTmpSuffix = ".TMP";

// An empty lock file younger than this is taken as held, older as stale.
constexpr time_t kFreshLockSeconds = 5;

constexpr int kMultiLockAttempts = 20;
constexpr useconds_t kMultiLockWaitUs = 100000;

// The two process-wide switches of FileLock_Configure.
bool gUseFlock = false;
int gLockPid = 0;

// Flock-mode locks keep their descriptor until they are released: closing it
// would end the lock at once.
std::multimap<std::string, int> gFlockFds;

int RealRenameNoReplace(const char *from, const char *to) {
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
FileLockRenameFn gRenameNoReplace = RealRenameNoReplace;

// Called between a reader's probe that found the write lock held and its
// look at the holder (tests release the lock there).
FileLockProbeHookFn gProbeHook = nullptr;

int LockPid() { return gLockPid > 0 ? gLockPid : static_cast<int>(getpid()); }

// A failed step's result: -1 with errno naming the cause, whatever the
// logging after the failing call did to errno.
int Failed(int err) {
  errno = err;
  return -1;
}

// This process's identity as written into its lock lines: the host name is
// part of it only on a network file system.
struct LockOwner {
  int pid;
  std::string host;
  std::string line;
};

struct LockLine {
  int pid = 0;
  std::string host;
};

enum class LineParse { kOk, kNoNumber, kBad, kBadPid };

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Parses one line as "%d %999s" would, but with bounds: the number must fit
// an int and be followed by a blank or the end, the host name must fit its
// 999 characters. kNoNumber: nothing numeric; kBad: a number out of range or
// a host name too long; kBadPid: a process id of 0 or below.
LineParse ParseLockLine(const char *begin, const char *end, LockLine *out) {
  const char *p = begin;
  while (p < end && IsBlank(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) {
    negative = *p == '-';
    ++p;
  }
  const char *digits = p;
  long long value = 0;
  bool overflow = false;
  while (p < end && *p >= '0' && *p <= '9') {
    if (!overflow) {
      value = value * 10 + (*p - '0');
      if (value > static_cast<long long>(INT_MAX) + 1) overflow = true;
    }
    ++p;
  }
  if (p == digits) return LineParse::kNoNumber;
  if (p < end && !IsBlank(*p)) return LineParse::kBad;
  if (negative) value = -value;
  if (overflow || value > INT_MAX || value < INT_MIN) return LineParse::kBad;
  out->pid = static_cast<int>(value);
  while (p < end && IsBlank(*p)) ++p;
  const char *host = p;
  while (p < end && !IsBlank(*p)) ++p;
  if (static_cast<size_t>(p - host) > kHostMax) return LineParse::kBad;
  out->host.assign(host, p);
  if (out->pid <= 0) return LineParse::kBadPid;
  return LineParse::kOk;
}

// Whether the process still exists, asked with the effective user id raised
// so that another user's process is seen too. Returns kill()'s result; errno
// is kept across the drop.
int ProcessCheck(int pid) {
  CredRaised saved = CredRaiseRoot();
  int rc = kill(pid, 0);
  int err = errno;
  CredDropRoot(saved);
  errno = err;
  return rc;
}

// A line of another host, or of a process of this host that may still live.
// Only ESRCH proves a process gone.
bool IsLiveLocker(const LockLine &line, const LockOwner &me) {
  if (line.host != me.host) return true;
  if (ProcessCheck(line.pid) == 0) return true;
  return errno != ESRCH;
}

bool IsNetworkFs(const char *path) {
  char *dir = nullptr;
  File_SplitDirAndBase(path, &dir, nullptr);
  bool remote = dir != nullptr && File_IsOnNetworkFs(dir);
  free(dir);
  return remote || Preference_GetBool(false, "fake.diskremote");
}

// Builds this process's lock line. False only on a network file system
// without a host name.
bool MakeOwner(bool network, LockOwner *me) {
  me->pid = LockPid();
  const char *host = Hostinfo_HostName();
  char buf[32 + kHostMax];
  if (network) {
    if (host == nullptr || *host == '\0' || strlen(host) > kHostMax) return false;
    me->host = host;
    Str_TryFormat(buf, sizeof buf, "%10d %s\n", me->pid, host);
  } else {
    me->host.clear();
    Str_TryFormat(buf, sizeof buf, "%10d\n", me->pid);
  }
  me->line = buf;
  return true;
}

// The absolute path, or false when it cannot be made or does not fit.
bool FullPath(const char *path, std::string *out) {
  char *full = File_FullPath(path);
  if (full == nullptr || strlen(full) >= kFullPathMax) {
    int err = full == nullptr ? errno : ENAMETOOLONG;
    free(full);
    Log_Warn("FILEIO: Cannot resolve full path for %s.\n", path);
    errno = err;
    return false;
  }
  *out = full;
  free(full);
  return true;
}

std::string DirOf(const std::string &name) {
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

bool SupportsHardLinks(const std::string &lockName) {
  std::string dir = DirOf(lockName);
  struct statfs sfs;
  if (statfs(dir.c_str(), &sfs) != 0) {
    Log_Warn("FILEIO: Bad statfs for directory %s (%s).\n", dir.c_str(), strerror(errno));
    return false;
  }
  unsigned long type = static_cast<unsigned long>(sfs.f_type);
  switch (type) {
    case 0x137D: case 0xEF51: case 0xEF53: case 0xADFF: case 0x6969:
    case 0x00011954: case 0x01021994: case 0x12FF7B4: case 0x12FF7B5:
    case 0x12FF7B6: case 0x12FF7B7: case 0x52654973: case 0x58465342:
      return true;
    case 0x517B: case 0x4D44: case 0x2FABF15E:
      return false;
    default:
      Log_Warn("FILEIO: Unknown filesystem 0x%x for directory %s. Using non-linking locking.\n",
               static_cast<unsigned>(type), dir.c_str());
      return false;
  }
}

bool WriteWhole(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Creates the lock file name exclusively holding line. 1 created, 0 it
// exists, -1 error.
int CreateLockFileExclusive(const std::string &fullPath, const std::string &name,
                            const std::string &line) {
  if (SupportsHardLinks(name)) {
    char suffix[32];
    Str_TryFormat(suffix, sizeof suffix, ".t%05d", LockPid());
    std::string tmp = fullPath + suffix;
    // A leftover of an interrupted earlier attempt is ours to remove; the new
    // one must be a fresh file of our own, never something planted there.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
    if (fd < 0) {
      int err = errno;
      Log_Warn("FILEIO: Failed to create new lock file %s (%s).\n", tmp.c_str(), strerror(err));
      return Failed(err);
    }
    if (!WriteWhole(fd, line.data(), line.size())) {
      int err = errno;
      Log_Warn("FILEIO: Failed to write to new lock file %s (%s).\n", name.c_str(),
               strerror(err));
      close(fd);
      unlink(tmp.c_str());
      return Failed(err);
    }
    close(fd);
    int result = 1;
    int err = 0;
    if (link(tmp.c_str(), name.c_str()) != 0) {
      err = errno;
      result = err == EEXIST ? 0 : -1;
    }
    if (unlink(tmp.c_str()) != 0) {
      Log_Warn("FILEIO: Failed to remove temporary lock file %s (%s).\n", tmp.c_str(),
               strerror(errno));
    }
    return result < 0 ? Failed(err) : result;
  }

  // Without hard links the line is still written under a temporary name
  // and moved into place without replacing, so that no contender ever reads
  // the lock file before its line is in it.
  char suffix[32];
  Str_TryFormat(suffix, sizeof suffix, ".t%05d", LockPid());
  std::string tmp = fullPath + suffix;
  unlink(tmp.c_str());
  int tfd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
  if (tfd < 0) {
    int err = errno;
    Log_Warn("FILEIO: Failed to create new lock file %s (%s).\n", tmp.c_str(), strerror(err));
    return Failed(err);
  }
  bool written = WriteWhole(tfd, line.data(), line.size());
  int writeErr = errno;
  close(tfd);
  if (!written) {
    Log_Warn("FILEIO: Failed to write to new lock file %s (%s).\n", name.c_str(),
             strerror(writeErr));
    unlink(tmp.c_str());
    return Failed(writeErr);
  }
  if (gRenameNoReplace(tmp.c_str(), name.c_str()) == 0) return 1;
  int renameErr = errno;
  unlink(tmp.c_str());
  if (renameErr == EEXIST) return 0;
  if (renameErr != EINVAL && renameErr != ENOSYS && renameErr != EOPNOTSUPP) {
    Log_Warn("FILEIO: Cannot rename lock file %s to %s (%s).\n", tmp.c_str(), name.c_str(),
             strerror(renameErr));
    return Failed(renameErr);
  }

  // A file system that cannot move without replacing: the file is created
  // empty and then written; a contender takes a recent empty one as held.
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST) return 0;
    Log_Warn("FILEIO: Failed to create new lock file %s (%s).\n", name.c_str(), strerror(err));
    return Failed(err);
  }
  int err = 0;
  if (!WriteWhole(fd, line.data(), line.size())) {
    err = errno;
    Log_Warn("FILEIO: Failed to write to new lock file %s (%s).\n", name.c_str(),
             strerror(err));
  }
  close(fd);
  return err != 0 ? Failed(err) : 1;
}

enum class FirstLine { kOk, kVanished, kOpenFailed, kBadlyFormatted, kBadPid, kBeingWritten };

// Reads the first line of a WRITELOCK or MULTILOCK file.
FirstLine ReadFirstLine(const std::string &name, LockLine *out) {
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return FirstLine::kVanished;
    Log_Warn("FILEIO: Failed to open existing lock file %s (%s).\n", name.c_str(),
             strerror(err));
    errno = err;
    return FirstLine::kOpenFailed;
  }
  char buf[kFirstLineMax + 1];
  size_t used = 0;
  bool haveEnd = false;
  while (used < sizeof buf) {
    ssize_t n = read(fd, buf + used, sizeof buf - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      Log_Warn("FILEIO: Failed to open existing lock file %s (%s).\n", name.c_str(),
               strerror(err));
      errno = err;
      return FirstLine::kOpenFailed;
    }
    if (n == 0) {
      haveEnd = true;
      break;
    }
    used += static_cast<size_t>(n);
    if (memchr(buf, '\n', used) != nullptr) break;
  }
  // An empty file that is still young is one whose creator has not written
  // its line yet (only where lock files cannot be moved into place).
  struct stat st;
  bool young = used == 0 && fstat(fd, &st) == 0 &&
               time(nullptr) - st.st_mtime < kFreshLockSeconds;
  close(fd);
  if (young) return FirstLine::kBeingWritten;
  const char *nl = static_cast<const char *>(memchr(buf, '\n', used));
  if (nl == nullptr && !haveEnd) return FirstLine::kBadlyFormatted;  // no line of sane length
  const char *end = nl != nullptr ? nl : buf + used;
  switch (ParseLockLine(buf, end, out)) {
    case LineParse::kOk:
      return FirstLine::kOk;
    case LineParse::kNoNumber:
      return FirstLine::kBadlyFormatted;
    case LineParse::kBadPid:
      return FirstLine::kBadPid;
    case LineParse::kBad:
      return FirstLine::kBadlyFormatted;
  }
  return FirstLine::kBadlyFormatted;
}

// False with errno set when the file stays.
bool RemoveStale(const std::string &name) {
  Log_Printf("FILEIO: Found a previous instance of lock file '%s'. It will be removed "
             "automatically.\n", name.c_str());
  if (unlink(name.c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    Log_Warn("FILEIO: Failed to remove stale lock file %s (%s).\n", name.c_str(),
             strerror(err));
    errno = err;
    return false;
  }
  return true;
}

bool RemoveLockFile(const std::string &fullPath, const char *suffix) {
  if (fullPath.size() + strlen(suffix) >= kRemoveNameMax - 1) {
    Log_Warn("FILEIO: Lock filename too long: %s%s.\n", fullPath.c_str(), suffix);
    return false;
  }
  std::string name = fullPath + suffix;
  if (unlink(name.c_str()) != 0) {
    Log_Warn("FILEIO: Cannot remove lock file %s (%s).\n", name.c_str(), strerror(errno));
    return false;
  }
  return true;
}

// The retry loop for the WRITELOCK and MULTILOCK files. 1 created, 0 busy,
// -1 error.
int GuardedCreate(const std::string &fullPath, const char *suffix, bool network,
                  const LockOwner &me) {
  std::string name = fullPath + suffix;
  if (network && me.host.empty()) {
    Log_Warn("FILEIO: This computer does not have a valid host name so it cannot create "
             "remote lock file %s\n", name.c_str());
    return Failed(ENOLCK);
  }
  for (;;) {
    int created = CreateLockFileExclusive(fullPath, name, me.line);
    if (created != 0) return created;

    LockLine line;
    switch (ReadFirstLine(name, &line)) {
      case FirstLine::kVanished:
        continue;
      case FirstLine::kOpenFailed:
        return -1;
      case FirstLine::kBeingWritten:
        return 0;
      case FirstLine::kBadlyFormatted:
        Log_Warn("FILEIO: Badly formatted lock file %s.\n", name.c_str());
        if (!RemoveStale(name)) return -1;
        continue;
      case FirstLine::kBadPid:
        Log_Warn("FILEIO: Bad process ID in lock file %s.\n", name.c_str());
        if (!RemoveStale(name)) return -1;
        continue;
      case FirstLine::kOk:
        break;
    }
    if (line.host != me.host) return 0;
    if (ProcessCheck(line.pid) == 0) return 0;
    if (errno != ESRCH) {
      int err = errno;
      // The text is the shared one, its missing backslash included.
      Log_Warn("FILEIO: Failed to kill(0) process %d (%s).n", line.pid, strerror(err));
      return Failed(err);
    }
    if (!RemoveStale(name)) return -1;
  }
}

// 1 the guard is held; 0 another process kept it through every attempt (a
// busy file, not an error); -1 error.
int TakeMultiLock(const std::string &fullPath, bool network, const LockOwner &me) {
  for (int attempt = 0; attempt < kMultiLockAttempts; ++attempt) {
    int rc = GuardedCreate(fullPath, kMultiLock, network, me);
    if (rc != 0) return rc;
    usleep(kMultiLockWaitUs);
  }
  Log_Warn("FILEIO: Cannot obtain temporary lock on %s%s\n", fullPath.c_str(), kMultiLock);
  return 0;
}

void ReleaseMultiLock(const std::string &fullPath) { RemoveLockFile(fullPath, kMultiLock); }

std::string DirectoryOf(const std::string &fullPath) {
  char *dir = nullptr;
  File_SplitDirAndBase(fullPath.c_str(), &dir, nullptr);
  std::string result = dir != nullptr && *dir != '\0' ? dir : "/";
  free(dir);
  return result;
}

bool DirectoryWritable(const std::string &dir) {
  return FileIO_CheckAccess(dir.c_str(), FILEIO_ACCESS_WRITE) == 0;
}

// Reads a whole lock file; false with errno on failure.
bool ReadWholeFile(int fd, std::string *out) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

template <typename Fn>
void ForEachLine(const std::string &text, Fn fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    fn(text.data() + pos, text.data() + end);
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
}

// Creates P.TMP afresh (after removing a leftover) for the next READLOCK.
int CreateTmp(const std::string &tmp) {
  unlink(tmp.c_str());
  return open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
}

int AcquireExclusive(const std::string &fullPath, bool network, const LockOwner &me) {
  std::string readLock = fullPath + kReadLock;
  if (access(readLock.c_str(), F_OK) != 0) {
    return GuardedCreate(fullPath, kWriteLock, network, me);
  }
  int fd = open(readLock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    Log_Warn("FILEIO: Cannot open lock file %s (%s).\n", readLock.c_str(), strerror(err));
    return Failed(err);
  }
  std::string text;
  bool ok = ReadWholeFile(fd, &text);
  int err = errno;
  close(fd);
  if (!ok) {
    Log_Warn("FILEIO: Cannot open lock file %s (%s).\n", readLock.c_str(), strerror(err));
    return Failed(err);
  }
  bool live = false;
  ForEachLine(text, [&](const char *b, const char *e) {
    LockLine line;
    if (live || ParseLockLine(b, e, &line) != LineParse::kOk) return;
    live = IsLiveLocker(line, me);
  });
  if (live) return 0;
  if (!RemoveStale(readLock)) return -1;
  return GuardedCreate(fullPath, kWriteLock, network, me);
}

int AcquireShared(const std::string &fullPath, bool network, const LockOwner &me) {
  for (;;) {
    int probe = GuardedCreate(fullPath, kWriteLock, network, me);
    if (probe < 0) return -1;
    if (probe == 1) break;
    if (gProbeHook != nullptr) gProbeHook();
    LockLine line;
    switch (ReadFirstLine(fullPath + kWriteLock, &line)) {
      case FirstLine::kOk:
        return line.pid == me.pid && line.host == me.host ? 1 : 0;
      case FirstLine::kBeingWritten:
        return 0;
      case FirstLine::kOpenFailed:
        return -1;
      case FirstLine::kVanished:
      case FirstLine::kBadlyFormatted:
      case FirstLine::kBadPid:
        // The writer let go (or another took its place) since the probe:
        // probe again, which also judges what is there now.
        continue;
    }
  }

  RemoveLockFile(fullPath, kWriteLock);
  std::string tmp = fullPath + kTmpSuffix;
  std::string readLock = fullPath + kReadLock;
  int out = CreateTmp(tmp);
  if (out < 0) {
    int err = errno;
    Log_Warn("FILEIO: Cannot create new lock file %s (%s).\n", tmp.c_str(), strerror(err));
    return Failed(err);
  }
  int in = open(readLock.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0 && errno != ENOENT) {
    int err = errno;
    Log_Warn("FILEIO: Cannot open existing lock file %s (%s).\n", readLock.c_str(),
             strerror(err));
    close(out);
    unlink(tmp.c_str());
    return Failed(err);
  }
  std::string text;
  bool ok = true;
  if (in >= 0) {
    ok = ReadWholeFile(in, &text);
    close(in);
  }
  // Another writer's last line may lack its line end; ours must not be
  // glued onto it.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += me.line;
  if (!ok || !WriteWhole(out, text.data(), text.size())) {
    int err = errno;
    Log_Warn("FILEIO: Error writing to new lock file %s (%s).\n", tmp.c_str(), strerror(err));
    close(out);
    unlink(tmp.c_str());
    return Failed(err);
  }
  close(out);
  if (rename(tmp.c_str(), readLock.c_str()) != 0) {
    int err = errno;
    Log_Warn("FILEIO: Cannot rename lock file %s to %s (%s).\n", tmp.c_str(), readLock.c_str(),
             strerror(err));
    unlink(tmp.c_str());
    return Failed(err);
  }
  return 1;
}

int ReleaseShared(const std::string &path, const std::string &fullPath, bool network,
                  const LockOwner &me) {
  if (TakeMultiLock(fullPath, network, me) != 1) {
    std::string dir = DirectoryOf(fullPath);
    if (!DirectoryWritable(dir)) {
      Log_Warn("FILEIO: Implicit unlock succeeded for file %s on readonly file system %s.\n",
               path.c_str(), dir.c_str());
      return 1;
    }
    return 0;
  }

  std::string readLock = fullPath + kReadLock;
  std::string tmp = fullPath + kTmpSuffix;
  int result = 0;
  int fd = open(readLock.c_str(), O_RDONLY | O_CLOEXEC);
  std::string text;
  bool ok = fd >= 0 && ReadWholeFile(fd, &text);
  if (fd >= 0) close(fd);
  if (!ok) {
    Log_Printf("FILEIO: Cannot open lock file %s for reading (%s).\n", readLock.c_str(),
               strerror(errno));
  } else {
    bool foundSelf = false;
    std::string kept;
    ForEachLine(text, [&](const char *b, const char *e) {
      LockLine line;
      if (ParseLockLine(b, e, &line) != LineParse::kOk) return;  // no number, or bad: dropped
      if (!foundSelf && line.pid == me.pid && line.host == me.host) {
        foundSelf = true;  // one registration per release
        return;
      }
      if (line.host == me.host && ProcessCheck(line.pid) != 0 && errno == ESRCH) {
        Log_Printf("FILEIO: Lock file %s lists process %d as a reader. Since this process no "
                   "longer exists, it will be removed from the list.\n",
                   readLock.c_str(), line.pid);
        return;
      }
      char buf[32 + kHostMax];
      if (!line.host.empty()) {
        Str_TryFormat(buf, sizeof buf, "%10d %s\n", line.pid, line.host.c_str());
      } else {
        Str_TryFormat(buf, sizeof buf, "%10d\n", line.pid);
      }
      kept += buf;
    });

    if (!foundSelf) {
      Log_Printf("FILEIO: Trying to unlock file %s, but this process (PID %d) is not a "
                 "registered reader in lock file %s.\n",
                 path.c_str(), me.pid, readLock.c_str());
    } else if (kept.empty()) {
      if (unlink(readLock.c_str()) == 0) {
        result = 1;
      } else {
        Log_Warn("FILEIO: Cannot unlink lock file %s (%s).\n", readLock.c_str(),
                 strerror(errno));
      }
    } else {
      int out = CreateTmp(tmp);
      if (out < 0) {
        Log_Warn("FILEIO: Cannot create new lock file %s (%s).\n", tmp.c_str(), strerror(errno));
      } else if (!WriteWhole(out, kept.data(), kept.size())) {
        Log_Warn("FILEIO: Error writing to lock file %s (%s).\n", tmp.c_str(), strerror(errno));
        close(out);
        unlink(tmp.c_str());
      } else {
        close(out);
        if (rename(tmp.c_str(), readLock.c_str()) == 0) {
          result = 1;
        } else {
          Log_Printf("FILEIO: Cannot rename lock file %s to %s (%s).\n", tmp.c_str(),
                     readLock.c_str(), strerror(errno));
          unlink(tmp.c_str());
        }
      }
    }
  }
  ReleaseMultiLock(fullPath);
  return result;
}

int FlockAcquire(const char *path, bool shared) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    Log_Warn("FILEIO: Cannot open %s for locking (%s).\n", path, strerror(err));
    return Failed(err);
  }
  if (flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) {
    gFlockFds.emplace(path, fd);
    return 1;
  }
  int err = errno;
  close(fd);
  if (err == EWOULDBLOCK) return 0;
  Log_Warn("FILEIO: Cannot lock %s (%s).\n", path, strerror(err));
  return Failed(err);
}

int FlockRelease(const char *path, int fd, bool keptFd) {
  if (!keptFd) {
    fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      Log_Warn("FILEIO: Cannot open %s for locking (%s).\n", path, strerror(errno));
      return -1;
    }
  }
  int result = 1;
  if (flock(fd, LOCK_UN) != 0) {
    Log_Warn("FILEIO: Cannot unlock %s (%s).\n", path, strerror(errno));
    result = -1;
  }
  close(fd);
  return result;
}

}  // namespace

int FileLock_Acquire(const char *path, bool shared) {
  if (gUseFlock) return FlockAcquire(path, shared);

  bool network = IsNetworkFs(path);
  LockOwner me;
  if (!MakeOwner(network, &me)) {
    Log_Warn("FILEIO: This computer does not have a valid host name so it cannot lock remote "
             "file %s.\n", path);
    return Failed(ENOLCK);
  }
  std::string fullPath;
  if (!FullPath(path, &fullPath)) return -1;

  int guard = TakeMultiLock(fullPath, network, me);
  if (guard != 1) {
    int err = errno;
    std::string dir = DirectoryOf(fullPath);
    if (shared && !DirectoryWritable(dir)) {
      Log_Warn("FILEIO: Implicit lock succeeded for file %s on readonly file system %s.\n", path,
               dir.c_str());
      return 1;
    }
    return guard == 0 ? 0 : Failed(err);
  }
  int result = shared ? AcquireShared(fullPath, network, me)
                      : AcquireExclusive(fullPath, network, me);
  int err = errno;
  ReleaseMultiLock(fullPath);
  return result < 0 ? Failed(err) : result;
}

int FileLock_Release(const char *path, bool shared) {
  auto kept = gFlockFds.find(path);
  if (kept != gFlockFds.end()) {
    int fd = kept->second;
    gFlockFds.erase(kept);
    return FlockRelease(path, fd, true);
  }
  if (Preference_GetBool(false, "host.useFlock")) return FlockRelease(path, -1, false);

  bool network = IsNetworkFs(path);
  LockOwner me;
  MakeOwner(network, &me);
  std::string fullPath;
  if (!FullPath(path, &fullPath)) return -1;

  if (shared) return ReleaseShared(path, fullPath, network, me);

  // Only this process's own write lock is removed: a stray release must not
  // open the file to a second writer.
  std::string writeLock = fullPath + kWriteLock;
  LockLine line;
  if (ReadFirstLine(writeLock, &line) == FirstLine::kOk && line.pid == me.pid &&
      line.host == me.host && RemoveLockFile(fullPath, kWriteLock)) {
    return 1;
  }
  Log_Warn("FILEIO: Failed to unlock %s.\n", path);
  return 0;
}

void FileLock_Configure(bool useFlock, int lockPid) {
  gUseFlock = useFlock;
  gLockPid = lockPid > 0 ? lockPid : 0;
}

void FileLock_CleanRedoLocks(const char *dirName) {
  DIR *dir = opendir(dirName);
  if (dir == nullptr) return;
  static const char kRedo[] = ".TMPREDO_";
  const size_t redoLen = sizeof kRedo - 1;
  const size_t extLen = strlen(kWriteLock);
  bool network = File_IsOnNetworkFs(dirName);
  const char *host = Hostinfo_HostName();

  std::vector<std::string> names;
  while (struct dirent *de = readdir(dir)) names.emplace_back(de->d_name);
  closedir(dir);

  for (const std::string &name : names) {
    if (name.size() < redoLen + 6 + extLen) continue;
    if (name.compare(name.size() - extLen, extLen, kWriteLock) != 0) continue;
    if (name.compare(name.size() - extLen - 6 - redoLen, redoLen, kRedo) != 0) continue;

    std::string redo = std::string(dirName) + "/" + name.substr(0, name.size() - extLen);
    std::string writeLock = redo + kWriteLock;
    LockLine line;
    FirstLine read = ReadFirstLine(writeLock, &line);
    if (read == FirstLine::kBadlyFormatted || read == FirstLine::kBadPid) {
      Log_Warn("FILEIO: Badly formatted lock file %s.\n", writeLock.c_str());
      RemoveStale(writeLock);
      continue;
    }
    if (read != FirstLine::kOk) continue;
    bool thisHost = (host != nullptr && line.host == host) || (!network && line.host.empty());
    if (!thisHost) continue;
    if (ProcessCheck(line.pid) == 0 || errno != ESRCH) continue;
    File_RemoveFollowingLink(redo.c_str());
    RemoveLockFile(redo, kWriteLock);
  }
}

void FileLockSetProbeHookForTest(FileLockProbeHookFn fn) { gProbeHook = fn; }

void FileLockSetRenameForTest(FileLockRenameFn fn) {
  gRenameNoReplace = fn != nullptr ? fn : RealRenameNoReplace;
}
