// Query texts from outside (a console's filter inside the info server's
// query): parsed, and when they parse, run over a small fixed tree. A parse
// either succeeds or reports a code; nothing may crash or overflow.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vmdb/vmdb.h"
#include "vmdb/vmdbquery.h"

namespace {

VmdbCtx *FuzzTree() {
  static VmdbCtx *ctx = [] {
    VmdbDb *db = nullptr;
    VmdbCtx *c = nullptr;
    if (VmdbDb_AllocOnHeap(&db) != 0) abort();
    VmdbSchemaNodeInfo none{};
    none.protection = VMDB_PROT_ALL;
    VmdbSchemaNodeInfo str = none;
    str.type = VMDB_TYPE_STRING;
    for (const char *p : {"/vm/", "/vm/#/", "/vm/#/disk/", "/vm/#/disk/#/"}) {
      VmdbDb_DeclareNew(db, p, &none);
    }
    for (const char *p : {"/vm/#/a/", "/vm/#/disk/#/type/"}) VmdbDb_DeclareNew(db, p, &str);
    if (VmdbCtx_AllocNoUser(db, &c) != 0) abort();
    Vmdb_TxBegin(c);
    Vmdb_Set(c, "/vm/#1/a", "9");
    Vmdb_Set(c, "/vm/#2/a", "on");
    Vmdb_Set(c, "/vm/#2/disk/#1/type", "cdrom");
    Vmdb_TxEnd(c, 1);
    return c;
  }();
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  VmdbQuery *query = VmdbQuery_New();
  VmdbQueryParseError err{-1, -1};
  int rc = VmdbQuery_Parse(query, text.c_str(), &err);
  if (rc == -1 && (err.code < 0 || err.position < 0 ||
                   static_cast<size_t>(err.position) > text.size())) {
    abort();
  }
  if (rc == 0) {
    VmdbCtx *ctx = FuzzTree();
    VmdbQueryExecError xerr{};
    VmdbQuery_Exec(query, ctx, &xerr);
    char buf[VMDB_PATH_BUF_SIZE];
    while (VmdbQuery_NextMatch(query, buf) == 0) {
    }
    Vmdb_SetCurrentPath(ctx, "/");
  }
  VmdbQuery_Free(query);
  return 0;
}
