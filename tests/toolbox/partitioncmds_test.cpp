// The seven partition and wiper Tcl commands in an interpreter, over both
// systems' forms: handles, argument errors, a whole wipe of a private
// directory through a fake file system, and handles that went stale.
#include "toolbox/partitioncmds.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "toolbox/FreeBSD/bsd_mount.h"
#include "toolbox/tbcommands.h"
#include "support/partition_fixture.h"

namespace {

// Runs its tests once per system: the parameter is false for the Linux forms and true for the
// FreeBSD ones. The table paths and the choice of forms are process-wide, so SetUp sets them for
// each test and TearDown puts them back.
class PartitionCmds : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    interp_ = Tcl_CreateInterp();
    ToolboxCommands_Register(interp_);
    PartitionCmdsUseBsdForms(GetParam());
    // The scratch directory is the one wipeable partition of each table.
    std::string linuxTable = "proc /proc proc rw 0 0\n/dev/hda1 " + dir_.path() +
                             " ext3 rw 0 0\n/dev/hda2 /ro ext3 ro 0 0\n";
    // Same order as the Linux table: proc entry, scratch directory, read-only entry. The scripts
    // rely on this when they take index 1 as the partition to wipe.
    std::string bsdTable = "procfs /proc procfs rw 0 0\n/dev/ad0s1a " + dir_.path() +
                           " ufs rw 0 0\n/dev/ad0s1e /ro ufs ro 0 0\n";
    PartitionSetMountTable(dir_.Write("mtab", linuxTable).c_str());
    BsdMountSetTable(dir_.Write("mounts", bsdTable).c_str());
  }
  // Runs before the members are destroyed, so the table paths no longer point into the scratch
  // directory when that goes away.
  void TearDown() override {
    PartitionSetMountTable(nullptr);
    BsdMountSetTable(nullptr);
    PartitionCmdsUseBsdForms(false);
    Tcl_DeleteInterp(interp_);
  }
  // The result of a script, with "ERROR: " in front when it failed.
  std::string Eval(const std::string &script) {
    int code = Tcl_Eval(interp_, script.c_str());
    // Copied at once, because the interpreter owns the text and the next script replaces it.
    std::string result = Tcl_GetStringResult(interp_);
    return code == TCL_OK ? result : "ERROR: " + result;
  }
  std::string TypeName() const { return GetParam() ? "ufs" : "ext3"; }

  ScratchDir dir_;
  FakeDevices devices_;
  Tcl_Interp *interp_ = nullptr;
};

// Handles are text: a type name and eight hexadecimal digits. Closing the list also ends the
// handles of the partitions split from it, and a second close is an error.
TEST_P(PartitionCmds, ListSplitPropAndClose) {
  std::string list = Eval("set pl [Partition_Open]");
  EXPECT_TRUE(std::regex_match(list, std::regex("Partition_List_p_0x[0-9A-F]{8}"))) << list;
  std::string parts = Eval("set parts [Partition_Split $pl]");
  EXPECT_TRUE(std::regex_match(parts, std::regex("(Partition_p_0x[0-9A-F]{8} ?){3}"))) << parts;
  // Index 1 of the property list is the comment. The same proc entry gets different ones because
  // Linux looks at the device first and FreeBSD at the type.
  EXPECT_EQ(Eval("lindex [Partition_Prop [lindex $parts 0]] 1"), GetParam() ? "Proc partition"
                                                                           : "Unknown device");
  // Mount point, comment and type; Tcl writes an empty element as {}. A partition has either a
  // comment or a type, as the next check shows the other way round.
  EXPECT_EQ(Eval("Partition_Prop [lindex $parts 1]"), dir_.path() + " {} " + TypeName());
  EXPECT_EQ(Eval("Partition_Prop [lindex $parts 2]"), "/ro {Not writable} {}");
  EXPECT_EQ(Eval("Partition_Close $pl"), "");
  EXPECT_EQ(Eval("Partition_Prop [lindex $parts 1]"), "ERROR: Invalid 1st argument");
  EXPECT_EQ(Eval("Partition_Split $pl"), "ERROR: Invalid 1st argument");
  EXPECT_EQ(Eval("Partition_Close $pl"), "ERROR: Invalid 1st argument");
}

TEST_P(PartitionCmds, ArgumentErrors) {
  EXPECT_EQ(Eval("Partition_Open x"), "ERROR: Invalid number of arguments");
  for (const char *cmd : {"Partition_Split", "Partition_Prop", "Partition_Close", "Wiper_Start",
                          "Wiper_Next", "Wiper_Cancel"}) {
    SCOPED_TRACE(cmd);
    // No argument and two arguments fail on the count; a single bad one gets past that and fails
    // on the handle.
    EXPECT_EQ(Eval(cmd), "ERROR: Invalid number of arguments");
    EXPECT_EQ(Eval(std::string(cmd) + " a b"), "ERROR: Invalid number of arguments");
    EXPECT_EQ(Eval(std::string(cmd) + " garbage"), "ERROR: Invalid 1st argument");
  }
  Eval("set pl [Partition_Open]");
  // A handle of another type, and the all-zero handle, name nothing.
  EXPECT_EQ(Eval("Partition_Prop $pl"), "ERROR: Invalid 1st argument");
  // A handle carries its type in its name, so a live list handle is refused where a partition is
  // wanted.
  EXPECT_EQ(Eval("Wiper_Start $pl"), "ERROR: Invalid 1st argument");
  EXPECT_EQ(Eval("Partition_Split Partition_List_p_0x00000000"), "ERROR: Invalid 1st argument");
  Eval("Partition_Close $pl");

  // Both paths are broken so that the test does not depend on which form is in use.
  PartitionSetMountTable((dir_.path() + "/missing").c_str());
  BsdMountSetTable((dir_.path() + "/missing").c_str());
  // Keeps the expected message out of the test output; its wording is checked in the partition
  // tests.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Eval("Partition_Open"), "ERROR: Partition_Open() failed");
  testing::internal::GetCapturedStderr();
}

// The panel's loop: start, step until 100, the list closed in between.
TEST_P(PartitionCmds, WholeWipeOutlivesItsList) {
  // The two forms leave different amounts of space free: 0x1600000 is 22 MiB and 0x500000 is 5
  // MiB. Adding 5 MiB to either leaves the same amount to fill, which the check on written()
  // expects.
  uint64_t reserve = GetParam() ? 0x1600000 : 0x500000;
  FakeFileSystem fs(1000 * kMiB, reserve + 5 * kMiB);
  Eval("set pl [Partition_Open]; set p [lindex [Partition_Split $pl] 1]");
  std::string wiper = Eval("set w [Wiper_Start $p]");
  EXPECT_TRUE(std::regex_match(wiper, std::regex("Wiper_State_p_0x[0-9A-F]{8}"))) << wiper;
  // From here on the wiper must manage without the list and partition it was started from.
  EXPECT_EQ(Eval("Partition_Close $pl"), "");
  // The count of 100 steps keeps a wiper that never finishes from hanging the test; the check on
  // the last value then fails instead.
  std::string steps = Eval(
      "set seen {}; for {set i 0} {$i < 100} {incr i} {"
      "  set n [Wiper_Next $w]; lappend seen $n; if {$n == 100} break }; set seen");
  ASSERT_EQ(steps.substr(steps.size() - 3), "100") << steps;
  EXPECT_GE(FakeFileSystem::written(), 5 * kMiB);
  EXPECT_TRUE(OpenWiperFiles(dir_.path()).empty());
  // The state is gone with the last step.
  EXPECT_EQ(Eval("Wiper_Next $w"), "ERROR: Invalid 1st argument");
  EXPECT_EQ(Eval("Wiper_Cancel $w"), "ERROR: Invalid 1st argument");
}

TEST_P(PartitionCmds, CancelAndStepErrors) {
  // Half of the 1000 MiB is free, so progress starts at 50 and far more than two steps remain.
  // That leaves the wiper in mid-run for the cancel and the write error.
  FakeFileSystem fs(1000 * kMiB, 500 * kMiB);
  Eval("set pl [Partition_Open]; set p [lindex [Partition_Split $pl] 1]");
  Eval("set w [Wiper_Start $p]");
  EXPECT_EQ(Eval("Wiper_Next $w"), "50");
  EXPECT_EQ(Eval("Wiper_Next $w"), "50");
  // The open file proves that there is something for the cancel to clean up.
  EXPECT_EQ(OpenWiperFiles(dir_.path()).size(), 1u);
  EXPECT_EQ(Eval("Wiper_Cancel $w"), "");
  EXPECT_TRUE(OpenWiperFiles(dir_.path()).empty());
  EXPECT_EQ(Eval("Wiper_Next $w"), "ERROR: Invalid 1st argument");

  Eval("set w [Wiper_Start $p]");
  EXPECT_EQ(Eval("Wiper_Next $w"), "50");
  FakeFileSystem::FailWrites(true);
  // A failed step closes the files and ends the handle just as a cancel does, so a script must not
  // cancel after an error.
  EXPECT_EQ(Eval("Wiper_Next $w"), "ERROR: Unable to write to a wiper file");
  EXPECT_TRUE(OpenWiperFiles(dir_.path()).empty());
  EXPECT_EQ(Eval("Wiper_Next $w"), "ERROR: Invalid 1st argument");
  Eval("Partition_Close $pl");
}

// The last argument turns the parameter into a test name ending in "linux" or "freebsd" in place
// of an index.
INSTANTIATE_TEST_SUITE_P(BothSystems, PartitionCmds, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "freebsd" : "linux"; });

}  // namespace
