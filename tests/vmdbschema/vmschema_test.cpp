/*
 * Checks the schema that the virtual machine's root declares below /access/ and /vm/. Every test
 * declares that root on the fixture's database and then looks at it from one side: the complete
 * listing, single nodes as text, values written by the console or by the program itself, the state
 * left by a failed declaration, or the handling of secrets. Get, set and unset protection binds
 * writes made through VmdbSchemaListing_PeerSet, whereas Vmdb_Set can also change get-only nodes.
 * Schema paths use bare # and ## for array elements, and value paths use names such as #v and ##1.
 */
#include "vmdbschema/vmschema.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/vmdb_schema_listing.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbint.h"
#include "vmdbschema/vmdbschema.h"

namespace {

class VmSchemaTest : public VmdbSchemaFixture {
 protected:
  // Declares this root without the host root. The link from /vm/#/host/ to /host2/# can therefore
  // be declared before its target exists.
  VmdbResult Declare() { return DeclareRoots({VmSchema_DeclareRoot}); }
};

// Besides comparing the listing, this adds up node counts to catch anything declared elsewhere. A
// count includes the node it is asked about, so the closing 1 stands for "/" itself.
TEST_F(VmSchemaTest, WholeTreeMatchesItsListing) {
  LogCapture log;
  ASSERT_EQ(Declare(), 0);
  EXPECT_FALSE(log.Contains("Schema declaration error")) << log.Text();
  // The parts are joined in the golden file's order, /access/ before /vm/.
  std::string listing = VmdbSchemaListing_Below(db_, "/access/") +
                        VmdbSchemaListing_Below(db_, "/vm/");
  EXPECT_EQ(VmdbSchemaListing_CompareGolden(listing, "vmdbschema/golden/vmroot.txt"), "");
  // Nothing outside the two trees but the database's own.
  EXPECT_EQ(VmdbSchemaListing_Count(db_, "/"),
            VmdbSchemaListing_Count(db_, "/access/") + VmdbSchemaListing_Count(db_, "/vm/") +
                VmdbSchemaListing_Count(db_, "/db/") + VmdbSchemaListing_Count(db_, "/rmtDb/") + 1);
}

TEST_F(VmSchemaTest, NodesTypesDefaultsEnumerationsAndProtection) {
  ASSERT_EQ(Declare(), 0);
  struct Case {
    const char *path;
    // Type, default and protection in one string. Protection 1 is get only, 7 adds set and unset,
    // and 6 leaves out get, as for passwd. <err -2> marks a node that must not exist: a disk has
    // hwVersion under scsiDev but not under ideDev. A shared piece takes its protection from where
    // it is mounted, so cancel is 7 in migrateState/cmd/##/ but 1 in migrateState/lastStatus/.
    const char *node;
  } cases[] = {
      // The element tree.
      {"/access/rules/#/#/access/", "enum {R,W,N} =\"N\" p1"},
      {"/access/vmuser/user/#/isLocalUser/", "bool =\"1\" p1"},
      {"/access/vmuser/cmd/", "none p1"},
      {"/access/vmuser/cmd/##/", "none p7"},
      {"/access/vmuser/cmd/##/op/createSession/in/passwd/", "string p6"},
      {"/access/vmuser/cmd/##/op/createSession/out/id/", "int =\"-1\" p7"},
      {"/access/vmuser/cmd/##/status/", "oneof p1"},
      {"/vm/#/host/", "xref -> ../../../host2/# p1"},
      {"/vm/#/status/", "oneof p1"},
      {"/vm/#/status/busy/progress/", "int =\"0\" p1"},
      {"/vm/#/status/waitingForInput/", "none p1"},
      {"/vm/#/busyOp/", "string p1"},
      {"/vm/#/busyOp/type/", "enum {none,state,job} =\"none\" p1"},
      {"/vm/#/present/", "bool =\"0\" p1"},
      {"/vm/#/cmd/##/op/powerOn/in/softOption/", "enum {default,hard,soft} =\"default\" p7"},
      {"/vm/#/cmd/##/op/createSnapshot/", "none p7"},
      {"/vm/#/cmd/##/op/createSnapshot/in/", "<err -2>"},
      {"/vm/#/cmd/##/op/removeSnapshot/out/", "<err -2>"},
      {"/vm/#/cmd/##/op/answerMsg/in/password/", "bool =\"0\" p7"},
      {"/vm/#/cmd/##/cancel/", "bool =\"0\" p7"},
      {"/vm/#/cmd/##/allowCancel/", "bool =\"0\" p1"},
      {"/vm/#/msg/event/#/input/data/", "string p6"},
      {"/vm/#/msg/event/#/text/", "string p1"},
      {"/vm/#/msg/status/#/text/", "string p1"},
      {"/vm/#/mks/allowKeyboardUngrab/", "bool =\"1\" p7"},
      {"/vm/#/mks/allowButtonDownMotionUngrab/", "bool =\"0\" p7"},
      {"/vm/#/mks/colormap/", "int =\"0\" p1"},
      {"/vm/#/mks/cmd/", "none p1"},
      {"/vm/#/mks/view/", "none p1"},
      {"/vm/#/mks/view/auth/#/data/", "binary p7"},
      {"/vm/#/mks/uiHookedKeys/keylist/", "string p7"},
      {"/vm/#/mks/uiHookedKeys/pressed/", "string p1"},
      {"/vm/#/mks/captureScreenJob/", "none p1"},
      {"/vm/#/mks/captureScreenJob/#/in/imageType/", "enum {png,bmp} =\"png\" p7"},
      {"/vm/#/mks/captureScreenJob/#/status/done/", "none p7"},
      {"/vm/#/mks/cursor/palette/", "binary p1"},
      {"/vm/#/mks/windowState/req/#/val/",
       "enum {windowed,fullScreen} =\"windowed\" p7 copy of ../../../val/"},
      {"/vm/#/led/dev/#/type/",
       "enum {generic,floppy,disk,cdrom,scsi,serial,parallel,nic,usb,ssl} =\"generic\" p1"},
      {"/vm/#/guest/resolutionSetJob/#/run/", "bool =\"0\" p7"},
      {"/vm/#/snapshot/deviceState/",
       "enum {error,restoreFromParent,restoreFromSelf,none} =\"error\" p1"},
      {"/vm/#/snapshot/cmd/##/op/collapse/", "none p7"},
      {"/vm/#/user/cmd/##/op/set/in/cipher/null/", "none p7"},
      {"/vm/#/user/cmd/##/op/unset/", "none p7"},
      {"/vm/#/user/username/", "string p1"},
      // The configuration trees: get only below ork but for three nodes,
      // get/set/unset in the command's input.
      {"/vm/#/ork/cfgState/val/guestIsolation/monitorControlDisable/", "bool =\"1\" p1"},
      {"/vm/#/ork/cfgState/val/guestIsolation/toolsRunProgramDone/", "bool =\"0\" p1"},
      {"/vm/#/ork/cfgState/val/guestIsolation/dndDisable/", "bool =\"0\" p7"},
      {"/vm/#/ork/cfgState/val/guestIsolation/nqfsDisable/", "bool =\"0\" p7"},
      {"/vm/#/ork/cfgState/val/dev/#/class/scsiDev/subclass/disk/hwVersion/", "int =\"-1\" p7"},
      {"/vm/#/ork/cfgState/val/dev/#/class/scsiDev/subclass/disk/mode/",
       "enum {persistent,undoable,nonpersistent,append,independent-persistent,"
       "independent-nonpersistent} =\"persistent\" p1"},
      {"/vm/#/ork/cfgState/val/dev/#/class/ideDev/subclass/disk/hwVersion/", "<err -2>"},
      {"/vm/#/ork/cfgState/val/dev/#/class/scsiDev/subclass/passthru/hostdev/", "string p1"},
      {"/vm/#/ork/cfgState/val/dev/#/class/RTC/", "none p1"},
      {"/vm/#/ork/cfgState/val/dev/#/class/mouse/hostType/",
       "enum {autodetect,ps2,mouseman,mss,imps2,msc,mmanplusps2,explorerps2} =\"autodetect\" p1"},
      {"/vm/#/ork/cfgState/val/autostartDelay/", "int =\"-1\" p1"},
      {"/vm/#/ork/cfgState/val/autostartContinueWhenToolsRun/", "bool =\"1\" p1"},
      {"/vm/#/ork/cfgState/val/opt/enableLogging/", "bool =\"1\" p1"},
      {"/vm/#/ork/cfgState/val/sharedFolder/#/expiration/session/", "none p1"},
      {"/vm/#/ork/cfgState/val/sharedFolder/#/writeAccess/", "bool =\"1\" p1"},
      {"/vm/#/ork/cfgState/val/uuid/bios/", "string p1"},
      {"/vm/#/cmd/##/op/setCfgState/in/val/guestIsolation/getMhzDisable/", "bool =\"0\" p7"},
      {"/vm/#/cmd/##/op/setCfgState/in/val/dev/#/class/nic/hostif/custom/tarnu/", "string p7"},
      {"/vm/#/cmd/##/op/setRawCfgState/in/val/all/#/value/", "string p7"},
      {"/vm/#/ork/rawCfgState/val/all/#/key/", "string p1"},
      // The ork subtree.
      {"/vm/#/ork/type/", "enum {unknown,mirt,kel,rav} =\"unknown\" p1"},
      {"/vm/#/ork/readOnlyCfg/", "bool =\"0\" p1"},
      {"/vm/#/ork/localMksOwner/", "string p7"},
      {"/vm/#/ork/migrateState/cancel/", "int =\"0\" p1"},
      {"/vm/#/ork/migrateState/cmd/##/cancel/", "bool =\"0\" p7"},
      {"/vm/#/ork/migrateState/lastStatus/cancel/", "bool =\"0\" p1"},
      {"/vm/#/ork/migrateState/lastStatus/user/", "string p1"},
      {"/vm/#/ork/migrateState/lastStatus/status/inProgress/percentDone/", "int =\"-1\" p1"},
      {"/vm/#/ork/cfgState/req/#/val/guestIsolation/getMhzDisable/",
       "bool =\"0\" p7 copy of ../../../../../val/"},
      {"/vm/#/ork/cfgState/req/#/param/remDev/#/connected/", "bool =\"0\" p7"},
      {"/vm/#/ork/cfgState/req/#/param/updateChkpt/", "bool =\"0\" p7"},
      {"/vm/#/ork/cfgState/req/#/param/cmdPath/", "string p7"},
      {"/vm/#/ork/chkptState/req/#/param/revertToChkptIx/", "int =\"-1\" p7"},
      {"/vm/#/ork/execState/val/", "enum {poweredOff,poweredOn,suspended} =\"poweredOff\" p1"},
      {"/vm/#/ork/execState/req/#/param/lockOut/", "bool =\"0\" p7"},
      {"/vm/#/ork/execState/new/", "xref -> ../req/# p7"},
      {"/vm/#/ork/usbDev/#/connectState/val/", "oneof p1"},
      {"/vm/#/ork/usbDev/#/connectState/val/connected/port/", "int =\"0\" p1"},
      {"/vm/#/ork/remDev/#/connectState/val/",
       "enum {disconnected,connected} =\"disconnected\" p1"},
      {"/vm/#/ork/remDev/#/connectState/req/#/param/", "<err -2>"},
      {"/vm/#/ork/upgradeJob/", "none p1"},
      {"/vm/#/ork/upgradeJob/#/run/", "bool =\"0\" p7"},
      {"/vm/#/ork/mstat/#/#/value/", "int =\"0\" p1"},
      {"/vm/#/ork/testAutomation/cmd/##/op/GetAutoSnapshotState/in/", "none p7"},
      {"/vm/#/ork/dnd/hg/mousePos/x/", "int =\"-1\" p7"},
      {"/vm/#/ork/dnd/hg/feedback/", "enum {none,copy,move,link} =\"none\" p1"},
      {"/vm/#/ork/dnd/hg/cmd/##/op/drop/in/dropPos/y/", "int =\"0\" p7"},
      {"/vm/#/ork/dnd/hg/cmd/##/op/sendFiles/cancelEvent/", "bool =\"0\" p7"},
      {"/vm/#/ork/dnd/gh/cmd/##/op/finish/in/effect/", "int =\"-1\" p7"},
  };
  // Uses EXPECT, so one wrong row does not hide the rows after it; the path is printed because the
  // expected text alone would not identify the row.
  for (const Case &c : cases) EXPECT_EQ(Node(c.path), c.node) << c.path;
  // An input declared without children, and a device class without any.
  EXPECT_EQ(VmdbSchemaListing_Count(
                db_, "/vm/#/ork/testAutomation/cmd/##/op/GetAutoSnapshotState/in/"),
            1);
  // A count of 1 is the node alone, so RTC is declared and has nothing below it.
  EXPECT_EQ(VmdbSchemaListing_Count(db_, "/vm/#/ork/cfgState/val/dev/#/class/RTC/"), 1);
}

// Every value of a state node and one bad value, written as the console
// would: the request's copy takes them, the state itself refuses the peer.
TEST_F(VmSchemaTest, StateValuesAcceptedAndRefusedFromThePeer) {
  ASSERT_EQ(Declare(), 0);
  struct Case {
    // The directory of a state pattern, which holds val, req and new. The code below appends those
    // names, so the trailing slash is required.
    const char *state;  // below /vm/#v/
    // Needs at least two entries, since the second one is used for the write to the state itself.
    std::vector<const char *> values;
  } cases[] = {
      {"ork/execState/", {"poweredOff", "poweredOn", "suspended"}},
      {"ork/remDev/#d/connectState/", {"disconnected", "connected"}},
      {"ork/usbDev/#u/connectState/", {"disconnected", "connected"}},
      {"ork/guestTools/installState/", {"none", "initiated"}},
      {"mks/windowState/", {"windowed", "fullScreen"}},
      {"mks/grabState/", {"ungrabbedHard", "ungrabbedSoft", "grabbed", "grabbedMotion"}},
  };
  for (const Case &c : cases) {
    std::string base = std::string("/vm/#v/") + c.state;
    // Writing below #r1 is enough to use the request; no separate step creates it first.
    std::string req = base + "req/#r1/val/";
    for (const char *v : c.values) {
      EXPECT_EQ(VmdbSchemaListing_PeerSet(db_, req.c_str(), v), 0) << req << v;
      EXPECT_EQ(Get(req), v);
    }
    std::string last = Get(req);
    // In usbDev the value is a one-of and in the other rows an enumeration; both kinds must refuse
    // an unknown word with an error.
    EXPECT_LT(VmdbSchemaListing_PeerSet(db_, req.c_str(), "sideways"), 0) << req;
    // The refused word must not disturb the request, which keeps the last value of the row, for
    // example suspended for execState.
    EXPECT_EQ(Get(req), last);
    std::string val = base + "val/";
    // Uses a value the state would accept, so the refusal can only come from the get-only
    // protection.
    EXPECT_EQ(VmdbSchemaListing_PeerSet(db_, val.c_str(), c.values[1]), VMDB_E_PERMISSION_DENIED)
        << val;
    // The console names its request relative to the link.
    EXPECT_EQ(VmdbSchemaListing_PeerSet(db_, (base + "new/").c_str(), "../req/#r1"), 0) << base;
    // The link is declared to point into the req array, so a path to the neighbouring val is
    // refused although that node exists.
    EXPECT_LT(VmdbSchemaListing_PeerSet(db_, (base + "new/").c_str(), "../val"), 0) << base;
  }
}

TEST_F(VmSchemaTest, ElementStatusTakesItsFiveChoicesOnly) {
  ASSERT_EQ(Declare(), 0);
  // Written through the program's own context, because status is get only for the console.
  for (const char *v : {"unavailable", "stopped", "running", "busy", "waitingForInput"}) {
    EXPECT_EQ(Vmdb_Set(ctx_, "/vm/#v/status", v), 0) << v;
    EXPECT_EQ(Get("/vm/#v/status"), v);
  }
  // Vmdb_Set succeeded on this same node above, so the error is due to the unknown choice and not
  // to protection.
  EXPECT_LT(Vmdb_Set(ctx_, "/vm/#v/status", "paused"), 0);
  EXPECT_EQ(Get("/vm/#v/status"), "waitingForInput");
  // A valid choice, refused this time because it comes from the console.
  EXPECT_EQ(VmdbSchemaListing_PeerSet(db_, "/vm/#v/status/", "running"), VMDB_E_PERMISSION_DENIED);
}

TEST_F(VmSchemaTest, AConflictingNodeStopsTheDeclarationThere) {
  VmdbSchemaNodeInfo pre{};
  pre.protection = VMDB_PROT_GET;
  // Parents are declared before their children, with the get protection and the initial type that
  // the real declaration accepts when it reaches them.
  for (const char *p : {"/vm/", "/vm/#/", "/vm/#/ork/"}) {
    ASSERT_EQ(VmdbDb_DeclareNew(db_, p, &pre), 0);
  }
  pre.type = VMDB_TYPE_STRING;
  // The planted conflict: cfgState/ is a string here and something else in the real tree, so the
  // declaration fails on reaching it, deep inside ork/.
  ASSERT_EQ(VmdbDb_DeclareNew(db_, "/vm/#/ork/cfgState/", &pre), 0);
  LogCapture log;
  EXPECT_EQ(Declare(), VMDB_E_SCHEMA_MISMATCH);
  // Exactly one line is logged although many steps follow the failing one: after the first error
  // they are skipped without a report.
  EXPECT_EQ(log.Count("Schema declaration error"), 1u) << log.Text();
  EXPECT_EQ(log.Count("lib/vmdbschema/vmSchema:"), 1u) << log.Text();
  // The logged number is the same code that Declare() returned, VMDB_E_SCHEMA_MISMATCH.
  EXPECT_TRUE(log.Contains(": Schema declaration error: -13, ")) << log.Text();
  // What came before stays; nothing after the failing node is declared.
  EXPECT_TRUE(VmdbDb_IsDeclared(db_, "/access/vmuser/cmd/##/status/error/errMsg/"));
  // In ork/ the raw configuration is declared before cfgState/, so it is complete down to its
  // request parameters.
  EXPECT_TRUE(VmdbDb_IsDeclared(db_, "/vm/#/ork/rawCfgState/req/#/param/cmdPath/"));
  // The list mixes a child of the failing node, a later sibling in ork/ and later children of
  // /vm/#/, to show that the stop applies at every level. Reordering the schema's steps can change
  // which paths belong here.
  for (const char *p : {"/vm/#/ork/cfgState/val/", "/vm/#/ork/execState/", "/vm/#/msg/",
                        "/vm/#/mks/", "/vm/#/cmd/", "/vm/#/busyOp/"}) {
    EXPECT_FALSE(VmdbDb_IsDeclared(db_, p)) << p;
  }
  // The one node counted is the planted string itself; no part of the configuration was put below
  // it.
  EXPECT_EQ(VmdbSchemaListing_Count(db_, "/vm/#/ork/cfgState/"), 1);
}

// Secret inputs of the tree are set by the console but never read back
// through the database, and never reach a log or dump in clear.
TEST_F(VmSchemaTest, SecretInputsAreWriteOnlyAndMasked) {
  ASSERT_EQ(Declare(), 0);
  // Covers the login and user passwords and the free-form answers to messages, which may be
  // passwords. The message queue is mounted twice, for the machine and for mks, and both places
  // are checked.
  for (const char *p : {
           "/access/vmuser/cmd/##1/op/createSession/in/passwd/",
           "/vm/#v/user/cmd/##1/op/set/in/password/",
           "/vm/#v/msg/event/#3/input/data/",
           "/vm/#v/mks/msg/event/#3/input/data/",
           "/vm/#v/cmd/##1/op/answerMsg/in/data/",
       }) {
    // Stops the test on a mistyped or renamed path, before the later checks could be judged on a
    // node that is not there.
    ASSERT_TRUE(VmdbDb_IsDeclared(db_, p)) << p;
    EXPECT_EQ(VmdbSchemaListing_PeerSet(db_, p, "hunter2"), 0) << p;
    // Accepting the write and refusing the read is what protection 6 means for the console.
    EXPECT_EQ(VmdbDb_CheckProtection(db_, p, VMDB_PROT_GET), VMDB_E_PERMISSION_DENIED) << p;
    EXPECT_TRUE(VmdbPathIsSecret(p)) << p;
    char buf[64];
    // The mask does not follow the value's length: seven characters go in and eight asterisks come
    // out. The buffer has to hold those and the terminator.
    EXPECT_STREQ(VmdbLogValue(p, "hunter2", buf, sizeof buf), "********") << p;
  }
  // Text from the same message event stays readable in the log; just the answer's data is masked.
  EXPECT_FALSE(VmdbPathIsSecret("/vm/#v/msg/event/#3/text/"));
  // The last name is data here too, so the path as a whole decides what is secret and not the
  // final name by itself.
  EXPECT_FALSE(VmdbPathIsSecret("/vm/#v/ork/dnd/hg/cmd/##1/op/drop/in/formatData/#1/data/"));
}

}  // namespace
