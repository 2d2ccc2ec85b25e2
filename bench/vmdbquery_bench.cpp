// A query over an array of 1,000 elements ("$power = on", half of them
// match) beside the same filter written by hand as a walk over the
// elements with Vmdb_ChildNext and Vmdb_Get: the cost of the query
// language's parsing, current-path moves and value copies. Then the worst
// a query text can ask for: the time until its work bound stops it, for
// nested EXISTS and for a filter of many comparisons, beside a listing of
// every element within the bound.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "vmdb/vmdb.h"
#include "vmdb/vmdbquery.h"

namespace {

constexpr int kElements = 1000;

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

// Runs a query that the visit budget must stop.
void RunStopped(benchmark::State &state, const std::string &text) {
  Tree &t = TheTree();
  for (auto _ : state) {
    VmdbQuery *q = VmdbQuery_New();
    if (VmdbQuery_Parse(q, text.c_str(), nullptr) != 0) state.SkipWithError("parse failed");
    if (VmdbQuery_Exec(q, t.ctx, nullptr) != VMDB_E_TIMEOUT) state.SkipWithError("not stopped");
    VmdbQuery_Free(q);
  }
}

void BM_NestedExistsStopped(benchmark::State &state) {
  std::string text = "SELECT FROM $/vm/# WHERE ";
  for (int i = 0; i < VMDB_QUERY_MAX_EXISTS_DEPTH; i++) text += "exists $/vm/# where ";
  RunStopped(state, text + "$power = none");
}
BENCHMARK(BM_NestedExistsStopped)->Unit(benchmark::kMillisecond);

// Every comparison reads two values: the reads use the budget up first.
void BM_WideFilterStopped(benchmark::State &state) {
  std::string text = "SELECT FROM $/vm/# WHERE $power = none";
  for (int i = 0; i < 45; i++) text += " or ($power = none";
  RunStopped(state, text + std::string(45, ')'));
}
BENCHMARK(BM_WideFilterStopped)->Unit(benchmark::kMillisecond);

// The info server's default filter over all 1,000 elements, within the bound.
void BM_DefaultFilterListing(benchmark::State &state) {
  Tree &t = TheTree();
  for (auto _ : state) {
    VmdbQuery *q = VmdbQuery_New();
    VmdbQuery_Parse(q, "SELECT FROM $/vm/# WHERE $/ = $/", nullptr);
    if (VmdbQuery_Exec(q, t.ctx, nullptr) != 0) state.SkipWithError("stopped");
    VmdbQuery_Free(q);
  }
}
BENCHMARK(BM_DefaultFilterListing)->Unit(benchmark::kMillisecond);

}  // namespace
