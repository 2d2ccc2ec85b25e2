/*
 * A set of mostly independent helpers for process identity, paths, text, numbers and checksums.
 * The path helpers build on each other: making a directory first expands its name, and expansion
 * asks for a home directory when the name starts with "~". Token and number parsing share one
 * strict integer parser. Texts returned as char pointers are allocated and must be freed by the
 * caller, while the helpers with an out buffer cut their result to its size. The state kept
 * between calls is the cached thread id, the flag for a failed gettid and each thread's stack
 * bounds.
 */
#include "misc/util.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "misc/fatal.h"
#include "misc/str.h"
#include "runtime/cred.h"
#include "runtime/file.h"
#include "runtime/log.h"
#include "runtime/msg.h"
#include "runtime/panic.h"

namespace {

// Once gettid has failed the process id stands in for every thread.
std::atomic<bool> utilNoGettid{false};

constexpr int kUtilMaxChunks = 100;

bool UtilIsNameChar(char c) {
  // The cast matters: isalnum is undefined for the negative values a plain char can hold.
  return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The user name of the real user id, or "unknown".
std::string UtilRealUserName() {
  struct passwd pw;
  struct passwd *result = nullptr;
  char buf[4096];
  // A missing user gives return code 0 with a null result, so both are tested. The name points
  // into buf and is copied into the string before buf goes away.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr) {
    return result->pw_name;
  }
  return "unknown";
}

// The value of one "$NAME" chunk (name without the '$').
std::string UtilVariableValue(const std::string &name, const char *wholeText) {
  // The environment comes first, so a variable named PID or USER overrides the built-in value. The
  // built-in names match in any letter case; an unknown name expands to nothing after a warning.
  const char *value = getenv(name.c_str());
  if (value != nullptr) {
    return value;
  }
  if (strcasecmp(name.c_str(), "PID") == 0) {
    return std::to_string(getpid());
  }
  if (strcasecmp(name.c_str(), "USER") == 0) {
    return UtilRealUserName();
  }
  Log_Warn("Environment variable '%s' not defined in '%s'.\n", name.c_str(), wholeText);
  return std::string();
}

// strtol in base 0 over the whole text; *ok only when nothing follows the
// number and it fits an int.
int UtilParseInt(bool *ok, const char *text) {
  // Base 0 reads "0x1F" as 31 and "010" as 8. For "12abc" the end pointer stops at the "a", so *ok
  // is false although 12 is returned. errno is cleared first because strtol sets it only on
  // failure.
  char *end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 0);
  *ok = end != text && *end == '\0' && errno != ERANGE && value >= INT_MIN && value <= INT_MAX;
  return static_cast<int>(value);
}

// CRC-32 tables for slicing by eight bytes, computed at compile time so that
// no thread ever sees a table half built.
struct UtilCrcTables {
  uint32_t t[8][256];
};

// Table 0 is the usual bytewise CRC table. Entry t[s][i] is the effect of byte i followed by s
// zero bytes, which is why each table is derived from the one before it.
constexpr UtilCrcTables UtilMakeCrcTables() {
  UtilCrcTables tables{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) {
      c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    tables.t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; i++) {
    for (int s = 1; s < 8; s++) {
      uint32_t prev = tables.t[s - 1][i];
      tables.t[s][i] = (prev >> 8) ^ tables.t[0][prev & 0xFF];
    }
  }
  return tables;
}

constexpr UtilCrcTables kUtilCrc = UtilMakeCrcTables();

}  // namespace

namespace {

// A thread's id does not change: each thread asks the kernel once. The only
// thread of a forked child has a new id, so the fork handler forgets it.
thread_local pid_t utilCachedTid = 0;

// Runs in the child right after fork; without it the child would go on reporting the thread id of
// the parent's thread.
void UtilForgetTidInChild() { utilCachedTid = 0; }

pid_t UtilAskTid() {
  if (!utilNoGettid.load(std::memory_order_relaxed)) {
    long tid = syscall(SYS_gettid);
    if (tid != -1) {
      return static_cast<pid_t>(tid);
    }
    utilNoGettid.store(true, std::memory_order_relaxed);
  }
  return getpid();
}

}  // namespace

// The static initializer registers the fork handler once per process, before any id is cached.
// Zero marks an id not yet asked for.
pid_t Util_CurrentTid() {
  static const int registered = pthread_atfork(nullptr, nullptr, UtilForgetTidInChild);
  (void)registered;
  if (utilCachedTid == 0) utilCachedTid = UtilAskTid();
  return utilCachedTid;
}

// A null or empty name means the current user and is answered from $HOME alone; any other name is
// looked up in the password database.
char *Util_GetHomeDir(const char *userName) {
  std::string home;
  if (userName == nullptr || userName[0] == '\0') {
    const char *env = getenv("HOME");
    if (env == nullptr) {
      Msg_Append("@&!*@*@(msg.Config.tildeHome)Could not get $HOME.\n");
      return nullptr;
    }
    home = env;
  } else {
    struct passwd pw;
    struct passwd *result = nullptr;
    std::vector<char> buf(16384);
    int err = getpwnam_r(userName, &pw, buf.data(), buf.size(), &result);
    endpwent();
    if (err != 0 || result == nullptr) {
      Msg_Append("@&!*@*@(msg.Config.info)Could not get information for user '%s'.\n",
                 userName);
      return nullptr;
    }
    home = result->pw_dir;
  }
  char *copy = strdup(home.c_str());
  if (copy == nullptr) {
    Msg_PostF(3, "@&!*@*@(msg.msg.noMem)Cannot allocate memory.\n");
  }
  return copy;
}

// Works in two passes: the text is cut into chunks, then each chunk is copied or replaced.
// Replaced values are not expanded again, so a "$" inside a variable's value stays as it is.
char *Util_ExpandVars(const char *text) {
  std::string copy;
  try {
    copy = text;
  } catch (const std::bad_alloc &) {
    Msg_Append("@&!*@*@(msg.util.ExpandStringNoMemForCopy)Cannot allocate memory to expand "
               "\"%s\".\n",
               text);
    return nullptr;
  }
  // Only a leading "~" or a "$" somewhere calls for expansion; other texts are returned as a plain
  // copy.
  if (copy.empty() || (copy[0] != '~' && copy.find('$') == std::string::npos)) {
    char *result = strdup(copy.c_str());
    if (result == nullptr) {
      Msg_Append("@&!*@*@(msg.util.ExpandStringNoMemForCopy)Cannot allocate memory to expand "
                 "\"%s\".\n",
                 text);
    }
    return result;
  }

  std::string result;
  try {
    // Cut into chunks: "$name", a leading "~user", and plain runs between.
    std::vector<std::string> chunks;
    size_t pos = 0;
    while (pos < copy.size()) {
      size_t end;
      // For example "~bob/$X.log" is cut into "~bob", "/", "$X" and ".log", the name ending at the
      // first character that is no letter, digit or underscore. A "$" with no name after it
      // becomes a chunk of its own and is later copied unchanged.
      if (copy[pos] == '$') {
        end = pos + 1;
        while (end < copy.size() && UtilIsNameChar(copy[end])) {
          end++;
        }
      } else if (pos == 0 && copy[0] == '~') {
        end = copy.find('/');
        if (end == std::string::npos) {
          end = copy.size();
        }
      } else {
        end = copy.find('$', pos);
        if (end == std::string::npos) {
          end = copy.size();
        }
      }
      chunks.push_back(copy.substr(pos, end - pos));
      // Exactly 100 chunks are accepted; the 101st makes the whole expansion fail.
      if (chunks.size() > kUtilMaxChunks) {
        Msg_Append("@&!*@*@(msg.util.expandStringTooManyChunks)Filename \"%s\" has too many "
                   "chunks.\n",
                   text);
        return nullptr;
      }
      pos = end;
    }

    for (size_t i = 0; i < chunks.size(); i++) {
      const std::string &chunk = chunks[i];
      // Chunks are never empty, so reading the first character is valid. A bare "~" passes an
      // empty name and so yields $HOME.
      if (i == 0 && chunk[0] == '~') {
        char *home = Util_GetHomeDir(chunk.c_str() + 1);
        if (home == nullptr) {
          return nullptr;
        }
        result += home;
        free(home);
      } else if (chunk.size() > 1 && chunk[0] == '$') {
        std::string value = UtilVariableValue(chunk.substr(1), text);
        result += value;
      } else {
        result += chunk;
      }
    }
  } catch (const std::bad_alloc &) {
    Msg_Append("@&!*@*@(msg.util.expandStringNoMemForResult)Cannot allocate memory for the "
               "expansion of \"%s\".\n",
               text);
    return nullptr;
  }

  char *out = strdup(result.c_str());
  if (out == nullptr) {
    Msg_Append("@&!*@*@(msg.util.expandStringNoMemForResult)Cannot allocate memory for the "
               "expansion of \"%s\".\n",
               text);
  }
  return out;
}

// Resolves links and relative parts through realpath, so the path must exist; otherwise the reason
// is logged and null returned. Running out of memory for the copy is fatal, unlike in the
// expansion helpers.
char *Util_CanonicalPath(const char *path) {
  char buf[4096];
  if (realpath(path, buf) == nullptr) {
    Log_Warn("Could not get canonical path for %s: %s\n", path, Err_Text(errno));
    return nullptr;
  }
  return UTIL_SAFE_STRDUP(buf);
}

// Creates only the last component, so the parent must already exist. The mode applies, less the
// umask, to a new directory; an existing one keeps its own.
bool Util_MakeSureDirExists(const char *path, mode_t mode) {
  char *expanded = Util_ExpandVars(path);
  if (expanded == nullptr) {
    return false;
  }
  bool ok = true;
  struct stat st;
  int statResult = stat(expanded, &st);
  // Other stat errors are not reported here: they fall through to the access check below, which
  // makes the final decision.
  if (statResult != 0 && errno == ENOENT) {
    if (mkdir(expanded, mode) != 0) {
      Msg_Append("@&!*@*@(msg.util.msde.mkdir)Cannot create directory \"%s\": %s.\n", expanded,
                 Err_Text(errno));
      ok = false;
    }
  } else if (statResult == 0 && !S_ISDIR(st.st_mode)) {
    Msg_Append("@&!*@*@(msg.util.msde.notDir)The path \"%s\" exists, but it is not a "
               "directory.\n",
               expanded);
    ok = false;
  }
  // A directory just created is checked as well, so a mode that denies the process read, write or
  // search access makes the call fail.
  if (ok && FileIO_CheckAccess(expanded, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE |
                                             FILEIO_ACCESS_EXEC) != 0) {
    Msg_Append("@&!*@*@(msg.util.msde.noAccess)Directory \"%s\" is not accessible: %s.\n",
               expanded, Err_Text(errno));
    ok = false;
  }
  free(expanded);
  return ok;
}

// The walk reads saved frame pointers and return addresses straight off the
// stack, which the address sanitizer would take for stray reads.
__attribute__((no_sanitize_address, noinline)) void Util_LogBacktrace(int bugNr) {
  if (bugNr != 0) {
    Log_Printf("Backtrace for bugNr=%d\n", bugNr);
  } else {
    Log_Printf("Backtrace:\n");
  }

  // The stack's own bounds keep the walk on readable memory when a frame of
  // code built without frame pointers leaves a stray value behind. They are
  // looked up once per thread: a backtrace is often taken on the way down.
  thread_local uintptr_t stackLow = 0;
  thread_local uintptr_t stackHigh = 0;
  if (stackHigh == 0) {
    // Set before the lookup so that a failed one is not repeated. The bounds then stay at 0 and
    // the maximum, and only the distance check further down limits the walk.
    stackHigh = UINTPTR_MAX;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void *addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        stackLow = reinterpret_cast<uintptr_t>(addr);
        stackHigh = stackLow + size;
      }
      pthread_attr_destroy(&attr);
    }
  }

  const uintptr_t *start = static_cast<const uintptr_t *>(__builtin_frame_address(0));
  const uintptr_t *frame = start;
  for (int i = 0; i < 256; i++) {
    uintptr_t here = reinterpret_cast<uintptr_t>(frame);
    // Both words of the frame must lie inside the stack before either is read.
    if (here < stackLow || here + 2 * sizeof(uintptr_t) > stackHigh) {
      break;
    }
    // With frame pointers in use, the first word is the caller's saved frame pointer and the
    // second the return address.
    uintptr_t next = frame[0];
    uintptr_t ret = frame[1];
    Log_Printf("Backtrace[%d] %#08" PRIxPTR " eip %#08" PRIxPTR " \n", i, next, ret);
    uintptr_t base = reinterpret_cast<uintptr_t>(start);
    // Each frame must lie above the last, which rules out loops, and within 8192 bytes of the
    // first. The check follows the log line, so the last entry printed may show a value that was
    // not followed.
    if (next < base || next - base > 8192 || next <= here) {
      break;
    }
    frame = reinterpret_cast<const uintptr_t *>(next);
  }
}

// Replaces each "$Name: value $" by its bare value and copies everything else: "a $Name: v1 $b"
// becomes "a v1b". The output is cut to outSize - 1 characters and NUL-ended.
void Util_StripRcsKeyword(const char *text, char *out, size_t outSize) {
  if (outSize == 0) {
    return;
  }
  size_t n = 0;
  bool inKeyword = false;
  size_t valueStart = 0;
  for (const char *p = text; *p != '\0';) {
    if (!inKeyword && p[0] == '$' && strncmp(p + 1, "Name:", 5) == 0) {
      p += 6;
      while (*p == ' ' || *p == '\t') {
        p++;
      }
      inKeyword = true;
      valueStart = n;
      continue;
    }
    if (inKeyword && *p == '$') {
      // Trims the blanks before the closing "$", but not past valueStart, so blanks in front of
      // the keyword survive even when the value is empty.
      while (n > valueStart && (out[n - 1] == ' ' || out[n - 1] == '\t')) {
        n--;
      }
      inKeyword = false;
      p++;
      continue;
    }
    if (n + 1 >= outSize) {
      break;
    }
    out[n++] = *p++;
  }
  out[n] = '\0';
}

// Skips leading delimiters, copies the run up to the next one and leaves *index just after the
// token. Empty fields are thus never returned: ",a,,b" gives "a" with index 2, then "b" with index
// 5, then null.
char *Util_NextToken(int *index, const char *text, const char *delimiters) {
  int i = *index;
  // The NUL test must come first, because strchr also finds the terminator of delimiters and would
  // let the scan run past the end.
  while (text[i] != '\0' && strchr(delimiters, text[i]) != nullptr) {
    i++;
  }
  *index = i;
  if (text[i] == '\0') {
    return nullptr;
  }
  int end = i;
  while (text[end] != '\0' && strchr(delimiters, text[end]) == nullptr) {
    end++;
  }
  char *token = static_cast<char *>(malloc(static_cast<size_t>(end - i) + 1));
  ASSERT_MEM_ALLOC(token);
  memcpy(token, text + i, static_cast<size_t>(end - i));
  token[end - i] = '\0';
  *index = end;
  return token;
}

// A token that is no valid int is still consumed, so the next call goes on after it. *ok must be
// tested, since 0 is also a valid value.
int Util_NextTokenInt(bool *ok, int *index, const char *text, const char *delimiters) {
  char *token = Util_NextToken(index, text, delimiters);
  if (token == nullptr) {
    *ok = false;
    return 0;
  }
  int value = UtilParseInt(ok, token);
  free(token);
  return value;
}

int Util_StrToInt(bool *ok, const char *text) { return UtilParseInt(ok, text); }

// The common reflected CRC-32, with the register inverted at the start and the end: "123456789"
// gives 0xCBF43926 and empty data gives 0.
uint32_t Util_Crc32(const void *data, size_t length) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  uint32_t crc = 0xFFFFFFFFu;
  const auto &t = kUtilCrc.t;
  while (length >= 8) {
    uint32_t lo;
    uint32_t hi;
    memcpy(&lo, p, 4);
    memcpy(&hi, p + 4, 4);
    lo ^= crc;  // little-endian: the first byte is the low byte
    // The first of the eight bytes has seven more after it and so uses table 7, while the last
    // uses table 0. One step thus equals eight rounds of the bytewise loop below.
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    length -= 8;
  }
  while (length-- > 0) {
    crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

uint32_t Util_XorChecksum(const void *data, size_t length) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 4 <= length; i += 4) {
    // Built byte by byte as a little-endian word, so data needs no alignment and the sum is the
    // same on any host.
    sum ^= uint32_t{p[i]} | uint32_t{p[i + 1]} << 8 | uint32_t{p[i + 2]} << 16 |
           uint32_t{p[i + 3]} << 24;
  }
  // One to three leftover bytes have their own placement, which is part of the checksum's
  // definition here: 01 02 adds 0x02010000 and 01 02 03 adds 0x01030200.
  switch (length - i) {
    case 1:
      sum ^= uint32_t{p[i]} << 24;
      break;
    case 2:
      sum ^= uint32_t{p[i + 1]} << 24 | uint32_t{p[i]} << 16;
      break;
    case 3:
      sum ^= uint32_t{p[i]} << 24 | uint32_t{p[i + 2]} << 16 | uint32_t{p[i + 1]} << 8;
      break;
    default:
      break;
  }
  return sum;
}

// The first piece is read before count is tested, so count must be at least 1. Each piece handles
// its own leftover bytes, so the sum is sure to match that of the joined data only if every piece
// but the last is a multiple of 4 bytes long.
uint32_t Util_XorChecksumV(const UtilChecksumPiece *pieces, int count) {
  uint32_t sum = 0;
  int i = 0;
  do {
    sum ^= Util_XorChecksum(pieces[i].data, pieces[i].length);
  } while (++i < count);
  return sum;
}

// Keeps the end of a long text behind "...", so a path still shows its file name. With size 10,
// "abcde" is copied whole and "abcdefgh" becomes "...cdefgh".
void Util_ShortenText(char *out, const char *text, size_t size) {
  if (size == 0) {
    return;
  }
  size_t len = strlen(text);
  if (size > 4 && len < size - 4) {
    memcpy(out, text, len + 1);
    return;
  }
  if (size < 4) {
    // Too small for "..." and any of the text: as many dots as fit.
    memset(out, '.', size - 1);
    out[size - 1] = '\0';
    return;
  }
  // The text has at least size - 4 characters when this is reached, so the tail cannot start
  // before it. A size of 4 leaves no tail, just the dots.
  size_t tail = size - 4;
  memcpy(out, "...", 3);
  memcpy(out + 3, text + len - tail, tail);
  out[3 + tail] = '\0';
}

void Util_HexBytes(char *out, size_t size, const void *data, size_t length) {
  if (size == 0) {
    return;
  }
  static const char hex[] = "0123456789ABCDEF";
  const uint8_t *p = static_cast<const uint8_t *>(data);
  // Each byte takes three characters, a space and two digits, and one is kept for the NUL: size 7
  // holds 2 bytes, such as " 0A FF". Bytes that do not fit are left out.
  size_t count = (size - 1) / 3;
  if (count > length) {
    count = length;
  }
  char *o = out;
  for (size_t i = 0; i < count; i++) {
    *o++ = ' ';
    *o++ = hex[p[i] >> 4];
    *o++ = hex[p[i] & 0xF];
  }
  *o = '\0';
}

// Thins out repeated reports as a counter grows: every count below 100, then each 100th, from
// 10000 each 10000th, and from a million each millionth. So 300 is reported but 250 and 10100 are
// not.
bool Util_IsReportableCount(uint64_t n) {
  return n < 100 || (n < 10000 && n % 100 == 0) || (n < 1000000 && n % 10000 == 0) ||
         n % 1000000 == 0;
}

uint32_t Util_NextOddPrime(uint32_t n) {
  // Starts at n itself when n is odd, else one above: 8 tries 9, which 3 divides, and returns 11.
  // The 64-bit counters let m pass UINT32_MAX and end the loop, and keep d * d from wrapping; 0
  // means no prime is left in 32 bits.
  for (uint64_t m = n | 1u; m <= UINT32_MAX; m += 2) {
    bool prime = true;
    for (uint64_t d = 3; d * d <= m; d += 2) {
      if (m % d == 0) {
        prime = false;
        break;
      }
    }
    if (prime) {
      return static_cast<uint32_t>(m);
    }
  }
  return 0;
}

bool Util_IsAbsolutePath(const char *path) { return path != nullptr && path[0] == '/'; }

bool Util_IsRoot() { return geteuid() == 0; }

// Raises the effective user id to root just for the open and lowers it again before returning. The
// caller owns the descriptor and finds errno as the open left it.
int Util_OpenSelfExe() {
  bool wasRoot = geteuid() == 0;
  // A failed raise leaves the open unprivileged.
  Cred_SetResUid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1));
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  int err = errno;
  // A process that was root stays root; any other gets its real user id as the effective one. The
  // -1 arguments leave the real and saved ids alone, and errno was saved above because this call
  // may change it.
  if (Cred_SetResUid(static_cast<uid_t>(-1), wasRoot ? 0 : getuid(), static_cast<uid_t>(-1)) !=
      0) {
    // Never go on with rights the process should not hold.
    Panic_Exit("Util_OpenSelfExe: cannot drop privileges: %s\n", Err_Text(errno));
  }
  errno = err;
  return fd;
}

// An interrupted poll, meaning a zero timeout, counts as nothing ready; other interruptions still
// return -1. select does not clear the sets when it fails, so callers must not read them after a
// 0.
int Util_Select(int count, fd_set *readSet, fd_set *writeSet, fd_set *errorSet,
                struct timeval *timeout) {
  int r = select(count, readSet, writeSet, errorSet, timeout);
  if (r == -1 && errno == EINTR && timeout != nullptr && timeout->tv_sec == 0 &&
      timeout->tv_usec == 0) {
    return 0;
  }
  return r;
}

// Uses exit and not _exit, so atexit handlers run and stdio buffers are flushed.
void Util_Exit(int status) { exit(status); }

void Util_ExitProcess(int status) { exit(status); }
