// The configuration file front ends against real files in a temporary
// directory (HOME and the host configuration's path pointed into it): each
// kind read and written, version refusal before mapping, the changed-path
// check, a lock held by a second process, loads that fail (never followed
// by a rewrite), a full file system, and delete of a symbolic link.
#include "vmcfg/vmdbvmcfgfile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/dictionary.h"
#include "runtime/file.h"
#include "runtime/filelock.h"
#include "runtime/msg.h"
#include "support/tempdir.h"
#include "support/vmcfg_fixture.h"
#include "vmdb/vmdbschemactx.h"
#include "vmdbschema/tavhschema.h"
#include "vmdbschema/vmdbschema.h"
#include "vmdbschema/vmschema.h"

namespace {

// The trees a user configuration is written from, which no declared
// schema mounts: default/settingsState and default/cfgState below a host.
void DeclareUserConfigTrees(VmdbSchemaCtx *ctx) {
  using namespace VmdbSchemaRow;
  // Down steps into the node declared just before it and Up steps back out, so the seven Downs and
  // seven Ups have to balance. Up(8) leaves settingsState/val, which puts the state pattern beside
  // val rather than inside it; Up(10) then returns to default, where cfgState is declared as a
  // sibling of settingsState. The last three Ups leave default, # and host2.
  static const VmdbSchemaStep kSteps[] = {
      Node(1, "host2", VMDB_TYPE_NONE),
      Down(1),
      Node(2, "#", VMDB_TYPE_NONE),
      Down(2),
      Protect(3, VMDB_PROT_ALL),
      Node(4, "default", VMDB_TYPE_NONE),
      Down(4),
      Node(5, "settingsState", VMDB_TYPE_NONE),
      Down(5),
      Node(6, "val", VMDB_TYPE_NONE),
      Down(6),
      Include(7, TavhSchema_DeclareSettingsVal),
      Up(8),
      Include(9, VmdbSchema_DeclareStatePattern),
      Up(10),
      Node(11, "cfgState", VMDB_TYPE_NONE),
      Down(11),
      Node(12, "val", VMDB_TYPE_NONE),
      Down(12),
      Include(13, VmSchema_DeclareCfgVal),
      Up(14),
      Include(15, VmdbSchema_DeclareStatePattern),
      Up(16),
      Up(17),
      Up(18),
      Up(19),
  };
  VmdbSchema_RunSteps(ctx, "usercfg-test", kSteps, std::size(kSteps));
}

// The count passed with roots is a literal and has to follow the array: a fifth function added
// without raising the 4 would not be declared, and its paths would be unknown to the tests.
VmdbResult DeclareAll(VmdbDb *db) {
  VmdbSchemaFn roots[] = {VmSchema_DeclareRoot, TavhSchema_DeclareRoot, TavhSchema_DeclareUserRoot,
                          DeclareUserConfigTrees};
  return VmdbSchema_DeclareRoots(db, roots, 4);
}

// These roots end in a slash because the tests append relative names directly: kVm plus
// "ork/cfgState/val/name" gives /vm/#v/ork/cfgState/val/name.
constexpr const char *kVm = "/vm/#v/";
constexpr const char *kHost = "/host2/#h/";
constexpr const char *kUser = "/user/";

// Several tests depend on the exact bytes. Versions 7 and 3 are ones the reader accepts. The
// leading comment and custom.key show whether a rewrite keeps lines it did not change. "Build"
// occurs once and is five characters long, which the replace(find("Build"), 5, ...) calls rely on
// when they build the expected file.
const char kVmText[] =
    "# my machine\n"
    "config.version = \"7\"\n"
    "virtualHW.version = \"3\"\n"
    "displayName = \"Build\"\n"
    "guestOS = \"linux\"\n"
    "memsize = \"128\"\n"
    "custom.key = \"kept\"\n";

// HOME, the configured paths and the pending messages belong to the process, not to the fixture,
// so SetUp points them at this test's directory and TearDown puts them back. The directory and the
// database are members and therefore new for each test.
class FileFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(db_.setupResult, 0);
    const char *home = getenv("HOME");
    // The value is copied because the pointer from getenv may stop being valid once setenv changes
    // the same variable. An empty oldHome_ later tells TearDown to unset HOME instead of setting
    // it.
    if (home != nullptr) oldHome_ = home;
    setenv("HOME", dir_.path().c_str(), 1);
    PreferencePaths paths;
    paths.hostConfig = dir_.Path("etc/pellor/config");
    VmdbVmCfgFileSetPaths(paths);
    // Just the folders are made, parents first since mkdir creates one level at a time. No
    // configuration file exists yet, so a test that writes none exercises the missing-file case.
    ASSERT_EQ(mkdir(dir_.Path(".pellor").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.Path("etc").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.Path("etc/pellor").c_str(), 0700), 0);
    // Some tests look at the pending message text, so a message left over from earlier work must
    // not be there when they start.
    Msg_Reset(false);
  }
  void TearDown() override {
    VmdbVmCfgFileSetPaths(PreferencePaths());
    if (oldHome_.empty()) {
      unsetenv("HOME");
    } else {
      setenv("HOME", oldHome_.c_str(), 1);
    }
    Msg_Reset(false);
  }

  std::string Get(const std::string &abs) { return VmCfgDb_Read(db_.ctx, abs); }
  // The assertion leaves Set alone, not the test that called it: a failed set marks the test as
  // failed, but the caller's next lines still run.
  void Set(const std::string &abs, const char *value) {
    ASSERT_GE(Vmdb_Set(db_.ctx, abs.c_str(), value), 0) << abs;
  }
  // A state request #r below state with the given settings, named by
  // state/new.
  void Request(const std::string &state,
               const std::vector<std::pair<std::string, std::string>> &vals) {
    // The state path must end in a slash. With "/user/prefState/" and {"vmui/kvm", "1"} this sets
    // /user/prefState/req/#r/val/vmui/kvm and then points /user/prefState/new at
    // /user/prefState/req/#r/. An empty list sets just new. The request name is fixed, so a test
    // can alter the request afterwards by setting values below req/#r.
    for (const auto &v : vals) Set(state + "req/#r/val/" + v.first, v.second.c_str());
    Set(state + "new", (state + "req/#r/").c_str());
  }
  std::string Here() { return db_.CurrentPath(); }
  // Entries of the temporary directory's folder (lock and temporary files
  // left behind show up here).
  std::vector<std::string> Entries(const std::string &folder) {
    // The array and its strings are the caller's to free. A negative count skips the loop and
    // gives an empty list. The result is sorted because directory order is unspecified and callers
    // compare it with a literal list, where ".pellor" sorts before "etc".
    char **names = nullptr;
    int n = File_ListDir(folder.c_str(), &names);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(names[i]);
      free(names[i]);
    }
    free(names);
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  VmCfgDb db_{DeclareAll, "/"};
  std::string oldHome_;
};

/*
 * Virtual machine files.
 */

TEST_F(FileFrontTest, VmFileReadIntoBothTreesAndItsVersionsRecorded) {
  // One file fills two trees: displayName arrives as the typed value name, while custom.key is
  // looked up in the raw tree, where an entry is called "#_" plus the file's key. A successful
  // read must leave error null, and the current path must be back at the root.
  std::string path = dir_.Write("m.vmx", kVmText);
  char *error = nullptr;
  ASSERT_GE(VmdbVmCfg_ReadVmFile(db_.ctx, kVm, path.c_str(), &error), 0);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(Here(), "/");
  const std::string vm = kVm;
  EXPECT_EQ(Get(vm + "ork/cfgState/val/name"), "Build");
  EXPECT_EQ(Get(vm + "ork/rawCfgState/val/all/#_custom.key/value"), "kept");
  EXPECT_EQ(Get(vm + "ork/cfgVersion"), "7");
  EXPECT_EQ(Get(vm + "ork/hwVersion"), "3");
}

TEST_F(FileFrontTest, TooNewAVmFileIsRefusedBeforeAnythingIsMapped) {
  // The accepted versions are 7 and 3, so 8 and 4 are the first values past each limit; a negative
  // version is refused with the same result. Each text also carries a displayName, which would
  // show up as a database change if mapping had begun before the version check.
  struct Case {
    const char *text;
  } cases[] = {{"config.version = \"8\"\ndisplayName = \"x\"\n"},
               {"virtualHW.version = \"4\"\ndisplayName = \"x\"\n"},
               {"config.version = \"-1\"\ndisplayName = \"x\"\n"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = dir_.Write("new.vmx", c.text);
    // Discards the changes recorded so far, so that the call after the read reports just what the
    // read did. Without it, changes from before the loop could fail the emptiness check.
    db_.Changes();
    char *error = nullptr;
    EXPECT_EQ(VmdbVmCfg_ReadVmFile(db_.ctx, kVm, path.c_str(), &error),
              VMDB_E_INCOMPATIBLE_VERSION);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(strstr(error, path.c_str()), nullptr) << error;
    EXPECT_NE(strstr(error, "more features than this version of Pellor KEL Server"), nullptr);
    // The error text is owned by the caller and released with free. The ASSERT_NE above it has to
    // come before the strstr calls, which must not be given a null pointer.
    free(error);
    EXPECT_TRUE(db_.Changes().empty());
    EXPECT_EQ(Here(), "/");
  }
}

TEST_F(FileFrontTest, MissingVmFileFailsWithTheLoadMessage) {
  char *error = nullptr;
  EXPECT_EQ(VmdbVmCfg_ReadVmFile(db_.ctx, kVm, dir_.Path("none.vmx").c_str(), &error),
            VMDB_E_MESSAGE);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(strstr(error, "none.vmx"), nullptr) << error;
  free(error);
  // The failure is handed over through error and must not also stay pending. A null pending text
  // and an empty one both count as nothing pending, hence the substitution of "".
  EXPECT_STREQ(Msg_PendingText() != nullptr ? Msg_PendingText() : "", "");
}

TEST_F(FileFrontTest, VmFileWrittenFromTheChangedTreeOnlyWhenSomethingChanged) {
  std::string path = dir_.Write("m.vmx", kVmText);
  ASSERT_GE(VmdbVmCfg_ReadVmFile(db_.ctx, kVm, path.c_str(), nullptr), 0);
  const std::string vm = kVm;
  // Raw tree, unchanged: the file is left alone.
  Request(vm + "ork/rawCfgState/", {});
  // The inode number tells replacement from no replacement: a file that is left alone or written
  // in place keeps it, while a new file renamed over the old one brings its own. Together with the
  // byte comparison, an equal number here shows that the unchanged request led to no new file.
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_GE(VmdbVmCfg_WriteVmFile(db_.ctx, kVm, path.c_str(), (vm + "ork/rawCfgState/new").c_str(),
                                  nullptr),
            0);
  EXPECT_EQ(ReadFileBytes(path), kVmText);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Raw tree with one change: the file is replaced, not written in place.
  Set(vm + "ork/rawCfgState/req/#r/val/all/#_memsize/value", "512");
  // The same request is still named by new; the memsize set just before gives it a difference from
  // the file. The checks that follow want a different inode, the new value, and the comment line
  // carried over from the old file.
  ASSERT_GE(VmdbVmCfg_WriteVmFile(db_.ctx, kVm, path.c_str(), (vm + "ork/rawCfgState/new").c_str(),
                                  nullptr),
            0);
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  std::string text = ReadFileBytes(path);
  EXPECT_NE(text.find("memsize = \"512\""), std::string::npos) << text;
  EXPECT_NE(text.find("# my machine\n"), std::string::npos);
  EXPECT_EQ(Here(), "/");
  // No lock or temporary file stays behind.
  EXPECT_EQ(Entries(dir_.path()), (std::vector<std::string>{".pellor", "etc", "m.vmx"}));
}

TEST_F(FileFrontTest, VmFileTypedWriteThatChangesNothingLeavesTheFileAlone) {
  std::string path = dir_.Write("m.vmx", kVmText);
  // The read fills the value tree with what the file holds, so handing that same tree to the
  // update compares equal. The 7 and 3 passed below are the versions already in the file and add
  // no difference of their own.
  ASSERT_GE(VmdbVmCfg_ReadVmFile(db_.ctx, kVm, path.c_str(), nullptr), 0);
  const std::string vm = kVm;
  // The value tree itself stands for a request that changed nothing.
  std::string valPath = vm + "ork/cfgState/val/";
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_GE(VmdbVmCfgUpdateVmFile(db_.ctx, path.c_str(), valPath.c_str(), nullptr, 7, 3, nullptr),
            0);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(ReadFileBytes(path), kVmText);
  // One change is written, the rest of the file kept.
  Set(valPath + "name", "Renamed");
  ASSERT_GE(VmdbVmCfgUpdateVmFile(db_.ctx, path.c_str(), valPath.c_str(), nullptr, 7, 3, nullptr),
            0);
  std::string text = ReadFileBytes(path);
  EXPECT_NE(text.find("displayName = \"Renamed\""), std::string::npos) << text;
  EXPECT_NE(text.find("custom.key = \"kept\""), std::string::npos) << text;
}

TEST_F(FileFrontTest, VmFileWrittenFromATypedRequest) {
  std::string path = dir_.Write("m.vmx", kVmText);
  ASSERT_GE(VmdbVmCfg_ReadVmFile(db_.ctx, kVm, path.c_str(), nullptr), 0);
  const std::string vm = kVm;
  Request(vm + "ork/cfgState/", {{"name", "From request"}});
  ASSERT_GE(
      VmdbVmCfg_WriteVmFile(db_.ctx, kVm, path.c_str(), (vm + "ork/cfgState/new").c_str(), nullptr),
      0);
  // The whole file is compared, not just the changed line: expected is kVmText with "Build"
  // swapped for the new name, so a moved line, a lost comment or an extra key would fail the test.
  std::string expected = kVmText;
  expected.replace(expected.find("Build"), 5, "From request");
  EXPECT_EQ(ReadFileBytes(path), expected);
  EXPECT_EQ(Here(), "/");
}

TEST_F(FileFrontTest, HostConfigurationWrittenFromTheValueBelowTheCurrentPath) {
  const std::string cfg = dir_.Path("etc/pellor/config");
  WriteFileBytes(cfg, "prefork.minVmMemPct = \"60\"\n");
  ASSERT_GE(VmdbVmCfg_ReadHostConfig(db_.ctx, kHost, nullptr), 0);
  // The new value goes straight into val with no request made, since this way of writing takes its
  // values from there. The current path is then moved off the root, so that the later Here() check
  // shows the call returning to where it was rather than to "/".
  Set("/host2/#h/settingsState/val/minVmMemPct", "80");
  ASSERT_GE(Vmdb_SetCurrentPath(db_.ctx, "/host2/#h/settingsState/"), 0);
  ASSERT_GE(VmdbVmCfg_WriteFileKindVal(db_.ctx, "/host2/#h/settingsState/", VMDB_VMCFG_FILE_HOST,
                                       nullptr),
            0);
  EXPECT_EQ(Here(), "/host2/#h/settingsState/");
  EXPECT_NE(ReadFileBytes(cfg).find("prefork.minVmMemPct = \"80\""), std::string::npos);
  // Kinds that need a value tree get none from here.
  EXPECT_EQ(VmdbVmCfg_WriteFileKindVal(db_.ctx, kUser, VMDB_VMCFG_FILE_PREFS, nullptr),
            VMDB_E_INVALID_ARG);
}

TEST_F(FileFrontTest, ChangedPathOutsideTheMachineOrTooShortIsRefused) {
  std::string path = dir_.Write("m.vmx", kVmText);
  const std::string before = ReadFileBytes(path);
  // The paths are, in order, one below another machine, one inside the right machine that stops at
  // ork/, the machine itself without its slash, and the root. A null path is tried after the loop.
  // All of them must be turned down with the file's bytes untouched.
  const char *bad[] = {"/vm/#other/ork/cfgState/new", "/vm/#v/ork/", "/vm/#v", "/"};
  for (const char *changed : bad) {
    SCOPED_TRACE(changed);
    EXPECT_EQ(VmdbVmCfg_WriteVmFile(db_.ctx, kVm, path.c_str(), changed, nullptr),
              VMDB_E_INVALID_ARG);
  }
  EXPECT_EQ(VmdbVmCfg_WriteVmFile(db_.ctx, kVm, path.c_str(), nullptr, nullptr),
            VMDB_E_INVALID_ARG);
  EXPECT_EQ(ReadFileBytes(path), before);
  EXPECT_EQ(VmdbVmCfg_WriteFileKindVal(db_.ctx, kVm, VMDB_VMCFG_FILE_VM, nullptr),
            VMDB_E_INVALID_ARG);
}

/*
 * Preferences, user configuration and hints.
 */

TEST_F(FileFrontTest, MissingPreferencesReadAsDefaults) {
  // No preferences file exists at this point, and the read still succeeds and fills in default
  // values. A missing virtual machine file, by contrast, makes its read fail.
  ASSERT_GE(VmdbVmCfg_ReadFileKind(db_.ctx, kUser, VMDB_VMCFG_FILE_PREFS, nullptr), 0);
  EXPECT_EQ(Get("/user/prefState/val/vmui/view/navBar/width"), "200");
  EXPECT_EQ(Get("/user/prefState/val/mks/hotkey/shift"), "up");
  EXPECT_EQ(Here(), "/");
}

TEST_F(FileFrontTest, PreferencesWrittenOnlyForARequestAndByReplacement) {
  const std::string prefs = dir_.Path(".pellor/preferences");
  // No request: nothing to do, no file made.
  EXPECT_EQ(VmdbVmCfg_WriteFileKind(db_.ctx, kUser, VMDB_VMCFG_FILE_PREFS, nullptr), VMDB_S_FALSE);
  EXPECT_FALSE(PathExists(prefs));

  WriteFileBytes(prefs, "# mine\npref.kvm = \"FALSE\"\nunknown.line = \"x\"\n");
  ASSERT_GE(VmdbVmCfg_ReadFileKind(db_.ctx, kUser, VMDB_VMCFG_FILE_PREFS, nullptr), 0);
  // One value has a line in the file, pref.kvm, and the other has none, so the write must both
  // change a line where it stands and cope with a setting that is new to the file.
  Request("/user/prefState/", {{"vmui/kvm", "1"}, {"vmui/view/navBar/type", "favorites"}});
  struct stat before;
  ASSERT_EQ(stat(prefs.c_str(), &before), 0);
  ASSERT_GE(VmdbVmCfg_WriteFileKind(db_.ctx, kUser, VMDB_VMCFG_FILE_PREFS, nullptr), 0);
  std::string text = ReadFileBytes(prefs);
  // rfind with position 0 can match at the very start only, so this is a starts-with test. It
  // fixes the order and content of the existing lines and leaves open what follows them, because
  // the second requested value had no line to change.
  EXPECT_EQ(text.rfind("# mine\npref.kvm = \"TRUE\"\nunknown.line = \"x\"\n", 0), 0u) << text;
  struct stat after;
  ASSERT_EQ(stat(prefs.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(Entries(dir_.Path(".pellor")), (std::vector<std::string>{"preferences"}));
}

TEST_F(FileFrontTest, UserConfigurationIsOverlaidByThePreferences) {
  // The keys cover the combinations: pref.kvm is in both files and the preferences' FALSE wins,
  // pref.noChrome is in the user configuration alone, and pref.autoFit is in the preferences
  // alone.
  WriteFileBytes(dir_.Path(".pellor/config"), "pref.kvm = \"TRUE\"\npref.noChrome = \"TRUE\"\n");
  WriteFileBytes(dir_.Path(".pellor/preferences"),
                 "pref.kvm = \"FALSE\"\npref.autoFit = \"FALSE\"\n");
  ASSERT_GE(VmdbVmCfg_ReadFileKind(db_.ctx, kUser, VMDB_VMCFG_FILE_USER_CONFIG, nullptr), 0);
  EXPECT_EQ(Get("/user/prefState/val/vmui/kvm"), "0");
  // Every key is mapped again: one only in the user configuration ends
  // with the default.
  EXPECT_EQ(Get("/user/prefState/val/vmui/noChrome"), "0");
  EXPECT_EQ(Get("/user/prefState/val/vmui/autoFitWindowToGuest"), "0");
}

TEST_F(FileFrontTest, UserConfigurationWrittenFromSettingsOrFromAConfigurationRequest) {
  const std::string user = dir_.Path(".pellor/config");
  WriteFileBytes(user, "# user\n");
  // Nothing requested.
  EXPECT_EQ(VmdbVmCfg_WriteFileKind(db_.ctx, kHost, VMDB_VMCFG_FILE_USER_CONFIG, nullptr),
            VMDB_S_FALSE);
  ASSERT_GE(VmdbVmCfg_ReadHostConfig(db_.ctx, kHost, nullptr), 0);  // generation 1
  const std::string def = std::string(kHost) + "default/";
  // The request names generation 1, the one the read above produced, so it is accepted. The same
  // request with generation 0 is then refused as stale, before the file is changed.
  Request(def + "settingsState/", {{"generationNo", "1"}, {"minVmMemPct", "70"}});
  ASSERT_GE(VmdbVmCfg_WriteFileKind(db_.ctx, kHost, VMDB_VMCFG_FILE_USER_CONFIG, nullptr), 0);
  EXPECT_NE(ReadFileBytes(user).find("prefork.minVmMemPct = \"70\""), std::string::npos);
  // A stale generation is refused, the file kept.
  Set(def + "settingsState/req/#r/val/generationNo", "0");
  const std::string before = ReadFileBytes(user);
  EXPECT_EQ(VmdbVmCfg_WriteFileKind(db_.ctx, kHost, VMDB_VMCFG_FILE_USER_CONFIG, nullptr),
            VMDB_E_STALE_DATA);
  EXPECT_EQ(ReadFileBytes(user), before);

  // A configuration request: the user configuration holds machine keys,
  // read into the configuration tree first.
  ASSERT_GE(Vmdb_Unset(db_.ctx, (def + "settingsState/new").c_str()), 0);
  WriteFileBytes(user, kVmText);
  int32_t cfgVersion = 0;
  int32_t hwVersion = 0;
  ASSERT_GE(
      VmdbVmCfgReadFile(db_.ctx, VMDB_VMCFG_FILE_VM, user.c_str(), (def + "cfgState/val").c_str(),
                        nullptr, &cfgVersion, &hwVersion, nullptr),
      0);
  // settingsState/new was unset above, so the stale settings request no longer stands in the way
  // and this configuration request is the one acted on. Its val holds just the name; the machine's
  // other values come from the read into default/cfgState/val.
  Request(def + "cfgState/", {{"name", "new name"}});
  ASSERT_GE(VmdbVmCfg_WriteFileKind(db_.ctx, kHost, VMDB_VMCFG_FILE_USER_CONFIG, nullptr), 0);
  std::string expected = kVmText;
  expected.replace(expected.find("Build"), 5, "new name");
  EXPECT_EQ(ReadFileBytes(user), expected);
  EXPECT_EQ(Here(), "/");
  EXPECT_EQ(Entries(dir_.Path(".pellor")), (std::vector<std::string>{"config"}));
}

TEST_F(FileFrontTest, HintsReadAndAResetTurnsEveryHintBackOnAnyCase) {
  const std::string prefs = dir_.Path(".pellor/preferences");
  // Two hints with differently cased prefixes and one key that is no hint. The count of 2 shows
  // that the prefix is matched in either case, and the final comparison shows that each key keeps
  // its spelling and pref.kvm its value.
  WriteFileBytes(prefs, "hint.a = \"FALSE\"\nHINT.Other = \"FALSE\"\npref.kvm = \"TRUE\"\n");
  ASSERT_GE(VmdbVmCfg_ReadFileKind(db_.ctx, kUser, VMDB_VMCFG_FILE_HINTS, nullptr), 0);
  int count = 0;
  ASSERT_GE(Vmdb_CountElements(db_.ctx, "/user/hintsState/val/hint/#", &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(VmdbVmCfg_WriteFileKind(db_.ctx, kUser, VMDB_VMCFG_FILE_HINTS, nullptr), VMDB_S_FALSE);
  // The reset flag lies in the request's param branch, outside val, so Request cannot set it: it
  // is called with no values to name the request, and the flag is added by a separate Set.
  Request("/user/hintsState/", {});
  Set("/user/hintsState/req/#r/param/reset", "1");
  ASSERT_GE(VmdbVmCfg_WriteFileKind(db_.ctx, kUser, VMDB_VMCFG_FILE_HINTS, nullptr), 0);
  EXPECT_EQ(ReadFileBytes(prefs),
            "hint.a = \"TRUE\"\nHINT.Other = \"TRUE\"\npref.kvm = \"TRUE\"\n");
}

/*
 * Host configuration.
 */

TEST_F(FileFrontTest, HostConfigurationReadAndWrittenFromARequest) {
  const std::string cfg = dir_.Path("etc/pellor/config");
  // The password line is not part of the request and has to come through the write unchanged and
  // in place, as does the comment above it.
  WriteFileBytes(cfg, "# host\nlockout.password = \"pw\"\nprefork.minVmMemPct = \"60\"\n");
  ASSERT_GE(VmdbVmCfg_ReadHostConfig(db_.ctx, kHost, nullptr), 0);
  EXPECT_EQ(Get("/host2/#h/settingsState/val/minVmMemPct"), "60");
  EXPECT_EQ(Get("/host2/#h/settingsState/val/generationNo"), "1");
  Request("/host2/#h/settingsState/", {{"minVmMemPct", "70"}});
  ASSERT_GE(VmdbVmCfg_WriteHostConfig(db_.ctx, kHost, nullptr), 0);
  std::string text = ReadFileBytes(cfg);
  EXPECT_EQ(text.rfind("# host\nlockout.password = \"pw\"\nprefork.minVmMemPct = \"70\"\n", 0), 0u)
      << text;
  EXPECT_EQ(Entries(dir_.Path("etc/pellor")), (std::vector<std::string>{"config"}));
  // Read again: the request's generation is stale now.
  ASSERT_GE(VmdbVmCfg_ReadHostConfig(db_.ctx, kHost, nullptr), 0);
  // The first request gave no generationNo and was accepted. This one names 1, the generation of
  // the first read, but the file has been read once more since, so the write is refused and the
  // file keeps the text of the earlier write.
  Set("/host2/#h/settingsState/req/#r/val/generationNo", "1");
  EXPECT_EQ(VmdbVmCfg_WriteHostConfig(db_.ctx, kHost, nullptr), VMDB_E_STALE_DATA);
  EXPECT_EQ(ReadFileBytes(cfg), text);
  EXPECT_EQ(Here(), "/");
}

/*
 * Locks.
 */

// A second process that holds the exclusive lock of path until it goes
// out of scope or, on request, adds a key to the file under that lock and
// lets the lock go.
class LockingWriter {
 public:
  // The child takes the lock and answers with one byte, and the constructor blocks on that answer,
  // so the lock is already held when a constructor with taken() true returns. If a pipe or the
  // fork fails, or the child dies early, taken() stays false; a dead child shows up as end of file
  // on the answer pipe.
  explicit LockingWriter(const std::string &path) {
    int toChild[2];
    int toParent[2];
    if (pipe(toChild) != 0 || pipe(toParent) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child must drop its inherited copy of the command pipe's write end. If it kept it, its
      // own read would not see end of file when the parent closes the pipe, and the destructor
      // would wait for the child without end.
      close(toChild[1]);
      close(toParent[0]);
      char ok = FileLock_Acquire(path.c_str(), false) == 1 ? 'y' : 'n';
      if (write(toParent[1], &ok, 1) != 1) _exit(2);
      char c;
      // One byte is the command to add the key; end of file means the parent closed the pipe, and
      // the child then just releases the lock. Both ways end in _exit, so the child does not
      // return into the test runner it was forked from.
      if (read(toChild[0], &c, 1) == 1) {
        Dictionary *dict = Dictionary_Create();
        bool added = Dictionary_ReadFile(dict, path.c_str(), DICT_LEVEL_PROGRAM);
        // The value comes before the key's name here: the line that reaches the file is
        // other.writer = "kept".
        Dictionary_SetStringF(dict, "kept", "%s", "other.writer");
        added = added && Dictionary_WriteFile(dict, path.c_str());
        Dictionary_Destroy(dict);
        // The release stands on the left of && so that it runs even when reading or writing
        // failed. It comes after the write, so whoever gets the lock next finds the key already in
        // the file.
        added = FileLock_Release(path.c_str(), false) == 1 && added;
        ok = added ? 'y' : 'n';
        if (write(toParent[1], &ok, 1) != 1) _exit(2);
        _exit(0);
      }
      FileLock_Release(path.c_str(), false);
      _exit(0);
    }
    // The parent gives up the child's ends, above all the answer pipe's write end. With that still
    // open here, a child that died without answering would leave the read below blocked.
    close(toChild[0]);
    close(toParent[1]);
    command_ = toChild[1];
    answer_ = toParent[0];
    char ok = 'n';
    taken_ = read(answer_, &ok, 1) == 1 && ok == 'y';
  }
  ~LockingWriter() {
    // Closing the command pipe is what tells a child that was given no command to let the lock go,
    // so it has to come before waitpid. Once the wait is over the child has ended, and code after
    // the object's scope can count on the lock being released.
    if (command_ >= 0) close(command_);
    if (answer_ >= 0) close(answer_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool taken() const { return taken_; }
  // Adds "other.writer" under the lock and releases it; true when done.
  bool AddAndRelease() {
    // Returns after the child has written the file and released the lock, not merely after sending
    // the command. It can be used once per object, since the child exits after its answer.
    char c = 'a';
    char ok = 'n';
    return write(command_, &c, 1) == 1 && read(answer_, &ok, 1) == 1 && ok == 'y';
  }

 private:
  pid_t pid_ = -1;
  int command_ = -1;
  int answer_ = -1;
  bool taken_ = false;
};

TEST_F(FileFrontTest, WriteFailsWhileAnotherProcessHoldsTheLock) {
  const std::string host = dir_.Path("etc/pellor/config");
  const std::string vmx = dir_.Write("m.vmx", kVmText);
  WriteFileBytes(host, "prefork.minVmMemPct = \"60\"\n");
  ASSERT_GE(VmdbVmCfg_ReadHostConfig(db_.ctx, kHost, nullptr), 0);
  ASSERT_GE(VmdbVmCfg_ReadVmFile(db_.ctx, kVm, vmx.c_str(), nullptr), 0);
  Request("/host2/#h/settingsState/", {{"minVmMemPct", "70"}});
  Request(std::string(kVm) + "ork/rawCfgState/", {{"all/#_memsize/value", "256"}});
  struct Case {
    std::string path;
    std::function<VmdbResult(char **)> write;
  } cases[] = {
      {host, [&](char **e) { return VmdbVmCfg_WriteHostConfig(db_.ctx, kHost, e); }},
      {vmx,
       [&](char **e) {
         return VmdbVmCfg_WriteVmFile(db_.ctx, kVm, vmx.c_str(), "/vm/#v/ork/rawCfgState/new", e);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    const std::string before = ReadFileBytes(c.path);
    {
      // The inner block sets how long the lock is held: the destructor at its end lets it go and
      // waits for the child, so the second write after the block meets no holder. The unchanged
      // bytes are checked while the lock is still held.
      LockingWriter holder(c.path);
      ASSERT_TRUE(holder.taken());
      char *error = nullptr;
      EXPECT_EQ(c.write(&error), VMDB_E_MESSAGE);
      ASSERT_NE(error, nullptr);
      EXPECT_NE(strstr(error, "Failed to obtain a write lock on the file"), nullptr) << error;
      EXPECT_NE(strstr(error, c.path.c_str()), nullptr) << error;
      free(error);
      EXPECT_EQ(ReadFileBytes(c.path), before);
    }
    // Released: the same write goes through.
    EXPECT_GE(c.write(nullptr), 0);
  }
}

// The waits between lock attempts, counted instead of slept; the first one
// lets the other writer do its work.
int gLockWaits = 0;
LockingWriter *gOtherWriter = nullptr;

// Runs inside the write under test, in place of a pause between lock attempts. Clearing
// gOtherWriter after its one use makes further waits just count, and lets the test see that the
// handover took place.
void CountedWait(int) {
  ++gLockWaits;
  if (gOtherWriter != nullptr) {
    EXPECT_TRUE(gOtherWriter->AddAndRelease());
    gOtherWriter = nullptr;
  }
}

// Resets the count and installs CountedWait for the length of a scope. The destructor also clears
// gOtherWriter, so no pointer to a LockingWriter outlives the test that set it; the writer is
// declared before the counter and so is destroyed after it.
class LockWaitCounter {
 public:
  LockWaitCounter() {
    gLockWaits = 0;
    VmdbVmCfgFileSetSleepForTest(CountedWait);
  }
  ~LockWaitCounter() {
    gOtherWriter = nullptr;
    VmdbVmCfgFileSetSleepForTest(nullptr);
  }
};

// Two writers of one file: the one that waits for the lock loads the file
// only once it holds the lock, so the other's change, made under the lock
// meanwhile, stays beside its own.
TEST_F(FileFrontTest, AWriterWaitingForTheLockKeepsWhatTheHolderWrote) {
  const std::string host = dir_.Path("etc/pellor/config");
  const std::string vmx = dir_.Write("m.vmx", kVmText);
  const std::string prefs = dir_.Path(".pellor/preferences");
  WriteFileBytes(host, "prefork.minVmMemPct = \"60\"\n");
  WriteFileBytes(prefs, "pref.kvm = \"FALSE\"\n");
  ASSERT_GE(VmdbVmCfg_ReadHostConfig(db_.ctx, kHost, nullptr), 0);
  ASSERT_GE(VmdbVmCfg_ReadVmFile(db_.ctx, kVm, vmx.c_str(), nullptr), 0);
  ASSERT_GE(VmdbVmCfg_ReadFileKind(db_.ctx, kUser, VMDB_VMCFG_FILE_PREFS, nullptr), 0);
  Request("/host2/#h/settingsState/", {{"minVmMemPct", "70"}});
  Request(std::string(kVm) + "ork/cfgState/", {{"name", "Mine"}});
  Request("/user/prefState/", {{"vmui/kvm", "1"}});
  struct Case {
    std::string path;
    const char *mine;
    std::function<VmdbResult()> write;
  } cases[] = {
      {host, "prefork.minVmMemPct = \"70\"",
       [&] { return VmdbVmCfg_WriteHostConfig(db_.ctx, kHost, nullptr); }},
      {vmx, "displayName = \"Mine\"",
       [&] {
         return VmdbVmCfg_WriteVmFile(db_.ctx, kVm, vmx.c_str(), "/vm/#v/ork/cfgState/new",
                                      nullptr);
       }},
      {prefs, "pref.kvm = \"TRUE\"",
       [&] { return VmdbVmCfg_WriteFileKind(db_.ctx, kUser, VMDB_VMCFG_FILE_PREFS, nullptr); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // For each file the child holds the lock first. The write's first attempt fails, CountedWait
    // lets the child add other.writer and release, and the next attempt succeeds. A write that had
    // loaded the file before waiting would put its old copy back and lose other.writer.
    LockingWriter other(c.path);
    ASSERT_TRUE(other.taken());
    LockWaitCounter waits;
    gOtherWriter = &other;
    EXPECT_GE(c.write(), 0);
    EXPECT_GE(gLockWaits, 1);
    EXPECT_EQ(gOtherWriter, nullptr);
    std::string text = ReadFileBytes(c.path);
    EXPECT_NE(text.find("other.writer = \"kept\""), std::string::npos) << text;
    EXPECT_NE(text.find(c.mine), std::string::npos) << text;
  }
}

/*
 * Failed loads and full disks.
 */

TEST_F(FileFrontTest, AFileThatCannotBeLoadedWholeIsNeverRewritten) {
  const std::string host = dir_.Path("etc/pellor/config");
  // A name defined twice half way: the load stops there.
  std::string text = "# host\nprefork.minVmMemPct = \"60\"\nwebBrowser = \"a\"\n";
  // The last two keys lie beyond the second webBrowser, where the load stops. A rewrite from the
  // part that was loaded would drop them, which is why the whole text is compared at the end. The
  // earlier plain read of this same file does succeed; it is the write that must refuse.
  text += "webBrowser = \"b\"\nlockout.enabled = \"true\"\nsomething.else = \"kept\"\n";
  WriteFileBytes(host, text);
  ASSERT_GE(VmdbVmCfg_ReadHostConfig(db_.ctx, kHost, nullptr), 0);
  Request("/host2/#h/settingsState/", {{"minVmMemPct", "70"}});
  char *error = nullptr;
  EXPECT_EQ(VmdbVmCfg_WriteHostConfig(db_.ctx, kHost, &error), VMDB_E_MESSAGE);
  ASSERT_NE(error, nullptr);
  free(error);
  EXPECT_EQ(ReadFileBytes(host), text);
  EXPECT_EQ(Here(), "/");
}

TEST_F(FileFrontTest, AnUnreadableFileIsNeverRewritten) {
  const std::string host = dir_.Path("etc/pellor/config");
  const std::string text = "prefork.minVmMemPct = \"60\"\nsomething.else = \"kept\"\n";
  WriteFileBytes(host, text);
  ASSERT_GE(VmdbVmCfg_ReadHostConfig(db_.ctx, kHost, nullptr), 0);
  Request("/host2/#h/settingsState/", {{"minVmMemPct", "70"}});
  ASSERT_EQ(chmod(host.c_str(), 0), 0);
  // The folders may be written by anyone: only the failed load stops a
  // rename over the file.
  for (const char *d : {"", "etc", "etc/pellor"}) ASSERT_EQ(chmod(dir_.Path(d).c_str(), 0777), 0);
  // Giving up root cannot be undone, so it happens in a child, which has its own copy of the
  // database and the request. Assertions made there would not reach this process, so the exit
  // status carries the outcome: 0 for the expected refusal, 10 for another result, 77 when the
  // condition cannot be set up.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root reads every file: the write runs as nobody.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
    // Checks that the file really is unreadable for this user. Where it can still be read, the
    // write would have no failed load to report, so the test is skipped rather than failed.
    if (access(host.c_str(), R_OK) == 0) _exit(77);
    VmdbResult ret = VmdbVmCfg_WriteHostConfig(db_.ctx, kHost, nullptr);
    _exit(ret == VMDB_E_MESSAGE ? 0 : 10);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make the file unreadable here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(chmod(host.c_str(), 0600), 0);
  EXPECT_EQ(ReadFileBytes(host), text);
}

TEST_F(FileFrontTest, AMissingHostConfigurationIsCreated) {
  const std::string host = dir_.Path("etc/pellor/config");
  // Reading the absent file must succeed, since it gives the values the request is later applied
  // to. The write then has no old text to keep and makes the file anew.
  ASSERT_GE(VmdbVmCfg_ReadHostConfig(db_.ctx, kHost, nullptr), 0);
  Request("/host2/#h/settingsState/", {{"minVmMemPct", "70"}});
  ASSERT_GE(VmdbVmCfg_WriteHostConfig(db_.ctx, kHost, nullptr), 0);
  EXPECT_NE(ReadFileBytes(host).find("prefork.minVmMemPct = \"70\""), std::string::npos);
}

// A full file system, whether the new copy of the file or even the lock
// cannot be written: the write fails at once, without waiting for a lock,
// with the system's reason, and the old file stays whole.
TEST_F(FileFrontTest, AFullFileSystemFailsAtOnceWithItsCauseAndKeepsTheOldFile) {
  std::string mnt = dir_.Path("mnt");
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  // The read and the request are done once, before any fork, while the configured path still lies
  // in the ordinary temporary directory. Both children inherit this state and redirect the path to
  // their own small file system.
  ASSERT_GE(VmdbVmCfg_ReadHostConfig(db_.ctx, kHost, nullptr), 0);
  Request("/host2/#h/settingsState/", {{"minVmMemPct", "70"}});
  for (bool brimFull : {false, true}) {
    SCOPED_TRACE(brimFull ? "not even a lock fits" : "the new copy does not fit");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A private mount namespace keeps the tmpfs away from the rest of the system, and it goes
      // away with the child. Marking the mounts private first stops the new mount from spreading
      // back to the parent's namespace. Without the rights for this the child exits with 77 and
      // the test is skipped.
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
        _exit(77);
      }
      // Most of the space taken by the file itself: its new copy cannot fit.
      std::string old = "prefork.minVmMemPct = \"60\"\n";
      while (old.size() < 40000) old += "# a comment line that takes up room in the file\n";
      // The limit is 65536 bytes and the file takes a little over 40000, which leaves about 25000:
      // too little for a second copy of it, yet enough for a small lock file.
      std::string path = mnt + "/config";
      if (!WriteFileBytes(path, old)) _exit(2);
      size_t entries = 1;
      if (brimFull) {
        int fd = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        char block[512] = {};
        // Blocks of 512 bytes fill the space until a write fails, and errno must then be ENOSPC,
        // which shows the disk is full and not broken in another way. Single bytes afterwards use
        // up what a whole block might have left.
        while (fd >= 0 && write(fd, block, sizeof block) > 0) {
        }
        if (fd < 0 || errno != ENOSPC) _exit(6);
        while (write(fd, block, 1) > 0) {
        }
        close(fd);
        entries = 2;
      }
      PreferencePaths paths;
      paths.hostConfig = path;
      VmdbVmCfgFileSetPaths(paths);
      LockWaitCounter waits;
      char *error = nullptr;
      VmdbResult ret = VmdbVmCfg_WriteHostConfig(db_.ctx, kHost, &error);
      // Each check from here on has its own exit code, so the status the parent prints tells which
      // one failed: 3 for the result, 7 for the message text, 8 for lock waits, 4 for the file's
      // content and 5 for leftover files.
      if (ret != VMDB_E_MESSAGE || error == nullptr) _exit(3);
      if (strstr(error, strerror(ENOSPC)) == nullptr || strstr(error, path.c_str()) == nullptr) {
        fprintf(stderr, "error text: %s\n", error);
        _exit(7);
      }
      if (gLockWaits != 0) _exit(8);
      if (ReadFileBytes(path) != old) _exit(4);
      // ls -A lists hidden names but leaves out "." and "..", so a lock or temporary file left
      // behind raises the count. The expected number is 1 for config alone and 2 when the filler
      // is there as well.
      std::string cmd = "test $(ls -A '" + mnt + "' | wc -l) -eq " + std::to_string(entries);
      if (system(cmd.c_str()) != 0) _exit(5);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A folder where nothing can be created (not even the lock): the write
// fails at once, without waiting for a lock, naming the system's reason.
TEST_F(FileFrontTest, AReadOnlyFolderFailsAtOnceWithItsCause) {
  const std::string host = dir_.Path("etc/pellor/config");
  const std::string text = "prefork.minVmMemPct = \"60\"\n";
  WriteFileBytes(host, text);
  ASSERT_GE(VmdbVmCfg_ReadHostConfig(db_.ctx, kHost, nullptr), 0);
  Request("/host2/#h/settingsState/", {{"minVmMemPct", "70"}});
  // The file stays readable and the folders above can be passed through by any user, so loading
  // would work; mode 0555 on the last folder takes away just the right to create entries in it.
  // That leaves the lock as the first thing that can fail.
  ASSERT_EQ(chmod(host.c_str(), 0644), 0);
  for (const char *d : {"", "etc"}) ASSERT_EQ(chmod(dir_.Path(d).c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir_.Path("etc/pellor").c_str(), 0555), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root writes into any folder: the write runs as nobody.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
    if (access(dir_.Path("etc/pellor").c_str(), W_OK) == 0) _exit(77);
    LockWaitCounter waits;
    char *error = nullptr;
    VmdbResult ret = VmdbVmCfg_WriteHostConfig(db_.ctx, kHost, &error);
    if (ret != VMDB_E_MESSAGE || error == nullptr) _exit(3);
    if (strstr(error, strerror(EACCES)) == nullptr || strstr(error, host.c_str()) == nullptr) {
      fprintf(stderr, "error text: %s\n", error);
      _exit(4);
    }
    if (gLockWaits != 0) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The write permission comes back before the checks that can end the test early, so that the
  // folder can be emptied again when the temporary directory is removed.
  ASSERT_EQ(chmod(dir_.Path("etc/pellor").c_str(), 0700), 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make the folder read-only here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFileBytes(host), text);
}

/*
 * Delete.
 */

TEST_F(FileFrontTest, DeleteRemovesALinkButNeverItsTarget) {
  std::string target = dir_.Write("real.vmx", kVmText);
  std::string link = dir_.Path("link.vmx");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // Gives the machine an entry in the database, without which the later check that it is gone
  // would hold even if the delete had not touched the tree.
  Set("/vm/#v/ork/cfgVersion", "7");
  ASSERT_GE(VmdbVmCfg_DeleteVmFileAt(db_.ctx, link.c_str(), kVm), 0);
  struct stat st;
  // lstat looks at the link itself. stat would follow it and report on real.vmx, which has to
  // survive.
  EXPECT_NE(lstat(link.c_str(), &st), 0);
  EXPECT_EQ(ReadFileBytes(target), kVmText);
  EXPECT_EQ(Vmdb_TestExists(db_.ctx, kVm), VMDB_S_FALSE);
  EXPECT_EQ(Entries(dir_.path()), (std::vector<std::string>{".pellor", "etc", "real.vmx"}));
}

TEST_F(FileFrontTest, DeleteFailuresAreReportedAndReleaseTheLock) {
  Set("/vm/#v/ork/cfgVersion", "7");
  std::string missing = dir_.Path("none.vmx");
  EXPECT_EQ(VmdbVmCfg_DeleteVmFileAt(db_.ctx, missing.c_str(), kVm), VMDB_E_MESSAGE);
  // This call has no error parameter, so the reason is left pending instead. It is copied into a
  // string before Msg_Reset discards it, and it has to name both the file and the system's reason.
  std::string pending = Msg_PendingText() != nullptr ? Msg_PendingText() : "";
  EXPECT_NE(pending.find("none.vmx"), std::string::npos) << pending;
  EXPECT_NE(pending.find(strerror(ENOENT)), std::string::npos) << pending;
  Msg_Reset(false);
  // A failed delete keeps the machine in the database; it is removed together with the file or not
  // at all.
  EXPECT_EQ(Vmdb_TestExists(db_.ctx, kVm), VMDB_S_OK);
  // A folder is not removed either.
  std::string folder = dir_.Path("folder.vmx");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  EXPECT_EQ(VmdbVmCfg_DeleteVmFile(db_.ctx, folder.c_str()), VMDB_E_MESSAGE);
  Msg_Reset(false);
  EXPECT_TRUE(File_IsDir(folder.c_str()));
  // No lock stays behind.
  EXPECT_EQ(Entries(dir_.path()), (std::vector<std::string>{".pellor", "etc", "folder.vmx"}));
  // The shared files and unknown kinds are refused, not fatal.
  for (int kind : {1, 2, 3, 4, 5, -1}) {
    EXPECT_EQ(VmdbVmCfg_DeleteFileKind(db_.ctx, kind), VMDB_E_INVALID_ARG) << kind;
  }
  EXPECT_EQ(VmdbVmCfg_DeleteFileKind(db_.ctx, 0), VMDB_E_INVALID_ARG);
}

}  // namespace
