/*
 * Answers questions about the host and the running process: name, processors, memory, kernel
 * version, time, program path, user and message language. It also starts child programs. Facts
 * that are costly or must stay stable are kept in the file-level variables at the top, and
 * HostinfoResetCache forgets them. Reads of proc files, the time of day, the kernel version and
 * memory totals go through small helpers that tests can redirect. Hostinfo_SavedProgramPath has to
 * be given a path before Hostinfo_ExecutablePath can fall back on it.
 */
#include "runtime/hostinfo.h"

#include <fcntl.h>
#include <locale.h>
#include <netdb.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/io.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "misc/fatal.h"
#include "misc/str.h"
#include "misc/textline.h"
#include "runtime/cred.h"
#include "runtime/log.h"
#include "runtime/msg.h"
#include "runtime/panic.h"
#include "runtime/preference.h"

namespace {

// Seams: tests point these elsewhere; production keeps the defaults.
std::string gProcDir = "/proc";
HostinfoTimeOfDayFn gTimeOfDay = nullptr;
bool gHaveFakeUname = false;
std::string gFakeRelease;
std::string gFakeVersion;
bool gHaveFakeSysinfo = false;
HostinfoSysinfo gFakeSysinfo;

// Values computed once.
bool gHostNameTried = false;
char *gHostName = nullptr;
int gNumCPUs = 0;
bool gOSVersionKnown = false;
char gOSRelease[65];
int gOSNumbers[3];
bool gOSIsSMP = false;
char *gSavedProgramPath = nullptr;
bool gExecutablePathLogged = false;

// Clock state: the last value returned, and the base and offset that turn
// the time of day into clock values after it went back.
int64_t gClockLast = 0;
// A clock value is now - base + offset; both stay 0 until the time of day first steps back.
int64_t gClockBase = 0;
int64_t gClockOffset = 0;

std::string ProcPath(const char *rest) { return gProcDir + rest; }

int TimeOfDay(struct timeval *tv) {
  return gTimeOfDay != nullptr ? gTimeOfDay(tv) : gettimeofday(tv, nullptr);
}

bool Uname(std::string *release, std::string *version) {
  if (gHaveFakeUname) {
    *release = gFakeRelease;
    *version = gFakeVersion;
    return true;
  }
  struct utsname u;
  if (uname(&u) != 0) return false;
  *release = u.release;
  *version = u.version;
  return true;
}

bool SysInfo(HostinfoSysinfo *out) {
  if (gHaveFakeSysinfo) {
    *out = gFakeSysinfo;
    return true;
  }
  struct sysinfo si;
  if (sysinfo(&si) != 0) return false;
  out->totalRam = si.totalram;
  out->freeRam = si.freeram;
  out->memUnit = si.mem_unit;
  return true;
}

// Finds pattern anywhere in /proc/meminfo and reads the decimal number after
// it (spaces and tabs skipped); false when absent or when it overflows.
bool MeminfoFigure(const char *pattern, uint64_t *value) {
  int fd = open(ProcPath("/meminfo").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Log_Warn("HOSTINFO: Hostinfo_HasBigMem: Unable to open /proc/meminfo\n");
    return false;
  }
  char buf[4096];
  // One read of at most 4095 bytes: a figure further on counts as absent, and a failed read leaves
  // an empty string.
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  buf[n > 0 ? n : 0] = '\0';

  const char *p = strstr(buf, pattern);
  if (p == nullptr) return false;
  p += strlen(pattern);
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '0' || *p > '9') return false;
  uint64_t result = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    unsigned digit = static_cast<unsigned>(*p - '0');
    // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 read so far, a
    // next digit of 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

// Fills the release text, its numbers and the SMP flag together, once; the known flag is set last,
// after parsing has succeeded.
void LoadOSVersion() {
  if (gOSVersionKnown) return;
  std::string release;
  std::string version;
  if (!Uname(&release, &version)) {
    Log_Warn("HOSTINFO: Unable to get host OS version (uname): %s\n", Err_LastText());
    NOT_IMPLEMENTED();
  }
  Str_TryFormat(gOSRelease, sizeof gOSRelease, "%s", release.c_str());
  char extra[sizeof gOSRelease];
  gOSNumbers[0] = gOSNumbers[1] = gOSNumbers[2] = 0;
  // One number is enough, and the rest stay 0: "5.15.0-91-generic" gives 5, 15, 0, while "6.1-rc2"
  // gives 6, 1, 0. The 64-character limit leaves room in extra for the terminator.
  if (sscanf(gOSRelease, "%d.%d.%d%64s", &gOSNumbers[0], &gOSNumbers[1], &gOSNumbers[2],
             extra) < 1) {
    Log_Warn("HOSTINFO: Unable to parse host OS version string: %s\n", gOSRelease);
    NOT_IMPLEMENTED();
  }
  // Each buffer can hold the whole version text, so the unbounded %s conversions fit. A version
  // such as "#1 SMP PREEMPT" has SMP as its second word.
  std::string first(version.size() + 1, '\0');
  std::string second(version.size() + 1, '\0');
  gOSIsSMP = sscanf(version.c_str(), "%s %s ", first.data(), second.data()) == 2 &&
             strcmp(second.c_str(), "SMP") == 0;
  gOSVersionKnown = true;
}

// The unit must not be 0. For example, 500 rounded to 32 is 531 / 32 * 32 = 512.
uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// For the child of Hostinfo_Execute: it must not reach the parent's log,
// panic path or IPC links, so failures go to standard error as they are.
[[noreturn]] void ChildFail(const char *what, const char *path, int err) {
  char line[512];
  int n = snprintf(line, sizeof line, "Hostinfo_Execute: %s %s: %s\n", what, path,
                   strerror(err));
  if (n > 0) {
    // snprintf returns the untruncated length, which may exceed the buffer, so the length is
    // measured from the text itself.
    ssize_t ignored = write(STDERR_FILENO, line, strnlen(line, sizeof line));
    (void)ignored;
  }
  // _exit skips the exit handlers and the stdio buffers copied from the parent, whose pending
  // output would otherwise appear twice.
  _exit(127);
}

// Runs between fork and exec. It resets signal actions, closes descriptors above standard error,
// lifts the address-space limit and settles the user id; standard error stays open for ChildFail.
void ChildSetUp(const char *path) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigfillset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig = 1; sig <= 64; ++sig) {
    sigaction(sig, &sa, nullptr);  // SIGKILL, SIGSTOP and reserved ones refuse
  }

  struct rlimit lim;
  if (close_range(3, ~0U, 0) != 0) {
    // Fallback when close_range is unavailable: closes up to the soft descriptor limit, or 1024 if
    // that cannot be read.
    long max = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? static_cast<long>(lim.rlim_cur) : 1024;
    for (long fd = 3; fd < max; ++fd) close(static_cast<int>(fd));
  }
  // Raises the soft limit to the hard one, so the new program does not inherit a lower soft limit
  // from this process.
  if (getrlimit(RLIMIT_AS, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_AS, &lim);
  }

  // Must be read before the next call, which may itself make the effective user root.
  bool wasRoot = geteuid() == 0;
  setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1));
  // EPERM: there was no I/O privilege to give up; ENOSYS: the kernel has none.
  if (iopl(0) != 0 && errno != EPERM && errno != ENOSYS) {
    ChildFail("cannot give up I/O privilege for", path, errno);
  }
  // A caller already effectively root stays so; any other goes back to its real user. Exec copies
  // the effective id into the saved id, so the new program cannot switch back to root through it.
  uid_t target = wasRoot ? 0 : getuid();
  if (geteuid() != target &&
      (setresuid(static_cast<uid_t>(-1), target, static_cast<uid_t>(-1)) != 0 ||
       geteuid() != target)) {
    ChildFail("cannot drop privilege for", path, errno);
  }
}

}  // namespace

// The result belongs to the cache and must not be freed by the caller. A failed lookup is
// remembered too, so null is returned from then on until the cache is reset.
const char *Hostinfo_HostName() {
  if (!gHostNameTried) {
    gHostNameTried = true;
    struct utsname u;
    if (uname(&u) == 0 && u.nodename[0] != '\0') {
      struct hostent *he = gethostbyname(u.nodename);
      if (he != nullptr && he->h_name != nullptr) {
        // gethostbyname answers in static storage that later calls overwrite, hence the copy.
        gHostName = UTIL_SAFE_STRDUP(he->h_name);
      }
    }
  }
  return gHostName;
}

// Counts the lines starting with "processor". Only a positive count is cached, so a failure
// returns -1 and the next call tries again.
int Hostinfo_NumCPUs() {
  if (gNumCPUs > 0) return gNumCPUs;
  FILE *f = fopen(ProcPath("/cpuinfo").c_str(), "re");
  if (f == nullptr) {
    Msg_PostF(3, "@&!*@*@(msg.hostlinux.opencpuinfo)Could not open /proc/cpuinfo.\n");
    return -1;
  }
  int count = 0;
  char *line = nullptr;
  while (File_ReadTextLine(f, &line, nullptr) == FILE_READLINE_LINE) {
    if (strncmp(line, "processor", 9) == 0) ++count;
    free(line);
    line = nullptr;
  }
  fclose(f);
  if (count == 0) {
    Msg_PostF(3, "@&!*@*@(msg.hostlinux.readcpuinfo)Could not determine the number of "
                 "processors from /proc/cpuinfo.\n");
    return -1;
  }
  gNumCPUs = count;
  return count;
}

// Only the presence of a readable number matters; its value is dropped.
bool Hostinfo_HasBigMem() {
  uint64_t value;
  return MeminfoFigure("BigTotal:", &value);
}

// All sizes are in 4096-byte pages. currentSize may be null; the other two pointers may not.
bool Hostinfo_GetMemoryInfo(uint32_t *minSize, uint32_t *maxSize, uint32_t *currentSize) {
  HostinfoSysinfo si;
  if (!SysInfo(&si)) return false;
  uint64_t unit = si.memUnit == 0 ? 1 : si.memUnit;
  uint64_t total = si.totalRam * unit;
  uint64_t freeBytes = si.freeRam * unit;
  constexpr uint64_t kMiB = 1024 * 1024;
  // Rounds to 32 MiB steps from 128 MiB up and to 8 MiB steps below. A total of 500 MiB becomes
  // 512 MiB, or 131072 pages; 100 MiB becomes 104 MiB, or 26624 pages.
  total = RoundUp(total, total >= 128 * kMiB ? 32 * kMiB : 8 * kMiB);
  *minSize = 128;
  *maxSize = static_cast<uint32_t>(total / 4096);
  if (currentSize != nullptr) {
    // Stays 0 if the figure cannot be read, so only free memory counts then. Dividing kilobytes by
    // 4 gives pages.
    uint64_t cachedKB = 0;
    MeminfoFigure("Cached:", &cachedKB);
    *currentSize = static_cast<uint32_t>(freeBytes / 4096 + cachedKB / 4);
  }
  return true;
}

// Plain wall-clock time, which may go back. A failed read that leaves tv untouched yields 0.
void Hostinfo_TimeOfDayUs(int64_t *time) {
  struct timeval tv = {};
  TimeOfDay(&tv);
  *time = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Never returns less than the previous call did, though two calls may return the same value.
int64_t Hostinfo_MonotonicUs() {
  struct timeval tv;
  if (TimeOfDay(&tv) != 0) {
    Panic_Exit("gettimeofday failed!\n");
  }
  int64_t now = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
  int64_t candidate = now - gClockBase + gClockOffset;
  if (candidate < gClockLast) {
    // The time of day went back: go on just past the last value.
    gClockBase = now;
    // Say the last value was 1000 and the time drops to 400: base becomes 400, offset 1001, and
    // 1001 is returned. At time 450 the next call gives 450 - 400 + 1001 = 1051.
    gClockOffset = gClockLast + 1;
    candidate = gClockLast + 1;
  }
  gClockLast = candidate;
  return candidate;
}

const char *Hostinfo_OSVersionString() {
  LoadOSVersion();
  return gOSRelease;
}

int Hostinfo_OSVersion(int index) {
  LoadOSVersion();
  return index >= 0 && index < 3 ? gOSNumbers[index] : 0;
}

bool Hostinfo_OSIsSMP() {
  LoadOSVersion();
  return gOSIsSMP;
}

// Returns a heap copy the caller frees, empty rather than null when the link cannot be read.
char *GetModulePath() {
  char buf[4096] = {};
  // Kernels before 2.2 had no usable /proc/self/exe link.
  int major = Hostinfo_OSVersion(0);
  int minor = Hostinfo_OSVersion(1);
  if (major > 2 || (major == 2 && minor >= 2)) {
    CredRaised saved = CredRaiseRoot();
    ssize_t n = readlink(ProcPath("/self/exe").c_str(), buf, sizeof buf - 1);
    // Saved at once, because dropping root may change errno before it is logged.
    int err = errno;
    CredDropRoot(saved);
    if (n < 0) {
      Log_Warn("HOSTINFO: GetModulePath: readlink failed: %s\n", Err_Text(err));
      buf[0] = '\0';
    }
  }
  return UTIL_SAFE_STRDUP(buf);
}

// Tries the configured path first (unless ignoreFullPath is set), then the proc link, then the
// saved program path. The path is logged on the first call only.
char *Hostinfo_ExecutablePath() {
  char *path = nullptr;
  if (!Preference_GetBool(false, "ignoreFullPath")) {
    path = Preference_GetString(nullptr, "pellor.fullpath");
  }
  if (path == nullptr) {
    path = GetModulePath();
    if (path[0] == '\0') {
      free(path);
      ASSERT(gSavedProgramPath != nullptr);
      path = UTIL_SAFE_STRDUP(gSavedProgramPath);
    }
  }
  if (!gExecutablePathLogged) {
    gExecutablePathLogged = true;
    Log_Printf("Path of executable is %s.\n", path);
  }
  return path;
}

// The first non-null path wins and later ones are ignored; passing null just reads it. The
// returned string stays owned here.
const char *Hostinfo_SavedProgramPath(const char *path) {
  if (gSavedProgramPath == nullptr && path != nullptr) {
    gSavedProgramPath = UTIL_SAFE_STRDUP(path);
  }
  return gSavedProgramPath;
}

char *Hostinfo_CurrentUserName() {
  struct passwd pw;
  struct passwd *result = nullptr;
  char buf[8192];
  const char *name = nullptr;
  // The entry's strings lie in buf, so the name must be copied before returning. Without an entry
  // for the real user, USER is used, and null is returned if that is unset too.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr) {
    name = result->pw_name;
  } else {
    name = getenv("USER");
  }
  return name != nullptr ? UTIL_SAFE_STRDUP(name) : nullptr;
}

// With wait, returns the raw waitpid status, not the exit code: exit code 3 comes back as 768, and
// a child that could not exec (127) as 32512. Without wait, 0 says only that the fork worked, and
// the child is not reaped here.
int Hostinfo_Execute(const char *path, char *const *args, bool wait) {
  if (path == nullptr) return 1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ChildSetUp(path);
    execvp(path, args);
    ChildFail("cannot execute", path, errno);
  }
  if (!wait) return 0;
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    // ECHILD: somebody reaped it already (SIGCHLD ignored, for one).
    return errno == ECHILD ? 0 : -1;
  }
  return status;
}

void Hostinfo_LogMemoryUsage() {
  int fd = open(ProcPath("/self/statm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  buf[n > 0 ? n : 0] = '\0';
  // Zeroed so that fields missing from a short or failed read are logged as 0. The figures are in
  // pages.
  int v[7] = {};
  sscanf(buf, "%d %d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
  Log_Printf("RUSAGE size=%d resident=%d share=%d trs=%d lrs=%d drs=%d dt=%d\n", v[0], v[1],
             v[2], v[3], v[4], v[5], v[6]);
}

bool Hostinfo_FormatPidHostLine(char *buf, size_t size) {
  const char *host = Hostinfo_HostName();
  int pid = static_cast<int>(getpid());
  // A cut line would be a corrupt lock-file entry: report it instead.
  int n = host != nullptr ? Str_TryFormat(buf, size, "%10d %s\n", pid, host)
                          : Str_TryFormat(buf, size, "%10d\n", pid);
  return n >= 0;
}

// Performs a real port read. On x86 a user-mode process without I/O privilege faults on it unless
// something intercepts the port. All four registers are declared as changed, since the answer may
// overwrite them.
uint32_t Hostinfo_CallPortVersion() {
  uint32_t eax = 0x4F524B68;  // magic
  uint32_t ebx = 0;
  uint32_t ecx = 10;          // command: get version
  uint32_t edx = 0x5658;      // port
  __asm__ __volatile__("inl %%dx, %%eax"
                       : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx)
                       :
                       : "memory");
  return eax;
}

// Returns the literal "ja" or null. In a plain locale it briefly adopts the environment's message
// locale to learn its name, then puts the old one back.
const char *Locale_Setup() {
  const char *current = setlocale(LC_MESSAGES, nullptr);
  if (current == nullptr) {
    Log_Printf("LOCALE cannot get initial locale.\n");
    return nullptr;
  }
  std::string saved;
  bool switched = false;
  std::string name;
  bool haveName = false;
  auto isPlain = [](const char *l) { return strcmp(l, "C") == 0 || strcmp(l, "POSIX") == 0; };
  if (isPlain(current)) {
    // Copied because the string from setlocale may be overwritten by the next call.
    saved = current;
    switched = true;
    const char *env = setlocale(LC_MESSAGES, "");
    if (env == nullptr) {
      Log_Printf("LOCALE cannot set default locale.\n");
    } else if (!isPlain(env)) {
      name = env;
      haveName = true;
    }
  } else {
    name = current;
    haveName = true;
  }

  const char *language = nullptr;
  // Compares the whole name without regard to case, so "ja_JP" matches but "ja_JP.UTF-8" does not.
  if (haveName &&
      (strcasecmp(name.c_str(), "ja") == 0 || strcasecmp(name.c_str(), "ja_JP") == 0)) {
    language = "ja";
  }
  Log_Printf("LOCALE %s -> %s\n", haveName ? name.c_str() : "NULL",
             language != nullptr ? language : "NULL");
  if (switched) {
    setlocale(LC_MESSAGES, saved.c_str());
  }
  return language;
}

void HostinfoSetProcDir(const char *dir) { gProcDir = dir != nullptr ? dir : "/proc"; }

void HostinfoSetTimeOfDay(HostinfoTimeOfDayFn fn) { gTimeOfDay = fn; }

// Copies the strings. Once a version has been loaded, a new fake shows only after
// HostinfoResetCache.
void HostinfoSetUname(const HostinfoUname *fake) {
  gHaveFakeUname = fake != nullptr;
  if (fake != nullptr) {
    gFakeRelease = fake->release;
    gFakeVersion = fake->version;
  }
}

// Memory figures are not cached, so this takes effect at the next query.
void HostinfoSetSysinfo(const HostinfoSysinfo *fake) {
  gHaveFakeSysinfo = fake != nullptr;
  if (fake != nullptr) gFakeSysinfo = *fake;
}

// Invalidates pointers handed out earlier by Hostinfo_HostName and Hostinfo_SavedProgramPath. The
// test redirections stay in place, and the version numbers need no clearing because the next load
// rewrites them.
void HostinfoResetCache() {
  free(gHostName);
  gHostName = nullptr;
  gHostNameTried = false;
  gNumCPUs = 0;
  gOSVersionKnown = false;
  gOSIsSMP = false;
  free(gSavedProgramPath);
  gSavedProgramPath = nullptr;
  gExecutablePathLogged = false;
  gClockLast = gClockBase = gClockOffset = 0;
}
