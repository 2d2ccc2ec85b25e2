/*
 * Follows the log file from opening to removal: its name, rotation, line prefixes, throttling,
 * switching to another file and size limits, together with the hex dump and histogram, which are
 * read through a capture. LogTest gives each test its own TMPDIR, and its teardown closes the log
 * and then resets the module's state; a test that sets up the log twice in one process makes the
 * same two calls in between. Preferences have to be loaded before Log_InitFromPrefs looks at them.
 * Tests that end the process or lower its file-size limit do so in a child. One of them also
 * counts heap use through the operator new defined here for the whole program.
 */
#include "runtime/log.h"
#include "runtime/product.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "runtime/file.h"
#include "runtime/msg.h"
#include "runtime/poll.h"
#include "runtime/preference.h"
#include "runtime/sig.h"
#include "runtime/vthread.h"
#include "support/log_capture.h"
#include "support/panic_observe.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// Heap allocations through operator new while gCountNew is set.
std::atomic<bool> gCountNew{false};
// Not reset anywhere: counting is switched on only inside a child process, where the number still
// starts at 0.
std::atomic<long> gNewCalls{0};

}  // namespace

// Counting, for the test of a path that must not use the heap.
void *operator new(size_t size) {
  if (gCountNew) ++gNewCalls;
  // A request for 0 bytes still has to yield a valid pointer, and malloc(0) may return null, which
  // the next line would take for exhaustion.
  void *p = malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// Memory from the operator new above comes from malloc and has to go back through free. The sized
// form is replaced too, since the compiler may call either one.
void operator delete(void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }

namespace {

// What a line's prefix looks like with time stamps and the thread name "ui".
const char kPrefix[] = R"([A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d: ui\| )";

// In microseconds: the tests add 6000000 for six seconds.
uint64_t gFakeNow = 0;
uint64_t FakeClock() { return gFakeNow; }

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test points TMPDIR at its own directory and puts it back afterwards.
    const char *oldTmpDir = getenv("TMPDIR");
    // Kept apart from the value, so that teardown can tell an unset TMPDIR from an empty one.
    hadTmpDir_ = oldTmpDir != nullptr;
    savedTmpDir_ = hadTmpDir_ ? oldTmpDir : "";
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    // The private directory found for an earlier TMPDIR is remembered, so it has to be forgotten
    // after the variable changes.
    FileResetPrivateTmpDirCache();
    // Gives the thread the name "ui" that kPrefix expects in each line.
    VThread_DeclareSelf(VTHREAD_UI_ID, "ui");
    Msg_SetInteractive(false);
    Msg_Reset(false);
  }

  // The log is closed before its state is reset and before the preferences go away. Clearing the
  // pending messages keeps a failure text from showing up in the next test.
  void TearDown() override {
    Log_SetClockForTest(nullptr);
    Log_Teardown();
    LogResetForTest();
    UnloadPrefs();
    Msg_Reset(false);
    if (hadTmpDir_) {
      setenv("TMPDIR", savedTmpDir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  std::string Path(const std::string &name) const { return tmp_.Path(name); }

  // Loads preferences whose user file holds the given lines.
  void LoadPrefs(const std::string &userLines) {
    // Lets a test load several sets in turn, as the removal table does.
    UnloadPrefs();
    // A failing ASSERT returns only from this helper, not from the test; prefsLoaded_ then stays
    // false and nothing is saved or freed later.
    ASSERT_TRUE(LoadPreferencesIn(tmp_, userLines)) << Msg_PendingText();
    prefsLoaded_ = true;
  }

  // The flag makes a second call harmless, so teardown can call this whether or not a test loaded
  // anything.
  void UnloadPrefs() {
    if (prefsLoaded_) Preference_SaveAndFree();
    prefsLoaded_ = false;
  }

  // A log of our own at path with default settings, no throttling.
  void SetupAt(const std::string &path, bool append = false, int keepOld = 0) {
    // After keepOld come the throttling threshold in bytes and the rate in bytes per second; the
    // last argument is the size at which the log is reopened, with 0 for no such limit.
    Log_Setup(path.c_str(), nullptr, "test", true, append, keepOld, 1000000, 0, true, 0);
  }

  TempDir tmp_;
  std::string savedTmpDir_;
  bool hadTmpDir_ = false;
  bool prefsLoaded_ = false;
};

// No preference names a file, so the name is made from the given base and the process id, in a
// "pellor-" directory under TMPDIR.
TEST_F(LogTest, DefaultFileIsInPrivateTmpDirWithHeaderLine) {
  Log_InitFromPrefs(nullptr, "compat.log.filename", "compat");
  ASSERT_NE(Log_GetFileName(), nullptr);
  std::string name = Log_GetFileName();
  std::string expectedBase = "compat-" + std::to_string(getpid()) + ".log";
  EXPECT_EQ(fs::path(name).filename().string(), expectedBase);
  EXPECT_EQ(name.rfind(tmp_.path() + "/pellor-", 0), 0u) << name;

  std::string text = ReadFileBytes(name);
  std::regex header(std::string("^") + kPrefix + "Log for Pellor KEL Server pid=" +
                    std::to_string(getpid()) + " version=" PRODUCT_VERSION_TEXT
                    " build=" PRODUCT_BUILD_TEXT " option=" PRODUCT_BUILD_OPTION_TEXT "\n$");
  // regex_match covers the whole text, so the header has to be the only line in a fresh log.
  EXPECT_TRUE(std::regex_match(text, header)) << text;
  EXPECT_EQ(Log_GetFd() >= 0, true);
}

// The second start has the same process id and so the same name, which is what would make a
// rotation possible at all.
TEST_F(LogTest, DefaultTmpDirFileIsNeverRotated) {
  Log_InitFromPrefs(nullptr, "compat.log.filename", "compat");
  std::string name = Log_GetFileName();
  Log_WriteLine("first run\n");
  Log_Teardown();
  LogResetForTest();

  Log_InitFromPrefs(nullptr, "compat.log.filename", "compat");
  ASSERT_EQ(name, Log_GetFileName());
  // Cuts off the four characters of ".log" to build the name a rotated file would have.
  std::string base = name.substr(0, name.size() - 4);
  EXPECT_FALSE(fs::exists(base + "-0.log"));
  // Our own file, not appended to: the old lines are gone.
  EXPECT_EQ(ReadFileBytes(name).find("first run"), std::string::npos);
}

// Each file moves up one number: "current" goes to x-0, "zero" to x-1 and "one" to x-2. The former
// x-2 is given up, so "two" is gone and no x-3 appears.
TEST_F(LogTest, ConfiguredFileRotatesThreeOlderFiles) {
  LoadPrefs("compat.log.filename = \"" + Path("x.log") + "\"\n");
  WriteFileBytes(Path("x.log"), "current\n");
  WriteFileBytes(Path("x-0.log"), "zero\n");
  WriteFileBytes(Path("x-1.log"), "one\n");
  WriteFileBytes(Path("x-2.log"), "two\n");

  Log_InitFromPrefs(nullptr, "compat.log.filename", "compat");
  EXPECT_STREQ(Log_GetFileName(), Path("x.log").c_str());
  EXPECT_EQ(ReadFileBytes(Path("x-0.log")), "current\n");
  EXPECT_EQ(ReadFileBytes(Path("x-1.log")), "zero\n");
  EXPECT_EQ(ReadFileBytes(Path("x-2.log")), "one\n");
  EXPECT_FALSE(fs::exists(Path("x-3.log")));
  EXPECT_NE(ReadFileBytes(Path("x.log")).find("Log for Pellor KEL Server"), std::string::npos);
}

// The only dot in the path belongs to the directory. Splitting at the last dot of the whole path
// would put the number into "d.dir" instead of after "plain".
TEST_F(LogTest, RotationSplitsAtTheFileNamesOwnDot) {
  fs::create_directory(Path("d.dir"));
  std::string path = Path("d.dir/plain");
  WriteFileBytes(path, "old\n");
  SetupAt(path, false, 2);
  EXPECT_EQ(ReadFileBytes(Path("d.dir/plain-0")), "old\n");
}

// Stamp and name share 62 characters, with the "| " on top: a 20-character stamp leaves 42 of the
// 70 for the name. A 70-character stamp is cut to 58 in front of "ui| ", so the thread stays
// readable.
TEST(LogPrefix, StampAndThreadNameTakeAtMost62Characters) {
  struct Case {
    const char *stamp;
    const char *name;
    std::string expected;
  };
  // Named variables, because the table keeps bare pointers into the strings, which have to live as
  // long as the loop.
  std::string longName(70, 'n');
  std::string stamp20(20, 's');
  std::string stamp70(70, 's');
  const Case cases[] = {
      {"Dec 17 01:02:03: ", "ui", "Dec 17 01:02:03: ui| "},
      {"", "ui", "ui| "},
      {"Dec 17 01:02:03: ", nullptr, "Dec 17 01:02:03: "},
      {"", nullptr, ""},
      {stamp20.c_str(), longName.c_str(), stamp20 + std::string(42, 'n') + "| "},
      {stamp70.c_str(), "ui", std::string(58, 's') + "ui| "},
  };
  for (const Case &c : cases) {
    char buf[256];
    size_t n = LogFormatPrefix(buf, sizeof buf, c.stamp, c.name);
    // Compared by the returned length, so that a wrong count fails even when the text in the
    // buffer is right.
    EXPECT_EQ(std::string(buf, n), c.expected);
  }
}

// Whether the last piece ended with a newline is carried from call to call: "abc" and "def" join
// into one line, while "ghi" starts a new one within the same call and gets its prefix.
TEST_F(LogTest, PrefixOnlyWherePreviousPieceEndedALine) {
  std::string path = Path("mid.log");
  SetupAt(path);
  Log_WriteLine("abc");
  Log_WriteLine("def\nghi");
  std::string text = ReadFileBytes(path);
  std::regex expected(std::string("^") + kPrefix + "Log for [^\n]*\n" + kPrefix + "abcdef\n" +
                      kPrefix + "ghi$");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;

  // Still mid-line: the next piece continues the line.
  Log_WriteLine("!\n");
  // Looks only at the bytes added since the last read, which must have no prefix in front.
  EXPECT_EQ(ReadFileBytes(path).substr(text.size()), "!\n");
}

// Bytes are set against the time since the measurement began, so a burst at one instant passes
// even though its 3000 bytes exceed the threshold of 1000. Six seconds later that makes at least
// 500 bytes per second against the 100 allowed, and the next line is replaced by the notice.
TEST_F(LogTest, ThrottlesAFloodAndSaysSoOnce) {
  std::string path = Path("flood.log");
  gFakeNow = 1000000000;
  Log_SetClockForTest(FakeClock);
  // Threshold 1000 bytes, rate 100 bytes per second.
  Log_Setup(path.c_str(), nullptr, "test", true, false, 0, 1000, 100, true, 0);
  std::string line(99, 'a');
  line += "\n";
  for (int i = 0; i < 30; ++i) Log_WriteLine(line.c_str());  // measurement starts
  size_t written = CountOccurrences(ReadFileBytes(path), line);
  EXPECT_EQ(written, 30u);

  gFakeNow += 6000000;  // 6 s later, well over 100 bytes per second
  Log_WriteLine("first throttled\n");
  Log_WriteLine("dropped\n");
  gFakeNow += 59000000;  // still inside the 60 s interval
  Log_WriteLine("dropped\n");
  std::string text = ReadFileBytes(path);
  // The notice takes the place of the first line held back; lines after it vanish without a
  // further word.
  EXPECT_EQ(CountOccurrences(text, "<<< Log Throttled >>>\n"), 1u) << text;
  EXPECT_EQ(text.find("first throttled"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);

  gFakeNow += 2000000;  // 61 s since throttling began, almost nothing offered
  Log_WriteLine("back again\n");
  Log_WriteLine("and on\n");
  text = ReadFileBytes(path);
  EXPECT_NE(text.find("back again\n"), std::string::npos) << text;
  EXPECT_NE(text.find("and on\n"), std::string::npos);
  // The end of throttling is not announced, so the count is still one.
  EXPECT_EQ(CountOccurrences(text, "<<< Log Throttled >>>"), 1u);
}

// With a threshold of 10 bytes and a rate of 1 byte per second almost any finished interval would
// throttle. The lines pass because the step back of 500 s begins a new interval instead of giving
// an elapsed time that an unsigned clock cannot express.
TEST_F(LogTest, ClockGoingBackRestartsTheMeasurement) {
  std::string path = Path("back.log");
  gFakeNow = 1000000000;
  Log_SetClockForTest(FakeClock);
  Log_Setup(path.c_str(), nullptr, "test", true, false, 0, 10, 1, true, 0);
  Log_WriteLine("start\n");
  gFakeNow -= 500000000;
  Log_WriteLine("earlier\n");
  gFakeNow += 1000000;  // 1 s after the restart: within the interval
  Log_WriteLine("still\n");
  std::string text = ReadFileBytes(path);
  EXPECT_EQ(text.find("Throttled"), std::string::npos) << text;
  EXPECT_NE(text.find("still\n"), std::string::npos);
}

TEST_F(LogTest, StopThrottlingLetsEverythingThrough) {
  std::string path = Path("stop.log");
  gFakeNow = 1000000000;
  Log_SetClockForTest(FakeClock);
  Log_Setup(path.c_str(), nullptr, "test", true, false, 0, 10, 1, true, 0);
  Log_WriteLine("x\n");
  gFakeNow += 6000000;
  Log_WriteLine("flood flood flood\n");  // becomes the notice
  Log_WriteLine("dropped\n");
  // Takes effect at once, with the clock standing still; the line dropped before it stays lost.
  Log_StopThrottling();
  Log_WriteLine("through\n");
  std::string text = ReadFileBytes(path);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("through\n"), std::string::npos);
}

// The file is renamed, not copied, so the earlier lines come along and there is still one header,
// with no second one written at the new name.
TEST_F(LogTest, SwitchOfOwnFileMovesItByRename) {
  std::string a = Path("a.log"), b = Path("b.log");
  SetupAt(a);
  Log_WriteLine("before\n");
  bool removeOld = false;
  // The name is handed over as a heap copy that the caller does not free, neither here nor after
  // the switches that fail further down.
  ASSERT_TRUE(Log_SwitchFile(strdup(b.c_str()), false, true, &removeOld));
  Log_WriteLine("after\n");
  EXPECT_STREQ(Log_GetFileName(), b.c_str());
  EXPECT_FALSE(fs::exists(a));
  std::string text = ReadFileBytes(b);
  EXPECT_NE(text.find("before\n"), std::string::npos);
  EXPECT_NE(text.find("after\n"), std::string::npos);
  EXPECT_EQ(CountOccurrences(text, "Log for"), 1u);
}

// Both names lead to one file, so copying the old log into the new one would append the file to
// itself, and nothing is left to remove afterwards.
TEST_F(LogTest, SwitchToAnotherNameOfTheSameFileKeepsIt) {
  std::string a = Path("a.log"), b = Path("b.log");
  SetupAt(a, /*append=*/true);
  Log_WriteLine("before\n");
  ASSERT_EQ(link(a.c_str(), b.c_str()), 0);
  std::string was = ReadFileBytes(a);
  bool removeOld = false;
  ASSERT_TRUE(Log_SwitchFile(strdup(b.c_str()), false, true, &removeOld));
  EXPECT_FALSE(removeOld);
  EXPECT_STREQ(Log_GetFileName(), b.c_str());
  // Nothing copied and the probe byte taken back.
  EXPECT_EQ(ReadFileBytes(b), was);
  EXPECT_TRUE(fs::exists(a));
}

// Another spelling of the open file's own path is the same file: nothing is
// rotated away, and later lines still reach the file under its name.
TEST_F(LogTest, SwitchToAnotherSpellingOfTheSamePathKeepsWritingIntoIt) {
  // Has to exist, because the system looks up "sub" before it follows the ".." in the second
  // spelling.
  ASSERT_TRUE(fs::create_directory(Path("sub")));
  std::string a = Path("a.log");
  for (const std::string &other : {tmp_.path() + "/./a.log", tmp_.path() + "/sub/../a.log"}) {
    // The round before left its file here; with keepOld at 2 it would be rotated to a-0.log at
    // setup and spoil the check below.
    fs::remove(a);
    SetupAt(a, /*append=*/false, /*keepOld=*/2);
    Log_WriteLine("before\n");
    bool removeOld = false;
    ASSERT_TRUE(Log_SwitchFile(strdup(other.c_str()), false, true, &removeOld)) << other;
    EXPECT_FALSE(removeOld);
    EXPECT_STREQ(Log_GetFileName(), other.c_str());
    Log_WriteLine("after\n");
    EXPECT_FALSE(fs::exists(Path("a-0.log"))) << other;
    std::string text = ReadFileBytes(a);
    EXPECT_NE(text.find("before\n"), std::string::npos) << other;
    EXPECT_NE(text.find("after\n"), std::string::npos) << other;
    Log_Teardown();
    LogResetForTest();
  }
}

// An appending log may not replace a file that already has content, so its text is added after
// what stands there, and the old file goes once the copy is made.
TEST_F(LogTest, SwitchWhileAppendingCopiesIntoTheNewFileAndRemovesTheOld) {
  std::string a = Path("a.log"), b = Path("b.log");
  WriteFileBytes(b, "already here\n");
  SetupAt(a, /*append=*/true);
  Log_WriteLine("before\n");
  std::string old = ReadFileBytes(a);
  bool removeOld = false;
  ASSERT_TRUE(Log_SwitchFile(strdup(b.c_str()), false, true, &removeOld));
  Log_WriteLine("after\n");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(removeOld);  // done
  std::string text = ReadFileBytes(b);
  // Requires the order too: the earlier content, then the whole old log, directly after one
  // another at the start.
  EXPECT_EQ(text.rfind("already here\n" + old, 0), 0u) << text;
  EXPECT_NE(text.find("after\n"), std::string::npos);
}

// Neither moves nor copies: the earlier lines stay in the first file, and the second starts
// without a header, holding only what is written after the switch.
TEST_F(LogTest, SwitchRequestedByPeerLeavesTheOldFile) {
  std::string a = Path("a.log"), b = Path("b.log");
  SetupAt(a);
  Log_WriteLine("before\n");
  LogSlaveSwitchFile(b.c_str(), 0, 0);
  Log_WriteLine("after\n");
  EXPECT_STREQ(Log_GetFileName(), b.c_str());
  EXPECT_NE(ReadFileBytes(a).find("before\n"), std::string::npos);
  EXPECT_EQ(ReadFileBytes(a).find("after"), std::string::npos);
  std::string text = ReadFileBytes(b);
  EXPECT_NE(text.find("after\n"), std::string::npos);
  EXPECT_EQ(text.find("Log for"), std::string::npos);
}

// The directory does not exist, so opening fails. The log in use must not be closed before the new
// one is open, which the line written afterwards proves.
TEST_F(LogTest, FailedSwitchKeepsTheCurrentFileAndSaysWhy) {
  std::string a = Path("a.log");
  std::string bad = Path("missing-dir/b.log");
  SetupAt(a);
  bool removeOld = false;
  EXPECT_FALSE(Log_SwitchFile(strdup(bad.c_str()), false, true, &removeOld));
  std::string pending = Msg_PendingText();
  EXPECT_NE(pending.find("Cannot open/create log file '" + bad + "'"), std::string::npos);
  EXPECT_NE(pending.find("Unable to open log file \"" + bad + "\""), std::string::npos);
  EXPECT_NE(pending.find("The current log file is still '" + a + "'."), std::string::npos);
  Log_WriteLine("still here\n");
  EXPECT_STREQ(Log_GetFileName(), a.c_str());
  EXPECT_NE(ReadFileBytes(a).find("still here\n"), std::string::npos);
}

// Here a failure has no way back to the caller, unlike in Log_SwitchFile: the process ends with
// status 1.
TEST_F(LogTest, FailedPeerSwitchIsFatal) {
  std::string a = Path("a.log");
  std::string bad = Path("missing-dir/b.log");
  ChildRun run = RunInChild([&] {
    SetupAt(a);
    LogSlaveSwitchFile(bad.c_str(), 0, 0);
  });
  EXPECT_TRUE(run.Exited(1)) << run.status << run.err;
  EXPECT_NE(run.err.find("NOT_REACHED"), std::string::npos) << run.err;
}

// The unchanged target shows that the link was refused before anything was truncated, rotated or
// written through it.
TEST_F(LogTest, SymbolicLinkIsRefusedAndNothingIsWritten) {
  std::string target = Path("target");
  std::string linkPath = Path("link.log");
  WriteFileBytes(target, "secret\n");
  ASSERT_EQ(symlink(target.c_str(), linkPath.c_str()), 0);
  SetupAt(Path("a.log"));
  bool removeOld = false;
  EXPECT_FALSE(Log_SwitchFile(strdup(linkPath.c_str()), false, false, &removeOld));
  EXPECT_NE(std::string(Msg_PendingText()).find("Log file '" + linkPath +
                                                  "' is a symbolic link.\n"),
            std::string::npos)
      << Msg_PendingText();
  EXPECT_EQ(ReadFileBytes(target), "secret\n");

  // A dangling link is not followed to create its target either.
  std::string dangling = Path("dangling.log");
  // Opening such a link with O_CREAT would normally create the file it points to.
  ASSERT_EQ(symlink(Path("nowhere").c_str(), dangling.c_str()), 0);
  EXPECT_FALSE(Log_SwitchFile(strdup(dangling.c_str()), false, false, &removeOld));
  EXPECT_FALSE(fs::exists(Path("nowhere")));
}

// At the start there is no earlier log to stay with, so the refusal ends the process instead of
// returning false.
TEST_F(LogTest, SymbolicLinkAtStartEndsTheProcessWithStatusOne) {
  std::string target = Path("target");
  std::string linkPath = Path("link.log");
  WriteFileBytes(target, "secret\n");
  ASSERT_EQ(symlink(target.c_str(), linkPath.c_str()), 0);
  ChildRun run = RunInChild([&] {
    Msg_SetInteractive(false);
    // Asks for three older files, so a rotation ahead of the link check would have renamed the
    // link.
    Log_Setup(linkPath.c_str(), nullptr, "test", true, false, 3, 1000000, 1000, true, 0);
  });
  EXPECT_TRUE(run.Exited(1)) << run.status;
  EXPECT_NE(run.err.find("Log file '" + linkPath + "' is a symbolic link."), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("Unable to proceed without a log file."), std::string::npos);
  EXPECT_EQ(ReadFileBytes(target), "secret\n");
  // Not rotated either: the link stays where it was.
  EXPECT_TRUE(fs::is_symlink(linkPath));
}

// Force removes in any case; otherwise always-keep wins over the preference, and an explicit
// "log.keep" wins over the default. With nothing set, a file named by the user is kept and one
// made in the temporary directory is removed.
TEST_F(LogTest, RemovalFollowsKeepSettingAndAlwaysKeep) {
  struct Case {
    const char *keepLine;  // "log.keep" entry or ""
    bool configured;       // "compat.log.filename" set
    bool alwaysKeep;
    bool force;
    bool removed;
  };
  const Case cases[] = {
      {"", false, false, false, true},    // unset, default tmp file
      {"", true, false, false, false},    // unset, configured file
      {"log.keep = \"TRUE\"\n", false, false, false, false},
      {"log.keep = \"FALSE\"\n", true, false, false, true},
      {"log.keep = \"FALSE\"\n", true, true, false, false},  // after a panic
      {"", false, true, false, false},
      {"", true, true, true, true},       // forced
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.keepLine) + (c.configured ? " configured" : " tmp") +
                 (c.alwaysKeep ? " always" : "") + (c.force ? " force" : ""));
    std::string lines = c.keepLine;
    if (c.configured) lines += "compat.log.filename = \"" + Path("conf.log") + "\"\n";
    LoadPrefs(lines);
    Log_InitFromPrefs(nullptr, "compat.log.filename", "compat");
    ASSERT_NE(Log_GetFileName(), nullptr);
    std::string name = Log_GetFileName();
    if (c.alwaysKeep) Log_SetAlwaysKeep(true);
    // True also when the file is kept: the result reports that nothing failed, not that a file
    // went away.
    EXPECT_TRUE(Log_RemoveFile(c.force));
    EXPECT_EQ(!fs::exists(name), c.removed);
    // The name is forgotten together with the file, and a kept log still has its name.
    EXPECT_EQ(Log_GetFileName() == nullptr, c.removed);
    Log_Teardown();
    LogResetForTest();
    std::error_code ec;
    // Clears away a file that was kept, so the next round starts without it; the error_code form
    // does not throw.
    fs::remove(name, ec);
  }
}

// Even a forced removal has nothing to act on here, which is logged but not treated as a failure.
TEST_F(LogTest, RemovalBeforeSetupOnlyLogs) {
  LogCapture capture;
  EXPECT_TRUE(Log_RemoveFile(true));
  EXPECT_TRUE(capture.Contains("LOG trying to remove log file when not initialized.\n"));
}

// The open descriptor stays usable without a name, but a second unlink finds nothing, so the
// result is false.
TEST_F(LogTest, FailedUnlinkIsReported) {
  std::string path = Path("x.log");
  SetupAt(path);
  ASSERT_EQ(unlink(path.c_str()), 0);  // gone behind our back
  EXPECT_FALSE(Log_RemoveFile(true));
}

// The second row has four bytes, from 0x41 + 16 = 0x51 on. Its twelve absent ones are filled with
// 12 * 3 = 36 spaces, so the text column lines up with the row above, and the text itself is
// padded to sixteen. 0x00 and 0x7f do not print and appear as dots.
TEST(LogHexDump, RowsOfSixteenWithPaddedHexAndText) {
  LogCapture capture;
  unsigned char bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>(0x41 + i);
  bytes[1] = 0x00;
  bytes[17] = 0x7f;
  Log_HexDump("P: ", bytes, sizeof bytes);
  std::vector<std::string> texts = capture.Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0],
            "P: 41 00 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 A.CDEFGHIJKLMNOP\n");
  EXPECT_EQ(texts[1], "P: 51 7f 53 54 " + std::string(36, ' ') + "Q.ST" + std::string(12, ' ') +
                          "\n");
}

// Lines offered while logging is off are dropped, not held back: they do not turn up after it is
// on again.
TEST_F(LogTest, NothingIsWrittenWhileLoggingIsOff) {
  std::string path = Path("off.log");
  SetupAt(path);
  LogUpdateState(false, false);
  Log_Printf("quiet\n");
  Log_Warn("also dropped: no logging\n");
  LogUpdateState(true, false);
  Log_Printf("loud %d\n", 1);
  std::string text = ReadFileBytes(path);
  EXPECT_EQ(text.find("quiet"), std::string::npos);
  EXPECT_EQ(text.find("also dropped"), std::string::npos);
  EXPECT_NE(text.find("loud 1\n"), std::string::npos);
}

// Five lines of 100 bytes plus their prefixes pass the limit of 400 on their own, so a reopen
// falls within the loop. The full file becomes lim-0.log and the new one begins with its own
// header.
TEST_F(LogTest, SizeLimitReopensWithRotation) {
  std::string path = Path("lim.log");
  Log_Setup(path.c_str(), nullptr, "test", true, false, 2, 1000000, 0, true, 400);
  std::string line(99, 'b');
  line += "\n";
  for (int i = 0; i < 5; ++i) Log_WriteLine(line.c_str());
  EXPECT_TRUE(fs::exists(Path("lim-0.log")));
  std::string fresh = ReadFileBytes(path);
  EXPECT_NE(fresh.find("Log for Pellor KEL Server"), std::string::npos);
  EXPECT_LT(fresh.size(), 400u);
}

// A log that reaches the process's file-size limit stops with one line on
// standard error, and the process goes on; a file switched to later is
// written again.
TEST_F(LogTest, FileSizeLimitStopsLoggingWithOneLineAndTheProcessGoesOn) {
  const std::string path = Path("big.log");
  const std::string next = Path("next.log");
  const rlim_t kLimit = 8192;
  // In a child, because a lowered hard limit cannot be raised again without privilege.
  ChildRun run = RunInChild([&] {
    Poll_Setup(0);
    // Has to come before the limit is lowered: with SIGXFSZ at its default action, the write that
    // passes the limit would kill the process.
    Sig_Init();
    struct rlimit limit = {kLimit, kLimit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    SetupAt(path);
    std::string line(99, 'x');
    line += "\n";
    // 500 lines of 100 bytes are 50000 bytes, far past the 8192 allowed, so many writes follow the
    // stop and would repeat the notice if it were not given once only.
    for (int i = 0; i < 500; ++i) Log_WriteLine(line.c_str());
    fprintf(stderr, "still running\n");
    bool removeOld = false;
    // The limit applies to each file by itself, so a new file has room again and logging can
    // resume.
    if (!Log_SwitchFile(strdup(next.c_str()), false, false, &removeOld)) _exit(3);
    Log_WriteLine("after the switch\n");
  });
  EXPECT_TRUE(run.Exited(0)) << run.status << "\n" << run.err;
  const std::string notice = "Log file '" + path + "' reached the file size limit; logging stopped.\n";
  size_t at = run.err.find(notice);
  EXPECT_NE(at, std::string::npos) << run.err;
  // Searches on from behind the first notice, so a second one anywhere would be found.
  EXPECT_EQ(run.err.find("reached the file size limit", at + notice.size()), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("still running\n"), std::string::npos) << run.err;
  EXPECT_LE(fs::file_size(path), kLimit);
  EXPECT_NE(ReadFileBytes(path).find("Log for Pellor KEL Server"), std::string::npos);
  EXPECT_NE(ReadFileBytes(next).find("after the switch\n"), std::string::npos);
}

// The size-limit stop can come from a crash report's log line, inside a
// signal handler: its line on standard error is made without the heap.
TEST_F(LogTest, FileSizeLimitStopUsesNoHeap) {
  // Without time stamps and thread names the lines go out as given, 3001 bytes each.
  LoadPrefs("log.timeStamp = \"FALSE\"\nlog.threadName = \"FALSE\"\n");
  const std::string path = Path("full.log");
  const std::string text = std::string(3000, 'x') + "\n";
  ChildRun run = RunInChild([&] {
    Sig_IgnoreFileSizeLimit();
    struct rlimit limit = {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    // Opening the log comes before counting starts, so only the writes themselves are measured.
    SetupAt(path);
    gCountNew = true;
    // The first line fits below 4096 bytes, the second crosses the limit and brings the stop, and
    // the third arrives when logging has already stopped.
    for (int i = 0; i < 3; ++i) Log_WriteLine(text.c_str());
    gCountNew = false;
    fprintf(stderr, "allocations %ld\n", gNewCalls.load());
  });
  EXPECT_TRUE(run.Exited(0)) << run.status << "\n" << run.err;
  EXPECT_NE(run.err.find("Log file '" + path + "' reached the file size limit; logging stopped.\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("allocations 0\n"), std::string::npos) << run.err;
}

// At a file-size limit of 0 not even the header fits: the stop line still
// names the file, whether its name was given or made in the temporary
// directory; it comes once, and nothing else goes to standard error.
TEST_F(LogTest, FileSizeLimitOfZeroStopLineNamesTheFile) {
  const std::string given = Path("zero.log");
  for (bool madeName : {false, true}) {
    SCOPED_TRACE(madeName ? "name made in the temporary directory" : "name given");
    ChildRun run = RunInChild([&] {
      Sig_IgnoreFileSizeLimit();
      struct rlimit limit = {0, 0};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
      if (madeName) {
        // No preference of this name is set, so the log makes its own name under TMPDIR. That name
        // contains the child's process id, which is why the parent learns it from the child's
        // output.
        Log_InitFromPrefs(nullptr, "zero.log.filename", "zero");
      } else {
        SetupAt(given);
      }
      Log_WriteLine("a line with no room\n");
      const char *name = Log_GetFileName();
      // Only now, past the stop: the name the log went by.
      fprintf(stderr, "name=%s\n", name != nullptr ? name : "(none)");
    });
    EXPECT_TRUE(run.Exited(0)) << run.status << "\n" << run.err;
    // The last "name=" is the child's own line, printed after the stop notice.
    size_t at = run.err.rfind("name=");
    ASSERT_NE(at, std::string::npos) << run.err;
    std::string name = run.err.substr(at + 5);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (madeName) {
      EXPECT_EQ(name.rfind(tmp_.path(), 0), 0u) << name;
    } else {
      EXPECT_EQ(name, given);
    }
    // Comparing the whole output for equality covers both promises: the notice comes once and
    // nothing stands beside it.
    EXPECT_EQ(run.err, "Log file '" + name + "' reached the file size limit; logging stopped.\n" +
                           "name=" + name + "\n");
  }
}

// A reopen keeps what its rotation logged (in the file it rotated), and the
// new file's header line has its prefix even when the old file ended mid-line.
TEST_F(LogTest, ReopenKeepsTheRotationsMessagesAndTheHeadersPrefix) {
  std::string path = Path("r.log");
  ASSERT_TRUE(fs::create_directory(Path("r-1.log")));  // the oldest cannot be removed
  Log_Setup(path.c_str(), nullptr, "test", true, false, 2, 1000000, 0, true, 0);
  Log_WriteLine("partial");
  // The rotation tries to remove r-1.log first, fails on the directory and logs that while r.log
  // is still open. The message therefore travels with the file when it becomes r-0.log.
  ASSERT_TRUE(Log_Reopen());
  Log_WriteLine("next\n");
  std::string rotated = ReadFileBytes(Path("r-0.log"));
  EXPECT_NE(rotated.find("LOG failed to remove " + Path("r-1.log") + " failed: "),
            std::string::npos)
      << rotated;
  std::string fresh = ReadFileBytes(path);
  // The unfinished "partial" belongs to the old file, so the new one must start as if a line had
  // just ended.
  std::regex header(std::string("^") + kPrefix + "Log for ");
  EXPECT_TRUE(std::regex_search(fresh, header)) << fresh;
  EXPECT_TRUE(std::regex_search(fresh, std::regex(std::string("\n") + kPrefix + "next\n$")))
      << fresh;

  // Without rotation nothing else is logged in between.
  Log_Teardown();
  // Back to a module without a log, so that the second setup in this test starts afresh under
  // another name.
  LogResetForTest();
  std::string plain = Path("plain.log");
  Log_Setup(plain.c_str(), nullptr, "test", true, false, 0, 1000000, 0, true, 0);
  Log_WriteLine("partial");
  ASSERT_TRUE(Log_Reopen());
  fresh = ReadFileBytes(plain);
  // The same file is used again here and keeps its text, so the open line has to be ended first
  // for the header to start on a line of its own.
  std::regex closedLine(std::string("\\| partial\n") + kPrefix + "Log for ");
  EXPECT_TRUE(std::regex_search(fresh, closedLine)) << fresh;
}

}  // namespace

namespace {

// Each bucket is labelled with its lower bound: 0 and 1 fall under 1, 2 and 3 under 2, and 4 under
// 4. The last bucket takes everything from 16 up, so 1000 lands there.
TEST(LogHistogram, CountsPowersOfTwoAndReportsFourToALine) {
  LogCapture capture;
  // Left without values: a call that finds the counter at 0 begins a round and clears the buckets
  // itself.
  uint32_t buckets[5];
  int counter = 0;
  const uint32_t values[] = {0, 1, 2, 3, 4, 1000};
  for (uint32_t v : values) Log_Histogram(v, buckets, 5, "h", &counter, 6);
  // The sixth value completes the round, which writes the report and sets the counter back to 0.
  EXPECT_EQ(counter, 0);
  std::vector<std::string> texts = capture.Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "h:        1,2            2,2            4,1            8,0    \n");
  EXPECT_EQ(texts[1], "h:       16,1    \n");

  // A new round starts from empty buckets.
  Log_Histogram(1, buckets, 5, "h", &counter, 6);
  EXPECT_EQ(buckets[0], 1u);
  EXPECT_EQ(buckets[4], 0u);
}

}  // namespace
