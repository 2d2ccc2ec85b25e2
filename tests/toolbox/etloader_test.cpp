// The built-in script loader: its file system and channel type in a plain
// interpreter (file commands, open, seek, channel names, the replacement
// source and Et_NewBuiltinFile), and, under a private X server, a picture
// read through the built-in channel and the start-up error path.
#include "toolbox/FreeBSD/etloader.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <tk.h>

#include "toolbox/builtinfile.h"
#include "support/partition_fixture.h"
#include "support/procs.h"
#include "support/simport.h"

// The font library keeps a cache for the life of the process; the program
// under test ends through exit with Tk's fonts loaded.
extern "C" const char *__lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace {

// 1x1 GIF89a.
const char kGif[] =
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
    "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;";
// The terminating NUL that the compiler adds is not part of the picture, hence the minus one.
// strlen would not do here: it stops at 7, on the zero byte that follows "GIF89a" and \x01.
constexpr int kGifSize = sizeof kGif - 1;

// Each test gets an interpreter of its own with the loader installed but without Tcl_Init, so
// Tcl's library scripts are not loaded. A test that uses demo.tcl registers it first, so none
// depends on the order in which the tests run.
class EtLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    interp_ = Tcl_CreateInterp();
    EtLoaderInstall(interp_);
  }
  void TearDown() override { Tcl_DeleteInterp(interp_); }
  // Folds the completion code into the returned text, so one string comparison checks both. Any
  // code other than TCL_OK gets the "ERROR: " prefix, break and return included, which the source
  // tests depend on. The result is copied before the next script overwrites it.
  std::string Eval(const std::string &script) {
    int code = Tcl_EvalEx(interp_, script.c_str(), -1, TCL_EVAL_GLOBAL);
    std::string result = Tcl_GetStringResult(interp_);
    return code == TCL_OK ? result : "ERROR: " + result;
  }
  Tcl_Interp *interp_ = nullptr;
};

// The size 11 is the length of "hello world". The two misses at the end show that names are
// compared whole and as written: neither a shortened name nor one with a leading "./" finds the
// entry.
TEST_F(EtLoader, FileCommandsSeeBuiltinNames) {
  Eval("Et_NewBuiltinFile demo.tcl {hello world}");
  EXPECT_EQ(Eval("file exists demo.tcl"), "1");
  EXPECT_EQ(Eval("file isfile demo.tcl"), "0");  // no file-type bits
  EXPECT_EQ(Eval("file size demo.tcl"), "11");
  EXPECT_EQ(Eval("file readable demo.tcl"), "1");
  EXPECT_EQ(Eval("file writable demo.tcl"), "0");
  EXPECT_EQ(Eval("file executable demo.tcl"), "0");
  EXPECT_EQ(Eval("file exists demo.tc"), "0");
  EXPECT_EQ(Eval("file exists ./demo.tcl"), "0");  // exactly the built-in name
}

// The order matters. The first open shows that the path does lead to a file on disk, and only then
// is the same name registered. The last check reads the file outside the interpreter, which shows
// that registration covers the file without writing to it.
TEST_F(EtLoader, BuiltinNamesHideTheDisk) {
  ScratchDir dir;
  std::string path = dir.Write("real.txt", "from disk");
  EXPECT_EQ(Eval("set f [open " + path + "]; set t [read $f]; close $f; set t"), "from disk");
  Eval("Et_NewBuiltinFile " + path + " {from memory}");
  EXPECT_EQ(Eval("set f [open " + path + "]; set t [read $f]; close $f; set t"), "from memory");
  EXPECT_EQ(ReadFileBytes(path), "from disk");
}

TEST_F(EtLoader, OpenForWritingGivesAReadOnlyChannel) {
  Eval("Et_NewBuiltinFile demo.tcl {hello world}");
  // Five characters are enough to tell the outcomes apart: "1" for a blocking channel, "ERROR" if
  // the open failed. It is an assertion because the lines below need $f.
  ASSERT_EQ(Eval("set f [open demo.tcl w]; fconfigure $f -blocking").substr(0, 5), "1");
  // Only part of the message is looked for, since Tcl puts the channel's name in it and that name
  // changes with each open.
  EXPECT_NE(Eval("puts $f more").find("wasn't opened for writing"), std::string::npos);
  EXPECT_EQ(Eval("gets $f"), "hello world");
  // The data has no newline, so gets runs into the end while looking for one, and that sets the
  // end-of-file state.
  EXPECT_EQ(Eval("eof $f"), "1");
  EXPECT_EQ(Eval("close $f"), "");
  EXPECT_EQ(Eval("file size demo.tcl"), "11");
}

// Targets outside the 11 bytes are moved to the nearest end. Each step starts where the one before
// stopped: 3 before the end is 8, which reads "rld"; 2 and then 4 further is 6, which reads "wor"
// and leaves the position at 9; 50 back from there becomes 0; 5 past the end becomes 11.
TEST_F(EtLoader, SeeksAreClamped) {
  Eval("Et_NewBuiltinFile demo.tcl {hello world}; set f [open demo.tcl]");
  EXPECT_EQ(Eval("seek $f -5; tell $f"), "0");
  EXPECT_EQ(Eval("seek $f 100; tell $f"), "11");
  EXPECT_EQ(Eval("seek $f -3 end; read $f"), "rld");
  EXPECT_EQ(Eval("seek $f 2; seek $f 4 current; read $f 3"), "wor");
  EXPECT_EQ(Eval("seek $f -50 current; read $f 5"), "hello");
  EXPECT_EQ(Eval("seek $f 5 end; tell $f"), "11");
  Eval("close $f");
}

// The first number in a channel name is shared by both opens and the second goes up by one. Only
// the difference is checked, because earlier tests in the same process may have opened channels
// already. The numbers are read in base 16, so a step from f to 10 counts as one.
TEST_F(EtLoader, ChannelNamesCount) {
  Eval("Et_NewBuiltinFile demo.tcl x");
  std::string first = Eval("set a [open demo.tcl]");
  std::string second = Eval("set b [open demo.tcl]");
  Eval("close $a; close $b");
  std::smatch m1, m2;
  std::regex name("etbi_([0-9a-f]+)_([0-9a-f]+)");
  ASSERT_TRUE(std::regex_match(first, m1, name)) << first;
  ASSERT_TRUE(std::regex_match(second, m2, name)) << second;
  EXPECT_EQ(m1[1], m2[1]);
  EXPECT_EQ(std::stoul(m2[2], nullptr, 16), std::stoul(m1[2], nullptr, 16) + 1);
}

// In a fresh process the first built-in channel gets counter 1.
TEST(EtLoaderFresh, FirstChannelOfARunIsOne) {
  // This style runs the test program again for the child, so the counter starts afresh whatever
  // tests came before. A plain fork would inherit the count reached so far.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The names go to standard error because that is the stream EXPECT_EXIT matches. The block has
  // to end in exit, since returning from it counts as a failure.
  EXPECT_EXIT(
      {
        Tcl_Interp *interp = Tcl_CreateInterp();
        EtLoaderInstall(interp);
        Tcl_Eval(interp, "Et_NewBuiltinFile demo.tcl x; puts stderr [open demo.tcl]/[open demo.tcl]");
        exit(0);
      },
      ::testing::ExitedWithCode(0), "etbi_[0-9a-f]+_1/etbi_[0-9a-f]+_2");
}

// A return or break at the top of a script ends it early but still counts as success, so the
// second set is not reached and Eval adds no prefix. The scripts are in double quotes rather than
// braces so that Tcl turns \n into a line break.
TEST_F(EtLoader, SourceEvaluatesBuiltinScripts) {
  Eval("Et_NewBuiltinFile ret.tcl \"set a 1\\nreturn\\nset a 2\"");
  EXPECT_EQ(Eval("set a 0; source ret.tcl; set a"), "1");
  Eval("Et_NewBuiltinFile brk.tcl \"set b 1\\nbreak\\nset b 2\"");
  EXPECT_EQ(Eval("source brk.tcl; set b"), "1");
  // The caller's level.
  Eval("Et_NewBuiltinFile local.tcl {set where here}");
  // The script sets its variable in the frame of p, where info exists finds it; the next line
  // shows that nothing was left at global level.
  EXPECT_EQ(Eval("proc p {} {source local.tcl; info exists where}; p"), "1");
  EXPECT_EQ(Eval("info exists where"), "0");
}

TEST_F(EtLoader, SourceErrors) {
  EXPECT_EQ(Eval("source"), "ERROR: wrong # args: should be \"source FILENAME\"");
  EXPECT_EQ(Eval("source a b"), "ERROR: wrong # args: should be \"source FILENAME\"");
  EXPECT_EQ(Eval("source nothere.tcl"), "ERROR: no such file: \"nothere.tcl\"");
  Eval("Et_NewBuiltinFile bad.tcl \"set x 1\\nerror boom\"");
  EXPECT_EQ(Eval("source bad.tcl"), "ERROR: boom");
  EXPECT_NE(Eval("set errorInfo").find("\n    (file \"bad.tcl\" line 2)"), std::string::npos)
      << Eval("set errorInfo");
  // A name of 200 characters appears in the trace cut to its first 150.
  std::string longName(200, 'n');
  Eval("Et_NewBuiltinFile " + longName + " {error boom}");
  EXPECT_NE(Eval("catch {source " + longName + "}; set errorInfo")
                .find("(file \"" + std::string(150, 'n') + "\" line 1)"),
            std::string::npos);
}

TEST_F(EtLoader, SourceWithEncodingAndFromDisk) {
  // The 10 bytes are 7 for the text up to and including the opening quote, 2 for \xc3\xa9 and 1
  // for the closing quote. Those two bytes are one character in UTF-8 and two in iso8859-1, so the
  // string length shows which encoding was applied.
  Et_AddBuiltinFile("utf.tcl", "set s \"\xc3\xa9\"", 10);
  EXPECT_EQ(Eval("source -encoding utf-8 utf.tcl; string length $s"), "1");
  EXPECT_EQ(Eval("source -encoding iso8859-1 utf.tcl; string length $s"), "2");
  EXPECT_EQ(Eval("source -encoding nosuch utf.tcl"), "ERROR: unknown encoding \"nosuch\"");
  // Names that are not built in are Tcl's own business (its library scripts).
  ScratchDir dir;
  std::string path = dir.Write("disk.tcl", "set d disk");
  EXPECT_EQ(Eval("source " + path + "; set d"), "disk");
  EXPECT_EQ(Eval("source -encoding utf-8 " + path + "; set d"), "disk");
}

// The newest entry wins for source and for file size alike: "set v 1" has 7 bytes and "set v 22"
// has 8, so a stale entry would show in either check.
TEST_F(EtLoader, NewBuiltinFileHidesTheEarlierOne) {
  Eval("Et_NewBuiltinFile v.tcl {set v 1}");
  EXPECT_EQ(Eval("source v.tcl; set v"), "1");
  EXPECT_EQ(Eval("file size v.tcl"), "7");
  Eval("Et_NewBuiltinFile v.tcl {set v 22}");
  EXPECT_EQ(Eval("source v.tcl; set v"), "22");
  EXPECT_EQ(Eval("file size v.tcl"), "8");
  EXPECT_EQ(Eval("Et_NewBuiltinFile v.tcl"),
            "ERROR: wrong # args: should be \"Et_NewBuiltinFile filename data\"");
  // Binary data keeps its bytes.
  Eval("Et_NewBuiltinFile bin.dat [binary format c3 {0 200 255}]");
  // Bytes 0, 200 and 255 each take two bytes in Tcl's internal string form, so a size of 3 shows
  // that the raw bytes were stored.
  EXPECT_EQ(Eval("file size bin.dat"), "3");
  // Binary translation keeps the channel from decoding characters or changing line ends on the way
  // out. The u in cu3 reads the bytes as unsigned; without it 200 would come back as -56.
  EXPECT_EQ(Eval("set f [open bin.dat]; fconfigure $f -translation binary; binary scan [read $f] cu3 l;"
                 " close $f; set l"),
            "0 200 255");
}

// One X server serves the whole suite. DISPLAY is set only if the server came up, so each test
// asserts ok() before it uses Tk.
class EtLoaderX : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Xvfb;
    if (server_->ok()) setenv("DISPLAY", server_->display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static Xvfb *server_;
};
Xvfb *EtLoaderX::server_ = nullptr;

TEST_F(EtLoaderX, PictureThroughTheBuiltinChannel) {
  ASSERT_TRUE(server_->ok());
  int status = 0;
  std::string output = RunInChild(
      [] {
        Tcl_Interp *interp = Tcl_CreateInterp();
        EtLoaderInstall(interp);
        if (Tcl_Init(interp) != TCL_OK || Tk_Init(interp) != TCL_OK) {
          printf("init: %s", Tcl_GetStringResult(interp));
          fflush(stdout);
          _exit(1);
        }
        Et_AddBuiltinFile("icon.gif", kGif, kGifSize);
        // The photo image opens icon.gif by name through Tcl's file layer, so a width and height
        // of 1 mean that the bytes registered above were read and decoded.
        int code = Tcl_Eval(interp, "set img [image create photo -file icon.gif]; "
                                    "list [image width $img] [image height $img]");
        // _exit does not flush stdio, so without the fflush the text could be lost and the parent
        // would see empty output.
        printf("%s", Tcl_GetStringResult(interp));
        fflush(stdout);
        _exit(code == TCL_OK ? 0 : 1);
      },
      &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << output;
  EXPECT_EQ(output, "1 1");
}

// A failure before Tk is up reports on standard error and exits with 1.
TEST(EtLoaderStart, FailureBeforeTkExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Code 1 has to come from inside Et_SetupInterp: if it returned, the exit(0) after it would fail
  // the expectation. DISPLAY is removed within the block, so only the child process loses it.
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        Tcl_Interp *interp = Tcl_CreateInterp();
        Et_SetupInterp(interp);
        exit(0);
      },
      ::testing::ExitedWithCode(1), "no display name and no \\$DISPLAY");
}

// The whole start: the built-in toolbox.tcl (here a small stand-in) comes up
// in a window, and destroying the main window ends the program with 0.
TEST_F(EtLoaderX, WholeStartShowsTheWindowAndExitsOnDestroy) {
  ASSERT_TRUE(server_->ok());
  std::string shot = std::string(PELLOR_BUILD_DIR) + "/etloader_start.png";
  // A picture left by an earlier run would satisfy the access check at the end.
  unlink(shot.c_str());
  int status = 0;
  std::string output = RunInChild(
      [&shot] {
        setenv("ET_SHOT", shot.c_str(), 1);
        // The script reports its variables, then waits until the label is mapped. The handler
        // takes the picture 300 ms later and destroys the main window, which ends the program. The
        // catch makes sure that destroy runs even if import fails; otherwise the event loop would
        // go on.
        static const char kScript[] =
            "wm title . {Pellor Tools}\n"
            "label .l -text {Started from built-in scripts} -padx 40 -pady 30\n"
            "pack .l\n"
            "puts \"version $et_version trace $Et_EvalTrace commands [llength [info commands Wiper_*]]\"\n"
            "bind .l <Map> {puts mapped; flush stdout;"
            " after 300 {catch {exec import -window root $env(ET_SHOT)}; destroy .}}\n";
        Et_IndexBuiltinFiles();  // the table's toolbox.tcl first, so the stand-in hides it
        Et_AddBuiltinFile("toolbox.tcl", kScript, sizeof kScript - 1);
        // The toolbox's own init checks for the hypervisor: a simulated one.
        new SimPort;
        // argv holds pointers to writable characters, so the name is an array rather than a string
        // literal, and the list ends in a null pointer as it does for main.
        char arg0[] = "pellor-toolbox-builtin";
        char *argv[] = {arg0, nullptr};
        Et_StartApplication(1, argv);  // the event loop only ends through exit
      },
      &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(output, "version 3.9 trace 0 commands 3\nmapped\n");
  // The script's catch hides a failed import, so this is the check that notices a missing picture.
  EXPECT_TRUE(access(shot.c_str(), R_OK) == 0);
}

TEST(EtLoaderProgram, RefusesToStartWithoutADisplay) {
  std::string program = std::string(PELLOR_BUILD_DIR) + "/toolbox/pellor-toolbox-builtin";
  struct {
    std::string args;
    int status;
  } const cases[] = {
      {"", 1},
      {" -display", 1},      // no value follows
      {" -displayx :0", 1},  // only the exact word counts
  };
  for (const auto &c : cases) {
    // env -u removes DISPLAY even if this process has one set. Standard error is dropped, so the
    // comparison below also shows that the message goes to standard output.
    FILE *out = popen(("env -u DISPLAY " + program + c.args + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
    // pclose gives a wait status, not an exit code, so it is taken apart with the WIF macros. It
    // is called after the output has been read to its end.
    int status = pclose(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.args;
    EXPECT_EQ(text,
              "The DISPLAY environment variable is undefined, most likely\n"
              "because X is not running.  If this is the case, please\n"
              "start X and try again.\n\n")
        << c.args;
  }
}

}  // namespace
