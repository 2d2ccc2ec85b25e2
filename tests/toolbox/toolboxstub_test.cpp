// The toolbox's replacement services: panic, log and message lines on
// standard error, getters answering their defaults. Each fatal case runs in a
// child process whose standard error is captured through a pipe.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "misc/fatal.h"
#include "runtime/config.h"
#include "runtime/hostinfo.h"
#include "runtime/log.h"
#include "runtime/msg.h"
#include "runtime/panic.h"
#include "runtime/preference.h"
#include "toolbox/toolboxstub.h"

namespace {

// An exit code stays within 0 to 255 and a signal is stored as 1000 plus its number, so the two
// cannot be confused: an abort (signal 6) reads 1006.
struct ChildResult {
  int status = -1;
  std::string err;
};

ChildResult RunChild(const std::function<void()> &body) {
  int fds[2];
  EXPECT_EQ(0, pipe(fds));
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    body();
    // _exit skips the flushing of stdio buffers, so text still held there would be missing from
    // the pipe.
    fflush(stderr);
    // Leaves without the exit handlers inherited from the test program.
    _exit(0);
  }
  // The parent's copy of the write end has to go first: while it is open, read never reports the
  // end and the loop below hangs.
  close(fds[1]);
  ChildResult r;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.err.append(buf, n);
  close(fds[0]);
  int st = 0;
  // Reaped only after the pipe is drained; a child blocked on a full pipe would never exit.
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
  return r;
}

TEST(ToolboxStub, PanicWritesPrefixAndExits255) {
  ChildResult r = RunChild([] { Panic_Exit("abc"); });
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("PANIC: abc", r.err);
}

TEST(ToolboxStub, FatalChecksOfTheSharedCodeEndInThePanicLine) {
  ChildResult r = RunChild([] { NOT_IMPLEMENTED(); });
  EXPECT_EQ(255, r.status);
  // rfind from position 0 matches only at the start, leaving the rest of the line free.
  EXPECT_EQ(0u, r.err.rfind("PANIC: NOT_IMPLEMENTED F(", 0)) << r.err;
}

TEST(ToolboxStub, HostNameLookupIsFatal) {
  ChildResult r = RunChild([] { (void)Hostinfo_HostName(); });
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(0u, r.err.rfind("PANIC: NOT_IMPLEMENTED F(6006):", 0)) << r.err;
}

TEST(ToolboxStub, LogWarnAndMessageLines) {
  ChildResult r = RunChild([] {
    Log_Printf("one %d\n", 1);
    Log_Warn("two\n");
    Msg_Append("@&!*@*@(msg.x)three %s", "3");
    Msg_PostF(1, "four");
    const char *buttons[] = {"OK", nullptr};
    // A wrong answer has to travel as exit status 3, since a failed expectation in the child would
    // not reach the parent's results.
    if (Msg_QuestionF(buttons, 0, "five") != 0) _exit(3);
  });
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("Log: one 1\nWarning: two\n"
            "Warning: Msg_Append: @&!*@*@(msg.x)three 3\n"
            "Warning: Msg_Post: four\nWarning: Msg_Question: five\n",
            r.err);
}

TEST(ToolboxStub, MessageBufferCutsLongText) {
  ChildResult r = RunChild([] { Msg_Append("%s", std::string(3000, 'x').c_str()); });
  // Of 3000 characters 1023 remain, and the newline still follows the cut.
  EXPECT_EQ("Warning: Msg_Append: " + std::string(1023, 'x') + "\n", r.err);
}

TEST(ToolboxStub, GettersAnswerTheirDefaults) {
  EXPECT_EQ(3, Config_GetLong(3, "any.name"));
  EXPECT_TRUE(Config_GetBool(true, "x"));
  EXPECT_FALSE(Config_GetBool(false, "x"));
  EXPECT_EQ(2.5, Config_GetDouble(2.5, "x"));
  EXPECT_TRUE(Preference_GetBool(true, "x"));
  EXPECT_EQ(nullptr, Config_GetString(nullptr, "x"));
  EXPECT_EQ(nullptr, Preference_GetString(nullptr, "x"));
  char *s = Config_GetString("dflt", "x");
  ASSERT_NE(nullptr, s);
  EXPECT_STREQ("dflt", s);
  // The string answered is the caller's to free, even when it is the default.
  free(s);
}

}  // namespace
