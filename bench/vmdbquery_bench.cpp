// A query over an array of 10,000 elements ("$power = on", half of them
// match) beside the same filter written by hand as a walk over the
// elements with Vmdb_ChildNext and Vmdb_Get: the cost of the query
// language's parsing, current-path moves and value copies.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "benchratio.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbquery.h"

namespace {

constexpr int kElements = 10000;

struct Tree {
  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;
  Tree() {
    VmdbDb_AllocOnHeap(&db);
    VmdbSchemaNodeInfo none{};
    none.protection = VMDB_PROT_ALL;
    VmdbSchemaNodeInfo str = none;
    str.type = VMDB_TYPE_STRING;
    VmdbDb_DeclareNew(db, "/vm/", &none);
    VmdbDb_DeclareNew(db, "/vm/#/", &none);
    VmdbDb_DeclareNew(db, "/vm/#/power/", &str);
    VmdbCtx_AllocNoUser(db, &ctx);
    char path[64];
    for (int i = 0; i < kElements; i++) {
      if (i % 1000 == 0) Vmdb_TxBegin(ctx);
      snprintf(path, sizeof path, "/vm/#%x/power", i + 1);
      Vmdb_Set(ctx, path, i % 2 == 0 ? "on" : "off");
      if (i % 1000 == 999) Vmdb_TxEnd(ctx, 1);
    }
  }
  ~Tree() {
    VmdbCtx_Free(ctx);
    VmdbDb_Release(db);
  }
};

Tree &TheTree() {
  static Tree tree;
  return tree;
}

void BM_Query(benchmark::State &state) {
  Tree &t = TheTree();
  for (auto _ : state) {
    VmdbQuery *q = VmdbQuery_New();
    VmdbQuery_Parse(q, "SELECT FROM $/vm/# WHERE $power = on", nullptr);
    VmdbQuery_Exec(q, t.ctx, nullptr);
    char buf[VMDB_PATH_BUF_SIZE];
    int n = 0;
    while (VmdbQuery_NextMatch(q, buf) == 0) n++;
    if (n != kElements / 2) state.SkipWithError("wrong match count");
    VmdbQuery_Free(q);
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_Query)->Unit(benchmark::kMillisecond);

void BM_PlainWalk(benchmark::State &state) {
  Tree &t = TheTree();
  for (auto _ : state) {
    char child[VMDB_PATH_BUF_SIZE] = "/vm/#";
    char path[VMDB_PATH_BUF_SIZE + 8];
    char value[16];
    int n = 0;
    while (Vmdb_ChildNext(t.ctx, child, child) == VMDB_S_OK) {
      snprintf(path, sizeof path, "%spower", child);
      if (Vmdb_Get(t.ctx, path, value, sizeof value) >= 0 && strcmp(value, "on") == 0) n++;
    }
    if (n != kElements / 2) state.SkipWithError("wrong match count");
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCH_RATIO("BM_Query", "BM_PlainWalk");
