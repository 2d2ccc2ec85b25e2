// The utility commands across the real programs: tessel started by
// tessel-run between ork-sim's virtual machine (its disk and file model,
// answering late, refusing what it is told to refuse) and the console
// simulator writing the commands; what the console reads and what the peer
// received, at the newest interface and at an older one.
#include <gtest/gtest.h>

#include <string>

#include "support/tempdir.h"
#include "tessel_session.h"

namespace {

const char *const kCommands =
    "command $host/util/file/cmd/ ls in/dir=/vms in/filter=*.cfg expect=done\n"
    "expect-output $host/util/file/cmd/ bytesFree 4294967301\n"
    "expect-output $host/util/file/cmd/ item/#0/path demo.cfg\n"
    "expect-output $host/util/file/cmd/ item/#1/path other.cfg\n"
    "command $host/util/disk/cmd/ getDiskInfo in/file=/vms/demo/big.vmdk expect=done\n"
    "expect-output $host/util/disk/cmd/ capacity 1099511627776\n"
    "command $host/util/disk/cmd/ createDisk in/file=/vms/r.vmdk in/hostif=device "
    "in/hostif/device/hostdev=/dev/sdb in/hostif/device/accessType=wholeDisk expect=done\n"
    "command $host/util/file/cmd/ mkdir in/dir=/vms/new expect=error code=-1\n"
    "command $host/util/floppy/cmd/ createFloppy in/file=/vms/a.flp expect=done\n";

TEST(UtilSession, CommandsAgainstTheModelAtTwoInterfaceVersions) {
  struct Case {
    const char *version;
    const char *diskInfo, *floppy;
    const char *defragStatus;
  } cases[] = {
      {"11.4", "PUI_GetDiskInfo3", "PUI_FloppyImageCreate2", "expect=done"},
      {"6.20", "PUI_GetDiskInfo2", "PUI_FloppyImageCreate2", "expect=error code=-3"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.version);
    TempDir dir;
    TesselSession s;
    s.peerArgs = {"--model", "vm", "--accept", c.version, "--done-delay", "200",
                  "--fail", "PUI_CreateDir"};
    s.peerScenario = "expect-close 60000\n";
    s.consoleScript = ConsoleHead() + kCommands +
                      "command $host/util/disk/cmd/ defragmentDisk in/file=/vms/demo/demo.vmdk " +
                      c.defragStatus + "\nclose\n";
    TesselResult r = RunTesselSession(dir, s);
    EXPECT_EQ(r.tessel, 0) << r.Explain();
    EXPECT_EQ(r.console, 0) << r.Explain();
    EXPECT_EQ(r.peer, 0) << r.Explain();
    EXPECT_EQ(Received(r, c.diskInfo).size(), 1u) << r.Explain();
    EXPECT_EQ(Received(r, c.floppy).size(), 1u) << r.Explain();
    EXPECT_EQ(Received(r, "PUI_GetFreeSpace").size(), 2u) << r.Explain();  // ls, getDiskInfo
    // The raw disk saved with every partition granted, in the version's layout.
    EXPECT_TRUE(Has(r.transcript, "\"saved\":\"/vms/r.vmdk\",\"record\":{\"name\":\"/dev/sdb\""))
        << r.Explain();
    EXPECT_EQ(CountOccurrences(r.transcript, "\"access\":2"), 3u) << r.Explain();
    EXPECT_TRUE(Has(r.log, "Cmd /host2/")) << r.Explain();
  }
}

// A peer whose records are cut short: the command fails with -6 and tessel
// goes on serving; so after a device the peer cannot read.
TEST(UtilSession, MalformedRecordsFailTheCommandOnly) {
  TempDir dir;
  TesselSession s;
  s.peerArgs = {"--model", "vm", "--disk-records", "malformed"};
  s.peerScenario = "expect-close 60000\n";
  s.consoleScript =
      ConsoleHead() +
      "command $host/util/disk/cmd/ getDiskPartitions in/hostdev=/dev/sdc expect=error code=-6\n"
      "command $host/util/disk/cmd/ getDiskInfo in/file=/vms/demo/raw.vmdk expect=error code=-6\n"
      "command $host/util/disk/cmd/ getDiskPartitions in/hostdev=/dev/none expect=error code=-1\n"
      "command $host/util/memory/cmd/ getVmMaxMb in/hostMemForVms=1000 in/minVmMemPct=30 "
      "expect=done\n"
      "expect-output $host/util/memory/cmd/ vmMaxMb 3300\n"
      "close\n";
  TesselResult r = RunTesselSession(dir, s);
  EXPECT_EQ(r.tessel, 0) << r.Explain();
  EXPECT_EQ(r.console, 0) << r.Explain();
  EXPECT_TRUE(Has(r.log, "refused a malformed record")) << r.Explain();
  EXPECT_FALSE(Has(r.log, "TesselCmdSetStatus: failed")) << r.Explain();
}

}  // namespace
