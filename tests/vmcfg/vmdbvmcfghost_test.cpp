// The host settings, raw tree, preference and hint mappers against the
// real host, user and virtual-machine schemas, each over a Dictionary read
// from a file: generation check, the memory selector, the secret, the
// lists (with more entries than one hexadecimal digit holds) and the hint
// reset.
#include "vmcfg/vmdbvmcfghost.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/tempdir.h"
#include "support/vmcfg_fixture.h"
#include "support/vmcfg_ops_double.h"
#include "support/vmdb_schema_listing.h"
#include "vmdbschema/tavhschema.h"
#include "vmdbschema/vmdbschema.h"
#include "vmdbschema/vmschema.h"

namespace {

// Setup callback for the fixture's database. It puts the virtual-machine, host and user roots into
// one tree, so one test can use /vm/, /host2/ and /user/ paths side by side. The count passed on
// has to match the length of the array.
VmdbResult DeclareAll(VmdbDb *db) {
  VmdbSchemaFn roots[] = {VmSchema_DeclareRoot, TavhSchema_DeclareRoot, TavhSchema_DeclareUserRoot};
  return VmdbSchema_DeclareRoots(db, roots, 3);
}

// These are absolute and end in a slash, so a node's relative name can be appended directly. The
// settings path repeats the host path as its prefix, and a request is built from the host path
// too, which makes it a sibling of the current values.
constexpr const char *kHost = "/host2/#h/";
constexpr const char *kSettings = "/host2/#h/settingsState/val/";
constexpr const char *kPrefs = "/user/prefState/val/";
constexpr const char *kHints = "/user/hintsState/val/";
constexpr const char *kRaw = "/vm/#v/ork/rawCfgState/val/";

// A Dictionary loaded from a text, with its accessor.
class Cfg {
 public:
  // The text goes through a real file, so the reader's own parsing is part of what is tested. The
  // dictionary already exists here because its member initializer runs before this body. The check
  // is an EXPECT because gtest's ASSERT macros return from the function, which a constructor does
  // not allow.
  explicit Cfg(const std::string &text = "") {
    std::string path = dir_.Write("cfg", text);
    EXPECT_TRUE(Dictionary_ReadFile(dict, path.c_str(), DICT_LEVEL_PROGRAM));
    VmdbVmCfg_DictOpsInit(&ops, dict);
  }
  ~Cfg() { Dictionary_Destroy(dict); }
  // "<absent>" for a key only a get's default put there.
  std::string Key(const std::string &key) {
    // The default check comes first, because a key that a get filled in also has a text, and that
    // text would look like a key from the file. A null text gets its own marker, since a
    // std::string must not be built from a null pointer.
    if (Dictionary_IsDefaulted(dict, key.c_str())) return "<absent>";
    const char *t = Dictionary_GetText(dict, key.c_str());
    return t != nullptr ? t : "<null>";
  }
  std::string Written() {
    // The output has another name than the input file "cfg", so the bytes compared are the
    // writer's and not the text the test supplied. Every call uses the same name again.
    std::string out = dir_.Path("out");
    EXPECT_TRUE(Dictionary_WriteFile(dict, out.c_str()));
    return ReadFileBytes(out);
  }
  // Owned by this object and destroyed in its destructor. The accessor below is set up on this
  // same dictionary, so it must not be used once the object is gone.
  Dictionary *dict = Dictionary_Create();
  VmdbVmCfgOps ops{};

 private:
  TempDir dir_;
};

// Each test gets a fresh fixture and with it a fresh tree, so no generation count or list element
// carries over from one test to the next.
class HostMapTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so no test works on a
  // database whose schemas were not declared.
  void SetUp() override { ASSERT_EQ(db_.setupResult, 0); }
  // The mappers work relative to the current path, so tests call this before a read or write. A
  // failed ASSERT in a helper returns from the helper alone; the calling test goes on.
  void At(const std::string &path) { ASSERT_GE(Vmdb_SetCurrentPath(db_.ctx, path.c_str()), 0); }
  std::string Get(const std::string &abs) { return VmCfgDb_Read(db_.ctx, abs); }
  void Set(const std::string &abs, const char *value) {
    ASSERT_GE(Vmdb_Set(db_.ctx, abs.c_str(), value), 0) << abs;
  }
  std::string Here() { return db_.CurrentPath(); }

  VmCfgDb db_{DeclareAll, "/"};
};

/*
 * Host settings.
 */

TEST_F(HostMapTest, HostSettingsReadMapsEveryKeyAndBumpsTheGeneration) {
  // One key for each kind of conversion: a flag that picks the memory selector, numbers, plain
  // text, booleans in upper and lower case, and an enumerated word. The size key itself is left
  // out to show its default.
  Cfg cfg(
      "prefork.useRecommendedLockedMemSize = \"FALSE\"\n"
      "prefork.minVmMemPct = \"75\"\n"
      "webBrowser = \"lynx\"\n"
      "lockout.enabled = \"TRUE\"\n"
      "autoStart.DefaultContinueWhenToolsRun = \"false\"\n"
      "defaultVMPath = \"/vms\"\n"
      "priority.grabbed = \"idle\"\n");
  At(kSettings);
  ASSERT_GE(VmdbVmCfg_HostSettingsRead(db_.ctx, &cfg.ops), 0);
  EXPECT_EQ(Here(), kSettings);
  const std::string s = kSettings;
  // The limit is a selector: its value names the child in use, and that child holds the number.
  // With the "recommended" flag FALSE the selector reads "sizeMb".
  EXPECT_EQ(Get(s + "allVMMemoryLimit"), "sizeMb");
  EXPECT_EQ(Get(s + "allVMMemoryLimit/sizeMb"), "32");  // key absent: 32
  EXPECT_EQ(Get(s + "minVmMemPct"), "75");
  EXPECT_EQ(Get(s + "linuxWebBrowser"), "lynx");
  EXPECT_EQ(Get(s + "lockoutEnabled"), "1");
  // Neither this setting nor the start delay below has a key in the file, so both values are the
  // mapper's defaults.
  EXPECT_EQ(Get(s + "autoStartEnabled"), "1");
  EXPECT_EQ(Get(s + "autoStartDefaultStartDelay"), "180");
  EXPECT_EQ(Get(s + "autoStartDefaultContinueWhenToolsRun"), "0");
  EXPECT_EQ(Get(s + "defaultVMPath"), "/vms");
  // The two sides use different words for the same level: "idle" in the file is "low" in the tree.
  EXPECT_EQ(Get(s + "ork/priority/grabbed"), "low");
  EXPECT_EQ(Get(s + "generationNo"), "1");
  // Nothing changed in the dictionary, yet the number moves from 1 to 2. It counts reads, not
  // differences, which is what makes an older request recognisable.
  ASSERT_GE(VmdbVmCfg_HostSettingsRead(db_.ctx, &cfg.ops), 0);
  EXPECT_EQ(Get(s + "generationNo"), "2");
}

TEST_F(HostMapTest, HostSettingsWriteRefusesAStaleGenerationAndSetsOnlyWhatChanged) {
  Cfg cfg("# host\nautoStart.DefaultContinueWhenToolsRun = \"false\"\nlockout.editVM = \"true\"\n");
  At(kSettings);
  ASSERT_GE(VmdbVmCfg_HostSettingsRead(db_.ctx, &cfg.ops), 0);
  // A request prepared now, then the settings read again: stale.
  const std::string req = std::string(kHost) + "settingsState/req/#r/val/";
  // The first read left generation 1, so the request is current at this point. The read two lines
  // down raises the number to 2 and makes the 1 stale.
  Set(req + "generationNo", "1");
  Set(req + "lockoutEditVM", "0");
  ASSERT_GE(VmdbVmCfg_HostSettingsRead(db_.ctx, &cfg.ops), 0);
  // The write takes its values from the current path, so moving to the request is what makes it
  // write the request and not the published settings.
  At(req);
  uint8_t changed = 0;
  EXPECT_EQ(VmdbVmCfg_HostSettingsWrite(db_.ctx, &cfg.ops, &changed), VMDB_E_STALE_DATA);
  // A refused write has to leave no trace: the flag, the current path and the dictionary are all
  // as before the call.
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(Here(), req);
  EXPECT_EQ(cfg.Key("lockout.editVM"), "true");

  // The same request with the number brought up to 2 now passes, which shows that the generation
  // alone was the reason for the refusal.
  Set(req + "generationNo", "2");
  ASSERT_GE(VmdbVmCfg_HostSettingsWrite(db_.ctx, &cfg.ops, &changed), 0);
  EXPECT_EQ(changed, 1);
  // The dictionary gives a boolean's text in lower case, while the written file carries it in
  // upper case. Checks through Key() and through Written() therefore expect different spellings.
  EXPECT_EQ(cfg.Key("lockout.editVM"), "false");
  // The memory limit did not change: no key for it.
  EXPECT_EQ(cfg.Key("prefork.useRecommendedLockedMemSize"), "<absent>");
  // The existing line is kept under its own spelling.
  std::string text = cfg.Written();
  // The file spells the key with a capital D, the mapper with a small one. Were the two taken as
  // different keys, the output would hold a second line for the same setting, which the next check
  // rules out.
  EXPECT_NE(text.find("autoStart.DefaultContinueWhenToolsRun = \"false\""), std::string::npos)
      << text;
  EXPECT_EQ(text.find("autoStart.defaultContinueWhenToolsRun"), std::string::npos) << text;

  // An unchanged tree changes nothing.
  At(kSettings);
  // The flag is still 1 from the write above. It is cleared by hand, so the check does not depend
  // on the mapper clearing it.
  changed = 0;
  ASSERT_GE(VmdbVmCfg_HostSettingsRead(db_.ctx, &cfg.ops), 0);
  // This time the published values themselves are written back. They carry the generation of the
  // read just made, so the stale check lets them through.
  ASSERT_GE(VmdbVmCfg_HostSettingsWrite(db_.ctx, &cfg.ops, &changed), 0);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(cfg.Written(), text);
}

TEST_F(HostMapTest, HostSettingsWriteOfANewContinueKeyUsesTheWriterSpelling) {
  {
    // This configuration serves just to fill the tree with defaults. It is gone at the closing
    // brace, while the tree keeps its values for the write into the second, empty configuration.
    Cfg empty;
    At(kSettings);
    ASSERT_GE(VmdbVmCfg_HostSettingsRead(db_.ctx, &empty.ops), 0);
  }
  // Written into a file of its own (as the front end does), the key takes
  // the writer's spelling.
  Cfg cfg;
  Set(std::string(kSettings) + "autoStartDefaultContinueWhenToolsRun", "0");
  // The selector names the branch in use and the number goes beneath it, the same two-step shape
  // that the read produces.
  Set(std::string(kSettings) + "allVMMemoryLimit", "sizeMb");
  Set(std::string(kSettings) + "allVMMemoryLimit/sizeMb", "512");
  uint8_t changed = 0;
  ASSERT_GE(VmdbVmCfg_HostSettingsWrite(db_.ctx, &cfg.ops, &changed), 0);
  std::string text = cfg.Written();
  EXPECT_NE(text.find("autoStart.defaultContinueWhenToolsRun = \"FALSE\""), std::string::npos)
      << text;
  // One selector becomes two keys on the way out: choosing "sizeMb" turns the "recommended" flag
  // off, and the child supplies the 512.
  EXPECT_EQ(cfg.Key("prefork.useRecommendedLockedMemSize"), "false");
  EXPECT_EQ(cfg.Key("prefork.allVMMemoryLimit"), "512");
}

TEST_F(HostMapTest, LockoutPasswordIsReadAndGoesBackUnchangedAndNeverLogged) {
  // A setting like the others, published to the console.
  std::string node = VmdbSchemaListing_Node(db_.db, "/host2/#/settingsState/val/lockoutPassword/");
  EXPECT_NE(node.find(" p1"), std::string::npos) << node;
  // Created before the first read, so the capture covers both the read and the write.
  LogCapture log;
  Cfg cfg("lockout.password = \"s3cr3t-pw\"\nlockout.enabled = \"true\"\n");
  At(kSettings);
  ASSERT_GE(VmdbVmCfg_HostSettingsRead(db_.ctx, &cfg.ops), 0);
  EXPECT_EQ(Get(std::string(kSettings) + "lockoutPassword"), "s3cr3t-pw");
  // A request that leaves the password alone writes it back as it was.
  const std::string req = std::string(kHost) + "settingsState/req/#r/val/";
  // Another setting is changed so that the write has work to do while the test leaves the password
  // node alone.
  Set(req + "lockoutCreateVM", "1");
  At(req);
  uint8_t changed = 0;
  ASSERT_GE(VmdbVmCfg_HostSettingsWrite(db_.ctx, &cfg.ops, &changed), 0);
  EXPECT_EQ(cfg.Key("lockout.password"), "s3cr3t-pw");
  EXPECT_NE(cfg.Written().find("lockout.password = \"s3cr3t-pw\""), std::string::npos);
  // The search is for the secret's value, not for its key, so a log line that merely names the key
  // would pass.
  EXPECT_FALSE(log.Contains("s3cr3t-pw")) << log.Text();
}

TEST_F(HostMapTest, HostSettingsOverTheIpcAccessorSendOnlyWhatChanged) {
  // The bridge's use: the running host configuration read over IPC, a
  // request written back as one batch of changes.
  VmCfgIpcOpsDouble ipc;
  // The arguments run value first, then a printf-style format for the key. Keys are passed through
  // "%s" so that no character in them can act as a format directive.
  Dictionary_SetAnyF(ipc.running, "true", "%s", "lockout.enabled");
  Dictionary_SetAnyF(ipc.running, "90", "%s", "autoStart.defaultStopDelay");
  Dictionary_SetAnyF(ipc.running, "pw", "%s", "lockout.password");
  At(kSettings);
  ASSERT_GE(VmdbVmCfg_HostSettingsRead(db_.ctx, &ipc.ops), 0);
  EXPECT_EQ(Get(std::string(kSettings) + "autoStartDefaultStopDelay"), "90");
  const std::string req = std::string(kHost) + "settingsState/req/#r/val/";
  Set(req + "lockoutEnabled", "0");
  At(req);
  uint8_t changed = 0;
  ASSERT_GE(VmdbVmCfg_HostSettingsWrite(db_.ctx, &ipc.ops, &changed), 0);
  EXPECT_EQ(changed, 1);
  std::vector<std::string> keys;
  // Each change is flattened to "key=text", so a single comparison of the whole list catches a
  // missing change, an extra one and a wrong text.
  for (const auto &c : ipc.changes) keys.push_back(c.key + "=" + c.text);
  // Only the change is sent.
  EXPECT_EQ(keys, (std::vector<std::string>{"lockout.enabled=FALSE"}));
  // The password is looked up in the running configuration after the batch has gone in, so a batch
  // that blanked or dropped it would show here.
  ipc.Apply();
  EXPECT_EQ(std::string(Dictionary_GetText(ipc.running, "lockout.password")), "pw");
}

/*
 * Raw tree.
 */

TEST_F(HostMapTest, RawReadGivesOneElementPerKeyAndLeavesOutKeysThatAreNoPathComponent) {
  // 300 characters are more than a path can hold, so no element can be named after this key. It
  // must be skipped without making the whole read fail.
  std::string longKey(300, 'k');
  Cfg cfg("ide0:0.fileName = \"disk.vmdk\"\nmemsize = \"64\"\nbad/key = \"x\"\n" + longKey +
          " = \"y\"\n");
  // Keys no file line gives, but a running configuration might.
  for (const char *odd : {"odd#key", "../up", "x y", "#", ""})
    Dictionary_SetAnyF(cfg.dict, "z", "%s", odd);
  // Added last on purpose: if one of the odd keys ended the walk instead of being skipped, this
  // one would be missing.
  Dictionary_SetAnyF(cfg.dict, "last", "%s", "after.odd");
  At(kRaw);
  ASSERT_GE(VmdbVmCfg_CfgReadRaw(db_.ctx, &cfg.ops), 0);
  EXPECT_EQ(Here(), kRaw);
  const std::string r = kRaw;
  // An element's name is "#_" followed by the key, and the key is stored again as a child. Dots
  // and colons are ordinary characters in a name; a slash would split the path, which is why
  // "bad/key" and "../up" cannot appear.
  EXPECT_EQ(Get(r + "all/#_ide0:0.fileName/key"), "ide0:0.fileName");
  EXPECT_EQ(Get(r + "all/#_ide0:0.fileName/value"), "disk.vmdk");
  EXPECT_EQ(Get(r + "all/#_memsize/value"), "64");
  // What came after the keys left out still lands.
  EXPECT_EQ(Get(r + "all/#_after.odd/value"), "last");
  // The buffer is input and output at once: it starts as the array pattern, and each call replaces
  // it with the next element's path. That path ends in a slash, so a child's name can be appended
  // to it.
  char path[VMDB_PATH_BUF_SIZE] = "all/#";
  std::vector<std::string> keys;
  while (Vmdb_ChildNext(db_.ctx, path, path) == VMDB_S_OK) keys.push_back(Get(r + path + "key"));
  // Only the key with a slash and the one too long for a path are left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"#", "", "after.odd", "ide0:0.fileName", "memsize",
                                            "odd#key", "x y"}));
}

TEST_F(HostMapTest, RawWriteSetsOnlyTheKeysThatChanged) {
  Cfg cfg("# vm\nmemsize = \"64\"\nlogging = yes # kept as it stands\n");
  // An entry a typed mapping set before (its text form "false").
  Dictionary_SetBoolF(cfg.dict, false, "%s", "typed.key");
  At(kRaw);
  ASSERT_GE(VmdbVmCfg_CfgReadRaw(db_.ctx, &cfg.ops), 0);
  uint8_t changed = 0;
  ASSERT_GE(VmdbVmCfg_CfgWriteRaw(db_.ctx, &cfg.ops, &changed), 0);
  EXPECT_EQ(changed, 0);
  // The comment line, the unquoted value and the trailing remark all survive, because no line was
  // touched. The typed entry was not in the file, so it is appended after a blank line, and its
  // "false" is written as "FALSE".
  EXPECT_EQ(cfg.Written(),
            "# vm\nmemsize = \"64\"\nlogging = yes # kept as it stands\n\ntyped.key = \"FALSE\"\n");
  // Taking an element out of the tree does not delete its key: the final text still has both
  // lines. The raw write sets keys and removes none.
  ASSERT_GE(Vmdb_Unset(db_.ctx, "all/#_logging"), 0);
  ASSERT_GE(Vmdb_Unset(db_.ctx, "all/#_typed.key"), 0);
  Set(std::string(kRaw) + "all/#_memsize/value", "128");
  // A new element needs its key child as well as its value. It ends up as a new line at the end,
  // whereas the changed memsize keeps its place.
  Set(std::string(kRaw) + "all/#_guestOS/key", "guestOS");
  Set(std::string(kRaw) + "all/#_guestOS/value", "linux");
  ASSERT_GE(VmdbVmCfg_CfgWriteRaw(db_.ctx, &cfg.ops, &changed), 0);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(cfg.Written(),
            "# vm\nmemsize = \"128\"\nlogging = yes # kept as it stands\n\ntyped.key = "
            "\"FALSE\"\nguestOS = \"linux\"\n");
}

/*
 * Preferences.
 */

TEST_F(HostMapTest, PreferencesReadAndWrittenBackUnchanged) {
  // The texts are chosen to differ from what the tree will hold: "default" becomes "unused",
  // "Registered" becomes "registered", and "bogus" is no known connection type.
  Cfg cfg(
      "pref.hotkey.control = \"default\"\n"
      "pref.grabOnKeyPress = \"TRUE\"\n"
      "prefork.defaultVMPath = \"/home/u/vms\"\n"
      "pref.view.navBar.type = \"Registered\"\n"
      "pref.cnxType = \"bogus\"\n"
      "webUpdate.checkPeriod = \"weekly\"\n"
      "pref.placement.left = \"40\"\n");
  At(kPrefs);
  ASSERT_GE(VmdbVmCfgReadPrefs(db_.ctx, &cfg.ops), 0);
  const std::string p = kPrefs;
  EXPECT_EQ(Get(p + "mks/hotkey/ctrl"), "unused");
  // There is no key for this modifier, so "down" is the default. The control key above reads
  // "unused" because its text is "default".
  EXPECT_EQ(Get(p + "mks/hotkey/alt"), "down");
  EXPECT_EQ(Get(p + "mks/grabOnKeyPress"), "1");
  EXPECT_EQ(Get(p + "vmui/defaultVMPath"), "path");
  EXPECT_EQ(Get(p + "vmui/defaultVMPath/path"), "/home/u/vms");
  EXPECT_EQ(Get(p + "vmui/view/navBar/type"), "registered");
  EXPECT_EQ(Get(p + "vmui/cnxType"), "local");  // unknown text: left alone
  EXPECT_EQ(Get(p + "vmui/webUpdate/checkPeriod"), "weekly");
  EXPECT_EQ(Get(p + "vmui/placement/left"), "40");
  EXPECT_EQ(Get(p + "vmui/mru/maxItems"), "8");
  uint8_t changed = 0;
  // A plain comparison of texts would see "registered" against "Registered" and "local" against
  // "bogus" and report changes. The write must instead compare the node with what the key reads
  // as.
  ASSERT_GE(VmdbVmCfgWritePrefs(db_.ctx, &cfg.ops, &changed), 0);
  // Nothing changed: every key keeps its text, an unknown one included, and
  // no default is added.
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(cfg.Key("pref.view.navBar.type"), "Registered");
  EXPECT_EQ(cfg.Key("pref.cnxType"), "bogus");
  EXPECT_EQ(cfg.Key("pref.hotkey.control"), "default");
  // A change is written in the mapping's spelling.
  Set(p + "vmui/cnxType", "remote");
  ASSERT_GE(VmdbVmCfgWritePrefs(db_.ctx, &cfg.ops, &changed), 0);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(cfg.Key("pref.cnxType"), "remote");
}

TEST_F(HostMapTest, GrabOnKeyPressSetInTheTreeSurvivesAWriteAndARead) {
  Cfg cfg;
  At(kPrefs);
  ASSERT_GE(VmdbVmCfgReadPrefs(db_.ctx, &cfg.ops), 0);
  Set(std::string(kPrefs) + "mks/grabOnKeyPress", "1");
  uint8_t changed = 0;
  ASSERT_GE(VmdbVmCfgWritePrefs(db_.ctx, &cfg.ops, &changed), 0);
  EXPECT_EQ(cfg.Key("pref.grabOnKeyPress"), "true");
  // The node is set back to 0 first, so the 1 found after the read can have come from the key
  // alone.
  Set(std::string(kPrefs) + "mks/grabOnKeyPress", "0");
  ASSERT_GE(VmdbVmCfgReadPrefs(db_.ctx, &cfg.ops), 0);
  EXPECT_EQ(Get(std::string(kPrefs) + "mks/grabOnKeyPress"), "1");
}

TEST_F(HostMapTest, MruListTakesAtMostMaxItemsAndWritesPathsWithColons) {
  // The limit is 1 but the list names two paths, so the read takes "a" and stops before "b".
  Cfg cfg("pref.guiNbUsedVmList = \"1\"\nprefork.mru.config = \"a:b:\"\n");
  At(std::string(kPrefs) + "vmui/");
  ASSERT_GE(VmdbVmCfgReadMruList(db_.ctx, &cfg.ops), 0);
  const std::string v = std::string(kPrefs) + "vmui/";
  EXPECT_EQ(Get(v + "mru/item/#00000000/filePath"), "a");
  EXPECT_EQ(Vmdb_TestExists(db_.ctx, "mru/item/#00000001"), VMDB_S_FALSE);
  uint8_t changed = 0;
  ASSERT_GE(VmdbVmCfgWriteMruList(db_.ctx, &cfg.ops, &changed), 0);
  // Unchanged: the key still reads as the one item.
  EXPECT_EQ(changed, 0);
  // The tree holds one path, yet "b" is still in the key. The write compares within the limit,
  // finds no difference and leaves the text alone.
  EXPECT_EQ(cfg.Key("prefork.mru.config"), "a:b:");
  Set(v + "mru/item/#00000000/filePath", "c");
  ASSERT_GE(VmdbVmCfgWriteMruList(db_.ctx, &cfg.ops, &changed), 0);
  EXPECT_EQ(changed, 1);
  // After a real change the list is rebuilt from the tree, so "b" is gone. Each path is followed
  // by a colon, the last one included.
  EXPECT_EQ(cfg.Key("prefork.mru.config"), "c:");
}

TEST_F(HostMapTest, MruListOfTwentyPathsKeepsItsOrder) {
  std::string list;
  // Builds "/vm0.vmx:/vm1.vmx:" and so on. Twenty entries reach indexes 16 to 19, hexadecimal 10
  // to 13, where a mistake in numbering or sorting would change the order of the list.
  for (int i = 0; i < 20; ++i) list += "/vm" + std::to_string(i) + ".vmx:";
  Cfg cfg("pref.guiNbUsedVmList = \"20\"\nprefork.mru.config = \"" + list + "\"\n");
  At(std::string(kPrefs) + "vmui/");
  ASSERT_GE(VmdbVmCfgReadMruList(db_.ctx, &cfg.ops), 0);
  uint8_t changed = 0;
  ASSERT_GE(VmdbVmCfgWriteMruList(db_.ctx, &cfg.ops, &changed), 0);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(cfg.Key("prefork.mru.config"), list);
}

TEST_F(HostMapTest, OpenedVMsKeepTheNumbersOfTheirIndexes) {
  Cfg cfg("pref.openedVM.maxNum = \"2\"\npref.openedVM1.present = \"TRUE\"\n");
  const std::string v = std::string(kPrefs) + "vmui/";
  Set(v + "openedVM/#3/path", "/a");
  // Element names are hexadecimal and key numbers decimal, so "#a" has to come out as openedVM10.
  Set(v + "openedVM/#a/path", "/b");
  At(v);
  uint8_t changed = 0;
  ASSERT_GE(VmdbVmCfgWriteOpenedVMs(db_.ctx, &cfg.ops, &changed), 0);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(cfg.Key("pref.openedVM3.path"), "/a");
  EXPECT_EQ(cfg.Key("pref.openedVM3.present"), "true");
  EXPECT_EQ(cfg.Key("pref.openedVM10.path"), "/b");
  // The count is the highest index plus one, 10 + 1 = 11, not the number of machines. With 2 the
  // next read would stop before either machine.
  EXPECT_EQ(cfg.Key("pref.openedVM.maxNum"), "11");
  // A machine without an element is no longer open.
  EXPECT_EQ(cfg.Key("pref.openedVM1.present"), "false");
}

TEST_F(HostMapTest, SeventeenOpenedVMsKeepTheirNumbers) {
  std::string text = "pref.openedVM.maxNum = \"20\"\n";
  for (int i = 0; i < 20; ++i) {
    text += "pref.openedVM" + std::to_string(i) + ".present = \"true\"\n";
    text += "pref.openedVM" + std::to_string(i) + ".path = \"/vm" + std::to_string(i) + "\"\n";
  }
  Cfg cfg(text);
  const std::string v = std::string(kPrefs) + "vmui/";
  At(v);
  ASSERT_GE(VmdbVmCfgReadOpenedVMs(db_.ctx, &cfg.ops), 0);
  // Hexadecimal 10 is 16, so this element must hold the seventeenth machine. Reading the name as
  // decimal would give /vm10.
  EXPECT_EQ(Get(v + "openedVM/#10/path"), "/vm16");
  uint8_t changed = 0;
  ASSERT_GE(VmdbVmCfgWriteOpenedVMs(db_.ctx, &cfg.ops, &changed), 0);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(cfg.Key("pref.openedVM" + std::to_string(i) + ".path"), "/vm" + std::to_string(i));
  }
  EXPECT_EQ(changed, 0);
}

// Found by the fuzz target (corpus openedvm-without-texts): a machine listed
// as open without any text of its own is still an element, so writing the
// list back leaves it open.
TEST_F(HostMapTest, AnOpenedMachineWithoutTextsStaysOpen) {
  // Slots 0 and 1 are empty and slot 2 has nothing but its flag. Without a node for that flag no
  // element would exist, and the write would mark the machine as not open.
  Cfg cfg("pref.openedVM.maxNum = \"3\"\npref.openedVM2.present = \"true\"\n");
  const std::string v = std::string(kPrefs) + "vmui/";
  At(v);
  ASSERT_GE(VmdbVmCfgReadOpenedVMs(db_.ctx, &cfg.ops), 0);
  EXPECT_EQ(Vmdb_TestExists(db_.ctx, "openedVM/#2/present"), VMDB_S_OK);
  uint8_t changed = 0;
  ASSERT_GE(VmdbVmCfgWriteOpenedVMs(db_.ctx, &cfg.ops, &changed), 0);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(cfg.Key("pref.openedVM2.present"), "true");
}

TEST_F(HostMapTest, ListCountsFromTheFileAreClamped) {
  LogCapture log;
  // One count far too large and one below zero. The first must not turn into two billion lookups,
  // and the second reads as 0.
  Cfg cfg(
      "pref.openedVM.maxNum = \"2000000000\"\n"
      "pref.openedVM0.present = \"true\"\npref.openedVM0.path = \"/a\"\n"
      "pref.mruDest.maxItems = \"-5\"\n");
  const std::string v = std::string(kPrefs) + "vmui/";
  At(v);
  ASSERT_GE(VmdbVmCfgReadOpenedVMs(db_.ctx, &cfg.ops), 0);
  EXPECT_EQ(Get(v + "openedVM/#0/path"), "/a");
  // The log has to name the key, so a user can tell which line of the file was not taken at face
  // value.
  EXPECT_TRUE(log.Contains("pref.openedVM.maxNum")) << log.Text();
  ASSERT_GE(VmdbVmCfgReadMruDest(db_.ctx, &cfg.ops), 0);
  EXPECT_EQ(Get(v + "mruDest/maxItems"), "0");
  EXPECT_TRUE(log.Contains("pref.mruDest.maxItems")) << log.Text();
}

TEST_F(HostMapTest, MruDestOfSeventeenEntriesRoundTripsWithoutChange) {
  std::string text = "pref.mruDest.maxItems = \"17\"\n";
  for (int i = 0; i < 17; ++i) {
    std::string n = std::to_string(i);
    text += "pref.mruDest" + n + ".present = \"true\"\n";
    text += "pref.mruDest" + n + ".destString = \"host" + n + "\"\n";
    text += "pref.mruDest" + n + ".user = \"u" + n + "\"\n";
  }
  Cfg cfg(text);
  const std::string v = std::string(kPrefs) + "vmui/";
  At(v);
  ASSERT_GE(VmdbVmCfgReadMruDest(db_.ctx, &cfg.ops), 0);
  EXPECT_EQ(Get(v + "mruDest/item/#10/destString"), "host16");
  // The same position in both notations: "#10" in the element's name, 16 in its index child.
  EXPECT_EQ(Get(v + "mruDest/item/#10/index"), "16");
  uint8_t changed = 0;
  ASSERT_GE(VmdbVmCfgWriteMruDest(db_.ctx, &cfg.ops, &changed), 0);
  EXPECT_EQ(changed, 0);
  // One entry dropped from the tree: it is no longer present (its other
  // keys stay) and the file must be saved.
  ASSERT_GE(Vmdb_Unset(db_.ctx, "mruDest/item/#5"), 0);
  // Entry 5 is now a hole. Entry 16 keeps its number, so the entries after the hole are not moved
  // down to fill it.
  ASSERT_GE(VmdbVmCfgWriteMruDest(db_.ctx, &cfg.ops, &changed), 0);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(cfg.Key("pref.mruDest5.present"), "false");
  EXPECT_EQ(cfg.Key("pref.mruDest5.destString"), "host5");
  EXPECT_EQ(cfg.Key("pref.mruDest16.destString"), "host16");
}

/*
 * Hints.
 */

TEST_F(HostMapTest, HintsReadOnlyHintKeysAnyCase) {
  // "hints.hideAll" has its own node and is not a hint, and "other" has no hint prefix, so two of
  // the four keys become elements. Their ids drop the prefix.
  Cfg cfg("hints.hideAll = \"true\"\nhint.foo = \"TRUE\"\nHINT.bar = \"no\"\nother = \"1\"\n");
  At(kHints);
  ASSERT_GE(VmdbVmCfgReadHints(db_.ctx, cfg.dict), 0);
  EXPECT_EQ(Here(), kHints);
  const std::string h = kHints;
  EXPECT_EQ(Get(h + "hideAll"), "1");
  std::vector<std::string> seen;
  char path[VMDB_PATH_BUF_SIZE] = "hint/#";
  // Elements come back in the order of the configuration, foo before bar, and "no" reads as 0.
  while (Vmdb_ChildNext(db_.ctx, path, path) == VMDB_S_OK) {
    seen.push_back(Get(h + path + "id") + "=" + Get(h + path + "enabled"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"foo=1", "bar=0"}));
}

// A read replaces what an earlier read made: the hints are not listed twice,
// and list items the configuration no longer holds are gone.
TEST_F(HostMapTest, ReadingAgainReplacesHintsAndListItems) {
  Cfg cfg("hint.a = \"true\"\nhint.b = \"false\"\n");
  At(kHints);
  ASSERT_GE(VmdbVmCfgReadHints(db_.ctx, cfg.dict), 0);
  ASSERT_GE(VmdbVmCfgReadHints(db_.ctx, cfg.dict), 0);
  int count = 0;
  ASSERT_GE(Vmdb_CountElements(db_.ctx, "hint/#", &count), 0);
  EXPECT_EQ(count, 2);

  const std::string v = std::string(kPrefs) + "vmui/";
  // The larger configuration is read first. A read that merely overwrote elements would leave
  // numbers 1 and 2 behind, and the counts below would be 3.
  Cfg three("pref.openedVM.maxNum = \"3\"\npref.mruDest.maxItems = \"3\"\n"
            "prefork.mru.config = \"a:b:c:\"\n");
  for (int n = 0; n < 3; ++n) {
    Dictionary_SetAnyF(three.dict, "true", "pref.openedVM%d.present", n);
    Dictionary_SetAnyF(three.dict, "/vm.vmx", "pref.openedVM%d.path", n);
    Dictionary_SetAnyF(three.dict, "true", "pref.mruDest%d.present", n);
  }
  Cfg one("pref.openedVM.maxNum = \"1\"\npref.openedVM0.present = \"true\"\n"
          "pref.openedVM0.path = \"/vm.vmx\"\n"
          "pref.mruDest.maxItems = \"1\"\npref.mruDest0.present = \"true\"\n"
          "prefork.mru.config = \"a:\"\n");
  At(v);
  ASSERT_GE(VmdbVmCfgReadOpenedVMs(db_.ctx, &three.ops), 0);
  ASSERT_GE(VmdbVmCfgReadMruDest(db_.ctx, &three.ops), 0);
  ASSERT_GE(VmdbVmCfgReadMruList(db_.ctx, &three.ops), 0);
  ASSERT_GE(VmdbVmCfgReadOpenedVMs(db_.ctx, &one.ops), 0);
  ASSERT_GE(VmdbVmCfgReadMruDest(db_.ctx, &one.ops), 0);
  ASSERT_GE(VmdbVmCfgReadMruList(db_.ctx, &one.ops), 0);
  for (const char *array : {"openedVM/#", "mruDest/item/#", "mru/item/#"}) {
    ASSERT_GE(Vmdb_CountElements(db_.ctx, array, &count), 0);
    EXPECT_EQ(count, 1) << array;
  }
}

TEST_F(HostMapTest, HintsWriteSetsWhatChangedAndResetMatchesAnyCase) {
  Cfg cfg("hint.a = \"false\"\nHint.B = \"no\"\nhint.c = \"True\"\nhints.hideAll = \"false\"\n");
  At(kHints);
  ASSERT_GE(VmdbVmCfgReadHints(db_.ctx, cfg.dict), 0);
  uint8_t changed = 0;
  ASSERT_GE(VmdbVmCfgWriteHints(db_.ctx, cfg.dict, &changed), 0);
  EXPECT_EQ(changed, 0);
  // "no" already reads as off, which is what the node says, so its text is not normalised to
  // "false".
  EXPECT_EQ(cfg.Key("Hint.B"), "no");
  char path[VMDB_PATH_BUF_SIZE] = "hint/#";
  // The first element is hint.a, the first hint of the configuration, and the check after the
  // write relies on that.
  ASSERT_EQ(Vmdb_ChildNext(db_.ctx, path, path), VMDB_S_OK);
  ASSERT_GE(Vmdb_SetBool(db_.ctx, (std::string(path) + "enabled").c_str(), 1), 0);
  ASSERT_GE(VmdbVmCfgWriteHints(db_.ctx, cfg.dict, &changed), 0);
  EXPECT_EQ(changed, 1);
  EXPECT_TRUE(strcasecmp(cfg.Key("hint.a").c_str(), "true") == 0) << cfg.Key("hint.a");
  // Reset: every hint that is not on, in any case; one already on keeps its
  // text.
  EXPECT_TRUE(VmdbVmCfgResetHints(cfg.dict));
  // "no" counts as not on and is turned to true. The "hints." key has a different prefix and stays
  // as it is.
  EXPECT_TRUE(strcasecmp(cfg.Key("Hint.B").c_str(), "true") == 0);
  EXPECT_EQ(cfg.Key("hint.c"), "True");
  EXPECT_EQ(cfg.Key("hints.hideAll"), "false");
  // With every hint on there is nothing left to set, so the result is false: it reports whether
  // anything changed.
  EXPECT_FALSE(VmdbVmCfgResetHints(cfg.dict));
}

}  // namespace
