// A host configuration, preferences file or hints from outside read into
// the host settings, preference, hint and raw trees and written back.
// Whatever the keys, values and counts: writing back the tree just read
// changes nothing (no key set, the changed flag down), and reading the
// configuration again gives the same tree (the host settings' generation
// aside, which every read advances). Lines "@path = value" (see
// vmdbvmcfg_fuzz_util.h) change each tree before it is written back; what
// that writes must in turn read into a tree that writes back unchanged.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "runtime/dictionary.h"
#include "runtime/msg.h"
#include "vmcfg/vmdbvmcfghost.h"
#include "vmdb/vmdb.h"
#include "vmdbschema/tavhschema.h"
#include "vmdbschema/vmdbschema.h"
#include "vmdbschema/vmschema.h"
#include "vmdbvmcfg_fuzz_util.h"

namespace {

using fuzzutil::Check;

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

enum class Which { kSettings, kPrefs, kHints, kRaw };

struct Tree {
  const char *path;
  Which which;
};

VmdbResult Read(VmdbCtx *ctx, Which which, const VmdbVmCfgOps *ops, Dictionary *dict) {
  switch (which) {
    case Which::kSettings:
      return VmdbVmCfg_HostSettingsRead(ctx, ops);
    case Which::kPrefs:
      return VmdbVmCfgReadPrefs(ctx, ops);
    case Which::kHints:
      return VmdbVmCfgReadHints(ctx, dict);
    case Which::kRaw:
      return VmdbVmCfg_CfgReadRaw(ctx, ops);
  }
  return VMDB_E_FAIL;
}

VmdbResult Write(VmdbCtx *ctx, Which which, const VmdbVmCfgOps *ops, Dictionary *dict,
                 uint8_t *changed) {
  switch (which) {
    case Which::kSettings:
      return VmdbVmCfg_HostSettingsWrite(ctx, ops, changed);
    case Which::kPrefs:
      return VmdbVmCfgWritePrefs(ctx, ops, changed);
    case Which::kHints:
      return VmdbVmCfgWriteHints(ctx, dict, changed);
    case Which::kRaw:
      return VmdbVmCfg_CfgWriteRaw(ctx, ops, changed);
  }
  return VMDB_E_FAIL;
}

// The tree as a later read must give it again: the settings' generation,
// which every read advances, and the hint elements, which every read makes
// anew under fresh indexes, are compared by what they hold.
std::vector<std::string> Comparable(VmdbCtx *ctx, const Tree &t) {
  std::string dump = vmcfgfuzz::Dump(ctx, t.path);
  std::vector<std::string> out;
  size_t at = 0;
  while (at < dump.size()) {
    size_t nl = dump.find('\n', at);
    std::string line = dump.substr(at, nl - at);
    at = nl + 1;
    if (line.find("/generationNo/=") != std::string::npos) continue;
    size_t hint = line.find("/hint/#");
    if (hint != std::string::npos) line.erase(hint + 7, line.find('/', hint + 7) - hint - 7);
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Reads into a fresh tree, checks that writing it back changes nothing and
// that reading again gives the same tree. False when the read fails.
bool ReadIsAFixedPoint(VmdbCtx *ctx, const Tree &t, const VmdbVmCfgOps *ops, Dictionary *dict) {
  Vmdb_Unset(ctx, t.path);
  if (Vmdb_SetCurrentPath(ctx, t.path) < 0) abort();
  if (Read(ctx, t.which, ops, dict) < 0) return false;
  auto before = vmcfgfuzz::Entries(dict);
  std::vector<std::string> tree = Comparable(ctx, t);
  uint8_t changed = 0;
  Check(Write(ctx, t.which, ops, dict, &changed) >= 0, "a tree just read is written back");
  Check(changed == 0, "writing back an unchanged tree raises no flag");
  Check(vmcfgfuzz::Entries(dict) == before, "writing back an unchanged tree changes no key");
  Check(Read(ctx, t.which, ops, dict) >= 0, "a configuration read once reads again");
  Check(Comparable(ctx, t) == tree, "reading the same configuration again gives the same tree");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  VmdbCtx *ctx = Context();
  std::vector<vmcfgfuzz::TreeChange> changes;
  Dictionary *dict = vmcfgfuzz::Split(data, size, &changes);
  if (dict == nullptr) return 0;
  VmdbVmCfgOps ops;
  VmdbVmCfg_DictOpsInit(&ops, dict);
  static const Tree kTrees[] = {
      {"/host2/#f/settingsState/val/", Which::kSettings},
      {"/user/prefState/val/", Which::kPrefs},
      {"/user/hintsState/val/", Which::kHints},
      {"/vm/#f/ork/rawCfgState/val/", Which::kRaw},
  };
  for (const Tree &t : kTrees) {
    if (!ReadIsAFixedPoint(ctx, t, &ops, dict) || changes.empty()) continue;
    vmcfgfuzz::Apply(ctx, changes);
    // The settings are written only from a tree of the current generation.
    if (Vmdb_SetCurrentPath(ctx, t.path) < 0) abort();
    uint8_t changed = 0;
    if (Write(ctx, t.which, &ops, dict, &changed) >= 0) {
      Check(ReadIsAFixedPoint(ctx, t, &ops, dict), "a configuration the mapping wrote reads");
    }
  }
  Dictionary_Destroy(dict);
  Msg_Reset(false);
  return 0;
}
