// The process log. One file, written by one thread in tessel; the lock hook
// in the process globals lets a process with several threads serialise.
#include "runtime/log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "misc/str.h"
#include "misc/url.h"
#include "misc/util.h"
#include "runtime/config.h"
#include "runtime/file.h"
#include "runtime/hostinfo.h"
#include "runtime/ipcseam.h"
#include "runtime/msg.h"
#include "runtime/panic.h"
#include "runtime/preference.h"
#include "runtime/procglobals.h"
#include "runtime/product.h"
#include "runtime/vthread.h"


namespace {

constexpr size_t LOG_FORMAT_SIZE = 4096;
constexpr size_t LOG_STAMP_MAX = 58;
// Limits stamp and thread name together, not the name alone: a 17-character stamp leaves 45
// characters for the name.
constexpr size_t LOG_PREFIX_NAME_MAX = 62;
constexpr size_t LOG_NAME_MAX = 4096;
constexpr size_t LOG_COPY_BLOCK = 16384;
constexpr uint64_t LOG_CHECK_INTERVAL_US = 5000000;
constexpr uint64_t LOG_THROTTLED_INTERVAL_US = 60000000;
const char LOG_THROTTLED_NOTICE[] = "\n<<< Log Throttled >>>\n";

// Everything the log remembers between calls. fd and fileName normally change together: LogAdopt
// records the name once fd refers to the right file, and it owns that string.
struct LogState {
  int fd = -1;
  char *fileName = nullptr;
  bool initialized = false;
  bool logging = false;
  bool append = false;
  bool timeStamp = false;
  bool threadName = false;
  // Three states from the preference: 0 removes the file at the end, -1 removes it only when it
  // lies in the temporary directory, other values keep it.
  int keep = -1;
  bool alwaysKeep = false;
  bool inTmpDir = false;
  // True while the last piece written had no line feed; the next piece then continues that line
  // without a prefix.
  bool midLine = false;
  int keepOld = 0;
  char *logDir = nullptr;
  bool throttled = false;
  uint32_t throttleThreshold = 0;
  uint32_t throttleRate = 0;
  // Counts all text that reaches LogThrottle while a rate is set, dropped text included, so the
  // rate keeps measuring demand during throttling.
  uint64_t totalOffered = 0;
  uint64_t lastCheckTime = 0;
  uint64_t lastCheckTotal = 0;
  // Compared with sizeLimit to decide on a reopen. It is a running count, not a size read from the
  // file at each write.
  uint64_t bytesWritten = 0;
  uint64_t sizeLimit = 0;
  // Set while Log_Reopen runs, because the lines it logs itself would otherwise trigger another
  // reopen.
  bool reopening = false;
  // The open file reached the process's file-size limit: nothing more is
  // written to it.
  bool full = false;
};

LogState gLog;
LogCaptureFn gCaptureFn = nullptr;
void *gCaptureData = nullptr;
LogClockFn gClockFn = nullptr;

LogHookRecord *LogHook() {
  return static_cast<LogHookRecord *>(ProcessGlobals_GetSlot(PROCESS_GLOBALS_LOG_HOOK));
}

// Brackets every change and write of the log with the lock hook, if any.
class LogHookScope {
 public:
  LogHookScope() : hook_(LogHook()) {
    if (hook_ != nullptr && hook_->fn != nullptr) hook_->fn(true);
  }
  ~LogHookScope() {
    if (hook_ != nullptr && hook_->fn != nullptr) hook_->fn(false);
  }
  LogHookScope(const LogHookScope &) = delete;
  LogHookScope &operator=(const LogHookScope &) = delete;

 private:
  LogHookRecord *hook_;
};

// Wall-clock time, used for throttling only; it can step backwards, which LogThrottle handles.
uint64_t LogNowUs() {
  if (gClockFn != nullptr) return gClockFn();
  int64_t now = 0;
  Hostinfo_TimeOfDayUs(&now);
  return static_cast<uint64_t>(now);
}

// Write errors of log lines are ignored; only interruptions are retried.
// Returns false when the file has reached the file-size limit.
bool LogWriteAll(int fd, const struct iovec *iov, int count) {
  ssize_t r;
  do {
    r = writev(fd, iov, count);
  } while (r < 0 && errno == EINTR);
  // errno is looked at only after a failure. A short write counts as success, and its remainder is
  // not retried.
  return r >= 0 || errno != EFBIG;
}

// A log that cannot grow is no reason to end the process: logging into this
// file stops, said once on standard error (the log itself has no room). The
// line is built in place, without the heap: it can come from a crash report's
// log line, inside a signal handler.
void LogStopAtSizeLimit() {
  // Set before anything else, so Log_WriteLine returns early from now on. Log_SwitchFile and
  // Log_Reopen clear it once another file is in place.
  gLog.full = true;
  static const char kHead[] = "Log file '";
  static const char kTail[] = "' reached the file size limit; logging stopped.\n";
  char line[sizeof kHead + LOG_NAME_MAX + sizeof kTail];
  memcpy(line, kHead, sizeof kHead - 1);
  size_t len = sizeof kHead - 1;
  // A longer name than a made one is cut; the line still says what happened.
  size_t name = gLog.fileName != nullptr ? strnlen(gLog.fileName, LOG_NAME_MAX) : 0;
  if (name > 0) memcpy(line + len, gLog.fileName, name);
  len += name;
  memcpy(line + len, kTail, sizeof kTail - 1);
  len += sizeof kTail - 1;
  const char *p = line;
  size_t left = len;
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void LogWriteHeader() {
  Log_Printf("Log for %s pid=%d version=%s build=%s option=%s\n", PRODUCT_NAME,
             static_cast<int>(getpid()), PRODUCT_VERSION_TEXT, PRODUCT_BUILD_TEXT,
             PRODUCT_BUILD_OPTION_TEXT);
}

// Whether to drop the text; may replace it by the throttling notice.
bool LogThrottle(const char **text) {
  bool wasThrottled = gLog.throttled;
  if (gLog.throttleRate == 0) return false;

  gLog.totalOffered += strlen(*text);
  // Start-up output below the threshold passes at any rate, and no measurement is taken until it
  // is crossed.
  if (gLog.totalOffered < gLog.throttleThreshold) return false;

  uint64_t interval = gLog.throttled ? LOG_THROTTLED_INTERVAL_US : LOG_CHECK_INTERVAL_US;
  uint64_t now = LogNowUs();
  if (now < gLog.lastCheckTime) {
    // The clock went back: start measuring again.
    gLog.lastCheckTime = now;
    gLog.lastCheckTotal = gLog.totalOffered;
    return wasThrottled;
  }
  uint64_t elapsed = now - gLog.lastCheckTime;
  if (elapsed <= interval) return wasThrottled;

  // elapsed exceeds at least 5000000 here, so the divisor is 5 or more and never zero.
  uint64_t rate = (gLog.totalOffered - gLog.lastCheckTotal) / (elapsed / 1000000);
  if (rate > gLog.throttleRate) {
    // Said once, when throttling starts; the remembered flag lets it through.
    gLog.throttled = true;
    *text = LOG_THROTTLED_NOTICE;
  } else if (gLog.throttled) {
    gLog.throttled = false;
    // The line that ends throttling is itself written, so the return value must change along with
    // the flag.
    wasThrottled = false;
  }
  gLog.lastCheckTime = now;
  gLog.lastCheckTotal = gLog.totalOffered;
  return wasThrottled;
}

size_t LogMakePrefix(char *buf, size_t size) {
  char stamp[LOG_STAMP_MAX + 1] = "";
  if (gLog.timeStamp) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    // strftime returns 0 when the text does not fit and leaves the buffer's content undefined,
    // hence the explicit empty string.
    if (strftime(stamp, sizeof stamp, "%b %d %H:%M:%S: ", &tm) == 0) stamp[0] = '\0';
  }
  const char *name = nullptr;
  if (gLog.threadName) {
    name = VThread_CurName();
    // An empty name, unlike null, still makes LogFormatPrefix add the separator bar.
    if (name == nullptr) name = "";
  }
  return LogFormatPrefix(buf, size, stamp, name);
}

// Splits the path at the last '.' of its final component.
void LogSplitExtension(const char *path, std::string *base, std::string *ext) {
  const char *slash = strrchr(path, '/');
  // Searching from the last slash keeps a dot in a directory name out of it: "/a.d/log" has no
  // extension, while "/a.d/x.log" splits into "/a.d/x" and ".log".
  const char *dot = strrchr(slash != nullptr ? slash : path, '.');
  if (dot == nullptr) {
    *base = path;
    ext->clear();
  } else {
    base->assign(path, static_cast<size_t>(dot - path));
    *ext = dot;
  }
}

std::string LogOldName(const std::string &base, int number, const std::string &ext) {
  return base + "-" + std::to_string(number) + ext;
}

// Shifts the numbered old files up by one and frees the name path. With "x.log" and n = 3,
// "x-2.log" is removed, then "x-1.log" becomes "x-2.log", "x-0.log" becomes "x-1.log" and "x.log"
// becomes "x-0.log". Callers pass n above 0.
void LogRotateOld(const char *path, int n) {
  std::string base, ext;
  LogSplitExtension(path, &base, &ext);

  std::string oldest = LogOldName(base, n - 1, ext);
  if (unlink(oldest.c_str()) != 0) {
    Log_Printf("LOG failed to remove %s failed: %s\n", oldest.c_str(), Err_LastText());
  }
  // Runs from the highest number down, so each target name has already been vacated; the other
  // direction would overwrite files. Step -1 stands for the current file, and gaps in the
  // numbering (ENOENT) are normal.
  for (int k = n - 2; k >= -1; --k) {
    std::string from = k >= 0 ? LogOldName(base, k, ext) : std::string(path);
    std::string to = LogOldName(base, k + 1, ext);
    if (rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      Log_Printf("LOG failed to rename %s -> %s failed: %s\n", from.c_str(), to.c_str(),
                 Err_LastText());
    }
  }
}

// Opens a log file for appending; never follows a symbolic link and checks
// that what was opened is what the name says. -1 with the reason pending.
int LogOpenFile(const char *path) {
  // Opened for reading too, because LogCopyContent may later read this descriptor. O_APPEND sends
  // each write to the end wherever that reading left the offset.
  int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_LARGEFILE | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved because lstat below can overwrite errno. ELOOP alone is not proof of a link at the
    // final name, since a loop among the directories gives it too.
    int err = errno;
    struct stat lst;
    if (err == ELOOP && lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
      Msg_Append("@&!*@*@(msg.log.openIsLink)Log file '%s' is a symbolic link.\n", path);
    } else {
      Msg_Append("@&!*@*@(msg.log.openFailed)Cannot open/create log file '%s': %s\n", path,
                 Err_Text(err));
    }
    return -1;
  }

  struct stat st;
  struct stat lst;
  if (fstat(fd, &st) != 0) {
    Msg_Append("@&!*@*@(msg.log.openFstatFailed)Cannot fstat file %s: '%s'\n", path,
               Err_LastText());
  } else if (lstat(path, &lst) != 0) {
    Msg_Append("@&!*@*@(msg.log.openLstatFailed)Cannot stat file %s: '%s'\n", path,
               Err_LastText());
  } else if (S_ISLNK(lst.st_mode)) {
    Msg_Append("@&!*@*@(msg.log.openIsLink)Log file '%s' is a symbolic link.\n", path);
  } else if (lst.st_dev != st.st_dev || lst.st_ino != st.st_ino) {
    Msg_Append("@&!*@*@(msg.log.openChanged)Log file '%s' has changed.\n", path);
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

// Moves newFd onto the number oldFd, keeping close-on-exec.
void LogMoveFd(int newFd, int oldFd) {
  // dup3 rejects equal numbers, and closing newFd would then close the log itself. Log_Reopen gets
  // here with equal numbers when open reuses the number it just closed.
  if (newFd == oldFd) return;
  while (dup3(newFd, oldFd, O_CLOEXEC) < 0 && errno == EINTR) {
  }
  close(newFd);
}

// Copies the whole old log into the new file, after any existing lines in append mode and into an
// emptied file otherwise. On false the new file may hold part of the data; Log_SwitchFile then
// removes it.
bool LogCopyContent(int newFd, int oldFd, const char *newPath) {
  if (!gLog.append && ftruncate(newFd, 0) != 0) {
    Msg_Append("@&!*@*@(msg.log.copyFtruncateFailed)Cannot truncate log file '%s': %s\n",
               newPath, Err_LastText());
    return false;
  }
  if (lseek(oldFd, 0, SEEK_SET) < 0) {
    Msg_Append("@&!*@*@(msg.log.copyLseekFailed)Cannot seek to start of file '%s': %s\n",
               gLog.fileName != nullptr ? gLog.fileName : "", Err_LastText());
    return false;
  }
  // Static, so the 16 KB stay off the stack. The buffer is shared between calls, which relies on
  // the caller holding the lock hook.
  static char block[LOG_COPY_BLOCK];
  for (;;) {
    ssize_t n = read(oldFd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    ssize_t w = write(newFd, block, static_cast<size_t>(n));
    if (w != n) {
      // A short write sets no errno, so it is reported as a full disk.
      Msg_Append("@&!*@*@(msg.log.copyWriteFailed)Write error copying data to '%s': %s\n",
                 newPath, w < 0 ? Err_LastText() : Err_Text(ENOSPC));
      return false;
    }
  }
}

// Takes ownership of newPath and makes it the log's name. gLog.fd must already refer to that file,
// since the byte count is read from it; an appended or renamed file thus starts with its real
// size.
void LogAdopt(char *newPath, bool inTmpDir) {
  if (gLog.fileName != newPath) free(gLog.fileName);
  gLog.fileName = newPath;
  InfoUrl_SetParam(INFOURL_PARAM_LOGFILE, newPath);
  gLog.inTmpDir = inTmpDir;
  struct stat st;
  if (fstat(gLog.fd, &st) != 0) {
    Log_Warn("LOG fstat failed: %s\n", Err_LastText());
    gLog.bytesWritten = 0;
  } else {
    gLog.bytesWritten = static_cast<uint64_t>(st.st_size);
  }
}

// Whether two open descriptors are one file, told by writing a byte through
// the first and looking at both sizes; the byte is taken back.
bool LogSameFile(int oldFd, int newFd) {
  struct stat so, sn;
  if (fstat(oldFd, &so) != 0 || fstat(newFd, &sn) != 0 || so.st_size != sn.st_size) {
    return false;
  }
  // If both sizes were 120, the old descriptor now shows 121; the new one shows 121 as well only
  // when it is the same file. Unequal sizes beforehand already ruled that out.
  if (write(oldFd, "\n", 1) != 1) return false;
  bool ok = fstat(oldFd, &so) == 0 && fstat(newFd, &sn) == 0;
  if (ok && ftruncate(oldFd, so.st_size - 1) != 0) {
    // Only a stray line feed is left behind.
  }
  return ok && so.st_size == sn.st_size;
}

}  // namespace

size_t LogFormatPrefix(char *buf, size_t size, const char *stamp, const char *threadName) {
  std::string prefix(stamp != nullptr ? stamp : "");
  // The stamp is cut to 58 characters, which leaves the name at least 4. With the bar and space
  // the prefix is at most 64 characters, well within Log_WriteLine's buffer.
  if (prefix.size() > LOG_STAMP_MAX) prefix.resize(LOG_STAMP_MAX);
  if (threadName != nullptr) {
    size_t room = LOG_PREFIX_NAME_MAX > prefix.size() ? LOG_PREFIX_NAME_MAX - prefix.size() : 0;
    prefix.append(threadName, strnlen(threadName, room));
    prefix += "| ";
  }
  if (size == 0) return 0;
  // A small buffer gets a cut prefix, still terminated; the returned length leaves out the
  // terminator.
  size_t n = prefix.size() < size ? prefix.size() : size - 1;
  memcpy(buf, prefix.data(), n);
  buf[n] = '\0';
  return n;
}

void Log_InitFromPrefs(const char *filePath, const char *nameKey, const char *appName) {
  int32_t rate = Preference_GetLong(1000, "log.throttleBytesPerSec");
  int32_t threshold = Preference_GetLong(1000000, "log.throttleThreshold");
  int32_t keepOld = Preference_GetLong(3, "log.keepold");
  bool append = Preference_GetBool(false, "log.append");
  bool logging = Preference_GetBool(true, "logging");
  // Without an explicit path the log counts as this process's own, which allows rotation, emptying
  // and copying. The final 0 means no size limit, so lines never trigger a reopen.
  Log_Setup(filePath, nameKey, appName, logging, append, keepOld,
            static_cast<uint32_t>(threshold), static_cast<uint32_t>(rate), filePath == nullptr,
            0);
}

void Log_Setup(const char *filePath, const char *nameKey, const char *appName, bool logging,
               bool append, int keepOld, uint32_t throttleThreshold, uint32_t throttleRate,
               bool ownFile, uint64_t sizeLimit) {
  // The record is created once and kept by later calls, so a lock function placed in it survives a
  // second setup.
  if (LogHook() == nullptr) {
    auto *hook = static_cast<LogHookRecord *>(calloc(1, sizeof(LogHookRecord)));
    VERIFY_MEM_ALLOC(hook);
    ProcessGlobals_SetSlot(PROCESS_GLOBALS_LOG_HOOK, hook);
  }
  gLog.keep = Preference_GetTriState(-1, "log.keep");
  // Must precede Log_SwitchFile, which opens nothing while logging is off and uses append to
  // choose between keeping and replacing an existing file.
  LogUpdateState(logging, append);

  LogHookScope scope;
  gLog.reopening = false;
  gLog.sizeLimit = sizeLimit;
  gLog.keepOld = keepOld;
  gLog.throttleThreshold = throttleThreshold;
  gLog.throttleRate = throttleRate;

  if (filePath != nullptr || nameKey != nullptr) {
    bool inTmpDir = false;
    char *path = filePath != nullptr ? UTIL_SAFE_STRDUP(filePath)
                                     : LogMakeFileName(nameKey, appName, &inTmpDir);
    bool removeOld = false;
    // Log_SwitchFile takes over path whether it succeeds or fails, so nothing is freed here.
    if (!Log_SwitchFile(path, inTmpDir, ownFile, &removeOld)) {
      Msg_PostF(MSG_ERROR, "@&!*@*@(msg.log.initFailed)Unable to proceed without a log file.\n");
      exit(1);
    }
  }
  gLog.initialized = true;
}

void Log_Teardown() {
  LogHookRecord *hook = LogHook();
  gLog.initialized = false;
  if (hook != nullptr) {
    // The slot is emptied before the record is freed, so LogHook cannot hand out a dangling
    // pointer.
    ProcessGlobals_SetSlot(PROCESS_GLOBALS_LOG_HOOK, nullptr);
    free(hook);
  }
  free(gLog.fileName);
  gLog.fileName = nullptr;
  free(gLog.logDir);
  gLog.logDir = nullptr;
}

void LogUpdateState(bool logging, bool append) {
  LogHookScope scope;
  gLog.logging = logging;
  gLog.append = append;
  gLog.timeStamp = Preference_GetBool(true, "log.timeStamp");
  gLog.threadName = Preference_GetBool(true, "log.threadName");
}

void Log_SetDirectory(const char *dir) {
  LogHookScope scope;
  free(gLog.logDir);
  gLog.logDir = dir != nullptr ? UTIL_SAFE_STRDUP(dir) : nullptr;
}

// Picks the name from the configured key, then from the directory given to Log_SetDirectory, then
// from the private temporary directory. For the application "ui" the last two give
// "/pellor-ui.log" and "/ui-$PID.log" under their directories. The caller owns the result.
char *LogMakeFileName(const char *nameKey, const char *appName, bool *inTmpDir) {
  *inTmpDir = false;
  if (appName == nullptr) appName = "";
  const char *sep = appName[0] != '\0' ? "-" : "";

  char *found = nullptr;
  if (nameKey != nullptr) {
    // With a peer of type 1 the key is looked up through the configuration, otherwise in this
    // process's own preferences.
    if (IPC_FindThreadByType(1) != nullptr) {
      found = Config_GetPathName(nullptr, "%s", nameKey);
    } else {
      found = Preference_GetStringExpanded(nullptr, nameKey);
    }
  }

  std::string name;
  if (found != nullptr) {
    name = found;
    free(found);
  } else if (gLog.logDir != nullptr) {
    name = std::string(gLog.logDir) + "/pellor" + sep + appName + ".log";
  } else {
    char *tmpDir = File_PrivateTmpDir(true);
    if (tmpDir == nullptr) Panic_Exit("Cannot get temporary directory for log file.\n");
    name = std::string(tmpDir) + "/" + appName + sep + "$PID.log";
    free(tmpDir);
    *inTmpDir = true;
  }
  if (name.size() > LOG_NAME_MAX) name.resize(LOG_NAME_MAX);

  char *expanded = Util_ExpandVars(name.c_str());
  if (expanded == nullptr) {
    Msg_Reset(false);
    Panic_Exit("Cannot get log file name.\n");
  }
  return expanded;
}

// Makes newPath the log file, carrying earlier lines along when ownFile is set. It takes ownership
// of newPath in every case: the name is adopted or freed. With logging off it succeeds without
// opening anything. removeOld may be null; on input, true asks for the old file to be unlinked
// after the switch, and it is reset once that succeeds.
bool Log_SwitchFile(char *newPath, bool inTmpDir, bool ownFile, bool *removeOld) {
  LogHookScope scope;
  bool removeOldLocal = false;
  if (removeOld == nullptr) removeOld = &removeOldLocal;

  if (!gLog.logging) {
    free(newPath);
    return true;
  }
  // The name is already in use, so only the string and the temporary-directory flag are replaced;
  // the descriptor stays open.
  if (gLog.fd >= 0 && gLog.fileName != nullptr && strcmp(gLog.fileName, newPath) == 0) {
    LogAdopt(newPath, inTmpDir);
    return true;
  }
  // A symbolic link is refused before anything (rotation included) touches it.
  struct stat lst;
  bool exists = lstat(newPath, &lst) == 0;
  bool isLink = exists && S_ISLNK(lst.st_mode);
  // Another spelling of the open file's path (or another hard link to it)
  // is the same file: rotating it would move the open file away.
  struct stat cur;
  if (exists && !isLink && gLog.fd >= 0 && fstat(gLog.fd, &cur) == 0 &&
      cur.st_dev == lst.st_dev && cur.st_ino == lst.st_ino) {
    LogAdopt(newPath, inTmpDir);
    return true;
  }
  if (isLink) {
    Msg_Append("@&!*@*@(msg.log.openIsLink)Log file '%s' is a symbolic link.\n", newPath);
  } else {
    // Old files are shifted only for a log of our own that starts afresh; temporary and appended
    // logs are left out.
    if (ownFile && gLog.keepOld > 0 && !inTmpDir && !gLog.append) {
      LogRotateOld(newPath, gLog.keepOld);
    }
    // Renaming carries the earlier lines along while the open descriptor stays valid, so nothing
    // is copied. It fails between file systems, and the copy further down then does the work.
    // Append mode skips it because the rename would replace the existing target.
    if (ownFile && !gLog.append && gLog.fd >= 0 && gLog.fileName != nullptr &&
        rename(gLog.fileName, newPath) == 0) {
      LogAdopt(newPath, inTmpDir);
      return true;
    }
  }

  int newFd = isLink ? -1 : LogOpenFile(newPath);
  if (newFd >= 0) {
    if (gLog.fd < 0) {
      gLog.fd = newFd;
      gLog.full = false;
      if (ownFile && !gLog.append && ftruncate(newFd, 0) != 0) {
        // A file we cannot empty is still usable; its old lines stay above ours.
      }
      // Named before its first line: a file that cannot take even that
      // says which it is when logging stops.
      LogAdopt(newPath, inTmpDir);
      LogWriteHeader();
      return true;
    }

    bool usable = true;
    if (ownFile) {
      // Must come before the copy, which would empty the target: if both descriptors were one
      // file, the log would lose its content.
      if (LogSameFile(gLog.fd, newFd)) {
        close(newFd);
        LogAdopt(newPath, inTmpDir);
        return true;
      }
      if (LogCopyContent(newFd, gLog.fd, newPath)) {
        *removeOld = true;
      } else {
        close(newFd);
        if (unlink(newPath) != 0) {
          Msg_Append("@&!*@*@(msg.log.switchUnlinkFailed)Failed to remove log file '%s': %s\n",
                     newPath, Err_LastText());
        }
        usable = false;
      }
    }
    if (usable) {
      // From here gLog.fd writes to the new file under its old number, so a number obtained from
      // Log_GetFd stays usable.
      LogMoveFd(newFd, gLog.fd);
      gLog.full = false;
      // Must happen before LogAdopt, which frees the old name. A warning about a failed unlink
      // already goes to the new file.
      if (*removeOld && gLog.fileName != nullptr) {
        if (unlink(gLog.fileName) != 0) {
          Log_Warn("Failed to unlink log file '%s': %s\n", gLog.fileName, Err_LastText());
        } else {
          *removeOld = false;
        }
      }
      LogAdopt(newPath, inTmpDir);
      return true;
    }
  }

  Msg_Append("@&!*@*@(msg.log.switchFailed)Unable to open log file \"%s\". Check your "
             "configuration to make sure that the path specified for the log file is valid, "
             "and that you have write privileges in this directory.\n",
             newPath);
  // On failure the previous descriptor and name were not touched, so logging goes on in the old
  // file.
  if (gLog.fd >= 0 && gLog.fileName != nullptr) {
    Msg_Append("@&!*@*@(msg.log.switchFailedHasOldFile)The current log file is still '%s'.\n",
               gLog.fileName);
  }
  free(newPath);
  return false;
}

// Closes the log and opens its name again, rotating first when keepOld is above 0. Log_WriteLine
// calls it once the size limit is passed. Returns false without a file name, during another
// reopen, or when opening fails; in the last case fd becomes -1 and further lines are not written.
bool Log_Reopen() {
  LogHookScope scope;
  if (gLog.reopening || gLog.fileName == nullptr) return false;
  gLog.reopening = true;

  // Rotation runs while the old file is still open, so that what it logs
  // lands there (renaming never disturbs an open file).
  int oldFd = gLog.fd;
  if (gLog.keepOld > 0) LogRotateOld(gLog.fileName, gLog.keepOld);
  if (oldFd >= 0) close(oldFd);
  int newFd = LogOpenFile(gLog.fileName);
  bool ok = newFd >= 0;
  if (!ok) {
    Msg_Append("@&!*@*@(msg.log.switchFailed)Unable to open log file \"%s\". Check your "
               "configuration to make sure that the path specified for the log file is valid, "
               "and that you have write privileges in this directory.\n",
               gLog.fileName);
    gLog.fd = -1;
  } else {
    // Counting restarts at 0 even if keepOld is 0 and the same file was reopened. Its real size is
    // already above the limit and would cause a reopen at every following text.
    gLog.bytesWritten = 0;
    gLog.full = false;
    if (oldFd >= 0) {
      LogMoveFd(newFd, oldFd);
      gLog.fd = oldFd;
    } else {
      gLog.fd = newFd;
    }
    // The header starts a line of its own, prefixed: in a new file, and in
    // the same file (no rotation) after ending a line left open.
    struct stat st;
    if (gLog.midLine && fstat(gLog.fd, &st) == 0 && st.st_size > 0) {
      ssize_t w;
      do {
        w = write(gLog.fd, "\n", 1);
      } while (w < 0 && errno == EINTR);
    }
    gLog.midLine = false;
    LogWriteHeader();
  }
  gLog.reopening = false;
  return ok;
}

void Log_WriteLine(const char *text) {
  LogHookScope scope;
  // The capture sink gets the raw text, without prefix and before the logging, size and throttling
  // checks.
  if (gCaptureFn != nullptr) gCaptureFn(text, gCaptureData);
  if (!gLog.logging || gLog.fd < 0 || gLog.full) return;
  if (LogThrottle(&text)) return;

  char prefix[LOG_STAMP_MAX + LOG_PREFIX_NAME_MAX + 8];
  size_t prefixLen = 0;
  if (gLog.timeStamp || gLog.threadName) prefixLen = LogMakePrefix(prefix, sizeof prefix);

  const char *piece = text;
  // Each line goes out separately so that each gets the prefix, built once per call. "a\nb" writes
  // prefix and "a\n", then prefix and "b"; a following "c\n" completes the open line without a
  // prefix.
  while (*piece != '\0') {
    const char *nl = strchr(piece, '\n');
    size_t len = nl != nullptr ? static_cast<size_t>(nl - piece) + 1 : strlen(piece);
    // Prefix and line go out in one writev call, which appends them together.
    struct iovec iov[2];
    int count = 0;
    if (prefixLen > 0 && !gLog.midLine) {
      iov[count].iov_base = prefix;
      iov[count].iov_len = prefixLen;
      ++count;
      gLog.bytesWritten += prefixLen;
    }
    iov[count].iov_base = const_cast<char *>(piece);
    iov[count].iov_len = len;
    ++count;
    if (!LogWriteAll(gLog.fd, iov, count)) {
      LogStopAtSizeLimit();
      return;
    }
    gLog.bytesWritten += len;
    gLog.midLine = piece[len - 1] != '\n';
    piece += len;
  }

  // Checked after the whole text, so a rotation does not split one multi-line message between two
  // files.
  if (gLog.sizeLimit != 0 && gLog.bytesWritten > gLog.sizeLimit && !gLog.reopening) {
    Log_Reopen();
  }
}

// Unlike Log_PrintfV it formats even when logging is off and no sink is set; Log_WriteLine then
// drops the text.
void Log_WarnV(const char *fmt, va_list args) {
  char buf[LOG_FORMAT_SIZE];
  Str_TryFormatV(buf, sizeof buf, fmt, args);
  Log_WriteLine(buf);
}

void Log_Warn(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Log_WarnV(fmt, args);
  va_end(args);
}

void Log_PrintfV(const char *fmt, va_list args) {
  // Skips the cost of formatting when nobody would receive the text.
  if (!gLog.logging && gCaptureFn == nullptr) return;
  char buf[LOG_FORMAT_SIZE];
  Str_TryFormatV(buf, sizeof buf, fmt, args);
  if (gLog.logging) {
    Log_WriteLine(buf);
  } else {
    // With logging on, Log_WriteLine feeds the sink itself, so either branch delivers the text to
    // it once. This direct call runs outside the lock hook.
    gCaptureFn(buf, gCaptureData);
  }
}

void Log_Printf(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Log_PrintfV(fmt, args);
  va_end(args);
}

const char *Log_GetFileName() { return gLog.fileName; }

int Log_GetFd() { return gLog.fd; }

void Log_SetAlwaysKeep(bool keep) {
  LogHookScope scope;
  gLog.alwaysKeep = keep;
}

// Decides at the end of the process's logging whether the file goes. force overrides everything,
// then alwaysKeep protects the file, then keep decides. Returns true when there was nothing to
// remove, so false means a failed unlink.
bool Log_RemoveFile(bool force) {
  LogHookScope scope;
  if (!gLog.initialized) {
    Log_Warn("LOG trying to remove log file when not initialized.\n");
    return true;
  }
  bool remove = force || (!gLog.alwaysKeep &&
                          (gLog.keep == 0 || (gLog.keep == -1 && gLog.inTmpDir)));
  if (!remove || gLog.fileName == nullptr) return true;

  // Logged while the file is still open; after the close, fd is -1 and Log_WriteLine ignores
  // further text.
  Log_Printf("LOG removing %s.\n", gLog.fileName);
  if (gLog.fd >= 0) close(gLog.fd);
  gLog.fd = -1;
  bool ok = unlink(gLog.fileName) == 0;
  free(gLog.fileName);
  gLog.fileName = nullptr;
  return ok;
}

void Log_StopThrottling() {
  LogHookScope scope;
  // A rate of 0 makes LogThrottle pass everything at once, even if throttling was active.
  gLog.throttleRate = 0;
}

// Logs 16 bytes per row as hex pairs followed by their printable characters. Byte 0x41 gives "41 "
// and "A", while bytes outside 0x20 to 0x7e show as a dot. A length of 0 logs nothing.
void Log_HexDump(const char *prefix, const void *bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  const auto *p = static_cast<const unsigned char *>(bytes);
  for (size_t row = 0; row < length; row += 16) {
    char hex[16 * 3 + 1];
    char text[16 + 1];
    // Filling with spaces first keeps the character column aligned when the last row is short: 18
    // bytes leave 14 blank positions in the second row.
    memset(hex, ' ', 48);
    memset(text, ' ', 16);
    hex[48] = '\0';
    text[16] = '\0';
    for (size_t i = 0; i < 16 && row + i < length; ++i) {
      unsigned char b = p[row + i];
      hex[i * 3] = digits[b >> 4];
      hex[i * 3 + 1] = digits[b & 0xf];
      text[i] = (b >= 0x20 && b <= 0x7e) ? static_cast<char>(b) : '.';
    }
    Log_Printf("%s%s%s\n", prefix != nullptr ? prefix : "", hex, text);
  }
}

void Log_Timing(LogTimingRecord *record, int count, const char *label) {
  int64_t now = Hostinfo_MonotonicUs();
  // Subtracting in 32 bits gives the right difference even when the low half wraps in between, for
  // intervals below 2^32 microseconds, about 71 minutes.
  uint32_t elapsed = static_cast<uint32_t>(now) - static_cast<uint32_t>(record->time);
  // Updated on every call, so each report covers the time since the previous one. A count of 0
  // only starts the measurement.
  record->time = static_cast<uint64_t>(now);
  const char *l = label != nullptr ? label : "";
  if (count == 0) {
    if (label != nullptr) Log_Printf("%s: start timing\n", label);
  } else if (count == 1) {
    Log_Printf("%s: elapsed time %uus\n", l, elapsed);
  } else {
    Log_Printf("%s: elapsed time %uus / %d = %.2fus\n", l, elapsed, count,
               static_cast<double>(elapsed) / count);
  }
}

// Counts values by power of two and logs the table after reportInterval values. The caller keeps
// buckets and counter between calls; setting the counter to 0 is enough to begin, because the
// buckets are cleared then.
void Log_Histogram(uint32_t value, uint32_t *buckets, int bucketCount, const char *label,
                   int *counter, int reportInterval) {
  if (bucketCount <= 0) return;
  if (*counter == 0) memset(buckets, 0, sizeof(uint32_t) * static_cast<size_t>(bucketCount));
  int index = 0;
  // Finds the position of the highest set bit: 9 shifts to 4, 2 and 1, giving index 3, the bucket
  // for 8 to 15. Values 0 and 1 share bucket 0, and the last bucket takes everything beyond its
  // range.
  for (uint32_t v = value; v > 1; v >>= 1) ++index;
  if (index > bucketCount - 1) index = bucketCount - 1;
  buckets[index]++;
  ++*counter;
  if (*counter < reportInterval) return;

  const char *l = label != nullptr ? label : "";
  for (int i = 0; i < bucketCount; i += 4) {
    unsigned lo[4];
    int n[4];
    int k = 0;
    for (; k < 4 && i + k < bucketCount; ++k) {
      // Shifting a 32-bit value by 32 or more is undefined, so such buckets show a lower bound of
      // 0.
      lo[k] = i + k < 32 ? 1u << (i + k) : 0u;
      n[k] = static_cast<int>(buckets[i + k]);
    }
    switch (k) {
      case 4:
        Log_Printf("%s: %8u,%-5d %8u,%-5d %8u,%-5d %8u,%-5d\n", l, lo[0], n[0], lo[1], n[1],
                   lo[2], n[2], lo[3], n[3]);
        break;
      case 3:
        Log_Printf("%s: %8u,%-5d %8u,%-5d %8u,%-5d\n", l, lo[0], n[0], lo[1], n[1], lo[2], n[2]);
        break;
      case 2:
        Log_Printf("%s: %8u,%-5d %8u,%-5d\n", l, lo[0], n[0], lo[1], n[1]);
        break;
      default:
        Log_Printf("%s: %8u,%-5d\n", l, lo[0], n[0]);
        break;
    }
  }
  *counter = 0;
}

// Reports a step named "Log" to the main process and waits for its answers. The second answer is
// returned, 0 if the peer went away.
int LogSlaveSwitchFileStart() {
  ModuleProgress_Begin("Log");
  return ModuleProgress_End("Log");
}

void LogSlaveSwitchFile(const char *path, int32_t inTmpDir, int32_t removeOld) {
  bool remove = removeOld != 0;
  // Passes false for ownFile, so this process does not rotate, empty or copy the file; it only
  // moves its descriptor to the new path. The path is duplicated because the switch takes
  // ownership.
  if (!Log_SwitchFile(UTIL_SAFE_STRDUP(path), inTmpDir != 0, false, &remove)) {
    Msg_Reset(false);
    NOT_REACHED();
  }
}

void Log_SetCaptureSink(LogCaptureFn fn, void *data) {
  gCaptureFn = fn;
  gCaptureData = data;
}

// Replaces the clock used for throttling; time stamps still come from the system clock. Null
// restores the normal one.
void Log_SetClockForTest(LogClockFn fn) { gClockFn = fn; }

void LogResetForTest() {
  LogHookScope scope;
  if (gLog.fd >= 0) close(gLog.fd);
  free(gLog.fileName);
  free(gLog.logDir);
  // Back to the initial values, with no file and logging off. The capture sink, the test clock and
  // the hook record are separate and stay as they are.
  gLog = LogState();
}
