// The options dictionary and tools.conf in temporary directories, and its
// six Tcl commands.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tcl.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "toolbox/debug.h"
#include "toolbox/guestdict.h"
#include "toolbox/tbcommands.h"

namespace {

// Yields an empty string when the file can't be opened, so a missing file shows up as a failed
// comparison and not as an exception.
std::string ReadFile(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Truncates an existing file in place, which keeps its permission bits. The stream's destructor
// flushes and closes, so the text is on disk before the next load.
void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream f(path);
  f << text;
}

// Gives each test its own directory and points the library's configuration directory at it.
// GuestApp_LoadConf then reads conf, and the default script paths start with dir.
class Dict : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tbdictXXXXXX";
    // mkdtemp overwrites the X characters in place, so tmpl has to be a writable array, and dir
    // can be set only after the call.
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    conf = dir + "/tools.conf";
    GuestAppSetConfDir(dir.c_str());
  }
  void TearDown() override {
    GuestAppSetConfDir(nullptr);
    // A test that stopped early may leave the directory without write permission, and rm can't
    // remove entries from such a directory; hence the chmod first.
    std::string cmd = "chmod -R u+w '" + dir + "'; rm -rf '" + dir + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  std::string dir, conf;
};

TEST_F(Dict, DefaultsWithoutAFile) {
  GuestApp_Dict *d = GuestApp_LoadConf();
  EXPECT_EQ(conf, d->path);
  EXPECT_EQ(dir + "/poweron-vm-default", std::string(GuestApp_DictGet(d, "poweron-script")));
  EXPECT_STREQ(GuestApp_DictGet(d, "poweron-script"), GuestApp_DictGetDefault(d, "poweron-script"));
  EXPECT_STREQ("/sbin/shutdown -h now", GuestApp_DictGet(d, "halt-command"));
  EXPECT_EQ(512, GuestApp_DictGetInt(d, "max.wiperfile.size"));
  EXPECT_EQ(nullptr, GuestApp_DictGet(d, "nosuch"));
  // A modTime of 0 marks a dictionary whose values did not come from a file.
  EXPECT_EQ(0, d->modTime);
  GuestApp_DictFree(d);
}

TEST_F(Dict, FileOverridesAndExtraKeys) {
  // One line for each parsing case: a comment, an override of a known key, a line without an
  // equals sign, two unknown keys, and a value with an escape and a trailing comment. The escape
  // is a bar and two hex digits: |22 is byte 0x22, the double quote, so second reads as a"b.
  WriteFile(conf,
            "# comment\n"
            "poweron-script = \"/opt/on.sh\"\n"
            "garbage line\n"
            "first = \"1\"\n"
            "second = \"a|22b\"  # trailing\n");
  GuestApp_Dict *d = GuestApp_LoadConf();
  EXPECT_STREQ("/opt/on.sh", GuestApp_DictGet(d, "poweron-script"));
  EXPECT_EQ(dir + "/poweron-vm-default", std::string(GuestApp_DictGetDefault(d, "poweron-script")));
  EXPECT_STREQ("a\"b", GuestApp_DictGet(d, "second"));
  // A key that is known only from the file has a value but no default.
  EXPECT_EQ(nullptr, GuestApp_DictGetDefault(d, "first"));
  EXPECT_GT(d->modTime, 0);
  // The write keeps only entries: newest first, then the seven known keys
  // from the last default back to the first.
  ASSERT_TRUE(GuestApp_DictWrite(d));
  std::string written = ReadFile(conf);
  // The comments and the garbage line are gone, and the quote inside second is escaped again as
  // |22, so the result can be loaded back. Defaults are written out like any other value.
  EXPECT_EQ("second = \"a|22b\"\n"
            "first = \"1\"\n"
            "max.wiperfile.size = \"512\"\n"
            "suspend-script = \"" + dir + "/suspend-vm-default\"\n"
            "resume-script = \"" + dir + "/resume-vm-default\"\n"
            "poweroff-script = \"" + dir + "/poweroff-vm-default\"\n"
            "poweron-script = \"/opt/on.sh\"\n"
            "reboot-command = \"/sbin/shutdown -r now\"\n"
            "halt-command = \"/sbin/shutdown -h now\"\n",
            written);
  GuestApp_DictFree(d);
}

TEST_F(Dict, WriteKeepsPermissionsAndReloadFollowsModTime) {
  WriteFile(conf, "x = \"1\"\n");
  chmod(conf.c_str(), 0640);
  GuestApp_Dict *d = GuestApp_LoadConf();
  EXPECT_FALSE(GuestApp_ReloadConf(&d));
  GuestApp_Dict *same = d;
  GuestApp_DictSet(d, "x", "2");
  ASSERT_TRUE(GuestApp_DictWrite(d));
  struct stat st;
  ASSERT_EQ(0, stat(conf.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 0777);
  // The dictionary's own write must not count as an outside change, so reload still returns false
  // and leaves the pointer alone.
  EXPECT_FALSE(GuestApp_ReloadConf(&d));
  EXPECT_EQ(same, d);
  // Another writer: a newer modification time.
  WriteFile(conf, "x = \"3\"\n");
  // Both writes can fall within the same second, and then the times might not differ. Setting the
  // file ten seconds past the earlier stat makes the change certain to be seen.
  struct utimbuf t = {st.st_atime + 10, st.st_mtime + 10};
  utime(conf.c_str(), &t);
  EXPECT_TRUE(GuestApp_DictIsOutOfDate(d));
  // Reload gets the address of d because it may put another dictionary there; use d from here on,
  // not the copy in same.
  EXPECT_TRUE(GuestApp_ReloadConf(&d));
  EXPECT_STREQ("3", GuestApp_DictGet(d, "x"));
  GuestApp_DictFree(d);
}

TEST_F(Dict, IntAndBoolValues) {
  GuestApp_Dict *d = GuestApp_DictCreate(conf);
  GuestApp_DictSet(d, "hex", "0x10");
  // Trailing letters spoil the whole number: the result is 0 with a warning, not 12.
  GuestApp_DictSet(d, "bad", "12abc");
  GuestApp_DictSet(d, "yes", "TrUe");
  EXPECT_EQ(16, GuestApp_DictGetInt(d, "hex"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, GuestApp_DictGetInt(d, "bad"));
  EXPECT_EQ(0, GuestApp_DictGetInt(d, "none"));
  EXPECT_EQ("Warning: GuestApp: invalid int value for option 'bad'; value='12abc'\n"
            "Warning: GuestApp: no value for option 'none'\n",
            testing::internal::GetCapturedStderr());
  EXPECT_TRUE(GuestApp_DictGetBool(d, "yes"));
  // A nonzero number such as 0x10 does not count as true.
  EXPECT_FALSE(GuestApp_DictGetBool(d, "hex"));
  EXPECT_FALSE(GuestApp_DictGetBool(d, "none"));
  GuestApp_DictFree(d);
}

TEST_F(Dict, UnwritableDirectoryKeepsTheOldFile) {
  WriteFile(conf, "x = \"old\"\n");
  GuestApp_Dict *d = GuestApp_LoadConf();
  GuestApp_DictSet(d, "x", "new");
  GuestApp_Dict *elsewhere = GuestApp_DictCreate(dir + "/no/such/tools.conf");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(GuestApp_DictWrite(elsewhere));
  EXPECT_EQ("Warning: Unable to open \"" + dir + "/no/such/tools.conf\"\n",
            testing::internal::GetCapturedStderr());
  // Root ignores permission bits, so the write would succeed and the check would fail; it is
  // skipped for that user.
  if (geteuid() != 0) {
    // The file itself stays writable and just the directory is locked. The write still has to
    // fail, because it needs to create a new entry beside the old file.
    chmod(dir.c_str(), 0500);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(GuestApp_DictWrite(d));
    testing::internal::GetCapturedStderr();
    chmod(dir.c_str(), 0700);
    EXPECT_EQ("x = \"old\"\n", ReadFile(conf));
  }
  GuestApp_DictFree(elsewhere);
  GuestApp_DictFree(d);
}

// A full disk, made with a file-size limit in a child: the write fails and
// the old file stays whole.
TEST_F(Dict, FailedWriteKeepsTheOldFile) {
  // The old file is 207 bytes, 200 letters and 7 others, well past the 64-byte limit below. The
  // limit stops writes and not reads, so the child can still load it.
  std::string old = "x = \"" + std::string(200, 'o') + "\"\n";
  WriteFile(conf, old);
  // The limit is set in a child because an ordinary process can't raise a lowered hard limit
  // again, and the remaining tests would inherit it.
  pid_t pid = fork();
  if (pid == 0) {
    // By default SIGXFSZ kills the process; when it is ignored, the oversized write returns an
    // error that GuestApp_DictWrite can handle.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {64, 64};
    setrlimit(RLIMIT_FSIZE, &lim);
    GuestApp_Dict *d = GuestApp_LoadConf();
    GuestApp_DictSet(d, "x", std::string(300, 'n').c_str());
    // _exit skips the test framework's exit work in the child. Status 0 means the write failed, as
    // wanted.
    _exit(GuestApp_DictWrite(d) ? 1 : 0);
  }
  int st;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(old, ReadFile(conf));
  // The pipeline's status is that of the last grep: 0 if no name other than tools.conf is left.
  std::string left = "ls '" + dir + "' | grep -v '^tools.conf$' | wc -l | grep -q '^0$'";
  EXPECT_EQ(0, system(left.c_str())) << "temporary file left behind";
}

TEST_F(Dict, DebugLinesOfSetAndLoad) {
  WriteFile(conf, "x = \"1\"\n");
  Debug_SetEnabled(true);
  testing::internal::CaptureStderr();
  // Create and load are called separately, so the log holds no lines for the built-in defaults.
  GuestApp_Dict *d = GuestApp_DictCreate(conf);
  ASSERT_TRUE(GuestApp_DictLoad(d));
  GuestApp_DictSet(d, "x", "1");  // equal: nothing
  GuestApp_DictSet(d, "x", "2");
  GuestApp_DictSetDefault(d, "x", "3");
  GuestApp_DictSetDefault(d, "y", "4");
  std::string err = testing::internal::GetCapturedStderr();
  Debug_SetEnabled(false);
  EXPECT_EQ("Adding dict entry: x = 1\n"
            "Loaded dict from '" + conf + "' with mod time=" + std::to_string(d->modTime) + "\n"
            "Changing dict entry: x = 1 -> 2\n"
            "Changing dict entry default: x = (null) -> 3\n"
            "Adding dict entry default: y = 4\n",
            err);
  // Setting a default also replaces the current value: x was 2 and is now 3. Defaults therefore
  // have to be set before a file is loaded, or they would hide its values.
  EXPECT_STREQ("3", GuestApp_DictGet(d, "x"));
  GuestApp_DictFree(d);
}

class DictCommands : public Dict {
 protected:
  void SetUp() override {
    Dict::SetUp();
    interp = Tcl_CreateInterp();
    ToolboxCommands_Register(interp);
  }
  void TearDown() override {
    // The dictionary stays open between commands, so it is closed while there is still an
    // interpreter to run the command.
    Tcl_Eval(interp, "closeDictEntry");
    Tcl_DeleteInterp(interp);
    Dict::TearDown();
  }
  int Eval(const std::string &s) { return Tcl_Eval(interp, s.c_str()); }
  std::string Result() { return Tcl_GetStringResult(interp); }
  Tcl_Interp *interp = nullptr;
};

TEST_F(DictCommands, ScriptsPanelCycle) {
  for (const char *cmd : {"writeDictEntry", "setDictEntry a b", "getDictEntry a", "getDictEntryDefault a"}) {
    EXPECT_EQ(TCL_ERROR, Eval(cmd)) << cmd;
    EXPECT_EQ("The options dictionary is not open", Result()) << cmd;
  }
  ASSERT_EQ(TCL_OK, Eval("initDictEntry"));
  ASSERT_EQ(TCL_OK, Eval("getDictEntry poweroff-script"));
  EXPECT_EQ(dir + "/poweroff-vm-default", Result());
  // The literal holds é as the UTF-8 bytes C3 A9. The file gets the single byte E9, and the next
  // init turns it back into two.
  ASSERT_EQ(TCL_OK, Eval("setDictEntry poweroff-script /opt/off\u00e9.sh"));
  ASSERT_EQ(TCL_OK, Eval("writeDictEntry"));
  EXPECT_NE(std::string::npos, ReadFile(conf).find("poweroff-script = \"/opt/off\xE9.sh\"\n"));
  // A second init reads the file again (and frees the first dictionary).
  ASSERT_EQ(TCL_OK, Eval("initDictEntry; list [getDictEntry poweroff-script] [getDictEntryDefault poweroff-script]"));
  EXPECT_EQ("/opt/off\xC3\xA9.sh " + dir + "/poweroff-vm-default", Result());
  // An unknown key is not an error for the script: it gets an empty string, where the C++ call
  // returns a null pointer.
  EXPECT_EQ(TCL_OK, Eval("getDictEntry nosuch"));
  EXPECT_EQ("", Result());
  EXPECT_EQ(TCL_ERROR, Eval("setDictEntry onlyone"));
  EXPECT_EQ("", Result());
  EXPECT_EQ(TCL_ERROR, Eval("getDictEntry"));
  EXPECT_EQ(TCL_ERROR, Eval("getDictEntryDefault a b"));
  ASSERT_EQ(TCL_OK, Eval("closeDictEntry; closeDictEntry"));
}

}  // namespace
