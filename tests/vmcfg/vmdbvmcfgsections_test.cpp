// Every section of the configuration drivers as a table of (key, value,
// node, node value), run in both directions through both accessors: the
// key read into the node, and the node written back into the key.
#include <gtest/gtest.h>
#include <strings.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "vmcfg/vmdbvmcfgdevices.h"
#include "vmcfg/vmdbvmcfggeneral.h"
#include "vmcfg/vmdbvmcfgstorage.h"
#include "vmcfg_harness.h"

namespace {

// The bases are string literals that the preprocessor places side by side, so the compiler joins
// them into one text and a row can add further lines the same way. Each has a displayName, so the
// name does not fall back to the configuration path.
#define BASE "displayName = \"x\"\n"
// A device needs its controller as well, so both are marked present. The rows then address scsi0
// and scsi0:0 without adding anything.
#define SCSI BASE "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
#define IDE BASE "ide0:0.present = \"TRUE\"\n"
#define NIC BASE "Ethernet0.present = \"TRUE\"\n"
#define SOUND BASE "sound.present = \"TRUE\"\n"
#define SERIAL BASE "serial0.present = \"TRUE\"\n"
#define PARALLEL BASE "parallel0.present = \"TRUE\"\n"
// The folder list is read by its count, so a present flag alone would not do: maxNum has to cover
// index 0.
#define FOLDER BASE "sharedFolder.maxNum = \"1\"\nsharedFolder0.present = \"TRUE\"\n"

// Sentinels of the table.
const char *const kUnset = "<unset>";    // node without a value after the read
// As an expected text it also tells the test that the write must report no change.
const char *const kAbsent = "<absent>";  // key left out of the configuration
// A null pointer, not a text, so it has to be tested before the field is handed to a string
// function.
const char *const kNoWrite = nullptr;    // the row has no write direction

// One mapping, used twice. The read direction puts base plus key into the tree and looks at the
// node; the write direction starts from the base without the key, sets the node and looks at the
// key. Keeping both in one row shows at a glance where they are not mirror images.
struct Row {
  // Must supply whatever makes the node exist, such as a present device, but not the key under
  // test, since the write direction has to find that key missing.
  const char *base;       // the configuration around the key
  const char *key;
  const char *value;      // its text
  // Elements carry the device in their name, for example "dev/#_scsiDev0:0/". Where a node is a
  // selector, the path goes on through the chosen branch, as in "hostif/device/hostdev".
  const char *node;       // relative to the value tree's root
  // Also the input of the write direction, so a row whose read gives a marker instead of a value
  // has to be marked as having no write.
  const char *nodeValue;  // what the read gives
  // What the key holds after the node, set to nodeValue in a tree read from
  // the base alone, is written back (the value itself when "=").
  const char *written;
  // The default lets most rows leave this out. It is needed where a key has an older or
  // differently spelled twin: "scsi0:0.name" is read into the disk's file, but the same node is
  // written to "scsi0:0.fileName".
  const char *writtenKey = nullptr;  // when the writer names another key
};

// Rows where the two directions differ deserve the most care. "Mouse Systems" reads as "msc" and
// is written as "mousesystems"; a floppy's "file" reads as "image" and goes back as "file";
// "WinXP" and "whistler" both read as "winXPHome" and are written under that name. Rows ending in
// "<absent>", such as nvram, are read into the node but must not produce a key when the node is
// set. Rows without a write direction mostly show defaults and derived values, such as memsize
// "abc" giving 32.
const Row kRows[] = {
    // Misc.
    {BASE, "guestOS", "linux", "guestOS", "linux", "="},
    {BASE, "guestOS", "WinXP", "guestOS", "winXPHome", "winXPHome"},
    {BASE, "guestOS", "whistler", "guestOS", "winXPHome", "winXPHome"},
    {BASE, "guestOS", "nt4", "guestOS", "winNT", "winNT"},
    {BASE, "guestOS", "win2000", "guestOS", "win2000Pro", "win2000Pro"},
    {BASE, "annotation", "a note", "annotation", "a note", "="},
    {BASE, "uuid.location", "56 4d", "uuid/location", "56 4d", "="},
    {BASE, "uuid.bios", "56 4e", "uuid/bios", "56 4e", "="},
    {BASE, "log.fileName", "x.log", "logFileName", "x.log", "="},
    {BASE, "nvram", "my.nvram", "nvramFileName", "my.nvram", kAbsent},
    {BASE, "migrate.hostlog", "m.log", "migrateHostlog", "m.log", "="},
    {BASE, "autostart", "TRUE", "autostart", "poweron", "poweron"},
    {BASE, "autostart", "softpoweron", "autostart", "softpoweron", "="},
    {BASE, "autostop", "softpoweroff", "autostop", "softpoweroff", "="},
    {BASE, "autostart.order", "4", "autostartOrder", "4", "="},
    {BASE, "autostop.order", "5", "autostopOrder", "5", "="},
    {BASE, "autostart.delay", "30", "autostartDelay", "30", "="},
    {BASE, "autostop.delay", "40", "autostopDelay", "40", "="},
    {BASE, "autostartContinueWhenToolsRun", "FALSE", "autostartContinueWhenToolsRun", "0", "="},
    // Options.
    {BASE, "redoLogDir", "/redo", "opt/redoLogDir", "/redo", "="},
    {BASE, "gui.exitAtPowerOff", "TRUE", "opt/exitAtPowerOff", "1", "="},
    {BASE, "gui.exitOnCLIHLT", "TRUE", "opt/exitOnCliHlt", "1", "="},
    {BASE, "gui.fullScreenAtPowerOn", "TRUE", "opt/fullScreenAtPowerOn", "1", "="},
    {BASE, "gui.powerOnAtStartup", "TRUE", "opt/powerOnAtStartup", "1", "="},
    {BASE, "logging", "FALSE", "opt/enableLogging", "0", "="},
    {BASE, "debug", "TRUE", "opt/runWithDebugInfo", "1", "="},
    {BASE, "hard-disk.enableIBR", "TRUE", "opt/hideTypeOfReadOnlyPartitions", "1", "="},
    {BASE, "fullScreenSwitch.directKey", "0x38", "opt/kvmDirectKey", "0x38", kAbsent},
    {BASE, "disable_acceleration", "TRUE", "opt/disableAcceleration", "1", "="},
    {BASE, "gui.restricted", "TRUE", "opt/guiRestricted", "1", "="},
    {BASE, "resume.repeatable", "TRUE", "opt/legacyRepeatableResume", "1", "="},
    {BASE, "suspend.Directory", "/susp", "opt/suspendDirectory", kUnset, kNoWrite},
    {BASE, "checkpoint.cptConfigName", "CPT", "opt/checkpointCptConfigName", kUnset, kNoWrite},
    // Priority, undo point, tool scripts, power types.
    {BASE, "priority.grabbed", "idle", "priority/grabbed", "low", "idle"},
    {BASE, "priority.ungrabbed", "high", "priority/ungrabbed", "high", "="},
    {BASE, "priority.ungrabbed", "bogus", "priority/ungrabbed", "normal", kNoWrite},
    {BASE, "undopoint.protected", "TRUE", "undopoint/protected", "1", "="},
    {BASE, "undopoint.disableSnapshots", "TRUE", "undopoint/disabled", "1", "="},
    {BASE, "undopoint.action", "autoCommit", "undopoint/action", "autoCommit", "="},
    {BASE, "undopoint.action", "PROMPT", "undopoint/action", "prompt", "prompt"},
    {BASE, "toolScripts.afterPowerOn", "TRUE", "toolScripts/afterPowerOn", "1", "="},
    {BASE, "toolScripts.afterResume", "TRUE", "toolScripts/afterResume", "1", "="},
    {BASE, "toolScripts.beforeSuspend", "TRUE", "toolScripts/beforeSuspend", "1", "="},
    {BASE, "toolScripts.beforePowerOff", "TRUE", "toolScripts/beforePowerOff", "1", "="},
    {BASE, "powerType.powerOff", "hard", "powerType/powerOff", "hard", "="},
    {BASE, "powerType.powerOn", "default", "powerType/powerOn", "default", "="},
    {BASE, "powerType.suspend", "HARD", "powerType/suspend", "hard", "hard"},
    {BASE, "powerType.reset", "whatever", "powerType/reset", "default", kNoWrite},
    // Guest isolation.
    {BASE, "isolation.tools.dnd.disable", "TRUE", "guestIsolation/dndDisable", "1", "="},
    {BASE, "isolation.tools.getMhz.disable", "TRUE", "guestIsolation/getMhzDisable", "1", "="},
    {BASE, "isolation.tools.ACPI.disable", "TRUE", "guestIsolation/ACPIDDisable", "1", "="},
    {BASE, "isolation.tools.setGuiOptions.disable", "TRUE", "guestIsolation/setGuiOptionsDisable",
     "1", "=", "isolation.tools.setGUIOptions.disable"},
    {BASE, "isolation.tools.vmdbpipeSend.disable", "TRUE", "guestIsolation/vmdbpipeSendDisable",
     "1", "="},
    {BASE, "isolation.monitor.control.disable", "FALSE", "guestIsolation/monitorControlDisable",
     "0", "="},
    // Shared folders.
    {FOLDER, "sharedFolder0.hostPath", "/h", "sharedFolder/#0/hostPath", "/h", "="},
    {FOLDER, "sharedFolder0.guestName", "g", "sharedFolder/#0/guestName", "g", "="},
    {FOLDER, "sharedFolder0.enabled", "TRUE", "sharedFolder/#0/enabled", "1", "="},
    {FOLDER, "sharedFolder0.readAccess", "TRUE", "sharedFolder/#0/readAccess", "1", "="},
    {FOLDER, "sharedFolder0.writeAccess", "TRUE", "sharedFolder/#0/writeAccess", "1", "="},
    {FOLDER, "sharedFolder0.expiration", "session", "sharedFolder/#0/expiration", "session", "="},
    {FOLDER, "sharedFolder0.expiration", "Session", "sharedFolder/#0/expiration", "session",
     "session"},
    // Memory and mouse.
    {BASE, "memsize", "512", "dev/#_memory/class/memory/sizeMb", "512", "="},
    {BASE, "memsize", "abc", "dev/#_memory/class/memory/sizeMb", "32", kNoWrite},
    {BASE, "usb.generic.autoconnect", "maybe", "dev/#_usbCtlr/class/usbCtlr/autoconnectDevices",
     "1", kNoWrite},
    {BASE, "mouse.hostType", "Microsoft serial", "dev/#_mouse/class/mouse/hostType", "mss", "mss"},
    {BASE, "mouse.hostType", "PS/2", "dev/#_mouse/class/mouse/hostType", "ps2", "ps2"},
    {BASE, "mouse.hostType", "Mouse Systems", "dev/#_mouse/class/mouse/hostType", "msc",
     "mousesystems"},
    {BASE, "mouse.fileName", "/dev/psaux", "dev/#_mouse/class/mouse/hostdev", "/dev/psaux", "="},
    // SCSI controllers and devices.
    {SCSI, "scsi0.virtualDev", "lsilogic", "dev/#_scsiCtlr0/class/scsiCtlr/virtualDev", "lsilogic",
     "="},
    {SCSI, "scsi0.virtualDev", "LsiLogic", "dev/#_scsiCtlr0/class/scsiCtlr/virtualDev", "LsiLogic",
     kAbsent},
    {SCSI, "scsi0.sharedBus", "physical", "dev/#_scsiCtlr0/class/scsiCtlr/sharedBus", "physical",
     "="},
    {SCSI, "scsi0.sharedBus", "shared", "dev/#_scsiCtlr0/class/scsiCtlr/sharedBus", "shared",
     kAbsent},
    {SCSI, "scsi0:0.fileName", "d.vmdk", "dev/#_scsiDev0:0/class/scsiDev/subclass/disk/file",
     "d.vmdk", "="},
    {SCSI, "scsi0:0.name", "n.vmdk", "dev/#_scsiDev0:0/class/scsiDev/subclass/disk/file", "n.vmdk",
     "=", "scsi0:0.fileName"},
    {SCSI, "scsi0:0.writeThrough", "TRUE", "dev/#_scsiDev0:0/class/scsiDev/subclass/disk/writethru",
     "1", "="},
    {SCSI, "scsi0:0.mode", "nonpersistent", "dev/#_scsiDev0:0/class/scsiDev/subclass/disk/mode",
     "nonpersistent", "="},
    {SCSI, "scsi0:0.deviceType", "rawDisk", "dev/#_scsiDev0:0/class/scsiDev/subclass/disk/hostif",
     "device", "="},
    {SCSI, "scsi0:0.deviceType", "plainDisk",
     "dev/#_scsiDev0:0/class/scsiDev/subclass/disk/hostif/file/flat", "1", "="},
    // A drive without a host interface keeps its type key.
    {SCSI, "scsi0:0.deviceType", "cdrom-image", "dev/#_scsiDev0:0/class/scsiDev/subclass", "cdrom",
     kAbsent},
    {SCSI, "scsi0:0.deviceType", "scsi-passthru", "dev/#_scsiDev0:0/class/scsiDev/subclass",
     "passthru", "="},
    {SCSI, "scsi0:0.deviceType", "scsi-cdrom", "dev/#_scsiDev0:0/name", "CD-ROM 1", kNoWrite},
    {SCSI, "scsi0:0.deviceType", "scsi-cdrom",
     "dev/#_scsiDev0:0/class/scsiDev/subclass/cdrom/hostif/device/raw", "0", kNoWrite},
    {SCSI, "scsi0:0.startConnected", "FALSE", "dev/#_scsiDev0:0/media/removable/startConnected",
     "<err -19>", kNoWrite},  // a disk has fixed media
    // IDE devices.
    {IDE, "ide0:0.fileName", "i.vmdk", "dev/#_ideDev0:0/class/ideDev/subclass/disk/file", "i.vmdk",
     "="},
    {IDE, "ide0:0.deviceType", "rawDisk", "dev/#_ideDev0:0/class/ideDev/subclass/disk/hostif",
     "device", "="},
    {IDE, "ide0:0.deviceType", "cdrom-raw",
     "dev/#_ideDev0:0/class/ideDev/subclass/cdrom/hostif/device/raw", "1", kNoWrite},
    {IDE, "ide0:0.deviceType", "scsi-passthru", "dev/#_ideDev0:0/class/ideDev/subclass", "cdrom",
     kNoWrite},
    {IDE, "ide0:0.mode", "append", "dev/#_ideDev0:0/class/ideDev/subclass/disk/mode", "append",
     "="},
    {IDE, "ide0:0.deviceType", "ata-hardDisk", "dev/#_ideDev0:0/media", "fixed", kNoWrite},
    // Floppy drives.
    {BASE, "floppy0.fileName", "/dev/fd2",
     "dev/#_floppy0/class/floppy/hostif/device/hostdev", "/dev/fd2", "="},
    {BASE, "floppy0.fileType", "file", "dev/#_floppy0/class/floppy/hostif", "image", "file",
     "floppy0.fileType"},
    {BASE, "floppy0.startConnected", "FALSE", "dev/#_floppy0/media/removable/startConnected", "0",
     "="},
    {BASE, "floppy0.allowGuestConnectionControl", "FALSE",
     "dev/#_floppy0/media/removable/allowGuestConnectionControl", "0", "="},
    {BASE, "floppy1.present", "TRUE", "dev/#_floppy1/name", "Floppy 2", kNoWrite},
    {BASE, "floppy1.present", "TRUE", "dev/#_floppy1/class/floppy/hostif/device/hostdev",
     "/dev/fd1", kNoWrite},
    // Network adapters.
    {NIC, "Ethernet0.connectionType", "hostonly", "dev/#_nic0/class/nic/hostif", "hostOnly", "="},
    {NIC, "Ethernet0.connectionType", "NAT", "dev/#_nic0/class/nic/hostif", "nat", "nat"},
    {NIC, "Ethernet0.connectionType", "monitor_dev", "dev/#_nic0/class/nic/hostif", "monitor_dev",
     "="},
    {NIC "Ethernet0.connectionType = \"custom\"\n", "Ethernet0.vnet", "/dev/tarnu1",
     "dev/#_nic0/class/nic/hostif/custom/tarnu", "/dev/tarnu1", "="},
    {NIC, "Ethernet0.virtualDev", "orknet", "dev/#_nic0/class/nic/emulation", "orknet", "="},
    {NIC, "Ethernet0.devName", "tarnu2", "dev/#_nic0/class/nic/devName", "tarnu2", "="},
    {NIC, "Ethernet0.devName", "eth0", "dev/#_nic0/class/nic/devName", "eth0", kAbsent},
    {NIC, "Ethernet0.networkName", "lab", "dev/#_nic0/class/nic/networkName", "lab", "="},
    {NIC, "Ethernet0.features", "3", "dev/#_nic0/class/nic/features", "3", kAbsent},
    {NIC "Ethernet0.addressType = \"static\"\n", "Ethernet0.address", "00:50:56:00:00:09",
     "dev/#_nic0/class/nic/address", "00:50:56:00:00:09", "="},
    {NIC "Ethernet0.addressType = \"generated\"\n", "Ethernet0.generatedAddress",
     "00:0c:29:00:00:01", "dev/#_nic0/class/nic/address", "00:0c:29:00:00:01", "="},
    {NIC, "Ethernet0.addressType", "zelt", "dev/#_nic0/class/nic/addressType", "zelt", "="},
    {NIC, "Ethernet0.addressType", "other", "dev/#_nic0/class/nic/addressType", "none", kNoWrite},
    {NIC, "Ethernet0.startConnected", "FALSE", "dev/#_nic0/media/removable/startConnected", "0",
     "="},
    {BASE, "Ethernet0.present", "TRUE", "dev/#_nic0/ix", "50001", kNoWrite},
    // USB and sound.
    {BASE, "usb.generic.autoconnect", "FALSE", "dev/#_usbCtlr/class/usbCtlr/autoconnectDevices",
     "0", "="},
    {BASE, "usb.present", "FALSE", "dev/#_usbCtlr/class", kUnset, kNoWrite},
    {SOUND, "sound.virtualDev", "sb16", "dev/#_audio/class/audio/emulation", "sb16", "="},
    {SOUND, "sound.fileName", "/dev/dsp2", "dev/#_audio/class/audio/emulation/es1371/hostdev",
     "/dev/dsp2", "="},
    {SOUND "sound.virtualDev = \"sb16\"\n", "sound.device", "/dev/dsp3",
     "dev/#_audio/class/audio/emulation/sb16/hostdev", "/dev/dsp3", "="},
    {SOUND, "sound.allowGuestConnectionControl", "FALSE",
     "dev/#_audio/media/removable/allowGuestConnectionControl", "0", "="},
    // Serial and parallel ports.
    {SERIAL, "serial0.fileName", "/dev/ttyS0", "dev/#_serial0/class/serial/hostif/device/hostdev",
     "/dev/ttyS0", "="},
    {SERIAL, "serial0.fileType", "file", "dev/#_serial0/class/serial/hostif", "file", "="},
    {SERIAL, "serial0.fileType", "pipe", "dev/#_serial0/class/serial/hostif", "pipe", "="},
    {SERIAL "serial0.fileType = \"pipe\"\n", "serial0.pipe.endPoint", "client",
     "dev/#_serial0/class/serial/hostif/pipe/endPoint", "client", "="},
    {SERIAL "serial0.fileType = \"pipe\"\n", "serial0.tryNoRxLoss", "TRUE",
     "dev/#_serial0/class/serial/hostif/pipe/tryNoRxLoss", "1", "="},
    {SERIAL "serial0.fileType = \"file\"\n", "serial0.fileName", "com.log",
     "dev/#_serial0/class/serial/hostif/file/filePath", "com.log", "="},
    {SERIAL, "serial0.yieldOnMsrRead", "TRUE", "dev/#_serial0/class/serial/yieldCpuOnPoll", "1",
     "="},
    {SERIAL, "serial0.fileType", "socket", "dev/#_serial0/class/serial/hostif", kUnset, kNoWrite},
    {PARALLEL, "parallel0.bidirectional", "FALSE",
     "dev/#_parallel0/class/parallel/hostif/device/bidirectional", "0", "="},
    {PARALLEL, "parallel0.fileName", "/dev/lp0",
     "dev/#_parallel0/class/parallel/hostif/device/hostdev", "/dev/lp0", "="},
    {PARALLEL, "parallel0.fileType", "file", "dev/#_parallel0/class/parallel/hostif", "file", "="},
    {BASE, "parallel0.present", "TRUE", "dev/#_parallel0/name", "Parallel 1", kNoWrite},
};

// The parameter is the index of a row, not the row itself. Each row thus runs as a test of its own
// with a fresh database, and a failure in one does not hide the others.
class VmCfgSectionTest : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override { ASSERT_EQ(db_.setupResult, 0); }
  // Opened with the value tree's root as its path, because the nodes in the table are relative to
  // that root.
  VmCfgDb db_{DeclareVmSchema, kValRoot};
};

// gtest identifies a case just by its number, so this text is what tells a reader which mapping
// failed.
std::string Describe(const Row &r) { return std::string(r.key) + "=" + r.value + " <-> " + r.node; }

TEST_P(VmCfgSectionTest, KeyIntoNodeAndBack) {
  const Row &row = kRows[GetParam()];
  SCOPED_TRACE(Describe(row));
  // The key is added after the base as one more line. For the first row the text is displayName =
  // "x" followed by guestOS = "linux".
  std::string withKey = std::string(row.base) + row.key + " = \"" + row.value + "\"\n";
  // The same text is offered through the dictionary accessor and the IPC accessor. Both must give
  // the same node, so a mapping that works over one of them alone fails here.
  for (auto &cfg : BothCfgs(withKey)) {
    SCOPED_TRACE(cfg->Name());
    // The database is shared by both passes. Clearing the tree makes sure that the value found was
    // put there by this read and not by the accessor tried before.
    ASSERT_GE(Vmdb_Unset(db_.ctx, kValRoot), 0);
    // The 4 is the hardware version, which the tests below pass as "hw". Defaults can depend on
    // it, so the read and the write of one row use the same number.
    ASSERT_GE(VmdbVmCfg_CfgRead(db_.ctx, kCfgPath, cfg->Ops(), 4), 0);
    // Reading goes through the whole configuration, not through one section, so a later section
    // that overwrote the node would be noticed as well.
    EXPECT_EQ(db_.Get(row.node), row.nodeValue);
  }
  // Has to stand before the strcmp below, which must not be given a null pointer.
  if (row.written == kNoWrite) return;
  // Fresh configurations made from the base alone. The key under test is missing at first, so
  // finding it afterwards proves that the write created it.
  for (auto &cfg : BothCfgs(row.base)) {
    SCOPED_TRACE(cfg->Name());
    ASSERT_GE(Vmdb_Unset(db_.ctx, kValRoot), 0);
    // The write needs a complete tree, so the base is read first and one node is then changed.
    // Everything else matches the configuration and should add nothing.
    ASSERT_GE(VmdbVmCfg_CfgRead(db_.ctx, kCfgPath, cfg->Ops(), 4), 0);
    // Setting a selector switches the branch: "device" on a disk's hostif, for example, must come
    // back as the device type "rawDisk".
    ASSERT_GE(db_.Set(row.node, row.nodeValue), 0);
    uint8_t changed = 0;
    ASSERT_GE(VmdbVmCfg_CfgWrite(db_.ctx, kCfgPath, cfg->Ops(), 4, &changed), 0);
    // Comes before the key is looked up. Over IPC a write is a list of changes, and those have to
    // reach the configuration before it can be asked for the result.
    cfg->Settle();
    // "=" stands for the row's own value, so the usual case need not repeat the text: memsize
    // "512" expects "512", while autostart "TRUE" names "poweron" explicitly.
    std::string expected = strcmp(row.written, "=") == 0 ? row.value : row.written;
    std::string got = cfg->Key(row.writtenKey != nullptr ? row.writtenKey : row.key);
    // Booleans come back in the accessor's own spelling.
    EXPECT_TRUE(strcasecmp(got.c_str(), expected.c_str()) == 0) << got << " / " << expected;
    // A key that is left out must also leave the flag at 0, otherwise the caller would save a file
    // in which nothing differs. In every other row the new key counts as a change.
    EXPECT_EQ(changed, expected == kAbsent ? 0 : 1);
  }
}

// The range ends before its upper bound, so it covers each index of the table, and a new row is
// picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Rows, VmCfgSectionTest, ::testing::Range<size_t>(0, std::size(kRows)));

// A tree read and written back unchanged leaves the configuration as it
// was, byte for byte: keys whose text the mapping reads loosely (another
// case, a synonym, a value it does not know, a number or a boolean it
// cannot parse, a folder list with a gap) keep their text, and no key is
// added.
TEST(VmCfgSectionRewrite, AnUnchangedTreeKeepsEveryKeyAsItWas) {
  // Each text holds at least one value that the tree cannot give back literally or a key it does
  // not represent. For example, autostart "TRUE" reads as "poweron", and writing that word back
  // would alter the file although the user changed nothing. In the folder list, index 1 is
  // missing, so renumbering 0 and 2 would show too.
  const char *const configs[] = {
      IDE "ide0:0.deviceType = \"cdrom-weird\"\n",
      IDE "ide0:0.deviceType = \"ATA-HARDDISK\"\nide0:0.mode = \"bogus\"\n",
      SCSI "scsi0:0.deviceType = \"cdrom-image\"\nscsi0:0.clientDevice = \"TRUE\"\n",
      SCSI "scsi0:0.name = \"n.vmdk\"\n",
      SCSI "scsi0:0.deviceType = \"RawDisk\"\nscsi0.virtualDev = \"LsiLogic\"\n",
      BASE "scsi1:2.present = \"TRUE\"\n",
      BASE "floppy0.fileType = \"tape\"\n",
      BASE "floppy0.fileType = \"FILE\"\nfloppy0.fileName = \"a.flp\"\n",
      BASE "autostart = \"resume\"\nautostop = \"maybe\"\n",
      BASE "autostart = \"TRUE\"\nundopoint.action = \"Keep\"\n",
      BASE "guestOS = \"winXP\"\n",
      BASE "mouse.hostType = \"intellimouseps2\"\n",
      BASE "mouse.hostType = \"weird\"\n",
      BASE "priority.grabbed = \"idle\"\npriority.ungrabbed = \"bogus\"\n",
      BASE "powerType.suspend = \"HARD\"\n",
      BASE "memsize = \"abc\"\nautostart.delay = \"0x1e\"\n",
      BASE "gui.exitAtPowerOff = \"maybe\"\nlogging = \"yes\"\n",
      NIC "Ethernet0.networkName = \"\"\n",
      NIC "Ethernet0.connectionType = \"Bridged\"\nEthernet0.virtualDev = \"VLANCE\"\n"
          "Ethernet0.addressType = \"Static\"\nEthernet0.address = \"00:50:56:01:02:03\"\n",
      NIC "Ethernet0.connectionType = \"custom\"\nEthernet0.addressType = \"ZELT\"\n",
      SERIAL "serial0.fileType = \"PIPE\"\nserial0.pipe.endPoint = \"Client\"\n",
      PARALLEL "parallel0.fileType = \"Device\"\nparallel0.bidirectional = \"no\"\n",
      SOUND "sound.virtualDev = \"SB16\"\n",
      SOUND "sound.virtualDev = \"ES1371\"\n",
      BASE "sharedFolder.maxNum = \"3\"\nsharedFolder0.present = \"TRUE\"\n"
           "sharedFolder0.hostPath = \"/a\"\nsharedFolder2.present = \"TRUE\"\n"
           "sharedFolder2.hostPath = \"/c\"\nsharedFolder2.expiration = \"SESSION\"\n",
      "memsize = \"64\"\n",  // no displayName: the name is the path
  };
  // One database serves all the configurations, which is why the tree is cleared before each read
  // below.
  VmCfgDb db(DeclareVmSchema, kValRoot);
  ASSERT_EQ(db.setupResult, 0);
  for (const char *config : configs) {
    SCOPED_TRACE(config);
    // Two versions, because the hardware version changes what an absent key reads as. Sound, for
    // one, has another default above version 2, and neither default may end up in the file.
    for (uint32_t hw : {2u, 4u}) {
      // Both are built anew for each version, so a change made under version 2 could not be
      // mistaken for the starting point under version 4.
      DictCfg dict(config);
      IpcCfg ipc(config);
      // The list's type is spelled out because the two pointers have different types, and a bare
      // braced list would leave the compiler nothing to deduce.
      for (CfgUnderTest *cfg : std::initializer_list<CfgUnderTest *>{&dict, &ipc}) {
        SCOPED_TRACE(cfg->Name());
        ASSERT_GE(Vmdb_Unset(db.ctx, kValRoot), 0);
        // The same version goes into the read and the write. With different ones a default from
        // the read could look like a change to the writer.
        ASSERT_GE(VmdbVmCfg_CfgRead(db.ctx, kCfgPath, cfg->Ops(), hw), 0);
        uint8_t changed = 0;
        ASSERT_GE(VmdbVmCfg_CfgWrite(db.ctx, kCfgPath, cfg->Ops(), hw, &changed), 0);
        // The first line of defence: even if the texts agreed, a raised flag would make the caller
        // save for nothing.
        EXPECT_EQ(changed, 0);
      }
      // The whole file is compared, not single keys, so added lines, a new order and changed
      // spelling are all caught.
      EXPECT_EQ(dict.Written(), config);
      // The IPC side has no file, so an empty list of changes is its equivalent. gtest evaluates
      // the message just when the check fails, and by then the list has a first element to name.
      EXPECT_TRUE(ipc.ipc.changes.empty()) << ipc.ipc.changes.front().key;
    }
  }
}

// The edge cases the sections name about defaults and absent keys.
TEST(VmCfgSectionDefaults, AbsentKeysAndNames) {
  // A database of its own, not shared with the other tests, so what is unset below has not been
  // set by an earlier read.
  VmCfgDb db(DeclareVmSchema, kValRoot);
  ASSERT_EQ(db.setupResult, 0);
  // An empty configuration: what it reads as.
  IpcCfg empty("");
  // The null path is part of the test: with neither a displayName nor a path there is nothing to
  // name the machine after, and the name node stays without a value.
  ASSERT_GE(VmdbVmCfg_CfgRead(db.ctx, nullptr, empty.Ops(), 4), 0);
  // The defaults are not uniform. The first floppy drive exists without any key, but the second
  // one, the network adapter and the sound device do not. The monitor control is disabled by
  // default, while copying is allowed.
  struct Node {
    const char *path;
    const char *value;
  } nodes[] = {
      {"dev/#_memory/class/memory/sizeMb", "32"},
      {"dev/#_usbCtlr/class/usbCtlr/autoconnectDevices", "1"},
      {"dev/#_mouse/class/mouse/hostType", "autodetect"},
      {"dev/#_mouse/class/mouse/hostdev", kUnset},
      {"dev/#_floppy0/class/floppy/hostif/device/hostdev", "/dev/fd0"},
      {"dev/#_floppy1/class", kUnset},
      {"dev/#_nic0/class", kUnset},
      {"dev/#_audio/class", kUnset},
      {"name", kUnset},  // no configuration path: name untouched
      {"guestOS", "other"},
      {"nvramFileName", "nvram"},
      {"undopoint/action", "default"},
      {"priority/grabbed", "normal"},
      {"guestIsolation/monitorControlDisable", "1"},
      {"guestIsolation/copyDisable", "0"},
      {"opt/enableLogging", "1"},
  };
  for (const Node &n : nodes) EXPECT_EQ(db.Get(n.path), n.value) << n.path;

  // Without "displayName", the name is the whole configuration path; a
  // new name is written into the key.
  IpcCfg unnamed("memsize = \"64\"\n");
  // This time a path is given, and it becomes the name as a whole, directories included.
  ASSERT_GE(VmdbVmCfg_CfgRead(db.ctx, kCfgPath, unnamed.Ops(), 4), 0);
  EXPECT_EQ(db.Get("name"), kCfgPath);
  // Before this the name equals the fallback, and an unchanged tree adds no displayName, as the
  // rewrite test shows. A different name is what makes the key necessary.
  ASSERT_GE(db.Set("name", "Named"), 0);
  uint8_t changed = 0;
  ASSERT_GE(VmdbVmCfg_CfgWrite(db.ctx, kCfgPath, unnamed.Ops(), 4, &changed), 0);
  EXPECT_EQ(changed, 1);
  unnamed.Settle();
  EXPECT_EQ(unnamed.Key("displayName"), "Named");

  // Sound by hardware version when "sound.virtualDev" is absent.
  for (uint32_t hw : {2u, 3u}) {
    IpcCfg sound(SOUND);
    ASSERT_GE(VmdbVmCfg_CfgRead(db.ctx, kCfgPath, sound.Ops(), hw), 0);
    EXPECT_EQ(db.Get("dev/#_audio/class/audio/emulation"), hw > 2 ? "es1371" : "sb16");
    // The device node lies under the branch named by the emulation, so the path to it has to be
    // put together from the expected choice. Its default is the same in both branches.
    EXPECT_EQ(db.Get(std::string("dev/#_audio/class/audio/emulation/") +
                     (hw > 2 ? "es1371" : "sb16") + "/hostdev"),
              "/dev/dsp");
  }
}

// Sections leave the context where they found it, on success and failure.
TEST(VmCfgSectionPaths, EverySectionKeepsTheCurrentPath) {
  VmCfgDb db(DeclareVmSchema, kValRoot);
  ASSERT_EQ(db.setupResult, 0);
  // Chosen so that the drivers have to descend into a controller, a disk, an adapter, a port and a
  // list of folders. Each descent moves the current path and has to be undone. The first part is
  // made a std::string because two literals cannot be joined with a plus sign.
  IpcCfg cfg(std::string(SCSI) + "Ethernet0.present = \"TRUE\"\nserial0.present = \"TRUE\"\n" +
             "sharedFolder.maxNum = \"1\"\nsharedFolder0.present = \"TRUE\"\n");
  ASSERT_GE(VmdbVmCfg_CfgRead(db.ctx, kCfgPath, cfg.Ops(), 4), 0);
  // The caller goes on with relative paths after the call, so a section that returned from a
  // deeper level would make the following ones work in the wrong place.
  EXPECT_EQ(db.CurrentPath(), kValRoot);
  uint8_t changed = 0;
  ASSERT_GE(VmdbVmCfg_CfgWrite(db.ctx, kCfgPath, cfg.Ops(), 4, &changed), 0);
  EXPECT_EQ(db.CurrentPath(), kValRoot);
  // From here on the double acts as if the other side had gone away, which makes the read fail
  // while it is under way.
  cfg.ipc.peerGone = true;
  EXPECT_LT(VmdbVmCfg_CfgRead(db.ctx, kCfgPath, cfg.Ops(), 4), 0);
  // The way out on an error has to restore the path just as the normal one does. What the failed
  // read left in the tree is not checked here.
  EXPECT_EQ(db.CurrentPath(), kValRoot);
}

}  // namespace
