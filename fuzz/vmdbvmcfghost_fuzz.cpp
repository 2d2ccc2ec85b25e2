// A host configuration, preferences file or hints from outside read into
// the host settings, preference, hint and raw trees, written back and read
// again: whatever the keys, values and counts, the mappers answer with a
// result and leave the process running.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_util.h"
#include "runtime/dictionary.h"
#include "runtime/msg.h"
#include "vmcfg/vmdbvmcfghost.h"
#include "vmdb/vmdb.h"
#include "vmdbschema/tavhschema.h"
#include "vmdbschema/vmdbschema.h"
#include "vmdbschema/vmschema.h"

namespace {

VmdbCtx *Context() {
  static VmdbCtx *ctx = [] {
    VmdbDb *db = nullptr;
    VmdbCtx *c = nullptr;
    VmdbSchemaFn roots[] = {VmSchema_DeclareRoot, TavhSchema_DeclareRoot,
                            TavhSchema_DeclareUserRoot};
    if (VmdbDb_AllocOnHeap(&db) < 0 || VmdbSchema_DeclareRoots(db, roots, 3) < 0 ||
        VmdbCtx_AllocNoUser(db, &c) < 0) {
      abort();
    }
    // Values that are no boolean are reported, never waited on.
    Msg_SetInteractive(false);
    return c;
  }();
  return ctx;
}

struct Tree {
  const char *path;
  int which;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  VmdbCtx *ctx = Context();
  Dictionary *dict = fuzzutil::DictFromBytes(data, size);
  if (dict == nullptr) return 0;
  VmdbVmCfgOps ops;
  VmdbVmCfg_DictOpsInit(&ops, dict);
  static const Tree kTrees[] = {
      {"/host2/#f/settingsState/val/", 0},
      {"/user/prefState/val/", 1},
      {"/user/hintsState/val/", 2},
      {"/vm/#f/ork/rawCfgState/val/", 3},
  };
  for (const Tree &t : kTrees) {
    Vmdb_Unset(ctx, t.path);
    if (Vmdb_SetCurrentPath(ctx, t.path) < 0) abort();
    for (int pass = 0; pass < 2; ++pass) {
      uint8_t changed = 0;
      switch (t.which) {
        case 0:
          if (VmdbVmCfg_HostSettingsRead(ctx, &ops) >= 0) {
            VmdbVmCfg_HostSettingsWrite(ctx, &ops, &changed);
          }
          break;
        case 1:
          if (VmdbVmCfgReadPrefs(ctx, &ops) >= 0) VmdbVmCfgWritePrefs(ctx, &ops, &changed);
          break;
        case 2:
          if (VmdbVmCfgReadHints(ctx, dict) >= 0) VmdbVmCfgWriteHints(ctx, dict, &changed);
          break;
        default:
          if (VmdbVmCfg_CfgReadRaw(ctx, &ops) >= 0) VmdbVmCfg_CfgWriteRaw(ctx, &ops, &changed);
          break;
      }
    }
  }
  Dictionary_Destroy(dict);
  return 0;
}
