// Declaring the virtual machine's whole schema (/access and /vm/#, with the
// configuration trees and every copied request) on a fresh database, next
// to inserting the same path strings, each with a small declaration
// record, into a std::map; and the bridge's whole schema (host root, then
// the virtual machine's) beside the same map of all its paths. Counters:
// nodes declared and heap bytes held by the result.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "benchmain.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbint.h"
#include "vmdbschema/tavhschema.h"
#include "vmdbschema/vmdbschema.h"
#include "vmdbschema/vmschema.h"

namespace {

struct Decl {
  int type;
  int protection;
  std::string defaultValue;
};

VmdbResult DeclareVm(VmdbDb *db) {
  const VmdbSchemaFn roots[] = {VmSchema_DeclareRoot};
  return VmdbSchema_DeclareRoots(db, roots, std::size(roots));
}

int CollectKey(void *data, const char *, const char *key, uintptr_t) {
  static_cast<std::vector<std::string> *>(data)->emplace_back(key);
  return 0;
}

// The declaration of path k.
Decl DeclOf(VmdbDb *db, const std::string &k) {
  VmdbSchemaNodeInfo info{};
  VmdbDb_GetSchemaInfo(db, k.c_str(), &info);
  Decl d{info.type, info.protection, info.defaultValue != nullptr ? info.defaultValue : ""};
  VmdbDb_FreeSchemaInfo(db, &info);
  return d;
}

// The declared paths below /access/ and /vm/, with their declarations.
const std::vector<std::pair<std::string, Decl>> &VmPaths() {
  static std::vector<std::pair<std::string, Decl>> paths = [] {
    std::vector<std::pair<std::string, Decl>> out;
    VmdbDb *db = nullptr;
    VmdbDb_AllocOnHeap(&db);
    DeclareVm(db);
    std::vector<std::string> keys;
    VmdbDbForEachBelow(db, "/access/", 1, CollectKey, &keys);
    VmdbDbForEachBelow(db, "/vm/", 1, CollectKey, &keys);
    for (const std::string &k : keys) {
      out.push_back({k, DeclOf(db, k)});
    }
    VmdbDb_Release(db);
    return out;
  }();
  return paths;
}

// Every path the bridge's two roots declare, with its declaration: what
// a fresh database holds after the declaration and did not before.
const std::vector<std::pair<std::string, Decl>> &HostAndVmPaths() {
  static std::vector<std::pair<std::string, Decl>> paths = [] {
    std::vector<std::pair<std::string, Decl>> out;
    VmdbDb *db = nullptr;
    VmdbDb_AllocOnHeap(&db);
    std::vector<std::string> before, after;
    VmdbDbForEachBelow(db, "/", 1, CollectKey, &before);
    const VmdbSchemaFn roots[] = {TavhSchema_DeclareRoot, VmSchema_DeclareRoot};
    VmdbSchema_DeclareRoots(db, roots, std::size(roots));
    VmdbDbForEachBelow(db, "/", 1, CollectKey, &after);
    for (const std::string &k : after) {
      if (std::find(before.begin(), before.end(), k) != before.end()) continue;
      out.push_back({k, DeclOf(db, k)});
    }
    VmdbDb_Release(db);
    return out;
  }();
  return paths;
}

size_t HeapInUse() { return mallinfo2().uordblks; }

void DeclareVmRoot(benchmark::State &state) {
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    VmdbDb *db = nullptr;
    VmdbDb_AllocOnHeap(&db);
    size_t before = HeapInUse();
    state.ResumeTiming();
    if (DeclareVm(db) != 0) state.SkipWithError("declaration failed");
    state.PauseTiming();
    bytes = HeapInUse() - before;
    VmdbDb_Release(db);
    state.ResumeTiming();
  }
  state.counters["nodes"] = static_cast<double>(VmPaths().size());
  state.counters["heapBytes"] = static_cast<double>(bytes);
}

void DeclareHostAndVmRoots(benchmark::State &state) {
  const VmdbSchemaFn roots[] = {TavhSchema_DeclareRoot, VmSchema_DeclareRoot};
  int nodes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    VmdbDb *db = nullptr;
    VmdbDb_AllocOnHeap(&db);
    int before = VmdbDb_CountBelow(db, "/", 1);
    state.ResumeTiming();
    if (VmdbSchema_DeclareRoots(db, roots, std::size(roots)) != 0) {
      state.SkipWithError("declaration failed");
    }
    state.PauseTiming();
    nodes = VmdbDb_CountBelow(db, "/", 1) - before;
    VmdbDb_Release(db);
    state.ResumeTiming();
  }
  state.counters["nodes"] = nodes;
}

void StdMapInsert(benchmark::State &state, const std::vector<std::pair<std::string, Decl>> &paths) {
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    size_t before = HeapInUse();
    {
      std::map<std::string, Decl> map;
      state.ResumeTiming();
      for (const auto &p : paths) map.emplace(p.first, p.second);
      benchmark::DoNotOptimize(map);
      state.PauseTiming();
      bytes = HeapInUse() - before;
    }
    state.ResumeTiming();
  }
  state.counters["nodes"] = static_cast<double>(paths.size());
  state.counters["heapBytes"] = static_cast<double>(bytes);
}

void StdMapInsertVmPaths(benchmark::State &state) { StdMapInsert(state, VmPaths()); }
void StdMapInsertHostAndVmPaths(benchmark::State &state) { StdMapInsert(state, HostAndVmPaths()); }

}  // namespace

BENCHMARK(DeclareVmRoot)->Unit(benchmark::kMicrosecond);
BENCHMARK(StdMapInsertVmPaths)->Unit(benchmark::kMicrosecond);
BENCHMARK(DeclareHostAndVmRoots)->Unit(benchmark::kMicrosecond);
BENCHMARK(StdMapInsertHostAndVmPaths)->Unit(benchmark::kMicrosecond);

BENCH_RATIO("DeclareVmRoot", "StdMapInsertVmPaths");
BENCH_RATIO("DeclareHostAndVmRoots", "StdMapInsertHostAndVmPaths");
