// A configuration from outside (a file, or the legacy peer's answers) read
// into the VM configuration tree, written back, and read again: whatever
// the keys and values, the drivers answer with a result and leave the
// process running.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_util.h"
#include "runtime/dictionary.h"
#include "vmcfg/vmdbvmcfgdrv.h"
#include "vmdb/vmdb.h"
#include "vmdbschema/vmdbschema.h"
#include "vmdbschema/vmschema.h"

namespace {

VmdbCtx *Context() {
  static VmdbCtx *ctx = [] {
    VmdbDb *db = nullptr;
    VmdbCtx *c = nullptr;
    VmdbSchemaFn roots[] = {VmSchema_DeclareRoot};
    if (VmdbDb_AllocOnHeap(&db) < 0 || VmdbSchema_DeclareRoots(db, roots, 1) < 0 ||
        VmdbCtx_AllocNoUser(db, &c) < 0 || Vmdb_SetCurrentPath(c, "/vm/#f/ork/cfgState/val/") < 0) {
      abort();
    }
    return c;
  }();
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  VmdbCtx *ctx = Context();
  uint32_t hw = data[0] % 6;
  Dictionary *dict = fuzzutil::DictFromBytes(data + 1, size - 1);
  if (dict == nullptr) return 0;
  VmdbVmCfgOps ops;
  VmdbVmCfg_DictOpsInit(&ops, dict);
  Vmdb_Unset(ctx, "/vm/#f/ork/cfgState/val/");
  if (VmdbVmCfg_CfgRead(ctx, "/fuzz.vmx", &ops, hw) >= 0) {
    uint8_t changed = 0;
    VmdbVmCfg_CfgWrite(ctx, "/fuzz.vmx", &ops, hw, &changed);
    VmdbVmCfg_CfgRead(ctx, "/fuzz.vmx", &ops, hw);
  }
  Dictionary_Destroy(dict);
  return 0;
}
