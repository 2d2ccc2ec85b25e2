#include "runtime/vthread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "misc/util.h"
#include "runtime/log.h"
#include "runtime/panic.h"
#include "support/log_capture.h"
#include "support/panic_observe.h"
#include "support/tempdir.h"

namespace {

TEST(VThreadSlots, MainThreadIsUiAndUnslottedThreadReadsZero) {
  VThread_DeclareSelf(VTHREAD_UI_ID, "ui");
  EXPECT_EQ(VThread_CurID(), VTHREAD_UI_ID);
  EXPECT_STREQ(VThread_CurName(), "ui");
  EXPECT_EQ(VThread_GetTid(VTHREAD_UI_ID), static_cast<pid_t>(syscall(SYS_gettid)));
  EXPECT_TRUE(VThread_IsAlive(VTHREAD_UI_ID));

  VThreadID other = -1;
  std::thread t([&other] { other = VThread_CurID(); });
  t.join();
  EXPECT_EQ(other, VTHREAD_OTHER_ID);
}

TEST(VThreadSlots, NameIsCutTo31Characters) {
  std::string longName(40, 'a');
  VThread_DeclareSelf(3, longName.c_str());
  EXPECT_EQ(std::string(VThread_Name(3)), std::string(31, 'a'));
  EXPECT_EQ(VThread_Name(VTHREAD_MAX_THREADS), nullptr);
}

TEST(VThreadSlots, CurrentTidIsTheKernelThreadId) {
  EXPECT_EQ(VThreadCurrentTid(), static_cast<pid_t>(syscall(SYS_gettid)));
  pid_t inThread = 0;
  pid_t expected = 0;
  std::thread t([&] {
    inThread = VThreadCurrentTid();
    expected = static_cast<pid_t>(syscall(SYS_gettid));
  });
  t.join();
  EXPECT_EQ(inThread, expected);
  EXPECT_NE(inThread, getpid());
}

// Each thread keeps its id once asked: a forked child must not answer with
// the id its parent's thread kept.
TEST(VThreadSlots, KeptThreadIdIsTheChildsOwnAfterAFork) {
  pid_t parent = Util_CurrentTid();
  ASSERT_EQ(parent, static_cast<pid_t>(syscall(SYS_gettid)));
  pid_t inThread = 0, threadChild = 0;
  std::thread t([&] {
    inThread = Util_CurrentTid();
    pid_t child = fork();
    if (child == 0) {
      _exit(Util_CurrentTid() == getpid() && Util_CurrentTid() != inThread ? 0 : 1);
    }
    threadChild = child;
  });
  t.join();
  ASSERT_GT(threadChild, 0);
  int status = 0;
  ASSERT_EQ(threadChild, waitpid(threadChild, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "forked from a thread";

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    _exit(Util_CurrentTid() == getpid() && Util_CurrentTid() != parent ? 0 : 1);
  }
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "forked from the main thread";
  EXPECT_EQ(parent, Util_CurrentTid());
  EXPECT_NE(inThread, parent);
}

TEST(VThreadSlots, CreateWithoutStartFunctionTakesFreeSlotsInOrder) {
  // VThread_Init needs a caller without a slot: a new thread of a new process.
  ChildRun run = RunInChild([] {
    int result = 0;
    std::thread t([&result] {
      VThread_Init(2);  // slots 4 and 5 reserved
      VThreadID a = VThread_Create(nullptr, nullptr, -1, "a");
      VThreadID b = VThread_Create(nullptr, nullptr, -1, "b");
      if (a != 6 || b != 7) {
        result = 10;
        return;
      }
      VThread_Destroy(a);
      if (VThread_Name(a)[0] != '\0') result = 11;
      if (VThread_Create(nullptr, nullptr, -1, "c") != 6) result = 12;
    });
    t.join();
    _exit(result);
  });
  EXPECT_TRUE(run.Exited(0)) << run.status << run.err;
}

TEST(VThreadSlots, InitFromASlottedThreadIsFatal) {
  ChildRun run = RunInChild([] {
    PanicObserve_Start();
    Panic_SetPostReport(false);
    VThread_DeclareSelf(VTHREAD_UI_ID, "ui");
    VThread_Init(1);
  });
  EXPECT_TRUE(run.Exited(1)) << run.status;
  EXPECT_EQ(run.err.rfind("ASSERT ", 0), 0u) << run.err;
}

TEST(VThreadWatch, NoWatchedRelativesIsTrue) { EXPECT_TRUE(VThread_CheckWatched()); }

TEST(VThreadWatch, WatchedChildThatDiedIsReported) {
  // A child slot of this thread whose process is gone.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(0);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);

  VThreadID self = VThread_CurID();
  VThreadID child = VThread_Create(nullptr, nullptr, -1, "gone");
  ASSERT_GE(child, 0);
  VThread_SetParent(child, self);
  VThread_SetTid(child, pid);
  EXPECT_FALSE(VThread_IsAlive(child));
  EXPECT_TRUE(VThread_CheckWatched());  // not watched yet

  LogCapture log;
  VThread_SetWatched(child, true);
  EXPECT_FALSE(VThread_CheckWatched());
  EXPECT_TRUE(log.Contains("VTHREAD watched thread " + std::to_string(child) +
                           " \"gone\" died\n"));
  VThread_SetWatched(child, false);
  VThread_SetTid(child, 0);
  VThread_Destroy(child);
}

void ExitAgain(int) { VThread_ExitSelf(3); }

TEST(VThreadExit, ReentryFromExitCallbackEndsTheThread) {
  ChildRun run = RunInChild([] {
    VThread_DeclareSelf(VTHREAD_UI_ID, "ui");
    PanicObserve_EchoLog();
    VThread_SetExitCallback(ExitAgain);
    VThread_ExitSelf(9);
  });
  // The inner exit ends the process, with its own status.
  EXPECT_TRUE(run.Exited(3)) << run.status << run.err;
  EXPECT_EQ(CountOccurrences(run.err, "VTHREAD thread 2 start exiting\n"), 1u) << run.err;
  // The first entry never gets past its callback: the second runs step two.
  EXPECT_EQ(CountOccurrences(run.err, "VTHREAD thread 2 exiting, "), 1u) << run.err;
}

TEST(VThreadExit, LastThreadEndsTheProcessWithItsStatus) {
  ChildRun declared = RunInChild([] {
    VThread_DeclareSelf(VTHREAD_UI_ID, "ui");
    VThread_ExitSelf(5);
  });
  EXPECT_TRUE(declared.Exited(5)) << declared.status;
  ChildRun unslotted = RunInChild([] { VThread_ExitSelf(6); });
  EXPECT_TRUE(unslotted.Exited(6)) << unslotted.status;
}

void ExitFromThread(void *) { VThread_ExitSelf(7); }

TEST(VThreadExit, StartedThreadEndsAloneWithItsStatus) {
  // VThread_Create changes the process's SIGCHLD disposition: keep it in a child.
  ChildRun run = RunInChild([] {
    VThread_DeclareSelf(VTHREAD_UI_ID, "ui");
    VThreadID slot = VThread_Create(ExitFromThread, nullptr, -1, "worker");
    if (slot < VTHREAD_FIRST_FREE_ID) _exit(20);
    // Join through the platform handle to read the thread's exit value.
    if (VThread_GetTid(slot) == 0) _exit(21);
    VThread_Join(slot);
    if (!VThread_CheckWatched()) _exit(22);  // not watched: nothing to report
    _exit(0);
  });
  EXPECT_TRUE(run.Exited(0)) << run.status << run.err;
}

}  // namespace

namespace {

// A slot without a kernel thread id names no thread: setting its priority
// must fail, not fall through to the calling process (id 0).
TEST(VThreadPriority, SlotWithoutThreadIsRefusedAndLeavesTheCallerAlone) {
  EXPECT_EXIT(
      {
        errno = 0;
        int before = getpriority(PRIO_PROCESS, 0);
        bool ok = VThread_SetPriority(VTHREAD_MAX_THREADS - 1, before < 19 ? before + 1 : 18);
        int after = getpriority(PRIO_PROCESS, 0);
        _exit(!ok && after == before ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
