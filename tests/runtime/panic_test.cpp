#include "runtime/panic.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "misc/fatal.h"
#include "runtime/log.h"
#include "runtime/msg.h"
#include "runtime/vthread.h"
#include "support/panic_observe.h"
#include "support/tempdir.h"

namespace {

TEST(PanicExit, WritesTextLogsAndPostsReportThenExitsOne) {
  ChildRun run = RunInChild([] {
    VThread_DeclareSelf(VTHREAD_UI_ID, "ui");
    PanicObserve_Start();
    Panic_Exit("boom %d\n", 7);
  });
  EXPECT_TRUE(run.Exited(1)) << run.status;
  // Standard error first, then the log, then the report.
  EXPECT_EQ(run.err.rfind("boom 7\nLOG|boom 7\n", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("POST 3:"), std::string::npos) << run.err;
  std::string report = run.err.substr(run.err.find("POST 3:"));
  EXPECT_NE(report.find("Pellor KEL Server unrecoverable error: (ui)\nboom 7\n"),
            std::string::npos)
      << report;
  // No log file and no core: the plain request, then the response sentence.
  EXPECT_NE(report.find("Please request support.  We will respond on the basis of your "
                        "support entitlement.\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("Panic loop"), std::string::npos);
}

TEST(PanicExit, FatalCheckArrivesHere) {
  ChildRun run = RunInChild([] {
    PanicObserve_Start();
    ASSERT(1 + 1 == 3);
  });
  EXPECT_TRUE(run.Exited(1)) << run.status;
  EXPECT_EQ(run.err.rfind("ASSERT F(", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("POST 3:"), std::string::npos) << run.err;
}

TEST(PanicExit, LongTextIsCutTo1023Characters) {
  ChildRun run = RunInChild([] {
    PanicObserve_Start();
    std::string big(1500, 'x');
    Panic_Exit("%s", big.c_str());
  });
  EXPECT_TRUE(run.Exited(1)) << run.status;
  std::string cut(1023, 'x');
  EXPECT_EQ(run.err.rfind(cut + "LOG|" + cut + "\n", 0), 0u);
  EXPECT_EQ(CountOccurrences(run.err, std::string(1024, 'x')), 0u);
}

TEST(PanicExit, PercentSignStandsInTheReportUnchanged) {
  ChildRun run = RunInChild([] {
    PanicObserve_Start();
    Panic_Exit("%s", "disk 100%s full %d%%\n");
  });
  EXPECT_TRUE(run.Exited(1)) << run.status;
  size_t post = run.err.find("POST 3:");
  ASSERT_NE(post, std::string::npos) << run.err;
  EXPECT_NE(run.err.find("disk 100%s full %d%%\n", post), std::string::npos) << run.err;
}

TEST(PanicExit, FatalErrorInsideTheLogWriteIsAPanicLoop) {
  ChildRun run = RunInChild([] {
    PanicObserve_Start();
    PanicObserve_FailLogWrite("first", "second\n");
    Panic_Exit("first\n");
  });
  EXPECT_TRUE(run.Exited(1)) << run.status;
  // Second entry: its text and "Panic loop" go to the log and to stderr.
  EXPECT_EQ(run.err,
            "first\nLOG|first\nsecond\nLOG|second\nLOG|Panic loop\nPanic loop\n");
}

TEST(PanicExit, ThirdEntryOnlyWritesPanicLoopToStderr) {
  ChildRun run = RunInChild([] {
    PanicObserve_Start();
    PanicObserve_FailLogWrite("boom", "boom again\n");
    Panic_Exit("boom\n");
  });
  EXPECT_TRUE(run.Exited(1)) << run.status;
  EXPECT_EQ(run.err, "boom\nLOG|boom\nboom again\nLOG|boom again\nboom again\nPanic loop\n");
}

TEST(PanicExit, NoReportWhenPostingIsOff) {
  ChildRun run = RunInChild([] {
    PanicObserve_Start();
    Panic_SetPostReport(false);
    Panic_Exit("quiet\n");
  });
  EXPECT_TRUE(run.Exited(1)) << run.status;
  EXPECT_EQ(run.err.find("POST"), std::string::npos) << run.err;
}

// The report goes to the built-in post; with standard input a pipe whose
// writer stays (`sleep 30 | tessel ...`) it must not wait for an Enter
// nobody can press: the process ends and the pipe keeps what it held.
TEST(PanicExit, ReportDoesNotWaitForEnterWithoutATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "keep\n", 5), 5);
  ChildRun run = RunInChild([&fds] {
    dup2(fds[0], STDIN_FILENO);
    Panic_SetEndAtOnceForTest(false);  // the built-in post, as tessel has it
    Panic_SetCoreDumpOnPanic(false);
    Panic_Exit("stuck?\n");
  });
  EXPECT_TRUE(run.Exited(1)) << run.status;
  EXPECT_NE(run.err.find("Pellor KEL Server Error:\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Press \"Enter\""), std::string::npos) << run.err;
  close(fds[1]);
  char left[16] = "";
  EXPECT_EQ(read(fds[0], left, sizeof left), 5);
  EXPECT_STREQ(left, "keep\n");
  close(fds[0]);
}

// In the test build a fatal check ends its program at once with the
// check's text and the panic's status: no log line, no report, so nothing
// waits for a console that no test plays. The post here stands for that
// wait: reaching it at all is the fault.
void PostThatWouldWait(int, const char *, const char *) {
  static const char kWaits[] = "the report waits for a console\n";
  (void)!write(STDERR_FILENO, kWaits, sizeof kWaits - 1);
  _exit(9);
}

// The text as a regular expression that matches it alone.
std::string Exactly(const std::string &text) {
  std::string re = "^";
  for (char c : text) {
    if (strchr("\\^$.|?*+()[]{}", c) != nullptr) re += '\\';
    re += c;
  }
  return re + "$";
}

std::string CheckText(const char *format, int line) {
  char text[128];
  snprintf(text, sizeof text, format, SourceFileId_Text(SOURCE_FILE_ID), line);
  return text;
}

struct AtOnceCase {
  const char *name;
  void (*trip)();
  int line;            // where trip trips
  const char *format;  // the text, given the file's id and the line
  int status;
};

void Va(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Panic_ExitV(fmt, args);
}

const AtOnceCase kAtOnce[] = {
    {"ASSERT", [] { ASSERT(1 + 1 == 3); }, __LINE__, "ASSERT %s:%d bugNr=0\n", 1},
    {"NOT_IMPLEMENTED", [] { NOT_IMPLEMENTED(); }, __LINE__, "NOT_IMPLEMENTED %s:%d\n", 1},
    {"NOT_REACHED", [] { NOT_REACHED(); }, __LINE__, "NOT_REACHED %s:%d bugNr=0\n", 1},
    {"PANIC", [] { PANIC(); }, __LINE__, "PANIC %s:%d\n", 1},
    {"VERIFY_MEM_ALLOC", [] { VERIFY_MEM_ALLOC(static_cast<void *>(nullptr)); }, __LINE__,
     "Unrecoverable memory allocation failure at %s:%d\n", 1},
    {"Panic_Exit", [] { Panic_Exit("given up at %d\n", 42); }, 0, "given up at 42\n", 1},
    {"Panic_ExitV", [] { Va("given up at %d\n", 43); }, 0, "given up at 43\n", 255},
};

TEST(PanicAtOnceDeathTest, AFatalCheckInATestEndsAtOnceWithItsText) {
  for (const AtOnceCase &c : kAtOnce) {
    SCOPED_TRACE(c.name);
    std::string text =
        c.line != 0 ? CheckText(c.format, c.line) : std::string(c.format);
    EXPECT_EXIT(
        {
          MsgCallbacks callbacks;
          Msg_GetCallbacks(&callbacks);
          callbacks.post = PostThatWouldWait;
          callbacks.post2 = PostThatWouldWait;
          Msg_SetCallbacks(&callbacks);
          PanicObserve_EchoLog();
          c.trip();
        },
        ::testing::ExitedWithCode(c.status), Exactly(text));
  }
}

TEST(PanicExitV, ExitsWith255) {
  ChildRun run = RunInChild([] {
    PanicObserve_Start();
    Panic_SetPostReport(false);
    [](const char *fmt, ...) {
      va_list args;
      va_start(args, fmt);
      Panic_ExitV(fmt, args);
    }("v %s\n", "text");
  });
  EXPECT_TRUE(run.Exited(255)) << run.status;
  EXPECT_EQ(run.err.rfind("v text\nLOG|v text\n", 0), 0u) << run.err;
}

// The request sentence by what exists: core file name given or not (the log
// file case is covered where the log can be opened).
struct CoreCase {
  const char *coreName;  // null: none stored
  const char *coreSentence;
  const char *request;
};

std::string CoreCaseName(const ::testing::TestParamInfo<CoreCase> &info) {
  static const char *const kNames[] = {"NoCoreFile", "NamedCoreFile", "AnonymousCoreFile"};
  return kNames[info.index];
}

class PanicReportCore : public ::testing::TestWithParam<CoreCase> {};

TEST_P(PanicReportCore, SentencesFollowTheCoreFile) {
  const CoreCase &c = GetParam();
  ChildRun run = RunInChild([&c] {
    PanicObserve_Start();
    Panic_SetCoreDumpFileName(c.coreName);
    Panic_Exit("crash\n");
  });
  EXPECT_TRUE(run.Exited(1)) << run.status;
  size_t post = run.err.find("POST 3:");
  ASSERT_NE(post, std::string::npos) << run.err;
  std::string report = run.err.substr(post);
  if (c.coreSentence != nullptr) {
    EXPECT_NE(report.find(std::string(c.coreSentence) + c.request), std::string::npos)
        << report;
  } else {
    EXPECT_EQ(report.find("core file is available"), std::string::npos) << report;
    EXPECT_NE(report.find(c.request), std::string::npos) << report;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PanicReportCore,
    ::testing::Values(
        CoreCase{nullptr, nullptr, "Please request support.  We will respond"},
        CoreCase{"/var/core.123", "A core file is available in \"/var/core.123\".  ",
                 "Please request support and include the contents of the core file.  "},
        CoreCase{"", "A core file is available somewhere.  ",
                 "Please request support and include the contents of the core file.  "}),
    CoreCaseName);

// With a log file open the report names it, and the file keeps the text.
class PanicReportLog : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    path_ = tmp_.Path("panic.log");
  }
  TempDir tmp_;
  std::string path_;
};

TEST_P(PanicReportLog, ReportNamesTheLogAndTheLogKeepsTheText) {
  bool withCore = GetParam();
  std::string path = path_;
  ChildRun run = RunInChild([&] {
    PanicObserve_Start();
    Log_Setup(path.c_str(), nullptr, "panictest", true, false, 0, 0, 0, true, 0);
    if (withCore) Panic_SetCoreDumpFileName("/var/cores/core.1");
    Panic_Exit("logged crash\n");
  });
  EXPECT_TRUE(run.Exited(1)) << run.status;
  size_t post = run.err.find("POST 3:");
  ASSERT_NE(post, std::string::npos) << run.err;
  std::string report = run.err.substr(post);
  std::string haveLog = "A log file is available in \"" + path + "\".  ";
  std::string request =
      withCore ? "A core file is available in \"/var/cores/core.1\".  Please request support "
                 "and include the contents of the log file and core file.  "
               : "Please request support and include the contents of the log file.  ";
  EXPECT_NE(report.find(haveLog + request), std::string::npos) << report;

  const std::string contents = ReadFileBytes(path);
  EXPECT_NE(contents.find("logged crash\n"), std::string::npos) << contents;
  EXPECT_NE(contents.find("Backtrace"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(CoreOrNot, PanicReportLog, ::testing::Bool());

TEST(PanicSettings, SettersAndGetters) {
  EXPECT_TRUE(Panic_GetCoreDumpOnPanic());
  EXPECT_EQ(Panic_GetCoreDumpFlags(), 0);
  EXPECT_FALSE(Panic_IsBreakOnPanic());
  Panic_SetBreakOnPanic(true);
  EXPECT_TRUE(Panic_IsBreakOnPanic());
  Panic_SetBreakOnPanic(false);
  EXPECT_FALSE(Panic_IsBreakOnPanic());
  Panic_SetCoreDumpOnPanic(false);
  EXPECT_FALSE(Panic_GetCoreDumpOnPanic());
  // Before the preferences are loaded every key reads its default.
  Panic_LoadSettings();
  EXPECT_TRUE(Panic_GetCoreDumpOnPanic());
  EXPECT_EQ(Panic_GetCoreDumpFlags(), 0);
  // Loop on panic is off: returns at once.
  Panic_LoopOnPanic();
}

}  // namespace
