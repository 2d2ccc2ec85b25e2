// Signal handling and core dumps. Sig_Init takes over the whole process's
// signals (SIGCHLD ignored among them), so every case runs in a forked child.
#include "runtime/sig.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/log.h"
#include "runtime/poll.h"
#include "support/panic_observe.h"
#include "support/tempdir.h"

namespace {

// Inside a child: report the failed condition on standard error and end.
#define CHILD_CHECK(cond)                                                   \
  do {                                                                      \
    if (!(cond)) {                                                          \
      fprintf(stderr, "CHILD CHECK FAILED line %d: %s\n", __LINE__, #cond); \
      _exit(2);                                                             \
    }                                                                       \
  } while (0)

// Brings up Poll as well, since the cases here take their deferred deliveries from Poll_Run. Call
// it only in a forked child: a failed check ends the process with status 2.
void StartSig() {
  Poll_Setup(0);
  CHILD_CHECK(Sig_Init());
}

// Changed only in children, so the parent's copy stays 0 and every forked case starts counting
// from zero. Its address doubles as the callback data that CountDelivery expects.
int deliveries;
// Leaves the delivery open by not calling Sig_Done, so each case decides when the next one may
// come. A delivery for a signal other than SIGUSR1 ends the child with status 2.
void CountDelivery(int sig, void *data) {
  CHILD_CHECK(sig == SIGUSR1);
  CHILD_CHECK(data == &deliveries);
  deliveries++;
}

TEST(SigTest, DeferredSignalIsDeliveredOncePerDone) {
  ChildRun run = RunInChild([] {
    StartSig();
    Sig_SetCallback(SIGUSR1, SIG_MODE_DEFERRED, CountDelivery, &deliveries);
    // raise() returns only after the handler has run, so the two calls count as two occurrences
    // instead of merging into one pending signal.
    raise(SIGUSR1);
    raise(SIGUSR1);
    CHILD_CHECK(deliveries == 0);  // handlers only count
    Poll_Run(false, nullptr, 0, 0);
    CHILD_CHECK(deliveries == 1);
    Poll_Run(false, nullptr, 0, 0);
    CHILD_CHECK(deliveries == 1);  // still being delivered
    // Releases the occurrence left from the second raise, which takes the count from 1 to 2.
    Sig_Done(SIGUSR1);
    // The dispatcher serves the nested class as well.
    Poll_Run(false, nullptr, 1, 0);
    CHILD_CHECK(deliveries == 2);
    Sig_Done(SIGUSR1);
    // Two raises have given two deliveries, so this pass must find nothing left.
    Poll_Run(false, nullptr, 0, 0);
    CHILD_CHECK(deliveries == 2);
    // Without the dispatcher nothing is delivered any more.
    Sig_Exit();
    // The child must outlive this raise too: the default action of SIGUSR1 would end it and fail
    // the Exited(0) check.
    raise(SIGUSR1);
    Poll_Run(false, nullptr, 0, 0);
    Poll_Run(false, nullptr, 1, 0);
    CHILD_CHECK(deliveries == 2);
  });
  EXPECT_TRUE(run.Exited(0)) << run.err;
}

int previousCalls;
void PreviousHandler(int) { previousCalls++; }

TEST(SigTest, ChainFlagCallsTheHandlerInstalledBeforeInit) {
  ChildRun run = RunInChild([] {
    // Has to be in place before StartSig, because the handler found at Sig_Init is the one
    // SIG_FLAG_CHAIN calls.
    struct sigaction sa = {};
    sa.sa_handler = PreviousHandler;
    sigemptyset(&sa.sa_mask);
    CHILD_CHECK(sigaction(SIGUSR1, &sa, nullptr) == 0);
    StartSig();
    // With the chain flag even crash mode hands the signal to the earlier handler and returns, so
    // no callback is needed and the child lives on.
    Sig_SetCallback(SIGUSR1, SIG_MODE_CRASH | SIG_FLAG_CHAIN, nullptr, nullptr);
    raise(SIGUSR1);
    CHILD_CHECK(previousCalls == 1);
    // Both run on one raise here: previousCalls goes from 1 to 2 and deliveries from 0 to 1,
    // without any Poll_Run.
    Sig_SetCallback(SIGUSR1, SIG_MODE_IMMEDIATE | SIG_FLAG_CHAIN, CountDelivery, &deliveries);
    raise(SIGUSR1);
    CHILD_CHECK(previousCalls == 2);
    CHILD_CHECK(deliveries == 1);
  });
  EXPECT_TRUE(run.Exited(0)) << run.err;
}

TEST(SigTest, ReturningToCrashModeDropsPendingOccurrences) {
  ChildRun run = RunInChild([] {
    PanicObserve_EchoLog();
    StartSig();
    Sig_SetCallback(SIGUSR2, SIG_MODE_DEFERRED, CountDelivery, &deliveries);
    raise(SIGUSR2);
    // One occurrence is pending at this point. The switch must log and drop it, neither delivering
    // it later nor treating it as a crash. A delivery would fail in CountDelivery, which accepts
    // SIGUSR1 only.
    Sig_SetCallback(SIGUSR2, SIG_MODE_CRASH, nullptr, nullptr);
    Poll_Run(false, nullptr, 0, 0);
    CHILD_CHECK(deliveries == 0);
  });
  EXPECT_TRUE(run.Exited(0)) << run.err;
  // SIGUSR2 is number 12 on x86 Linux.
  EXPECT_NE(std::string::npos, run.err.find("LOG|Dropping unhandled signal 12.\n")) << run.err;
}

TEST(SigTest, ImmediateDeliveryRunsTheCallbackInTheHandler) {
  ChildRun run = RunInChild([] {
    StartSig();
    Sig_SetCallback(SIGUSR1, SIG_MODE_DEFERRED, CountDelivery, &deliveries);
    // Lets a deferred signal run its callback inside raise() itself, so the count reaches 1 with
    // no Poll_Run in between.
    Sig_AllowImmediate(true);
    raise(SIGUSR1);
    CHILD_CHECK(deliveries == 1);
    raise(SIGUSR1);  // the first delivery is not done: stays pending
    CHILD_CHECK(deliveries == 1);
    // The mode goes back to deferred while one occurrence is still pending. After Sig_Done that
    // occurrence must arrive by the end of the poll pass, making the count 2.
    Sig_AllowImmediate(false);
    Sig_Done(SIGUSR1);
    Poll_Run(false, nullptr, 0, 0);
    CHILD_CHECK(deliveries == 2);
  });
  EXPECT_TRUE(run.Exited(0)) << run.err;
}

TEST(SigTest, SigtermLogsTheCaughtLineAndEndsByItsDefaultAction) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The log goes to a file so that the parent can read the line after the signal has ended the
  // child.
  std::string logPath = dir.Path("sig.log");
  ChildRun run = RunInChild([&] {
    Log_Setup(logPath.c_str(), nullptr, "sigtest", true, false, 0, 1000000, 1000, true, 0);
    CHILD_CHECK(Log_GetFd() >= 0);
    StartSig();
    raise(SIGTERM);
    fprintf(stderr, "survived SIGTERM\n");
    _exit(3);
  });
  // The child must die of SIGTERM itself, so that whoever waits for it sees the real cause. A
  // handler that merely exited, or one that returned and reached _exit(3), fails here.
  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.err;
  EXPECT_EQ(SIGTERM, WTERMSIG(run.status));
  std::string log = ReadFileBytes(logPath);
  // The thread id may not be 0, and 8 to 16 hex digits admit both 32-bit and 64-bit addresses.
  EXPECT_TRUE(std::regex_search(log, std::regex("Caught signal 15 -- tid [1-9][0-9]* \\(eip 0x[0-9a-f]{8,16}\\)\n")))
      << log;
}

// SIGTSTP stops the process (unless its process group is orphaned, when the
// kernel drops it); once continued the handler is back and a second one is
// not taken for a crash loop.
TEST(SigTest, SigtstpStopsAndTheProcessCarriesOnWhenContinued) {
  // Empties the stdio buffers before the fork, so that text still waiting in the parent cannot be
  // written a second time by the child.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    PanicObserve_Start();
    StartSig();
    raise(SIGTSTP);
    raise(SIGTSTP);
    struct sigaction now;
    // A null new action only queries. SA_SIGINFO shows that a handler is installed again and the
    // default action used for stopping has not been left behind.
    CHILD_CHECK(sigaction(SIGTSTP, nullptr, &now) == 0);
    CHILD_CHECK((now.sa_flags & SA_SIGINFO) != 0);
    _exit(0);
  }
  int stops = 0;
  int status = 0;
  for (;;) {
    // WUNTRACED makes waitpid return for a stop as well as for the end. Each stop is answered with
    // SIGCONT, and the loop leaves once the child has exited or been killed.
    ASSERT_EQ(pid, waitpid(pid, &status, WUNTRACED));
    if (!WIFSTOPPED(status)) break;
    stops++;
    kill(pid, SIGCONT);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << std::hex << status;
  // Two raises give two stops, or none in an orphaned group. A single stop would mean that one of
  // the signals was lost.
  EXPECT_TRUE(stops == 0 || stops == 2) << stops;
}

TEST(SigTest, UnexpectedSignalDumpsRegistersAndEndsInThePanicPath) {
  ChildRun run = RunInChild([] {
    PanicObserve_Start();
    StartSig();
    // No callback was set for SIGUSR1, so it takes the crash path: the report is logged and the
    // process ends with status 1 before the next line can run.
    raise(SIGUSR1);
    fprintf(stderr, "survived SIGUSR1\n");
  });
  EXPECT_TRUE(run.Exited(1)) << run.err;
  EXPECT_TRUE(std::regex_search(
      run.err, std::regex("LOG\\|Caught signal 10 -- tid [0-9]+\n"
                          "LOG\\|SIGNAL: eip 0x[0-9a-f]+ esp 0x[0-9a-f]+ ebp 0x[0-9a-f]+\n"
                          "LOG\\|SIGNAL: eax 0x[0-9a-f]+ ebx 0x[0-9a-f]+ ecx 0x[0-9a-f]+ "
                          "edx 0x[0-9a-f]+ esi 0x[0-9a-f]+ edi 0x[0-9a-f]+\n"
                          "(LOG\\|SIGNAL: stack 0x[0-9a-f]+ :( 0x[0-9a-f]{8,}){4}\n){8}")))
      << run.err;
  EXPECT_NE(std::string::npos, run.err.find("Unexpected signal: 10.\n")) << run.err;
  EXPECT_EQ(std::string::npos, run.err.find("survived")) << run.err;
}

// The signal lands on return from a bare system call, so the words above
// the interrupted stack pointer run into this frame and the guard zones a
// sanitizer build keeps around its buffer.
__attribute__((noinline)) void CrashSignalBesideAGuardedBuffer(int sig) {
  // Volatile, and read again after the system call, so the buffer has to exist in this frame while
  // the signal is handled.
  volatile char buf[24];
  for (size_t i = 0; i < sizeof buf; ++i) buf[i] = static_cast<char>(i);
  // Directs the signal at this very thread, where it is taken as the system call returns.
  syscall(SYS_tgkill, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), sig);
  fprintf(stderr, "survived %d %d\n", sig, buf[3]);
}

// The report reads the interrupted stack as it is, guard zones included:
// in every build the report is whole and the process ends with status 1.
TEST(SigTest, CrashReportOfAnyStackEndsWithTheReportAndStatusOne) {
  // SIGSEGV is sent here without a real memory fault, so the report has to cope with a signal that
  // some call raised.
  for (int sig : {SIGUSR1, SIGSEGV, SIGQUIT}) {
    ChildRun run = RunInChild([sig] {
      PanicObserve_Start();
      StartSig();
      CrashSignalBesideAGuardedBuffer(sig);
    });
    EXPECT_TRUE(run.Exited(1)) << sig << "\n" << run.err;
    std::string caught = "LOG|Caught signal " + std::to_string(sig) + " -- tid ";
    EXPECT_NE(std::string::npos, run.err.find(caught)) << run.err;
    // Eight lines of four words, 32 stack words in all, must be there. A report cut short by
    // reading the stack fails this match.
    EXPECT_TRUE(std::regex_search(
        run.err, std::regex("(LOG\\|SIGNAL: stack 0x[0-9a-f]+ :( 0x[0-9a-f]{8,}){4}\n){8}")))
        << run.err;
    EXPECT_NE(std::string::npos,
              run.err.find("Unexpected signal: " + std::to_string(sig) + ".\n"))
        << run.err;
    // An instrumented read of the guard zones would make the sanitizer print its own report and
    // end the process in place of the panic path.
    EXPECT_EQ(std::string::npos, run.err.find("Sanitizer")) << run.err;
    EXPECT_EQ(std::string::npos, run.err.find("survived")) << run.err;
  }
}

// A second signal that lands while the crash report runs is a crash loop.
void RaiseDuringReport(const char *text, void *) {
  // Copies each log text to standard error, where the parent searches for it. write() may be
  // called from a signal handler, which stdio may not.
  ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
  (void)ignored;
  if (strstr(text, "Caught signal 10") != nullptr) {
    raise(SIGUSR2);  // blocked until the report unblocks all but SIGPROF
  }
}

TEST(SigTest, SignalDuringTheCrashReportEndsAsALoop) {
  ChildRun run = RunInChild([] {
    PanicObserve_Start();
    Log_SetCaptureSink(RaiseDuringReport, nullptr);
    StartSig();
    raise(SIGUSR1);
  });
  EXPECT_TRUE(run.Exited(1)) << run.err;
  EXPECT_TRUE(std::regex_search(run.err,
                                std::regex("Loop on signal 12 -- tid [0-9]+ at 0x[0-9a-f]{8,}\\.\n")))
      << run.err;
  // The second signal must cut the first report off before its closing line, so only the loop
  // message for 12 appears.
  EXPECT_EQ(std::string::npos, run.err.find("Unexpected signal: 10.")) << run.err;
}

TEST(SigTest, SigpipeIsIgnoredSoAWriteFailsWithEpipe) {
  ChildRun run = RunInChild([] {
    StartSig();
    int fds[2];
    CHILD_CHECK(pipe(fds) == 0);
    // With no reader left, the write below raises SIGPIPE, whose default action would kill the
    // child before write could return an error.
    close(fds[0]);
    CHILD_CHECK(write(fds[1], "x", 1) == -1 && errno == EPIPE);
  });
  EXPECT_TRUE(run.Exited(0)) << run.err;
}

TEST(SigTest, FileSizeLimitIsIgnoredSoAWritePastItFailsWithEfbig) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string path = dir.Path("limited");
  ChildRun run = RunInChild([&] {
    StartSig();
    // Set in the child only, so the parent keeps its own limit. The first write fills the 4096
    // bytes exactly, and the single byte after it is the first one past the limit, where the
    // default action of SIGXFSZ would end the process.
    struct rlimit limit = {4096, 4096};
    CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &limit) == 0);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    CHILD_CHECK(fd >= 0);
    std::string block(4096, 'z');
    CHILD_CHECK(write(fd, block.data(), block.size()) == 4096);
    CHILD_CHECK(write(fd, "z", 1) == -1 && errno == EFBIG);
    close(fd);
  });
  EXPECT_TRUE(run.Exited(0)) << run.status << "\n" << run.err;
}

TEST(SigTest, FaultCatchReturnsToTheGuardedPoint) {
  ChildRun run = RunInChild([] {
    StartSig();
    // A page without any access rights, so that the read below is certain to fault.
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHILD_CHECK(page != MAP_FAILED);
    // Returns twice. The direct call of sigsetjmp gives 0 and the guarded read runs; the fault
    // then jumps back here and caught becomes SIGSEGV. sigsetjmp must be called in this frame,
    // which is still live at the jump, and its argument 1 saves the signal mask so that the jump
    // restores it.
    volatile int caught = Sig_ArmFaultCatch(sigsetjmp(*Sig_ThreadJumpBuffer(), 1));
    if (caught == 0) {
      (void)*static_cast<volatile int *>(page);
      // A negated string literal is always false, so reaching this line fails the child and prints
      // the text.
      CHILD_CHECK(!"the fault was not caught");
    }
    Sig_DisarmFaultCatch();
    CHILD_CHECK(caught == SIGSEGV);
  });
  EXPECT_TRUE(run.Exited(0)) << run.err;
}

TEST(SigTest, SecondInitOnlyLogsAndIgnoredSignalIsDone) {
  ChildRun run = RunInChild([] {
    PanicObserve_EchoLog();
    StartSig();
    // The repeated call still reports success and leaves the first setup working, as the
    // deliveries below show.
    CHILD_CHECK(Sig_Init());
    Sig_SetCallback(SIGUSR1, SIG_MODE_DEFERRED, CountDelivery, &deliveries);
    raise(SIGUSR1);
    raise(SIGUSR1);
    Poll_Run(false, nullptr, 0, 0);
    // Closes the open delivery just as Sig_Done would: the next poll pass hands over the second
    // occurrence, taking the count from 1 to 2.
    Sig_Ignored(SIGUSR1, "not now");
    Poll_Run(false, nullptr, 0, 0);
    CHILD_CHECK(deliveries == 2);
  });
  EXPECT_TRUE(run.Exited(0)) << run.err;
  EXPECT_NE(std::string::npos, run.err.find("LOG|Sig_Init already initialized \n"));
  EXPECT_TRUE(std::regex_search(run.err,
                                std::regex("LOG\\|Ignored signal 10 -- tid [0-9]+ \\(not now\\)\\.\n")))
      << run.err;
}

TEST(SigTest, RefusedModeChangesAreFatal) {
  struct Case {
    int sig;
    int mode;
  } cases[] = {
      {SIGUSR1, SIG_MODE_REFUSED},     // never accepted
      {SIGWINCH, SIG_MODE_DEFERRED},   // not handled by Sig at all
      {SIGCHLD, SIG_MODE_IMMEDIATE},   // ignored, not handled
  };
  for (const Case &c : cases) {
    ChildRun run = RunInChild([&] {
      PanicObserve_Start();
      StartSig();
      // Must not return. If it did, the child would end normally with status 0 instead of 1.
      Sig_SetCallback(c.sig, c.mode, CountDelivery, &deliveries);
    });
    EXPECT_TRUE(run.Exited(1)) << c.sig << ": " << run.err;
    EXPECT_NE(std::string::npos, run.err.find("ASSERT")) << run.err;
  }
}

TEST(SigTest, BlockAsyncSignalsKeepsThemPending) {
  ChildRun run = RunInChild([] {
    sigset_t before;
    Sig_BlockAll(&before);
    // Puts the starting mask straight back, so the signals found blocked below do not stem from
    // Sig_BlockAll.
    Sig_SetMask(&before);
    Sig_BlockAsyncSignals();
    sigset_t now;
    CHILD_CHECK(pthread_sigmask(SIG_SETMASK, nullptr, &now) == 0);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGURG,
                    SIGVTALRM, SIGIO, SIGTERM}) {
      CHILD_CHECK(sigismember(&now, sig));
    }
    // Fault signals have to stay open: when a real fault hits while SIGSEGV is blocked, the kernel
    // ends the process without running its handler.
    CHILD_CHECK(!sigismember(&now, SIGSEGV));
    Sig_Unblock(SIGUSR1, nullptr);
    CHILD_CHECK(pthread_sigmask(SIG_SETMASK, nullptr, &now) == 0);
    CHILD_CHECK(!sigismember(&now, SIGUSR1));
  });
  EXPECT_TRUE(run.Exited(0)) << run.err;
}

// The core limit and the kernel's core pattern decide whether a core is
// written; the child raises the limit and either outcome must be reported.
TEST(SigTest, DumpCoreForksAChildAndReportsTheOutcome) {
  // In bytes; the log line checked below gives the same limit as 4096 kb.
  const rlim_t kCoreLimit = 4096 * 1024;
  // A hard limit below it (0 on many hosts) can be raised by privilege only:
  // asked of a child, so that this process keeps its own.
  pid_t probe = fork();
  ASSERT_GE(probe, 0);
  if (probe == 0) {
    struct rlimit limit = {kCoreLimit, kCoreLimit};
    _exit(setrlimit(RLIMIT_CORE, &limit) == 0 ? 0 : 1);
  }
  int probed = 0;
  ASSERT_EQ(waitpid(probe, &probed, 0), probe);
  if (!WIFEXITED(probed) || WEXITSTATUS(probed) != 0) {
    struct rlimit now = {};
    getrlimit(RLIMIT_CORE, &now);
    GTEST_SKIP() << "the hard core-file limit (" << now.rlim_max
                 << " bytes) cannot be raised to 4096 kb here";
  }
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ChildRun run = RunInChild([&] {
    PanicObserve_EchoLog();
    // A core pattern with a relative name writes into the current directory, so a core file lands
    // in the temporary one.
    CHILD_CHECK(chdir(dir.path().c_str()) == 0);
    struct rlimit limit = {kCoreLimit, kCoreLimit};
    CHILD_CHECK(setrlimit(RLIMIT_CORE, &limit) == 0);
    int result = Sig_DumpCore();
    // Passed on as text because an exit status keeps only 8 bits, too few for -1 or a large
    // result.
    fprintf(stderr, "RESULT %d\n", result);
  });
  EXPECT_TRUE(run.Exited(0)) << run.err;
  EXPECT_NE(std::string::npos, run.err.find("LOG|Core dump limit is 4096 kb.\n")) << run.err;
  EXPECT_NE(std::string::npos, run.err.find("LOG|Attempting to dump core...\n")) << run.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.err, m, std::regex("RESULT (-?[0-9]+)\n"))) << run.err;
  int result = std::stoi(m[1]);
  // Without a core the result is -1 and the log must name the child and its wait status. Otherwise
  // the result has to be positive.
  if (result == -1) {
    EXPECT_TRUE(std::regex_search(
        run.err, std::regex("LOG\\|Child process [0-9]+ failed to dump core \\(status 0x[0-9a-f]+\\)\\.\n")))
        << run.err;
  } else {
    EXPECT_GT(result, 0);
  }
}

}  // namespace
