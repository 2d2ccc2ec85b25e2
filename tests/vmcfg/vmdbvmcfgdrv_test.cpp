// The VM configuration read and write drivers as a whole: golden
// configuration files read into the tree and written back unchanged
// through both accessors, the removal pass, failures half-way, the changed
// flag, and the faults mended in the drivers' sections.
#include "vmcfg/vmdbvmcfgdrv.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "vmcfg_harness.h"

namespace {

// Builds the directory from the path the compiler saw for this source:
// tests/vmcfg/vmdbvmcfgdrv_test.cpp gives tests/vmcfg/fixtures/. A relative path is resolved
// against the working directory at run time, so the binary then has to start where the compiler
// did.
std::string FixtureDir() {
  std::string file = __FILE__;
  return file.substr(0, file.rfind('/')) + "/fixtures/";
}

class VmCfgDriverTest : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so no test runs against a context
  // that was not set up.
  void SetUp() override { ASSERT_EQ(db_.setupResult, 0); }

  // Hands the driver's result back unchecked: most callers accept zero or more as success, while
  // the half-way failure test compares the exact error.
  VmdbResult Read(CfgUnderTest *cfg, uint32_t hw = 4, const char *path = kCfgPath) {
    return VmdbVmCfg_CfgRead(db_.ctx, path, cfg->Ops(), hw);
  }
  // Settle runs after the driver returns, even on failure, so keys can be looked up straight away.
  // A test that has to see the accessor between the write and Settle must call the driver itself,
  // as the request tree test does.
  VmdbResult Write(CfgUnderTest *cfg, uint8_t *changed, uint32_t hw = 4) {
    VmdbResult ret = VmdbVmCfg_CfgWrite(db_.ctx, kCfgPath, cfg->Ops(), hw, changed);
    cfg->Settle();
    return ret;
  }
  // A fresh tree: every value below the root unset, watcher emptied.
  void Clear() {
    // An assertion that fails in this helper returns from the helper only; the calling test is
    // marked failed but goes on.
    ASSERT_GE(Vmdb_Unset(db_.ctx, kValRoot), 0);
    db_.Changes();
  }
  // A path without a value comes back as the text "<unset>", not as an empty string. Use Exists
  // for elements and set nodes, which need not carry a value.
  std::string Get(const std::string &rel) { return db_.Get(rel); }
  // Whether an element (or a set node) is there.
  bool Exists(const std::string &rel) { return Vmdb_TestExists(db_.ctx, rel.c_str()) == VMDB_S_OK; }

  // googletest builds a new fixture object for each test, so no tree is carried from one test to
  // the next. Within a test the loops over both accessors share this one tree, which is why they
  // call Clear at the start of each round.
  VmCfgDb db_{DeclareVmSchema, kValRoot};
};

/*
 * Golden files.
 */

class VmCfgGoldenTest : public VmCfgDriverTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(VmCfgGoldenTest, ReadIntoTheTreeAndWrittenBackGivesTheSameFile) {
  std::string text = ReadFileBytes(FixtureDir() + GetParam());
  // With an empty text the comparisons below could pass without testing anything, so even
  // empty.vmx has to contain at least one byte.
  ASSERT_FALSE(text.empty());
  std::vector<std::string> trees[2];
  int i = 0;
  for (auto &cfg : BothCfgs(text)) {
    SCOPED_TRACE(cfg->Name());
    // Without this the second accessor would read into the tree the first one built. Reading an
    // unchanged configuration writes nothing, so its change list would be empty and the two trees
    // would compare as different.
    Clear();
    ASSERT_GE(Read(cfg.get()), 0);
    // Taking the change lines also uses them up: the next check expects an empty list from the
    // second read alone. The list of a read into a cleared tree stands for the tree itself, and i
    // must stay below the two slots of the array.
    trees[i++] = ChangeLines(db_);
    // Reading the same configuration again writes nothing.
    ASSERT_GE(Read(cfg.get()), 0);
    EXPECT_EQ(ChangeLines(db_), std::vector<std::string>{});
    // Writing back the tree just read sets no key.
    uint8_t changed = 0;
    // The flag starts at 0 because a write only raises it; a 1 left from earlier would say nothing
    // about this write.
    ASSERT_GE(Write(cfg.get(), &changed), 0);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(ChangeLines(db_), std::vector<std::string>{});
    // The two accessors show an untouched configuration differently. The dictionary is compared
    // byte for byte with the fixture, so order, spacing and letter case count too; the IPC
    // accessor has its list of changes, which must be empty.
    if (auto *dict = dynamic_cast<DictCfg *>(cfg.get())) {
      EXPECT_EQ(dict->Written(), text);
    }
    if (auto *ipc = dynamic_cast<IpcCfg *>(cfg.get())) {
      EXPECT_TRUE(ipc->ipc.changes.empty());
    }
  }
  // Both accessors build the same tree.
  EXPECT_EQ(trees[0], trees[1]);
  // Two empty lists would also be equal, so this makes sure that the reads put something into the
  // tree.
  EXPECT_FALSE(trees[0].empty());
}

// Each name is appended to the fixture directory and becomes a test of its own. A new fixture
// needs only its name here, but must be laid out exactly as the dictionary writes it, or the byte
// comparison fails.
INSTANTIATE_TEST_SUITE_P(Fixtures, VmCfgGoldenTest,
                         ::testing::Values("empty.vmx", "general.vmx", "options.vmx", "scsi.vmx",
                                           "ide.vmx", "network.vmx", "ports.vmx", "folders.vmx",
                                           "isolation.vmx"));

// One golden tree, spelled out: the devices of the storage fixture with
// their names and ordering numbers.
TEST_F(VmCfgDriverTest, StorageFixtureReadsAsTheseDevices) {
  // The IDE lines are added to show that numbering runs on across the buses: after two SCSI disks,
  // ide0:0 becomes Hard Disk 3 with ix 20003, and after two SCSI CD-ROMs, ide1:1 becomes CD-ROM 3
  // with ix 30003. The line added for ide0:0 gives no deviceType, and the device is expected to be
  // a hard disk.
  DictCfg cfg(ReadFileBytes(FixtureDir() + "scsi.vmx") + "ide0:0.present = \"TRUE\"\n" +
              "ide1:1.present = \"TRUE\"\nide1:1.deviceType = \"cdrom-image\"\n");
  ASSERT_GE(Read(&cfg), 0);
  struct Node {
    const char *path;
    const char *value;
  } nodes[] = {
      {"dev/#_scsiCtlr0/name", "SCSI Controller 0"},
      {"dev/#_scsiCtlr0/ix", "150001"},
      {"dev/#_scsiCtlr1/ix", "150002"},
      {"dev/#_scsiCtlr0/class/scsiCtlr/virtualDev", "lsilogic"},
      {"dev/#_scsiCtlr1/class/scsiCtlr/virtualDev", "buslogic"},
      {"dev/#_scsiDev0:0/name", "Hard Disk 1"},
      {"dev/#_scsiDev0:0/ix", "20001"},
      {"dev/#_scsiDev0:0/media", "fixed"},
      {"dev/#_scsiDev0:0/class/scsiDev/subclass/disk/mode", "independent-persistent"},
      {"dev/#_scsiDev0:0/class/scsiDev/subclass/disk/hostif", "file"},
      {"dev/#_scsiDev0:0/class/scsiDev/subclass/disk/hostif/file/flat", "0"},
      {"dev/#_scsiDev0:1/name", "CD-ROM 1"},
      {"dev/#_scsiDev0:1/ix", "30001"},
      {"dev/#_scsiDev0:1/media/removable/startConnected", "0"},
      {"dev/#_scsiDev0:1/class/scsiDev/subclass/cdrom/hostif/image/filePath", "/iso/install.iso"},
      {"dev/#_scsiDev0:2/name", "Generic SCSI"},
      {"dev/#_scsiDev0:2/ix", "100001"},
      {"dev/#_scsiDev0:2/class/scsiDev/subclass/passthru/hostdev", "/dev/sg1"},
      {"dev/#_scsiDev1:3/name", "Hard Disk 2"},
      {"dev/#_scsiDev1:3/class/scsiDev/subclass/disk/hostif", "device"},
      {"dev/#_scsiDev1:4/name", "CD-ROM 2"},
      {"dev/#_scsiDev1:4/ix", "30002"},
      {"dev/#_scsiDev1:4/class/scsiDev/ctlrIx", "1"},
      {"dev/#_scsiDev1:4/class/scsiDev/ix", "4"},
      {"dev/#_scsiDev1:4/class/scsiDev/subclass/cdrom/hostif/device/raw", "1"},
      {"dev/#_scsiDev1:4/class/scsiDev/subclass/cdrom/hostif/device/exclusive", "1"},
      {"dev/#_ideDev0:0/name", "Hard Disk 3"},
      {"dev/#_ideDev0:0/ix", "20003"},
      {"dev/#_ideDev1:1/name", "CD-ROM 3"},
      {"dev/#_ideDev1:1/ix", "30003"},
  };
  for (const Node &n : nodes) EXPECT_EQ(Get(n.path), n.value) << n.path;
  EXPECT_FALSE(Exists("dev/#_floppy0/"));  // floppy0.present is false
}

/*
 * The driver's passes.
 */

TEST_F(VmCfgDriverTest, RemovalPassDropsElementsTheConfigurationNoLongerDefines) {
  // Both reasons for removal are covered: Ethernet1 is switched off in the configuration between
  // the two reads, and console1 is an element that no configuration key stands for.
  DictCfg cfg("Ethernet0.present = \"TRUE\"\nEthernet1.present = \"TRUE\"\n");
  ASSERT_GE(Read(&cfg), 0);
  ASSERT_EQ(Get("dev/#_nic1/name"), "NIC 2");
  // An element the console made under an index that is no fixed device id.
  ASSERT_EQ(db_.Set("dev/#console1/class", "nic"), 0);
  ASSERT_EQ(db_.Set("dev/#console1/name", "extra"), 0);
  // Drops the changes of the first read and of the two sets above, so that the list taken below
  // holds the second read's work only.
  db_.Changes();
  Dictionary_SetBoolF(cfg.dict(), false, "Ethernet1.present");
  ASSERT_GE(Read(&cfg), 0);
  std::vector<std::string> changes = ChangeLines(db_);
  EXPECT_NE(std::find(changes.begin(), changes.end(), "-dev/#console1/"), changes.end());
  EXPECT_NE(std::find(changes.begin(), changes.end(), "-dev/#_nic1/"), changes.end());
  EXPECT_FALSE(Exists("dev/#console1/"));
  EXPECT_FALSE(Exists("dev/#_nic1/"));
  // The surviving card keeps its name and ordering number; removing its neighbour must not
  // renumber it.
  EXPECT_EQ(Get("dev/#_nic0/name"), "NIC 1");
  EXPECT_EQ(Get("dev/#_nic0/ix"), "50001");
  // Relative paths such as dev/#_nic0/ resolve against the context's current path. A read that
  // returned with the path elsewhere would make later calls on the same context act on the wrong
  // nodes.
  EXPECT_EQ(db_.CurrentPath(), kValRoot);
}

TEST_F(VmCfgDriverTest, ReadThatFailsHalfWayLogsTwoLinesAndRemovesNothing) {
  IpcCfg cfg("Ethernet0.present = \"TRUE\"\n");
  ASSERT_GE(Read(&cfg), 0);
  // No configuration key stands for this element, so a read that got as far as the removal pass
  // would delete it. That it is still there below shows that a partial read does not take devices
  // it has not reached for removed ones.
  ASSERT_EQ(db_.Set("dev/#stale/class", "nic"), 0);
  db_.Changes();
  // The peer is gone: a type key gets no answer. The read stops with an
  // error result; the process goes on.
  cfg.ipc.peerGone = true;
  LogCapture log;
  // The floppy reader's error reaches the caller unchanged. Each of the two levels it passes
  // through, the device reader and the driver, logs it once.
  EXPECT_EQ(Read(&cfg), VMDB_E_NO_PEER);
  EXPECT_EQ(log.Count("VmdbVmCfgReadFloppy failed ret = VMDB_E_NO_PEER\n"), 1u);
  EXPECT_EQ(log.Count("VmdbVmCfg_CfgRead failed ret = VMDB_E_NO_PEER\n"), 1u);
  EXPECT_EQ(log.Count("no value for floppy0.fileType"), 1u);
  EXPECT_EQ(Get("dev/#stale/class"), "nic");  // no removal pass
  EXPECT_EQ(Get("dev/#_memory/name"), "Memory");
  EXPECT_EQ(db_.CurrentPath(), kValRoot);

  // Each device reader whose type key goes unanswered stops the same way.
  struct Case {
    // Switching floppy0 off lets the read get beyond the floppy. The configuration above has no
    // floppy0.present key, and its read already stopped at floppy0.fileType, before the other
    // devices had their turn.
    const char *config;
    const char *line;
  } cases[] = {
      {"floppy0.present = \"FALSE\"\nscsi0.present = \"TRUE\"\n", "VmdbVmCfgReadScsiCtlr failed"},
      {"floppy0.present = \"FALSE\"\nscsi0:0.present = \"TRUE\"\n", "VmdbVmCfgReadScsi failed"},
      {"floppy0.present = \"FALSE\"\nide0:0.present = \"TRUE\"\n", "VmdbVmCfgReadIde failed"},
      {"floppy0.present = \"FALSE\"\nEthernet2.present = \"TRUE\"\n", "VmdbVmCfgReadNic failed"},
      {"floppy0.present = \"FALSE\"\nserial0.present = \"TRUE\"\n", "VmdbVmCfgReadSerial failed"},
      {"floppy0.present = \"FALSE\"\nparallel0.present = \"TRUE\"\n", "VmdbVmCfgReadParallel failed"},
  };
  for (const Case &c : cases) {
    IpcCfg gone(c.config);
    gone.ipc.peerGone = true;
    // One capture serves all the cases, so it is emptied to keep the count of 1 tied to the
    // present case.
    log.Clear();
    EXPECT_EQ(Read(&gone), VMDB_E_NO_PEER) << c.line;
    EXPECT_EQ(log.Count(c.line), 1u) << c.line;
  }
}

TEST_F(VmCfgDriverTest, ChangedFlagIsRaisedBySetsAndNeverLowered) {
  for (auto &cfg : BothCfgs(ReadFileBytes(FixtureDir() + "general.vmx"))) {
    SCOPED_TRACE(cfg->Name());
    Clear();
    ASSERT_GE(Read(cfg.get()), 0);
    uint8_t changed = 1;
    ASSERT_GE(Write(cfg.get(), &changed), 0);
    EXPECT_EQ(changed, 1);  // a write never lowers it
    changed = 0;
    ASSERT_EQ(db_.Set("dev/#_memory/class/memory/sizeMb", "512"), 0);
    ASSERT_EQ(db_.Set("annotation", "changed"), 0);
    ASSERT_GE(Write(cfg.get(), &changed), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(cfg->Key("memsize"), "512");
    EXPECT_EQ(cfg->Key("annotation"), "changed");
    // The tree still holds the edited values, but the configuration now agrees with them. The flag
    // stays at 0 because a key is set only where the two differ, not because a value was once
    // edited.
    changed = 0;
    ASSERT_GE(Write(cfg.get(), &changed), 0);
    EXPECT_EQ(changed, 0);
  }
}

TEST_F(VmCfgDriverTest, RemovedDevicesArriveAsPresentFalseAndKeepTheirKeys) {
  const char *text =
      "displayName = \"x\"\nEthernet0.present = \"TRUE\"\nEthernet0.connectionType = \"nat\"\n"
      "serial1.present = \"TRUE\"\nserial1.fileName = \"/dev/ttyS1\"\nmemsize = \"64\"\n";
  for (auto &cfg : BothCfgs(text)) {
    SCOPED_TRACE(cfg->Name());
    Clear();
    ASSERT_GE(Read(cfg.get()), 0);
    // A device can be removed in two ways, by unsetting its element or by setting its present
    // value to 0. Both must end as present = false in the configuration, with the device's other
    // keys left as they were.
    ASSERT_GE(Vmdb_Unset(db_.ctx, "dev/#_nic0/"), 0);
    ASSERT_EQ(db_.Set("dev/#_serial1/present", "0"), 0);
    // The memory and the mouse have no present key: deleting them writes
    // nothing.
    ASSERT_GE(Vmdb_Unset(db_.ctx, "dev/#_memory/"), 0);
    ASSERT_GE(Vmdb_Unset(db_.ctx, "dev/#_mouse/"), 0);
    uint8_t changed = 0;
    ASSERT_GE(Write(cfg.get(), &changed), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(cfg->Key("Ethernet0.present"), "false");
    EXPECT_EQ(cfg->Key("Ethernet0.connectionType"), "nat");
    EXPECT_EQ(cfg->Key("serial1.present"), "false");
    EXPECT_EQ(cfg->Key("serial1.fileName"), "/dev/ttyS1");
    EXPECT_EQ(cfg->Key("memsize"), "64");
  }
}

TEST_F(VmCfgDriverTest, DeviceAddedByTheConsoleIsWrittenUnderItsIndices) {
  for (auto &cfg : BothCfgs("displayName = \"x\"\n")) {
    SCOPED_TRACE(cfg->Name());
    Clear();
    ASSERT_GE(Read(cfg.get()), 0);
    // A new element under a console index, carrying class, indices and
    // class nodes.
    const char *el = "dev/#new1/";
    // An assertion that fails inside the lambda leaves only the lambda, so the later sets still
    // run. The relative path in the message tells which one failed.
    auto set = [&](const std::string &rel, const char *v) {
      ASSERT_EQ(db_.Set(el + rel, v), 0) << rel;
    };
    set("class", "ideDev");
    set("class/ideDev/ctlrIx", "1");
    set("class/ideDev/ix", "1");
    set("class/ideDev/subclass", "cdrom");
    set("class/ideDev/subclass/cdrom/hostif", "image");
    set("class/ideDev/subclass/cdrom/hostif/image/filePath", "/iso/x.iso");
    // The index new1 says nothing about the place of the device: ctlrIx 1 and ix 1 give the key
    // prefix ide1:1, and the subclass cdrom with the hostif image gives the deviceType
    // cdrom-image. No present value was set, yet the device has to be written as present.
    uint8_t changed = 0;
    ASSERT_GE(Write(cfg.get(), &changed), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(cfg->Key("ide1:1.present"), "true");
    EXPECT_EQ(cfg->Key("ide1:1.deviceType"), "cdrom-image");
    EXPECT_EQ(cfg->Key("ide1:1.fileName"), "/iso/x.iso");
    EXPECT_EQ(Get("dev/#new1/media"), "removable");  // set in the tree written
    // Read again: listed under its fixed id, the console's element gone.
    ASSERT_GE(Read(cfg.get()), 0);
    EXPECT_EQ(Get("dev/#_ideDev1:1/class/ideDev/subclass/cdrom/hostif/image/filePath"), "/iso/x.iso");
    EXPECT_FALSE(Exists("dev/#new1/"));
  }
}

// The bridge writes a configuration request's val subtree, a copy that
// reads through to the current tree where the console left it unset.
TEST_F(VmCfgDriverTest, RequestTreeReadsThroughAndWritesOnlyWhatTheConsoleChanged) {
  // The two added lines give the request something to change: memsize goes from 128 to 1024, and
  // Ethernet0 from present to not present. The SCSI devices are there to be left alone.
  std::string text = ReadFileBytes(FixtureDir() + "scsi.vmx") + "memsize = \"128\"\n" +
                     "Ethernet0.present = \"TRUE\"\n";
  for (auto &cfg : BothCfgs(text)) {
    SCOPED_TRACE(cfg->Name());
    Clear();
    ASSERT_GE(Read(cfg.get()), 0);
    const std::string req = "/vm/#t/ork/cfgState/req/#r1/val/";
    ASSERT_GE(Vmdb_Set(db_.watcher, (req + "dev/#_memory/class/memory/sizeMb").c_str(), "1024"), 0);
    ASSERT_GE(Vmdb_Set(db_.watcher, (req + "dev/#_nic0/present").c_str(), "0"), 0);
    // The driver works on the tree below the current path, so moving the path is what makes the
    // write take the request instead of the current configuration tree.
    ASSERT_GE(Vmdb_SetCurrentPath(db_.ctx, req.c_str()), 0);
    uint8_t changed = 0;
    // The driver is called directly, not through the fixture's Write, because the number of
    // changes has to be taken before Settle runs.
    ASSERT_GE(VmdbVmCfg_CfgWrite(db_.ctx, kCfgPath, cfg->Ops(), 4, &changed), 0);
    if (auto *ipc = dynamic_cast<IpcCfg *>(cfg.get())) {
      EXPECT_EQ(ipc->ipc.changes.size(), 2u);  // exactly the two
    }
    cfg->Settle();
    // The path has to return to the root before the next round, whose Read would otherwise fill
    // the request's tree.
    ASSERT_GE(Vmdb_SetCurrentPath(db_.ctx, kValRoot), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(cfg->Key("memsize"), "1024");
    EXPECT_EQ(cfg->Key("Ethernet0.present"), "false");
    // The request holds no SCSI element at all. Reading through finds the device in the current
    // tree; without it, the device would look removed and its controller with it.
    EXPECT_EQ(cfg->Key("scsi0:0.fileName"), "disk0.vmdk");
    ASSERT_GE(Vmdb_Unset(db_.ctx, "/vm/#t/ork/cfgState/req/"), 0);
  }
}

// Console edits of many kinds, written through each accessor: the
// configurations that result hold the same keys with the same values.
TEST_F(VmCfgDriverTest, BothAccessorsEndWithTheSameConfiguration) {
  std::string all = "displayName = \"all\"\n";
  for (const char *f : {"general.vmx", "options.vmx", "scsi.vmx", "ide.vmx", "network.vmx",
                        "ports.vmx", "folders.vmx", "isolation.vmx"}) {
    std::string text = ReadFileBytes(FixtureDir() + f);
    size_t start = 0;
    // Copies line by line, each with its newline. Text after the last newline is not copied, so a
    // fixture has to end with one or its last key is missing from the merged configuration.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = text.substr(start, end - start + 1);
      // The displayName lines are dropped because the merged text already starts with one of its
      // own. The floppy0.present lines go as well, so the merged configuration leaves that key
      // out. The numbers are the lengths of the two prefixes, 11 and 14 characters.
      if (line.compare(0, 11, "displayName") != 0 && line.compare(0, 14, "floppy0.presen") != 0) {
        all += line;
      }
    }
  }
  struct Edit {
    const char *path;
    const char *value;  // null: unset
  };
  // Each script starts from a newly read tree and a new pair of configurations, so edits do not
  // add up from one script to the next. Within a script they run in the order given, which lets a
  // subclass be chosen before the values below it.
  const std::vector<std::vector<Edit>> scripts = {
      // Its devices keep the controller present.
      {{"dev/#_scsiCtlr0/", nullptr}},
      {{"dev/#_scsiDev0:0/present", "0"}, {"dev/#_scsiDev1:3/present", "0"},
       {"dev/#_scsiDev1:4/present", "0"}},
      {{"dev/#_scsiCtlr1/", nullptr}, {"dev/#_scsiCtlr0/class/scsiCtlr/virtualDev", "buslogic"}},
      {{"dev/#_nic0/class/nic/hostif", "bridged"}, {"dev/#_nic1/", nullptr},
       {"dev/#_nic3/class/nic/emulation", "orknet"}},
      {{"dev/#_ideDev0:0/class/ideDev/subclass", "cdrom"},
       {"dev/#_ideDev0:0/class/ideDev/subclass/cdrom/hostif", "image"}},
      {{"dev/#_audio/class/audio/emulation", "sb16"}, {"dev/#_serial0/class/serial/hostif", "file"}},
      {{"sharedFolder/#0/", nullptr}, {"sharedFolder/#5/guestName", "new"}},
      {{"name", "renamed"}, {"priority/grabbed", "low"}, {"undopoint/action", "default"},
       {"guestIsolation/copyDisable", "0"}, {"opt/suspendDirectory", "/s"}},
      {{"dev/#_floppy1/class/floppy/hostif", "image"}, {"dev/#_usbCtlr/", nullptr},
       {"dev/#_parallel1/present", "0"}},
  };
  int n = 0;
  for (const auto &script : scripts) {
    SCOPED_TRACE("script " + std::to_string(n++));
    // Slot 0 holds the dictionary's keys and slot 1 those of the IPC accessor, in the order
    // BothCfgs returns them. The failure text below names them on that basis.
    std::map<std::string, std::string> results[2];
    int i = 0;
    for (auto &cfg : BothCfgs(all)) {
      Clear();
      ASSERT_GE(Read(cfg.get()), 0);
      for (const Edit &e : script) {
        if (e.value == nullptr) {
          ASSERT_GE(Vmdb_Unset(db_.ctx, e.path), 0) << e.path;
        } else {
          ASSERT_GE(db_.Set(e.path, e.value), 0) << e.path;
        }
      }
      uint8_t changed = 0;
      ASSERT_GE(Write(cfg.get(), &changed), 0);
      // Whatever is not a DictCfg is cast to IpcCfg without a check, so a third kind of accessor
      // would need a branch of its own here.
      Dictionary *dict = dynamic_cast<DictCfg *>(cfg.get()) != nullptr
                             ? static_cast<DictCfg *>(cfg.get())->dict()
                             : static_cast<IpcCfg *>(cfg.get())->ipc.running;
      // The lambda captures nothing, so that it can be passed as a plain function pointer; the map
      // to fill travels through the data argument instead. A null value is stored as an empty
      // string.
      auto collect = [](const char *key, const char *value, int, void *data) {
        std::string k = key;
        std::string v = value != nullptr ? value : "";
        // Keys and values are both folded to lower case, because one accessor may keep "TRUE" from
        // the file where the other holds "true". A difference in letter case alone, in a file name
        // for example, therefore goes unnoticed here.
        for (char &c : k) c = static_cast<char>(tolower(c));
        for (char &c : v) c = static_cast<char>(tolower(c));
        (*static_cast<std::map<std::string, std::string> *>(data))[k] = v;
      };
      Dictionary_ForEach(dict, collect, &results[i++], false);
    }
    for (const auto &kv : results[0]) {
      auto other = results[1].find(kv.first);
      EXPECT_TRUE(other != results[1].end() && other->second == kv.second)
          << kv.first << ": dictionary " << kv.second << ", ipc "
          << (other != results[1].end() ? other->second : "<absent>");
    }
    // The loop looks only for the dictionary's keys in the other map. Comparing the sizes catches
    // keys that only the IPC accessor has.
    EXPECT_EQ(results[0].size(), results[1].size());
  }
}

/*
 * Mended faults.
 */

// The controllers' present keys are settled once, after all devices, so
// that both accessors end with the same configuration.
TEST_F(VmCfgDriverTest, ScsiControllerPresenceIsTheSameThroughBothAccessors) {
  struct Case {
    const char *name;
    const char *config;
    // In the first case controller 1 has to be made present and given a type, which it takes from
    // controller 0. In the second its keys already exist, so they stay: it keeps buslogic and does
    // not turn into lsilogic.
    const char *ctlr1Present;
    const char *ctlr1Type;
  } cases[] = {
      // Controller 1 absent: its disk makes it present with controller 0's type.
      {"absent", "scsi0.present = \"TRUE\"\nscsi0.virtualDev = \"lsilogic\"\n", "true", "lsilogic"},
      // Controller 1 present in the configuration, no element in the tree.
      {"present", "scsi0.present = \"TRUE\"\nscsi0.virtualDev = \"lsilogic\"\n"
                  "scsi1.present = \"TRUE\"\nscsi1.virtualDev = \"buslogic\"\n",
       "TRUE", "buslogic"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> results;
    for (auto &cfg : BothCfgs(std::string("displayName = \"x\"\n") + c.config)) {
      SCOPED_TRACE(std::string(c.name) + " " + cfg->Name());
      Clear();
      ASSERT_GE(Read(cfg.get()), 0);
      ASSERT_GE(Vmdb_Unset(db_.ctx, "dev/#_scsiCtlr1/"), 0);
      const char *el = "dev/#_scsiDev1:0/";
      ASSERT_EQ(db_.Set(std::string(el) + "class", "scsiDev"), 0);
      // No ix is set below class/scsiDev, and the disk still has to come out as unit 0, under the
      // scsi1:0 keys checked below.
      ASSERT_EQ(db_.Set(std::string(el) + "class/scsiDev/ctlrIx", "1"), 0);
      ASSERT_EQ(db_.Set(std::string(el) + "class/scsiDev/subclass", "disk"), 0);
      ASSERT_EQ(db_.Set(std::string(el) + "class/scsiDev/subclass/disk/hostif", "file"), 0);
      ASSERT_EQ(db_.Set(std::string(el) + "class/scsiDev/subclass/disk/file", "d.vmdk"), 0);
      uint8_t changed = 0;
      ASSERT_GE(Write(cfg.get(), &changed), 0);
      EXPECT_EQ(changed, 1);
      // Joins the four keys into one line for each accessor, such as "true lsilogic true d.vmdk",
      // so that a single comparison after the loop covers them all.
      results.push_back(cfg->Key("scsi1.present") + " " + cfg->Key("scsi1.virtualDev") + " " +
                        cfg->Key("scsi1:0.present") + " " + cfg->Key("scsi1:0.fileName"));
      EXPECT_TRUE(strcasecmp(cfg->Key("scsi1.present").c_str(), c.ctlr1Present) == 0)
          << cfg->Key("scsi1.present");
      EXPECT_EQ(cfg->Key("scsi1.virtualDev"), c.ctlr1Type);
    }
    // Has to be fatal, since the comparison below indexes both entries.
    ASSERT_EQ(results.size(), 2u);
    // Same values (booleans may differ in the text case of their origin).
    EXPECT_TRUE(strcasecmp(results[0].c_str(), results[1].c_str()) == 0)
        << results[0] << " / " << results[1];
  }
}

TEST_F(VmCfgDriverTest, ScsiControllerWithoutElementOrDevicesBecomesNotPresent) {
  for (auto &cfg : BothCfgs("displayName = \"x\"\nscsi2.present = \"TRUE\"\n")) {
    SCOPED_TRACE(cfg->Name());
    Clear();
    ASSERT_GE(Read(cfg.get()), 0);
    // With its element gone and no device on it, nothing keeps the controller present, although
    // the configuration still says TRUE. In the test above a single disk was enough to keep
    // controller 1.
    ASSERT_GE(Vmdb_Unset(db_.ctx, "dev/#_scsiCtlr2/"), 0);
    uint8_t changed = 0;
    ASSERT_GE(Write(cfg.get(), &changed), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(cfg->Key("scsi2.present"), "false");
  }
}

TEST_F(VmCfgDriverTest, UnknownDiskInterfaceLeavesTheDeviceTypeAlone) {
  const char *text =
      "displayName = \"x\"\nscsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
      "scsi0:0.deviceType = \"plainDisk\"\nscsi0:0.fileName = \"a.pln\"\n"
      "ide0:1.present = \"TRUE\"\nide0:1.deviceType = \"rawDisk\"\nide0:1.fileName = \"b.raw\"\n";
  for (auto &cfg : BothCfgs(text)) {
    SCOPED_TRACE(cfg->Name());
    Clear();
    ASSERT_GE(Read(cfg.get()), 0);
    // Without a hostif the tree no longer says what kind of disk this is. The deviceType has to
    // stay as configured, since writing a default would turn a plainDisk or rawDisk into another
    // type.
    ASSERT_GE(Vmdb_Unset(db_.ctx, "dev/#_scsiDev0:0/class/scsiDev/subclass/disk/hostif"), 0);
    ASSERT_GE(Vmdb_Unset(db_.ctx, "dev/#_ideDev0:1/class/ideDev/subclass/disk/hostif"), 0);
    // A change next to the missing hostif shows that the writer leaves out the deviceType alone
    // and does not skip the whole device.
    ASSERT_EQ(db_.Set("dev/#_ideDev0:1/class/ideDev/subclass/disk/file", "c.raw"), 0);
    uint8_t changed = 0;
    ASSERT_GE(Write(cfg.get(), &changed), 0);
    EXPECT_EQ(cfg->Key("scsi0:0.deviceType"), "plainDisk");
    EXPECT_EQ(cfg->Key("ide0:1.deviceType"), "rawDisk");
    EXPECT_EQ(cfg->Key("ide0:1.fileName"), "c.raw");  // the rest is written
  }
}

TEST_F(VmCfgDriverTest, SoundSwitchedBackToTheVersionDefaultIsWritten) {
  struct Case {
    // The hardware version decides which device an absent key means: es1371 for version 3 and sb16
    // for version 2. The read, the write and the read back must therefore all get the same number.
    uint32_t hw;
    const char *configured;  // sound.virtualDev
    const char *chosen;      // emulation set by the console
    // In the first case the key already says sb16. Leaving it alone because es1371 is the default
    // anyway would bring sb16 back on the next read, so the key must be overwritten. With no key
    // at all the default needs none, and "<absent>" stands for a key that does not exist.
    const char *key;         // sound.virtualDev afterwards
  } cases[] = {
      {3, "sb16", "es1371", "es1371"},  // back to the default: written
      {2, "es1371", "sb16", "sb16"},
      {3, nullptr, "sb16", "sb16"},      // away from the default: written
      {2, nullptr, "es1371", "es1371"},
      {3, nullptr, "es1371", "<absent>"},  // default, no key: none made
      {3, "ES1371", "es1371", "ES1371"},   // reads as the choice already
  };
  for (const Case &c : cases) {
    std::string text = "displayName = \"x\"\nsound.present = \"TRUE\"\n";
    if (c.configured != nullptr) text += std::string("sound.virtualDev = \"") + c.configured + "\"\n";
    for (auto &cfg : BothCfgs(text)) {
      SCOPED_TRACE(std::string(cfg->Name()) + " hw " + std::to_string(c.hw) + " " + c.chosen);
      Clear();
      ASSERT_GE(Read(cfg.get(), c.hw), 0);
      ASSERT_EQ(db_.Set("dev/#_audio/class/audio/emulation", c.chosen), 0);
      uint8_t changed = 0;
      ASSERT_GE(Write(cfg.get(), &changed, c.hw), 0);
      EXPECT_EQ(cfg->Key("sound.virtualDev"), c.key);
      // Reads the result back with the same version. Whether the choice was written or left to the
      // default, the tree has to show what the console chose.
      ASSERT_GE(Read(cfg.get(), c.hw), 0);
      EXPECT_EQ(Get("dev/#_audio/class/audio/emulation"), c.chosen);
    }
  }
}

TEST_F(VmCfgDriverTest, ChoiceTextsReadWithoutCaseAndUnknownOnesSetNothing) {
  // Ethernet0 and serial0 use known choices in odd letter case, which must arrive in the tree's
  // own spelling: "ORKnet" becomes orknet and "HostOnly" becomes hostOnly. Ethernet1 uses two
  // choices the reader does not know.
  const char *text =
      "displayName = \"x\"\nEthernet0.present = \"TRUE\"\nEthernet0.virtualDev = \"ORKnet\"\n"
      "Ethernet0.addressType = \"Static\"\nEthernet0.address = \"00:50:56:01:02:03\"\n"
      "Ethernet0.connectionType = \"HostOnly\"\n"
      "Ethernet1.present = \"TRUE\"\nEthernet1.virtualDev = \"e1000\"\n"
      "Ethernet1.connectionType = \"wireless\"\n"
      "serial0.present = \"TRUE\"\nserial0.fileType = \"PIPE\"\nserial0.pipe.endPoint = \"Client\"\n";
  for (auto &cfg : BothCfgs(text)) {
    SCOPED_TRACE(cfg->Name());
    Clear();
    // Created anew in each round, so the counts below belong to one accessor.
    LogCapture log;
    ASSERT_GE(Read(cfg.get()), 0);  // the load goes on
    EXPECT_EQ(Get("dev/#_nic0/class/nic/emulation"), "orknet");
    EXPECT_EQ(Get("dev/#_nic0/class/nic/addressType"), "static");
    EXPECT_EQ(Get("dev/#_nic0/class/nic/address"), "00:50:56:01:02:03");
    EXPECT_EQ(Get("dev/#_nic0/class/nic/hostif"), "hostOnly");
    EXPECT_EQ(Get("dev/#_nic1/class/nic/emulation"), "<unset>");
    EXPECT_EQ(Get("dev/#_nic1/class/nic/hostif"), "<unset>");
    EXPECT_EQ(Get("dev/#_serial0/class/serial/hostif"), "pipe");
    EXPECT_EQ(Get("dev/#_serial0/class/serial/hostif/pipe/endPoint"), "client");
    // An unknown choice is logged once with its quoted text and its value stays unset. No reader
    // reports a failure, because the rest of the configuration still has to load.
    EXPECT_EQ(log.Count("\"e1000\""), 1u);
    EXPECT_EQ(log.Count("\"wireless\""), 1u);
    EXPECT_EQ(log.Count("failed"), 0u);
  }
}

// Folders keep the numbers their elements are named by: an unchanged list
// is written as it was read, gap included; a removed folder is no longer
// present (its keys kept), and a folder the console adds under an index of
// its own takes the lowest free number, keeping nothing of an older folder
// that had it.
TEST_F(VmCfgDriverTest, SharedFoldersKeepTheirNumbers) {
  // maxNum 3 covers the numbers 0 to 2. Folder 1 is not present but still has keys, so it forms
  // the gap and also shows whether old keys survive or leak into another folder.
  const char *text =
      "displayName = \"x\"\nsharedFolder.maxNum = \"3\"\n"
      "sharedFolder0.present = \"TRUE\"\nsharedFolder0.hostPath = \"/a\"\n"
      "sharedFolder0.guestName = \"a\"\n"
      "sharedFolder1.present = \"FALSE\"\nsharedFolder1.hostPath = \"/secret\"\n"
      "sharedFolder1.guestName = \"old\"\nsharedFolder1.enabled = \"TRUE\"\n"
      "sharedFolder1.expiration = \"session\"\n"
      "sharedFolder2.present = \"TRUE\"\nsharedFolder2.guestName = \"c\"\n"
      "sharedFolder2.writeAccess = \"TRUE\"\n";
  for (auto &cfg : BothCfgs(text)) {
    SCOPED_TRACE(cfg->Name());
    Clear();
    ASSERT_GE(Read(cfg.get()), 0);
    EXPECT_EQ(Get("sharedFolder/#0/hostPath"), "/a");
    EXPECT_EQ(Get("sharedFolder/#2/guestName"), "c");
    EXPECT_FALSE(Exists("sharedFolder/#1/"));
    uint8_t changed = 0;
    ASSERT_GE(Write(cfg.get(), &changed), 0);
    EXPECT_EQ(changed, 0);

    // Folder 0 removed, one added under an index of the console's.
    ASSERT_GE(Vmdb_Unset(db_.ctx, "sharedFolder/#0/"), 0);
    ASSERT_EQ(db_.Set("sharedFolder/#new/guestName", "n"), 0);
    ASSERT_GE(Write(cfg.get(), &changed), 0);
    cfg->Settle();
    EXPECT_EQ(changed, 1);
    // The count is one more than the highest number in use, not the number of folders: folders 0
    // and 2 exist, so it stays 3.
    EXPECT_EQ(cfg->Key("sharedFolder.maxNum"), "3");
    EXPECT_EQ(cfg->Key("sharedFolder0.guestName"), "n");
    // The new folder has no host path, and the "/a" of the former folder 0 has to be cleared. If
    // it stayed, folder "n" would share a directory that nobody chose for it.
    EXPECT_EQ(cfg->Key("sharedFolder0.hostPath"), "");
    EXPECT_TRUE(strcasecmp(cfg->Key("sharedFolder0.present").c_str(), "true") == 0);
    EXPECT_EQ(cfg->Key("sharedFolder1.hostPath"), "/secret");
    EXPECT_EQ(cfg->Key("sharedFolder1.expiration"), "session");
    EXPECT_EQ(cfg->Key("sharedFolder2.guestName"), "c");
    EXPECT_TRUE(strcasecmp(cfg->Key("sharedFolder2.writeAccess").c_str(), "true") == 0);
    // What the tree showed is what the configuration now says.
    Clear();
    ASSERT_GE(Read(cfg.get()), 0);
    EXPECT_EQ(Get("sharedFolder/#0/guestName"), "n");
    EXPECT_EQ(Get("sharedFolder/#2/guestName"), "c");
    EXPECT_FALSE(Exists("sharedFolder/#1/"));

    // Folder 2 removed: no longer present, its keys kept.
    ASSERT_GE(Vmdb_Unset(db_.ctx, "sharedFolder/#2/"), 0);
    ASSERT_GE(Write(cfg.get(), &changed), 0);
    cfg->Settle();
    EXPECT_TRUE(strcasecmp(cfg->Key("sharedFolder2.present").c_str(), "false") == 0);
    EXPECT_EQ(cfg->Key("sharedFolder2.guestName"), "c");
  }
}

TEST_F(VmCfgDriverTest, SharedFolderIndexesAreHexadecimalNumbers) {
  for (auto &cfg : BothCfgs("displayName = \"x\"\n")) {
    SCOPED_TRACE(cfg->Name());
    Clear();
    ASSERT_GE(Read(cfg.get()), 0);
    // Element indexes are hexadecimal while the configuration keys are decimal: #10 is folder 16
    // and #a is folder 10. The index #x is no hexadecimal number, so that folder gets the lowest
    // free one, 0.
    ASSERT_EQ(db_.Set("sharedFolder/#10/guestName", "sixteen"), 0);
    ASSERT_EQ(db_.Set("sharedFolder/#2/guestName", "two"), 0);
    ASSERT_EQ(db_.Set("sharedFolder/#a/guestName", "ten"), 0);
    ASSERT_EQ(db_.Set("sharedFolder/#x/guestName", "free"), 0);
    uint8_t changed = 0;
    ASSERT_GE(Write(cfg.get(), &changed), 0);
    cfg->Settle();
    EXPECT_EQ(cfg->Key("sharedFolder2.guestName"), "two");
    EXPECT_EQ(cfg->Key("sharedFolder10.guestName"), "ten");
    EXPECT_EQ(cfg->Key("sharedFolder16.guestName"), "sixteen");
    EXPECT_EQ(cfg->Key("sharedFolder0.guestName"), "free");
    // Four folders, but the highest number is 16, so the count has to be 17 for a later read to
    // reach it.
    EXPECT_EQ(cfg->Key("sharedFolder.maxNum"), "17");
  }
}

TEST_F(VmCfgDriverTest, SharedFolderCountIsClampedWithALogLine) {
  struct Case {
    const char *maxNum;
    size_t folders;
    bool logged;
  } cases[] = {{"2147483647", 256, true}, {"-4", 0, true}, {"256", 256, false}};
  for (const Case &c : cases) {
    std::string text = std::string("sharedFolder.maxNum = \"") + c.maxNum + "\"\n";
    // Writes more folders than the limit of 256, so that the clamp ends the list and not the lack
    // of keys. For the count of -4 the same keys must all be ignored.
    for (int i = 0; i < 300; ++i) text += "sharedFolder" + std::to_string(i) + ".present = \"TRUE\"\n";
    IpcCfg cfg(text);
    Clear();
    LogCapture log;
    ASSERT_GE(Read(&cfg), 0);
    // Starts at a value no case expects; with 0, a count that was not filled in would pass for the
    // negative maxNum.
    int count = -1;
    ASSERT_GE(Vmdb_CountElements(db_.ctx, "sharedFolder/#", &count), 0);
    EXPECT_EQ(static_cast<size_t>(count), c.folders) << c.maxNum;
    EXPECT_EQ(log.Count("sharedFolder.maxNum"), c.logged ? 1u : 0u) << c.maxNum;
  }
}

TEST_F(VmCfgDriverTest, FolderCountAbsentEmptiesTheGroupAndMouseFileIsCleared) {
  const char *text =
      "displayName = \"x\"\nsharedFolder.maxNum = \"1\"\nsharedFolder0.present = \"TRUE\"\n"
      "mouse.fileName = \"/dev/psaux\"\n";
  for (auto &cfg : BothCfgs(text)) {
    SCOPED_TRACE(cfg->Name());
    Clear();
    ASSERT_GE(Read(cfg.get()), 0);
    ASSERT_TRUE(Exists("sharedFolder/#0/"));
    // A mouse host device without a value clears the key.
    ASSERT_GE(Vmdb_Unset(db_.ctx, "dev/#_mouse/class/mouse/hostdev"), 0);
    uint8_t changed = 0;
    ASSERT_GE(Write(cfg.get(), &changed), 0);
    EXPECT_EQ(changed, 1);
    // The key is set to an empty value and not removed; a missing key would read as "<absent>".
    EXPECT_EQ(cfg->Key("mouse.fileName"), "");
  }
  // Without the count every folder key is ignored.
  IpcCfg uncounted("sharedFolder0.present = \"TRUE\"\nsharedFolder0.hostPath = \"/h\"\n");
  // The tree is deliberately not cleared first. Folder 0 from the last round is still in it, so
  // this read has to remove that element as well as ignore the uncounted keys.
  ASSERT_GE(Read(&uncounted), 0);
  EXPECT_FALSE(Exists("sharedFolder/#0/"));
}

/*
 * Accessor traffic.
 */

// Each get is one round trip to the legacy peer in the bridge.
TEST_F(VmCfgDriverTest, GetsPerFullReadAreBounded) {
  std::string all = "displayName = \"all\"\n";
  for (const char *f : {"general.vmx", "options.vmx", "scsi.vmx", "network.vmx", "ports.vmx",
                        "folders.vmx", "isolation.vmx"}) {
    std::string text = ReadFileBytes(FixtureDir() + f);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = text.substr(start, end - start + 1);
      if (line.compare(0, 11, "displayName") != 0) all += line;
    }
  }
  // Each configuration object is read exactly once, so its counter at the end is the number of
  // gets for one read.
  IpcCfg empty("displayName = \"x\"\n");
  ASSERT_GE(Read(&empty), 0);
  IpcCfg full(all);
  Clear();
  ASSERT_GE(Read(&full), 0);
  // The fixed keys of every section and the present keys of every possible
  // device, plus the keys of the devices present.
  EXPECT_GT(empty.ipc.gets, 150);
  EXPECT_LT(empty.ipc.gets, 260);
  EXPECT_LT(full.ipc.gets, 420);
  printf("gets per read: %d (empty configuration), %d (all fixtures)\n", empty.ipc.gets,
         full.ipc.gets);
  // Stores both counts in googletest's XML report, where they can be compared between runs while
  // still within the bounds.
  RecordProperty("getsEmptyRead", empty.ipc.gets);
  RecordProperty("getsFixtureRead", full.ipc.gets);
}

}  // namespace
