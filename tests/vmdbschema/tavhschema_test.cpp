/*
 * Checks the schema trees that the host root builds below /appdata/ and /host2/, and the user and
 * statistics pieces, which a root made up for the tests mounts. Most tests declare the host root
 * and then the virtual machine's root on the fixture's database, and inspect the result either as
 * schema text or by writing and reading values in named elements. Vmdb_Set writes through the
 * fixture's own context and may change get-only nodes, while PeerSet writes as the console and
 * meets the protection. Declaration is asserted first, because the lookups mean nothing without
 * it; one test instead plants a conflicting node and watches the declaration stop.
 */
#include "vmdbschema/tavhschema.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/vmdb_schema_listing.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbint.h"
#include "vmdbschema/tarnustateschema.h"
#include "vmdbschema/vmdbschema.h"
#include "vmdbschema/vmschema.h"

namespace {

using namespace VmdbSchemaRow;

// Mounts the pieces that no root mounts: the user subtree at "/" and the
// two statistics pieces at /hostStats/ and /vmStats/.
const VmdbSchemaStep kOutsideSteps[] = {
    Include(1, TavhSchema_DeclareUserRoot),
    Node(2, "hostStats", VMDB_TYPE_NONE), Down(2),
      Include(3, VmdbSchema_DeclareHostStats),
    Up(4),
    Node(5, "vmStats", VMDB_TYPE_NONE), Down(5),
      Include(6, VmdbSchema_DeclareVmStats),
    Up(7),
};

// Has the signature of a schema root, so it can be handed to VmdbSchema_DeclareRoots directly. The
// steps must climb as many levels as they enter, or the run fails.
void DeclareOutside(VmdbSchemaCtx *ctx) {
  // The label and a step's first number give the place in an error line: a failure at step 2 would
  // be logged as tests/outsideSchema:2.
  VmdbSchema_RunSteps(ctx, "tests/outsideSchema", kOutsideSteps, std::size(kOutsideSteps));
}

class HostSchemaTest : public VmdbSchemaFixture {
 protected:
  // The bridge's order: the host root, then the virtual machine's root.
  VmdbResult Declare() { return DeclareRoots({TavhSchema_DeclareRoot, VmSchema_DeclareRoot}); }
  // Writes as the console would, so a get-only node answers VMDB_E_PERMISSION_DENIED here although
  // Vmdb_Set can change it.
  VmdbResult PeerSet(const std::string &path, const char *value) {
    return VmdbSchemaListing_PeerSet(db_, path.c_str(), value);
  }
};

// A concrete host element. Values live in named elements such as #h, whereas the schema describes
// them all once under the bare #, which is why the node tables say /host2/#/ and the value tests
// use this prefix.
const std::string H = "/host2/#h/";

// Compares complete listings, so a node added, dropped or changed in a tree shows up here even if
// no table row below names it. The golden files have to be updated together with an intended
// schema change.
TEST_F(HostSchemaTest, WholeTreesMatchTheirListings) {
  LogCapture log;
  ASSERT_EQ(Declare(), 0);
  EXPECT_FALSE(log.Contains("Schema declaration error")) << log.Text();
  // The order of the two parts matters: the golden file holds the /appdata/ nodes before the
  // /host2/ nodes.
  std::string host = VmdbSchemaListing_Below(db_, "/appdata/") +
                     VmdbSchemaListing_Below(db_, "/host2/");
  EXPECT_EQ(VmdbSchemaListing_CompareGolden(host, "vmdbschema/golden/hostroot.txt"), "");
  // The virtual machine's root follows on the same context unchanged.
  std::string vm = VmdbSchemaListing_Below(db_, "/access/") + VmdbSchemaListing_Below(db_, "/vm/");
  // The same golden file serves the test that declares the virtual machine's root alone, so a
  // difference seen here but not there comes from declaring the host root first.
  EXPECT_EQ(VmdbSchemaListing_CompareGolden(vm, "vmdbschema/golden/vmroot.txt"), "");

  // The extra pieces go into a second database, which keeps their nodes apart from the trees
  // already declared in db_.
  VmdbDb *outside = nullptr;
  ASSERT_EQ(VmdbDb_AllocOnHeap(&outside), 0);
  const VmdbSchemaFn roots[] = {DeclareOutside};
  // From here on the checks are EXPECT, not ASSERT: a mismatch is recorded and the test still runs
  // on to the release at its end.
  EXPECT_EQ(VmdbSchema_DeclareRoots(outside, roots, std::size(roots)), 0);
  EXPECT_EQ(VmdbSchemaListing_CompareGolden(VmdbSchemaListing_Below(outside, "/user/"),
                                            "vmdbschema/golden/userroot.txt"),
            "");
  EXPECT_EQ(VmdbSchemaListing_CompareGolden(VmdbSchemaListing_Below(outside, "/hostStats/") +
                                                VmdbSchemaListing_Below(outside, "/vmStats/"),
                                            "vmdbschema/golden/stats.txt"),
            "");
  VmdbDb_Release(outside);
}

TEST_F(HostSchemaTest, NodesTypesDefaultsEnumerationsAndProtection) {
  ASSERT_EQ(Declare(), 0);
  struct Case {
    const char *path;  // below /host2/#/ unless absolute
    // Expected description: type, default after the equals sign, then protection. In the
    // protection number 1 is get only, 7 is get, set and unset, and 6 is the same without get. A
    // relative path counts from the node itself: settingsState/req/#/val/linuxWebBrowser/ climbs
    // four levels to settingsState/ and so is a copy of what lies in settingsState/val/. The row
    // with <err -2> states that hasAdminPriv has no in/ node.
    const char *node;
  } cases[] = {
      {"/appdata/Pellor/TAVH/singleUser/", "bool =\"0\" p1"},
      {"uuid/", "string p1"},
      {"info/os/type/", "enum {unknown,win32,linux} =\"unknown\" p1"},
      {"info/logCpuNum/", "int =\"-1\" p1"},
      {"info/cpu/#/vendor/amd/", "none p1"},
      {"info/system/vendor/", "string =\"\"Unknown\"\" p1"},
      {"info/system/model/", "string =\"\"Unknown\"\" p1"},
      {"config/network/#/isVlan/", "bool =\"0\" p1"},
      {"dev/#/class/scsiDev/subclass/generic/longName/", "string p1"},
      {"vms/list/#/vm/", "xref -> ../../../../../../vm/# p1"},
      {"vms/list/#/execState/", "enum {poweredOff,poweredOn,suspended} =\"poweredOff\" p1"},
      {"vms/registeredvms/#/", "xref -> ../../list/# p1"},
      {"vms/cmd/", "none p1"},
      {"vms/cmd/##/op/register/in/inVmList/", "bool =\"1\" p7"},
      {"vms/cmd/##/status/", "oneof p1"},
      {"remoteCaps/networkName/", "bool =\"0\" p1"},
      {"cfgLimits/allVMMemoryLimit/hostLimitMb/", "int =\"-1\" p1"},
      {"cfgLimits/dev/scsiDev/maxPerCtlr/", "int =\"7\" p1"},
      {"cfgLimits/dev/serial/max/", "int =\"4\" p1"},
      {"settingsState/val/allVMMemoryLimit/", "oneof p1"},
      {"settingsState/val/allVMMemoryLimit/sizeMb/", "int =\"32\" p1"},
      {"settingsState/val/linuxWebBrowser/", "string =\"\"netscape\"\" p1"},
      {"settingsState/val/ork/priority/grabbed/", "enum {high,normal,low} =\"normal\" p1"},
      {"settingsState/req/#/val/linuxWebBrowser/",
       "string =\"\"netscape\"\" p7 copy of ../../../../val/"},
      {"settingsState/new/", "xref -> ../req/# p7"},
      {"cmd/", "none p1"},
      {"cmd/##/op/setHostSettings/in/val/", "none p7 copy of ../../../../../../settingsState/val/"},
      {"cmd/##/op/setHostSettings/in/val/autoStartDefaultContinueWhenToolsRun/",
       "bool =\"1\" p7 copy of ../../../../../../../settingsState/val/"},
      {"cmd/##/cancel/", "bool =\"0\" p7"},
      {"cmd/##/allowCancel/", "bool =\"0\" p1"},
      {"setup/help/url/#/id/", "int =\"0\" p1"},
      {"setup/sslSettings/cmd/##/op/setSSLEnabled/in/component/",
       "enum {wespind,kwi} =\"wespind\" p7"},
      {"setup/sslSettings/kwi/enabled/", "bool =\"1\" p1"},
      {"util/file/cmd/", "none p1"},
      {"util/file/cmd/##/op/ls/in/listDirs/", "bool =\"1\" p7"},
      {"util/file/cmd/##/op/ls/out/item/#/type/dir/", "none p7"},
      {"util/file/cmd/##/status/done/", "none p1"},
      {"util/disk/cmd/##/op/getDiskInfo/out/ctlrType/", "enum {ide,scsi,other} =\"other\" p7"},
      {"util/disk/cmd/##/op/getDiskInfo/out/hostif/other/", "int =\"0\" p7"},
      {"util/disk/cmd/##/op/createDisk/in/ctlrType/", "enum {ide,scsi} =\"ide\" p7"},
      {"util/disk/cmd/##/op/createDisk/in/createDir/", "bool =\"1\" p7"},
      {"util/cdrom/cmd/##/op/getRawSupport/out/rawSupport/", "bool =\"1\" p7"},
      {"util/vm/cmd/##/op/createVM/in/createDir/", "bool =\"0\" p7"},
      {"util/vm/cmd/##/op/createVM/in/access/private/", "bool =\"1\" p7"},
      {"util/vm/cmd/##/op/createVM/in/disks/#/ctlrType/", "enum {ide,scsi} =\"ide\" p7"},
      {"util/vm/cmd/##/op/createVM/in/cfgVal/guestIsolation/monitorControlDisable/",
       "bool =\"1\" p7"},
      {"util/vm/cmd/##/op/createVMCfg/in/createDir/", "bool =\"1\" p7"},
      {"util/vm/cmd/##/op/createVMCfg/in/cfgVal/dev/#/class/floppy/hostif/image/filePath/",
       "string p7"},
      {"util/vm/cmd/##/op/deployVM/in/files/#/type/", "enum {unknown,text,vdisk} =\"unknown\" p7"},
      {"util/vm/cmd/##/op/deployVM/out/nfcParams/portnum/", "int =\"-1\" p7"},
      {"util/access/cmd/##/op/hasAdminPriv/in/", "<err -2>"},
      {"util/memory/cmd/##/op/getVmMaxMb/out/vmMaxMb/", "int =\"0\" p7"},
      {"tarnuState/supported/", "bool =\"0\" p1"},
      {"tarnuState/val/tarnu/#/nat/UDPTimeOut/", "int =\"30\" p1"},
      {"tarnuState/val/tarnu/#/nat/DNSPolicy/", "enum {order,rotate,burst} =\"order\" p1"},
      {"tarnuState/val/tarnu/#/dhcp/defaultLeaseDuration/", "int =\"1800\" p1"},
      {"tarnuState/val/tarnu/#/dhcp/maxLeaseDuration/", "int =\"7200\" p1"},
      {"tarnuState/val/services/nat/", "enum {none,start,stop,restart} =\"none\" p1"},
      {"tarnuState/val/nic/#/connectState/req/#/val/",
       "enum {disconnected,connected} =\"disconnected\" p7 copy of ../../../val/"},
      {"tarnuState/req/#/val/nic/#/connectState/req/#/status/",
       "oneof p7 copy of ../../../../../../../../../val/"},
      // A copied link still designates the value tree's request array.
      {"tarnuState/req/#/val/nic/#/connectState/new/",
       "xref -> ../../../../../../../val/nic/#/connectState/req/# p7 copy of "
       "../../../../../../../val/"},
  };
  for (const Case &c : cases) {
    // Completes the short paths: uuid/ becomes /host2/#/uuid/, while
    // /appdata/Pellor/TAVH/singleUser/ starts with a slash and is taken as it stands.
    std::string path = c.path[0] == '/' ? c.path : "/host2/#/" + std::string(c.path);
    EXPECT_EQ(Node(path), c.node) << path;
  }
}

TEST_F(HostSchemaTest, FreshHostElementReadsItsDefaults) {
  ASSERT_EQ(Declare(), 0);
  EXPECT_EQ(Get(H + "info/system/vendor"), "\"Unknown\"");
  // The quotation marks are part of the stored default: seven letters and two quotes make nine
  // characters.
  EXPECT_EQ(Get(H + "info/system/vendor").size(), 9u);
  // A one-of's choice reads once the one-of names it.
  ASSERT_EQ(Vmdb_Set(ctx_, (H + "settingsState/val/allVMMemoryLimit").c_str(), "sizeMb"), 0);
  // The number is the schema's default; the write above chose the branch and did not store a size.
  EXPECT_EQ(Get(H + "settingsState/val/allVMMemoryLimit/sizeMb"), "32");
  EXPECT_EQ(Get(H + "settingsState/val/ork/priority/ungrabbed"), "normal");
  EXPECT_EQ(Get(H + "settingsState/val/autoStartDefaultContinueWhenToolsRun"), "1");
  EXPECT_EQ(Get(H + "cfgLimits/dev/scsiDev/maxPerCtlr"), "7");
  // An operation's inputs are read after op names that operation, and the two operations use
  // separate command elements, ##1 and ##2, so that one choice does not replace the other.
  ASSERT_EQ(Vmdb_Set(ctx_, (H + "util/vm/cmd/##1/op").c_str(), "createVMCfg"), 0);
  EXPECT_EQ(Get(H + "util/vm/cmd/##1/op/createVMCfg/in/access/private"), "1");
  EXPECT_EQ(Get(H + "util/vm/cmd/##1/op/createVMCfg/in/createDir"), "1");
  ASSERT_EQ(Vmdb_Set(ctx_, (H + "util/vm/cmd/##2/op").c_str(), "createVM"), 0);
  // The two operations differ in this default: createVMCfg creates the directory unless told
  // otherwise, createVM does not.
  EXPECT_EQ(Get(H + "util/vm/cmd/##2/op/createVM/in/createDir"), "0");
  EXPECT_EQ(Get(H + "tarnuState/val/services/dhcp"), "none");
  // Unwritten inputs read as the current settings; written ones as written.
  ASSERT_EQ(Vmdb_Set(ctx_, (H + "cmd/##1/op").c_str(), "setHostSettings"), 0);
  EXPECT_EQ(Get(H + "cmd/##1/op/setHostSettings/in/val/linuxWebBrowser"), "\"netscape\"");
  ASSERT_EQ(Vmdb_Set(ctx_, (H + "settingsState/val/linuxWebBrowser").c_str(), "lynx"), 0);
  // Nothing was written to the command between the two reads, yet its input went from netscape to
  // lynx. An unwritten copy looks its value up at read time and does not keep a snapshot from when
  // the command was made.
  EXPECT_EQ(Get(H + "cmd/##1/op/setHostSettings/in/val/linuxWebBrowser"), "lynx");
  EXPECT_EQ(Get(H + "settingsState/req/#r/val/linuxWebBrowser"), "lynx");
  ASSERT_EQ(PeerSet(H + "settingsState/req/#r/val/linuxWebBrowser/", "w3m"), 0);
  // Once written, the copy holds its own value and stops following settingsState/val, which still
  // says lynx.
  EXPECT_EQ(Get(H + "settingsState/req/#r/val/linuxWebBrowser"), "w3m");
}

// Writes as the console makes them: protection applies.
TEST_F(HostSchemaTest, ConsoleWritesFollowProtection) {
  ASSERT_EQ(Declare(), 0);
  // These nodes are get only for the console. The last path lies inside a command: the console may
  // create the command, but its status belongs to the side that carries it out.
  for (const char *p : {"uuid/", "info/hostname/", "config/datastore/#d/name/", "dev/#d/name/",
                        "vms/list/#v/name/", "remoteCaps/newVM/",
                        "settingsState/val/defaultVMPath/",
                        "setup/libdirPath/", "tarnuState/val/tarnu/#n/name/",
                        "util/disk/cmd/##1/status/error/errMsg/"}) {
    EXPECT_EQ(PeerSet(H + p, "x"), VMDB_E_PERMISSION_DENIED) << p;
  }
  // The counterparts that are open: command inputs and the val copies inside requests.
  // defaultVMPath and the tarnu name appear in both lists, refused in the state's own val and
  // accepted in a request.
  for (const char *p : {"cmd/##1/user/", "vms/cmd/##1/op/register/in/cfgPath/",
                        "settingsState/req/#r/val/defaultVMPath/",
                        "util/file/cmd/##1/op/ls/in/dir/",
                        "tarnuState/req/#r/val/tarnu/#n/name/"}) {
    EXPECT_EQ(PeerSet(H + p, "x"), 0) << p;
  }
  // Enumerations from the console's side.
  struct Case {
    // The nic row sits below the get-only tarnuState/val/, but a state pattern's requests are get,
    // set and unset wherever the pattern is mounted, so the console can write there.
    const char *path;
    // The accepted values in the order they are written; the list must not be empty, because its
    // last entry is the value expected to survive the refused write.
    std::vector<const char *> good;
  } cases[] = {
      {"setup/sslSettings/cmd/##1/op/setSSLEnabled/in/component/", {"wespind", "kwi"}},
      {"util/vm/cmd/##1/op/createVM/in/disks/#0/ctlrType/", {"ide", "scsi"}},
      {"util/disk/cmd/##2/op/createDisk/in/scsiAdapterType/", {"buslogic", "lsilogic"}},
      {"tarnuState/req/#r/val/services/nat/", {"none", "start", "stop", "restart"}},
      {"tarnuState/val/nic/#n/connectState/req/#r/val/", {"disconnected", "connected"}},
      {"settingsState/req/#r/val/ork/priority/grabbed/", {"high", "normal", "low"}},
  };
  for (const Case &c : cases) {
    for (const char *v : c.good) EXPECT_EQ(PeerSet(H + c.path, v), 0) << c.path << v;
    // The word "other" must be missing from a row's enumeration for this to hold. The ctlrType in
    // getDiskInfo's output does include it, so that node could not be added to this table.
    EXPECT_LT(PeerSet(H + c.path, "other"), 0) << c.path;
    // A refused write leaves the earlier value in place: services/nat still reads restart, the
    // last of its four.
    EXPECT_EQ(Get(H + c.path), c.good.back());
  }
}

// Secret inputs are accepted from the console but never readable back
// through the published tree. The host settings' lockout password is a
// setting like the others: readable in settingsState/val, read-write in its
// copies; its values are still masked in the log.
TEST_F(HostSchemaTest, SecretsAreWriteOnlyAndTheLockoutPasswordIsASetting) {
  ASSERT_EQ(Declare(), 0);
  const char *inputs[] = {
      "util/vm/cmd/##1/op/createVM/in/password/",
      "util/vm/cmd/##1/op/createVMCfg/in/account/user/pass/",
      "util/vm/cmd/##1/op/deployVM/in/nfcParams/clientSecret/",
      "util/vm/cmd/##1/op/deployVM/in/nfcParams/serverSecret/",
  };
  for (const char *p : inputs) {
    std::string path = H + p;
    EXPECT_EQ(PeerSet(path, "hunter2"), 0) << p;
    // Asks for the get permission itself instead of reading, so the refusal cannot be confused
    // with a value that is merely absent.
    EXPECT_EQ(VmdbDb_CheckProtection(db_, path.c_str(), VMDB_PROT_GET), VMDB_E_PERMISSION_DENIED)
        << p;
    // Whether a value is masked is decided from its path alone, so a renamed or moved secret has
    // to be recognised under its new path as well.
    EXPECT_TRUE(VmdbPathIsSecret(path.c_str())) << p;
  }
  std::string stored = H + "settingsState/val/lockoutPassword/";
  // A schema lookup also accepts a path with a named element; #h is described by the node declared
  // as #.
  EXPECT_EQ(Node(stored), "string p1");
  // Refused because the node is get only, like the rest of settingsState/val, and not because it
  // is secret.
  EXPECT_EQ(PeerSet(stored, "hunter2"), VMDB_E_PERMISSION_DENIED);
  EXPECT_EQ(VmdbDb_CheckProtection(db_, stored.c_str(), VMDB_PROT_GET), 0);
  EXPECT_TRUE(VmdbPathIsSecret(stored.c_str()));
  for (const char *p : {"settingsState/req/#r/val/lockoutPassword/",
                        "cmd/##1/op/setHostSettings/in/val/lockoutPassword/"}) {
    std::string path = H + p;
    EXPECT_EQ(PeerSet(path, "hunter2"), 0) << p;
    // Being readable and being secret are independent: these copies have full protection bits and
    // are masked all the same.
    EXPECT_EQ(VmdbDb_CheckProtection(db_, path.c_str(), VMDB_PROT_GET), 0) << p;
    EXPECT_TRUE(VmdbPathIsSecret(path.c_str())) << p;
  }
  // The neighbours of the secrets stay as declared.
  EXPECT_EQ(Node("/host2/#/util/vm/cmd/##/op/createVM/in/runAsUser/"), "string p7");
  EXPECT_EQ(Node("/host2/#/util/vm/cmd/##/op/createVM/in/cfgVal/"), "none p7");
  EXPECT_EQ(Node("/host2/#/settingsState/val/lockoutEnabled/"), "bool =\"0\" p1");
}

TEST_F(HostSchemaTest, AFailureInTheHostTreeLeavesTheVmTreeUndeclared) {
  VmdbSchemaNodeInfo pre{};
  // The type is left as initialised for the two parents. The host root accepts them as they are,
  // since its declaration gets past them to dev/.
  pre.protection = VMDB_PROT_GET;
  for (const char *p : {"/host2/", "/host2/#/"}) ASSERT_EQ(VmdbDb_DeclareNew(db_, p, &pre), 0);
  pre.type = VMDB_TYPE_STRING;
  // The planted conflict: vms/ already exists as a string, which the host root's own vms/ node
  // does not match.
  ASSERT_EQ(VmdbDb_DeclareNew(db_, "/host2/#/vms/", &pre), 0);
  LogCapture log;
  EXPECT_EQ(Declare(), VMDB_E_SCHEMA_MISMATCH);
  // One line for the whole run: the first error makes the later steps and the second root do
  // nothing, so they log nothing of their own.
  EXPECT_EQ(log.Count("Schema declaration error"), 1u) << log.Text();
  EXPECT_EQ(log.Count("lib/vmdbschema/tavhSchema:"), 1u) << log.Text();
  // The dev/ subtree is declared before vms/ and is not rolled back when the later step fails.
  EXPECT_TRUE(VmdbDb_IsDeclared(db_, "/host2/#/dev/#/class/audio/"));
  // The first three paths come after the conflict in the host tree; /access/ and /vm/ belong to
  // the next root, which is not run.
  for (const char *p : {"/host2/#/vms/list/", "/host2/#/remoteCaps/", "/host2/#/tarnuState/",
                        "/access/", "/vm/"}) {
    EXPECT_FALSE(VmdbDb_IsDeclared(db_, p)) << p;
  }
}

TEST_F(HostSchemaTest, PiecesOutsideTheTrees) {
  const VmdbSchemaFn roots[] = {DeclareOutside};
  // Runs the test's own root alone, so the pieces are shown to need neither the host tree nor the
  // virtual machine's tree.
  ASSERT_EQ(VmdbSchema_DeclareRoots(db_, roots, std::size(roots)), 0);
  struct Case {
    const char *path;
    // A node can hold a value and children together: navBar is a bool with its own default, and
    // width is an int below it.
    const char *node;
  } cases[] = {
      {"/user/", "none p1"},
      {"/user/hintsState/req/#/param/reset/", "bool =\"0\" p7"},
      {"/user/hintsState/req/#/val/hideAll/", "bool =\"0\" p7 copy of ../../../../val/"},
      {"/user/prefState/req/#/val/vmui/mru/maxItems/",
       "int =\"8\" p7 copy of ../../../../../../val/"},
      {"/user/prefState/val/vmui/view/navBar/", "bool =\"1\" p1"},
      {"/user/prefState/val/vmui/view/navBar/width/", "int =\"200\" p1"},
      {"/user/prefState/val/mks/hotkey/shift/", "enum {down,up,unused} =\"up\" p1"},
      {"/user/cmd/##/op/httpDownload/in/file/", "int =\"0\" p7"},
      {"/user/cmd/##/status/", "oneof p1"},
      {"/hostStats/misc/secUptime/", "int =\"-1\" p1"},
      {"/vmStats/memory/kbBallastd/", "int =\"-1\" p1"},
      {"/vmStats/cpu/#/milGuarantee/", "int =\"-1\" p1"},
  };
  for (const Case &c : cases) EXPECT_EQ(Node(c.path), c.node) << c.path;
}

}  // namespace
