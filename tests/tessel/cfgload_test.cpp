// A whole configuration loaded by the bridge through the IPC-backed
// accessor (TesselLoadConfig, every key one call to the peer over the link)
// gives the same tree as the same file mapped through the Dictionary
// accessor of the data model: the IPC path adds transport, never different
// values. The peer answers from a Dictionary read from the same file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "bridge_process.h"
#include "ipcwire.h"
#include "runtime/dictionary.h"
#include "support/tempdir.h"
#include "tessel/cfgstate.h"
#include "tessel/db.h"
#include "vmcfg/vmdbvmcfg.h"
#include "vmcfg/vmdbvmcfgdrv.h"
#include "vmdb/vmdb.h"
#include "vmdbschema/vmdbschema.h"
#include "vmdbschema/vmschema.h"

namespace {

using ipcwire::Value;

// Devices of every section, general settings, odd spellings the mapping
// normalises, and keys it does not map.
const char *const kFixture =
    "config.version = \"7\"\n"
    "virtualHW.version = \"3\"\n"
    "displayName = \"Everything |22quoted|22 |7C\"\n"
    "guestOS = \"winNetStandard\"\n"
    "annotation = \"line one|0Aline two\"\n"
    "memsize = \"0x180\"\n"
    "scsi0.present = \"TRUE\"\n"
    "scsi0.virtualDev = \"lsilogic\"\n"
    "scsi0:0.present = \"yes\"\n"
    "scsi0:0.fileName = \"disk0.vmdk\"\n"
    "scsi0:1.present = \"TRUE\"\n"
    "scsi0:1.deviceType = \"cdrom-image\"\n"
    "scsi0:1.fileName = \"/isos/install.iso\"\n"
    "scsi0:2.present = \"TRUE\"\n"
    "scsi0:2.deviceType = \"scsi-passthru\"\n"
    "scsi0:2.name = \"/dev/sg1\"\n"
    "ide0:0.present = \"TRUE\"\n"
    "ide0:0.deviceType = \"rawDisk\"\n"
    "ide0:0.fileName = \"raw.vmdk\"\n"
    "ide1:0.present = \"TRUE\"\n"
    "ide1:0.deviceType = \"cdrom-raw\"\n"
    "ide1:0.fileName = \"/dev/hdc\"\n"
    "ide1:0.startConnected = \"FALSE\"\n"
    "floppy0.fileType = \"file\"\n"
    "floppy0.fileName = \"boot.flp\"\n"
    "ethernet0.present = \"TRUE\"\n"
    "ethernet0.connectionType = \"hostonly\"\n"
    "ethernet1.present = \"TRUE\"\n"
    "serial0.present = \"TRUE\"\n"
    "serial0.fileType = \"pipe\"\n"
    "serial0.fileName = \"/tmp/com1\"\n"
    "parallel0.present = \"TRUE\"\n"
    "usb.present = \"TRUE\"\n"
    "sound.present = \"TRUE\"\n"
    "mouse.hostType = \"Intellimouse PS/2\"\n"
    "autostart = \"Resume\"\n"
    "priority.grabbed = \"idle\"\n"
    "sharedFolder0.present = \"TRUE\"\n"
    "sharedFolder0.hostPath = \"/home/shared\"\n"
    "sharedFolder0.guestName = \"shared\"\n"
    "sharedFolder.maxNum = \"1\"\n"
    "undopoint.action = \"autoCommit\"\n"
    "isolation.tools.setGUIOptions.disable = \"TRUE\"\n"
    "unmapped.key = \"kept aside\"\n";

VmdbResult DeclareVm(VmdbDb *db) {
  VmdbSchemaFn roots[] = {VmSchema_DeclareRoot};
  return VmdbSchema_DeclareRoots(db, roots, 1);
}

// The Dictionary side's database: a context at root and no poll
// registration, since the process's poll loop is the bridge's and lives for
// the process (setting it up again would drop the bridge's descriptors).
struct DictSideDb {
  explicit DictSideDb(const std::string &root) {
    setupResult = VmdbDb_AllocOnHeap(&db);
    if (setupResult < 0) return;
    setupResult = DeclareVm(db);
    if (setupResult < 0) return;
    VmdbCtx_AllocNoUser(db, &ctx);
    setupResult = Vmdb_SetCurrentPath(ctx, root.c_str());
  }
  ~DictSideDb() {
    if (ctx != nullptr) VmdbCtx_Free(ctx);
    if (db != nullptr) VmdbDb_Release(db);
  }
  DictSideDb(const DictSideDb &) = delete;
  DictSideDb &operator=(const DictSideDb &) = delete;

  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;
  VmdbResult setupResult = 0;
};

// Every value below root, as "path=value" lines relative to it.
int Collect(VmdbCtx *ctx, const char *path, void *data) {
  char value[4096];
  if (Vmdb_Get(ctx, path, value, sizeof value) >= 0) {
    static_cast<std::set<std::string> *>(data)->insert(std::string(path) + "=" + value);
  }
  return 0;
}

std::set<std::string> Tree(VmdbCtx *ctx, const std::string &root) {
  std::set<std::string> abs, rel;
  Vmdb_TreeWalk(ctx, root.c_str(), Collect, &abs, 0);
  for (const std::string &line : abs) rel.insert(line.substr(root.size()));
  return rel;
}

// The peer's configuration reads answered from its Dictionary.
std::optional<std::string> Answer(Dictionary *dict, int n, const ipcwire::Frame &f) {
  const IPCMessageRowData *row = ipcwire::FindRow(n);
  std::vector<Value> a;
  if (!ipcwire::Decode(ipcwire::Split(row->signature).args, f.payload, &a)) return std::nullopt;
  std::string key = a[1].s.value_or("");
  Value v;
  if (n == 430) {
    char *text = Dictionary_GetStringF(dict, a[2].s ? a[2].s->c_str() : nullptr, "%s", key.c_str());
    v = Value::Str(text != nullptr ? std::optional<std::string>(text) : std::nullopt);
    free(text);
  } else if (n == 434) {
    v = Value::Int(Dictionary_GetIntF(dict, static_cast<int32_t>(a[2].i), "%s", key.c_str()));
  } else {
    v = Value::Bool(Dictionary_GetBoolF(dict, a[2].i != 0, "%s", key.c_str()));
  }
  return ipcwire::Encode(ipcwire::Split(row->signature).reply, {v});
}

TEST(CfgLoad, TheIpcPathGivesTheDictionaryPathsTree) {
  ASSERT_TRUE(Bridge().ok());
  TempDir dir;
  std::string file = dir.Write("vm.cfg", kFixture);

  Dictionary *peerDict = Dictionary_Create();
  ASSERT_TRUE(Dictionary_ReadFile(peerDict, file.c_str(), 0));
  int calls = 0;
  for (int n : {430, 434, 436}) {
    Bridge().peer().SetAnswer(n, [peerDict, n, &calls](const ipcwire::Frame &f) {
      calls++;
      return Answer(peerDict, n, f);
    });
  }
  ASSERT_GE(TesselLoadConfig(), 0);
  std::set<std::string> viaIpc = Tree(Bridge().ctx(), std::string(TesselVmPath()) + "ork/cfgState/val/");
  for (int n : {430, 434, 436}) Bridge().peer().SetAnswer(n, nullptr);
  EXPECT_GT(calls, 100);
  EXPECT_EQ(Bridge().Get("ork/cfgVersion"), "7");
  EXPECT_EQ(Bridge().Get("ork/hwVersion"), "3");

  Dictionary *dict = Dictionary_Create();
  ASSERT_TRUE(Dictionary_ReadFile(dict, file.c_str(), 0));
  VmdbVmCfgOps ops;
  VmdbVmCfg_DictOpsInit(&ops, dict);
  const std::string root = "/vm/#t/ork/cfgState/val/";
  DictSideDb db(root);
  ASSERT_EQ(db.setupResult, 0);
  char cfgPath[256];
  ASSERT_GE(Vmdb_Get(Bridge().ctx(), "cfgPath", cfgPath, sizeof cfgPath), 0);
  ASSERT_GE(VmdbVmCfg_CfgRead(db.ctx, cfgPath, &ops, 3), 0);
  std::set<std::string> viaDict = Tree(db.ctx, root);

  EXPECT_GT(viaDict.size(), 100u);
  EXPECT_EQ(viaIpc, viaDict);
  EXPECT_TRUE(viaIpc.count("dev/#_memory/class/memory/sizeMb/=384")) << testing::PrintToString(viaIpc);
  Dictionary_Destroy(dict);
  Dictionary_Destroy(peerDict);
}

}  // namespace
