// A configuration from outside (a file, or the legacy peer's answers) read
// into the VM configuration tree and written back. Whatever the keys and
// values: writing back the tree just read changes nothing (no key set, the
// changed flag down), and reading the configuration again sets nothing in
// the tree. Lines "@path = value" (see vmdbvmcfg_fuzz_util.h) are changes a
// console makes to the tree before it is written back; the configuration
// so written is then read into a fresh tree, which must in turn write back
// without a change and read again the same: read, write, read is stable.
// Read in one transaction, the configuration makes the same tree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "runtime/dictionary.h"
#include "runtime/msg.h"
#include "vmcfg/vmdbvmcfgdrv.h"
#include "vmdb/vmdb.h"
#include "vmdbschema/vmdbschema.h"
#include "vmdbschema/vmschema.h"
#include "vmdbvmcfg_fuzz_util.h"

namespace {

using fuzzutil::Check;

constexpr const char *kRoot = "/vm/#f/ork/cfgState/val/";
constexpr const char *kCfgPath = "/fuzz.vmx";

VmdbCtx *Context() {
  static VmdbCtx *ctx = [] {
    VmdbDb *db = nullptr;
    VmdbCtx *c = nullptr;
    VmdbSchemaFn roots[] = {VmSchema_DeclareRoot};
    if (VmdbDb_AllocOnHeap(&db) < 0 || VmdbSchema_DeclareRoots(db, roots, 1) < 0 ||
        VmdbCtx_AllocNoUser(db, &c) < 0 || Vmdb_SetCurrentPath(c, kRoot) < 0) {
      abort();
    }
    return c;
  }();
  return ctx;
}

// Reads the configuration into a fresh tree, then checks that writing the
// tree back changes nothing and that reading again sets nothing. False
// when the read itself fails.
bool ReadIsAFixedPoint(VmdbCtx *ctx, const VmdbVmCfgOps *ops, Dictionary *dict, uint32_t hw) {
  Vmdb_Unset(ctx, kRoot);
  if (VmdbVmCfg_CfgRead(ctx, kCfgPath, ops, hw) < 0) return false;
  auto before = vmcfgfuzz::Entries(dict);
  std::string tree = vmcfgfuzz::Dump(ctx, kRoot);
  uint8_t changed = 0;
  Check(VmdbVmCfg_CfgWrite(ctx, kCfgPath, ops, hw, &changed) >= 0,
        "a tree just read is written back");
  Check(changed == 0, "writing back an unchanged tree raises no flag");
  Check(vmcfgfuzz::Entries(dict) == before, "writing back an unchanged tree changes no key");
  Check(VmdbVmCfg_CfgRead(ctx, kCfgPath, ops, hw) >= 0, "a configuration read once reads again");
  Check(vmcfgfuzz::Dump(ctx, kRoot) == tree, "reading the same configuration again sets nothing");
  // The bridge reads in one transaction, where each value's read and set
  // are one step: the tree must be the one the sets one by one made.
  Vmdb_Unset(ctx, kRoot);
  Check(Vmdb_TxBegin(ctx) >= 0, "a transaction opens");
  VmdbResult read = VmdbVmCfg_CfgRead(ctx, kCfgPath, ops, hw);
  Check(Vmdb_TxEnd(ctx, read >= 0 ? 1 : 0) >= 0 && read >= 0,
        "a configuration read alone reads in a transaction");
  Check(vmcfgfuzz::Dump(ctx, kRoot) == tree, "a read in a transaction makes the same tree");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  static bool quiet = [] {
    Msg_SetInteractive(false);
    return true;
  }();
  (void)quiet;
  VmdbCtx *ctx = Context();
  uint32_t hw = data[0] % 6;
  std::vector<vmcfgfuzz::TreeChange> changes;
  Dictionary *dict = vmcfgfuzz::Split(data + 1, size - 1, &changes);
  if (dict == nullptr) return 0;
  VmdbVmCfgOps ops;
  VmdbVmCfg_DictOpsInit(&ops, dict);
  if (ReadIsAFixedPoint(ctx, &ops, dict, hw) && !changes.empty()) {
    vmcfgfuzz::Apply(ctx, changes);
    Vmdb_SetCurrentPath(ctx, kRoot);
    uint8_t changed = 0;
    if (VmdbVmCfg_CfgWrite(ctx, kCfgPath, &ops, hw, &changed) >= 0) {
      Check(ReadIsAFixedPoint(ctx, &ops, dict, hw), "a configuration the mapping wrote reads");
    }
  }
  Vmdb_SetCurrentPath(ctx, kRoot);
  Dictionary_Destroy(dict);
  Msg_Reset(false);
  return 0;
}
