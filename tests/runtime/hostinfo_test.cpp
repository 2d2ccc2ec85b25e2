/*
 * Checks the host queries against made-up inputs: a temporary directory takes the place of /proc,
 * and uname, sysinfo and the time of day are injected through setter functions. The fixture
 * installs the directory and clears remembered answers before each of its tests and withdraws the
 * substitutes afterwards, because these settings outlive a single test. Cases that must end the
 * process, or that take a hardware fault, run in a child whose exit status and standard error are
 * then compared. The process-starting and locale tests need no fixture and put back the signals,
 * descriptors and environment they change.
 */
#include "runtime/hostinfo.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <locale.h>
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/msg.h"
#include "runtime/panic.h"
#include "support/log_capture.h"
#include "support/panic_observe.h"
#include "support/tempdir.h"

namespace {

// A fixture /proc in a temporary directory.
class HostinfoProc : public ::testing::Test {
 protected:
  // An earlier test may have left a processor count or kernel version behind, so the cache is
  // cleared here too; otherwise a query could answer without looking into this directory.
  void SetUp() override {
    dir_ = tmp_.path();
    std::filesystem::create_directory(dir_ + "/self");
    HostinfoResetCache();
    HostinfoSetProcDir(dir_.c_str());
  }
  // Null withdraws each substitute; this runs even when an ASSERT has left the test body early.
  void TearDown() override {
    HostinfoSetProcDir(nullptr);
    HostinfoSetUname(nullptr);
    HostinfoSetSysinfo(nullptr);
    HostinfoSetTimeOfDay(nullptr);
    HostinfoResetCache();
  }
  TempDir tmp_;
  // Held as a member so that the characters passed to HostinfoSetProcDir stay valid until TearDown
  // has withdrawn them.
  std::string dir_;
};

// Global because the post callback is a plain function that cannot carry a test's own state; a
// test has to empty it before use.
std::vector<std::string> gPosts;
void RecordPost(int severity, const char *text, const char *) {
  gPosts.push_back(std::to_string(severity) + ":" + text);
}

// The flags line has "processor" only in its value and must not count, so the first file gives 4.
// The second file holds one entry, so a second 4 can only be the remembered value.
TEST_F(HostinfoProc, ProcessorCountIsKeptOnceKnown) {
  tmp_.Write("cpuinfo",
             "processor\t: 0\nmodel name\t: X\n\nprocessor\t: 1\n\nprocessor\t: 2\n"
             "processor\t: 3\nflags\t: processor-like\n");
  EXPECT_EQ(Hostinfo_NumCPUs(), 4);
  tmp_.Write("cpuinfo", "processor\t: 0\n");
  EXPECT_EQ(Hostinfo_NumCPUs(), 4);
}

// The second call posts a different message, which shows that a failure is not remembered and the
// file is tried again. Both messages say /proc/cpuinfo although the fixture directory is the one
// read.
TEST_F(HostinfoProc, ProcessorCountFailuresArePostedAndGiveMinusOne) {
  MsgCallbacks saved;
  Msg_GetCallbacks(&saved);
  MsgCallbacks mine = saved;
  mine.post = RecordPost;
  Msg_SetCallbacks(&mine);
  gPosts.clear();

  EXPECT_EQ(Hostinfo_NumCPUs(), -1);  // no file
  tmp_.Write("cpuinfo", "model name\t: X\n");
  EXPECT_EQ(Hostinfo_NumCPUs(), -1);  // no processor line
  // Put back before the ASSERT below, which on failure would leave the test with the recorder
  // still installed.
  Msg_SetCallbacks(&saved);

  ASSERT_EQ(gPosts.size(), 2u);
  EXPECT_EQ(gPosts[0], "3:Could not open /proc/cpuinfo.\n");
  EXPECT_EQ(gPosts[1], "3:Could not determine the number of processors from /proc/cpuinfo.\n");
}

struct MeminfoCase {
  const char *text;
  bool bigMem;
};

class HostinfoMeminfo : public HostinfoProc, public ::testing::WithParamInterface<MeminfoCase> {};

// The label alone is not enough: "BigTotal: kB" has no number, and the long run of nines exceeds
// 64 bits, so both count as absent.
TEST_P(HostinfoMeminfo, BigTotalNeedsANumber) {
  tmp_.Write("meminfo", GetParam().text);
  EXPECT_EQ(Hostinfo_HasBigMem(), GetParam().bigMem);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostinfoMeminfo,
    ::testing::Values(MeminfoCase{"MemTotal: 1 kB\nBigTotal:   \t 1024 kB\n", true},
                      MeminfoCase{"MemTotal: 1 kB\n", false},
                      MeminfoCase{"BigTotal: kB\n", false},
                      MeminfoCase{"BigTotal: 99999999999999999999999 kB\n", false},
                      // Anywhere in the text, not only at a line start.
                      MeminfoCase{"xBigTotal:7\n", true}, MeminfoCase{"", false}));

TEST_F(HostinfoProc, MissingMeminfoIsLoggedAndCountsAsAbsent) {
  LogCapture log;
  EXPECT_FALSE(Hostinfo_HasBigMem());
  EXPECT_TRUE(log.Contains("HOSTINFO: Hostinfo_HasBigMem: Unable to open /proc/meminfo\n"));
}

// The total goes in as MiB and the expected maximum comes out in 4-KiB pages, 256 to the MiB.
struct MemoryCase {
  uint64_t totalMiB;
  uint32_t maxPages;
};

class HostinfoMemory : public HostinfoProc, public ::testing::WithParamInterface<MemoryCase> {};

// Totals round up to a multiple of 8 MiB up to 128 MiB and of 32 MiB above it: 100 becomes 104
// MiB, or 104 * 256 = 26624 pages, and 130 becomes 160 MiB, or 40960. The minimum is 128 pages
// whatever the total.
TEST_P(HostinfoMemory, TotalIsRoundedUp) {
  HostinfoSysinfo si = {GetParam().totalMiB << 20, 0, 1};
  HostinfoSetSysinfo(&si);
  uint32_t minSize = 0;
  uint32_t maxSize = 0;
  ASSERT_TRUE(Hostinfo_GetMemoryInfo(&minSize, &maxSize, nullptr));
  EXPECT_EQ(minSize, 128u);
  EXPECT_EQ(maxSize, GetParam().maxPages);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostinfoMemory,
                         ::testing::Values(MemoryCase{100, 26624},  // to 104 MiB
                                           MemoryCase{130, 40960},  // to 160 MiB
                                           MemoryCase{128, 32768}, MemoryCase{8, 2048},
                                           MemoryCase{121, 32768},   // 8-MiB steps below 128 MiB
                                           MemoryCase{120, 30720}));

// Free memory comes from sysinfo, 40 MiB or 10240 pages, and only the cached part from meminfo,
// 8192 kB or 2048 pages. The tiny MemFree value is there to show that it is not used.
TEST_F(HostinfoProc, CurrentIsFreePagesPlusCached) {
  // Units of 4 bytes: a memory unit other than 1 multiplies.
  HostinfoSysinfo si = {(256ull << 20) / 4, (40ull << 20) / 4, 4};
  HostinfoSetSysinfo(&si);
  tmp_.Write("meminfo", "MemFree: 1 kB\nCached:    8192 kB\n");
  uint32_t minSize, maxSize, current;
  ASSERT_TRUE(Hostinfo_GetMemoryInfo(&minSize, &maxSize, &current));
  EXPECT_EQ(maxSize, 65536u);
  EXPECT_EQ(current, 10240u + 2048u);

  HostinfoSysinfo zeroUnit = {100ull << 20, 0, 0};  // 0 counts as 1
  HostinfoSetSysinfo(&zeroUnit);
  ASSERT_TRUE(Hostinfo_GetMemoryInfo(&minSize, &maxSize, nullptr));
  EXPECT_EQ(maxSize, 26624u);
}

// The injected time of day.
int64_t gNowUs = 0;
// Splits the microsecond count so that tv_usec stays below one million, which holds as long as
// gNowUs is not negative.
int FakeTimeOfDay(struct timeval *tv) {
  tv->tv_sec = gNowUs / 1000000;
  tv->tv_usec = gNowUs % 1000000;
  return 0;
}

// A reading below the previous one advances the result by 1 and becomes the new base, so later
// differences count from it: after the ten-second step back, one more second gives exactly t1 +
// 1000000.
TEST_F(HostinfoProc, MonotonicClockNeverGoesBack) {
  HostinfoSetTimeOfDay(FakeTimeOfDay);
  gNowUs = 1000000000000;
  int64_t t0 = Hostinfo_MonotonicUs();
  gNowUs += 250;
  EXPECT_EQ(Hostinfo_MonotonicUs(), t0 + 250);

  gNowUs -= 10000000;  // the time of day set back ten seconds
  int64_t t1 = Hostinfo_MonotonicUs();
  EXPECT_EQ(t1, t0 + 251);
  gNowUs += 1000000;  // one second later
  EXPECT_EQ(Hostinfo_MonotonicUs(), t1 + 1000000);
  gNowUs -= 1;  // back by one microsecond
  EXPECT_EQ(Hostinfo_MonotonicUs(), t1 + 1000001);
  gNowUs += 5000000;  // a forward step is followed as it comes
  EXPECT_EQ(Hostinfo_MonotonicUs(), t1 + 6000001);

  // The plain time of day is passed on unadjusted: it now stands 3999751 us below its start, while
  // the monotonic clock is 6000252 us past t0.
  int64_t tod;
  Hostinfo_TimeOfDayUs(&tod);
  EXPECT_EQ(tod, gNowUs);
}

int FailingTimeOfDay(struct timeval *) { return -1; }

TEST_F(HostinfoProc, FailingTimeOfDayIsFatal) {
  ChildRun run = RunInChild([] {
    PanicObserve_Start();
    Panic_SetPostReport(false);
    HostinfoSetTimeOfDay(FailingTimeOfDay);
    Hostinfo_MonotonicUs();
  });
  EXPECT_TRUE(run.Exited(1)) << run.status;
  // Searching backwards from position 0 can match only at the start, so the message has to be the
  // first thing on standard error.
  EXPECT_EQ(run.err.rfind("gettimeofday failed!\n", 0), 0u) << run.err;
}

// The three numbers are read up to the "-8smp" suffix, and an index outside 0 to 2, negative ones
// included, gives 0 rather than an error.
TEST_F(HostinfoProc, KernelVersionFromRelease) {
  HostinfoUname u = {"2.4.20-8smp", "#1 SMP Thu Mar 13 17:54:28 EST 2003"};
  HostinfoSetUname(&u);
  EXPECT_STREQ(Hostinfo_OSVersionString(), "2.4.20-8smp");
  EXPECT_EQ(Hostinfo_OSVersion(0), 2);
  EXPECT_EQ(Hostinfo_OSVersion(1), 4);
  EXPECT_EQ(Hostinfo_OSVersion(2), 20);
  EXPECT_EQ(Hostinfo_OSVersion(3), 0);
  EXPECT_EQ(Hostinfo_OSVersion(4), 0);
  EXPECT_EQ(Hostinfo_OSVersion(5), 0);
  EXPECT_EQ(Hostinfo_OSVersion(-1), 0);
  EXPECT_TRUE(Hostinfo_OSIsSMP());

  // Without this the second uname would be masked by what was remembered from the first.
  HostinfoResetCache();
  HostinfoUname up = {"6.1.0-18-amd64", "#1 PREEMPT_DYNAMIC Debian 6.1.76-1"};
  HostinfoSetUname(&up);
  EXPECT_FALSE(Hostinfo_OSIsSMP());
  EXPECT_EQ(Hostinfo_OSVersion(1), 1);
}

TEST_F(HostinfoProc, UnparsableReleaseIsFatal) {
  ChildRun run = RunInChild([] {
    PanicObserve_Start();
    Panic_SetPostReport(false);
    HostinfoUname u = {"linux", "#1"};
    HostinfoSetUname(&u);
    Hostinfo_OSVersion(0);
  });
  EXPECT_TRUE(run.Exited(1)) << run.status;
  EXPECT_NE(run.err.find("LOG|HOSTINFO: Unable to parse host OS version string: linux\n"),
            std::string::npos)
      << run.err;
}

// The link's target need not exist, since readlink only returns its text. 2.1.9 and 2.2.0 sit on
// either side of the limit, and 6.0.1 catches a check that compares the minor number without the
// major.
TEST_F(HostinfoProc, ModulePathReadsTheExeLinkOnKernelsFrom22) {
  ASSERT_EQ(symlink("/opt/pellor/bin/tessel", (dir_ + "/self/exe").c_str()), 0);
  struct Case {
    const char *release;
    const char *path;
  } cases[] = {{"2.0.36", ""}, {"2.1.9", ""}, {"2.2.0", "/opt/pellor/bin/tessel"},
               {"6.0.1", "/opt/pellor/bin/tessel"}, {"6.1.0", "/opt/pellor/bin/tessel"}};
  for (const Case &c : cases) {
    HostinfoResetCache();
    HostinfoUname u = {c.release, "#1"};
    HostinfoSetUname(&u);
    // An unsupported kernel gives an empty string, not null, and the caller frees the result in
    // either case.
    char *path = GetModulePath();
    EXPECT_STREQ(path, c.path) << c.release;
    free(path);
  }
}

TEST_F(HostinfoProc, ExecutablePathFallsBackToTheSavedPath) {
  LogCapture log;
  // No exe link in the fixture: the read fails and is logged.
  EXPECT_STREQ(Hostinfo_SavedProgramPath("/usr/bin/tessel"), "/usr/bin/tessel");
  // The first path saved wins; later calls only return it.
  EXPECT_STREQ(Hostinfo_SavedProgramPath("/other"), "/usr/bin/tessel");
  char *path = Hostinfo_ExecutablePath();
  EXPECT_STREQ(path, "/usr/bin/tessel");
  free(path);
  EXPECT_TRUE(log.Contains("HOSTINFO: GetModulePath: readlink failed: "));
  EXPECT_EQ(log.Count("Path of executable is /usr/bin/tessel.\n"), 1u);
  // Both results are freed, so each call must hand out its own copy. The path is logged just the
  // first time.
  path = Hostinfo_ExecutablePath();
  free(path);
  EXPECT_EQ(log.Count("Path of executable is"), 1u);
}

// Needs a state with neither an exe link nor a saved path, so a path saved by an earlier test in
// this process must have been dropped by the reset in SetUp.
TEST_F(HostinfoProc, ExecutablePathWithoutAnyIsFatal) {
  ChildRun run = RunInChild([] {
    PanicObserve_Start();
    Panic_SetPostReport(false);
    Hostinfo_ExecutablePath();
  });
  EXPECT_TRUE(run.Exited(1)) << run.status;
  EXPECT_NE(run.err.find("\nASSERT "), std::string::npos) << run.err;
}

// Seven different values, so that two swapped columns would show in the logged line.
TEST_F(HostinfoProc, MemoryUsageIsLoggedFromStatm) {
  tmp_.Write("self/statm", "11 22 33 44 55 66 77\n");
  LogCapture log;
  Hostinfo_LogMemoryUsage();
  EXPECT_TRUE(
      log.Contains("RUSAGE size=11 resident=22 share=33 trs=44 lrs=55 drs=66 dt=77\n"));
}

// A new descriptor gets the lowest free number, so with 0 closed the next open returns 0, a valid
// descriptor that a "greater than zero" check would leave open.
TEST_F(HostinfoProc, MemoryUsageClosesADescriptorNumberedZero) {
  tmp_.Write("self/statm", "1 2 3 4 5 6 7\n");
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);  // the statm file opens as descriptor 0
  LogCapture log;
  Hostinfo_LogMemoryUsage();
  // Sampled before dup2 below, which makes descriptor 0 open again in any case.
  bool zeroStillOpen = fcntl(0, F_GETFD) != -1;
  dup2(saved, 0);
  close(saved);
  EXPECT_TRUE(log.Contains("RUSAGE size=1 "));
  EXPECT_FALSE(zeroStillOpen);
}

// The line starts with the process id right-aligned in ten columns, so the eight-byte buffer
// cannot hold even that first field.
TEST(Hostinfo, PidHostLine) {
  char buf[300];
  ASSERT_TRUE(Hostinfo_FormatPidHostLine(buf, sizeof buf));
  char expected[64];
  snprintf(expected, sizeof expected, "%10d", static_cast<int>(getpid()));
  EXPECT_EQ(std::string(buf).rfind(expected, 0), 0u) << buf;
  EXPECT_EQ(buf[strlen(buf) - 1], '\n');
  // A line that does not fit is refused rather than cut.
  char small[8];
  EXPECT_FALSE(Hostinfo_FormatPidHostLine(small, sizeof small));
}

TEST(Hostinfo, CurrentUserNameIsThePasswordEntry) {
  char *name = Hostinfo_CurrentUserName();
  ASSERT_NE(name, nullptr);
  // Only user id 0 has a name known in advance; for others a non-null result is all that is
  // checked.
  if (getuid() == 0) {
    EXPECT_STREQ(name, "root");
  }
  free(name);
}

// With waiting on, the result is the raw wait status, to be taken apart with WIFEXITED and
// WEXITSTATUS; a null path returns 1 without starting anything. The bare "sh" has to be found
// through PATH.
TEST(HostinfoExecute, NullPathAndWaitStatus) {
  EXPECT_EQ(Hostinfo_Execute(nullptr, nullptr, true), 1);
  char sh[] = "sh";
  char dashC[] = "-c";
  char script[] = "exit 3";
  char *args[] = {sh, dashC, script, nullptr};
  int status = Hostinfo_Execute("sh", args, true);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(HostinfoExecute, ChildClosesInheritedDescriptorsAndResetsSignals) {
  int fd = open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GT(fd, 2);
  // Ignoring is the setting to test, because exec resets caught signals to their default but lets
  // ignored ones stay ignored.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old;
  sigaction(SIGUSR1, &ignore, &old);
  // The child's own view goes to a file: whether the descriptor survived
  // the exec, and which signals it ignores.
  TempDir tmp;
  std::string seen = tmp.Path("seen");
  std::string text = "{ test -e /proc/$$/fd/" + std::to_string(fd) +
                     " && echo fd-open; grep '^SigIgn:' /proc/$$/status; } > " + seen;
  char sh[] = "sh";
  char dashC[] = "-c";
  std::vector<char> script(text.begin(), text.end());
  script.push_back('\0');
  char *args[] = {sh, dashC, script.data(), nullptr};
  int status = Hostinfo_Execute("/bin/sh", args, true);
  // Signal and descriptor are put back before the first ASSERT that could end the test.
  sigaction(SIGUSR1, &old, nullptr);
  close(fd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string view = ReadFileBytes(seen);
  EXPECT_EQ(view.find("fd-open"), std::string::npos) << view;
  size_t at = view.find("SigIgn:");
  ASSERT_NE(at, std::string::npos) << view;
  // Skips the seven characters of the label. The mask is hexadecimal with signal n at bit n - 1,
  // so an ignored signal 10 would show as 0x200.
  unsigned long long ignored = strtoull(view.c_str() + at + 7, nullptr, 16);
  // The C library keeps signals 32 and 33 for itself: no sigaction reaches
  // them, so they keep whatever the test runner handed down.
  const unsigned long long kLibcReserved = (1ULL << 31) | (1ULL << 32);
  EXPECT_EQ(ignored & ~kLibcReserved, 0u) << view;
}

// Hostinfo_Execute starts its own child, so this is a process within a process: the outer one
// passes the inner exit code on, and its standard error can be searched.
TEST(HostinfoExecute, MissingProgramExits127WithoutThePanicPath) {
  ChildRun run = RunInChild([] {
    char prog[] = "/nonexistent/program";
    char *args[] = {prog, nullptr};
    int status = Hostinfo_Execute(prog, args, true);
    // 200 marks an inner process that did not exit normally, which cannot be confused with 127.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 200);
  });
  EXPECT_TRUE(run.Exited(127)) << run.status;
  EXPECT_NE(run.err.find("Hostinfo_Execute: cannot execute /nonexistent/program: "),
            std::string::npos)
      << run.err;
}

TEST(HostinfoExecute, WithoutWaitReturnsZero) {
  char t[] = "true";
  char *args[] = {t, nullptr};
  EXPECT_EQ(Hostinfo_Execute("true", args, false), 0);
  // The call returned without collecting its child, which would otherwise stay a zombie and could
  // be picked up by a later wait.
  int status;
  EXPECT_GT(wait(&status), 0);  // reap it
}

sigjmp_buf gFaultJump;
// Jumps out, since returning would run the faulting instruction again.
void OnFault(int) { siglongjmp(gFaultJump, 1); }

TEST(Hostinfo, CallPortFaultsOutsideAVirtualMachine) {
  ChildRun run = RunInChild([] {
    struct sigaction sa = {};
    sa.sa_handler = OnFault;
    sigaction(SIGSEGV, &sa, nullptr);
    // The first pass returns 0 and goes on to the port access; the jump from OnFault comes back
    // here with 1. The second argument saves the signal mask, so SIGSEGV is unblocked again after
    // the jump.
    if (sigsetjmp(gFaultJump, 1) != 0) _exit(42);
    Hostinfo_CallPortVersion();
    _exit(0);
  });
  EXPECT_TRUE(run.Exited(42)) << run.status << run.err;
}

// All three environments give null, but by different ways, told apart by the log line: nothing to
// set, a plain locale that was set, and a name setlocale refuses.
TEST(Locale, PlainLocaleWithPlainEnvironmentGivesNoLanguage) {
  ASSERT_NE(setlocale(LC_MESSAGES, "C"), nullptr);
  const char *saved = getenv("LC_ALL");
  // Copied, because the pointer from getenv may not survive the setenv calls below.
  std::string savedValue = saved != nullptr ? saved : "";
  struct Case {
    const char *env;
    const char *logLine;
  } cases[] = {{"C", "LOCALE NULL -> NULL\n"},
               {"C.utf8", "LOCALE C.utf8 -> NULL\n"},
               {"xx_NOWHERE", "LOCALE cannot set default locale.\n"}};
  for (const Case &c : cases) {
    // LC_ALL overrides LANG and the other LC_ variables, so the machine's own settings do not
    // matter.
    setenv("LC_ALL", c.env, 1);
    LogCapture log;
    EXPECT_EQ(Locale_Setup(), nullptr) << c.env;
    EXPECT_TRUE(log.Contains(c.logLine)) << c.env;
    // The process's own locale is as it was.
    EXPECT_STREQ(setlocale(LC_MESSAGES, nullptr), "C");
  }
  if (saved != nullptr) {
    setenv("LC_ALL", savedValue.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

}  // namespace
