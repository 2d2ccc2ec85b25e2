// The database's ordered trees beside the standard containers they stand in
// for: the string-keyed red-black tree against std::map, and tree-store path
// lookups against a hash map of whole paths, over 1,000 to 1,000,000 keys.
// A pass inserts or erases every key, or looks up every key (at most
// kProbes of them, a random sample of the larger sets). Each size gets
// enough passes to be read: the large ones a fixed number, since one pass
// takes longer than the minimum time; a tree is built and freed once before
// the timed passes, so that no side pays the first touch of its memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "benchmain.h"
#include "vmdb/rbtree.h"
#include "vmdb/vmdbtree.h"

namespace {

constexpr size_t kProbes = 100000;

// Database-like keys: value paths under array elements, in random order.
std::vector<std::string> MakeKeys(size_t n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  char buf[64];
  for (size_t i = 0; i < n; ++i) {
    snprintf(buf, sizeof buf, "/vm/#%zx/cfg/key%zu/", i / 16, i % 16);
    keys.emplace_back(buf);
  }
  std::mt19937 rng(7);
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

void RbTreeInsert(benchmark::State &state) {
  auto keys = MakeKeys(state.range(0));
  RbTree *warm = RbTree_Create();
  for (const auto &k : keys) RbTree_Insert(warm, k.c_str(), 1);
  RbTree_Destroy(warm);
  for (auto _ : state) {
    RbTree *tree = RbTree_Create();
    for (const auto &k : keys) RbTree_Insert(tree, k.c_str(), 1);
    benchmark::DoNotOptimize(RbTree_Count(tree));
    state.PauseTiming();
    RbTree_Destroy(tree);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

void StdMapInsert(benchmark::State &state) {
  auto keys = MakeKeys(state.range(0));
  {
    std::map<std::string, uintptr_t> warm;
    for (const auto &k : keys) warm.emplace(k, 1);
  }
  for (auto _ : state) {
    auto *m = new std::map<std::string, uintptr_t>;
    for (const auto &k : keys) m->emplace(k, 1);
    benchmark::DoNotOptimize(m->size());
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

void RbTreeFind(benchmark::State &state) {
  auto keys = MakeKeys(state.range(0));
  RbTree *tree = RbTree_Create();
  for (const auto &k : keys) RbTree_Insert(tree, k.c_str(), 1);
  std::mt19937 rng(9);
  std::shuffle(keys.begin(), keys.end(), rng);
  keys.resize(std::min(keys.size(), kProbes));
  for (auto _ : state) {
    for (const auto &k : keys) {
      if (RbTree_Find(tree, k.c_str()) == nullptr) state.SkipWithError("a key was not found");
    }
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
  RbTree_Destroy(tree);
}

void StdMapFind(benchmark::State &state) {
  auto keys = MakeKeys(state.range(0));
  std::map<std::string, uintptr_t> m;
  for (const auto &k : keys) m.emplace(k, 1);
  std::mt19937 rng(9);
  std::shuffle(keys.begin(), keys.end(), rng);
  keys.resize(std::min(keys.size(), kProbes));
  for (auto _ : state) {
    for (const auto &k : keys) {
      if (m.find(k) == m.end()) state.SkipWithError("a key was not found");
    }
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

void RbTreeErase(benchmark::State &state) {
  auto keys = MakeKeys(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    RbTree *tree = RbTree_Create();
    for (const auto &k : keys) RbTree_Insert(tree, k.c_str(), 1);
    state.ResumeTiming();
    for (const auto &k : keys) RbTree_Remove(tree, RbTree_Find(tree, k.c_str()));
    state.PauseTiming();
    RbTree_Destroy(tree);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

void StdMapErase(benchmark::State &state) {
  auto keys = MakeKeys(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto *m = new std::map<std::string, uintptr_t>;
    for (const auto &k : keys) m->emplace(k, 1);
    state.ResumeTiming();
    for (const auto &k : keys) m->erase(m->find(k));
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

bool InsertCount(VmdbContainerHandle *, uintptr_t data, uintptr_t arg, uintptr_t *out) {
  *out = data + arg;
  return true;
}
bool RemoveCount(VmdbContainerHandle *, uintptr_t data, uintptr_t arg, uintptr_t *out) {
  if (data < arg) return false;
  *out = data - arg;
  return true;
}
bool CopyCount(VmdbContainerHandle *, uintptr_t data, uintptr_t *out) {
  *out = data;
  return true;
}

// Exact path lookups in the tree store (component by component) against a
// hash of whole paths.
void PathTreeLookup(benchmark::State &state) {
  auto keys = MakeKeys(state.range(0));
  PathTreeOps ops{};
  VmdbAllocator_InitProcessHeap(&ops.handle.allocator);
  PathTree_InitHeader(&ops.handle, '/', 0, 10, 10);
  ops.copy = CopyCount;
  ops.insert = InsertCount;
  ops.remove = RemoveCount;
  for (const auto &k : keys) PathTree_Insert(&ops, k.c_str(), 1);
  keys.resize(std::min(keys.size(), kProbes));
  for (auto _ : state) {
    for (const auto &k : keys) {
      bool exact = false;
      benchmark::DoNotOptimize(PathTree_Lookup(&ops.handle, k.c_str(), &exact));
      if (!exact) state.SkipWithError("a path was not found");
    }
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
  PathTree_Destroy(&ops.handle);
}

void HashMapLookup(benchmark::State &state) {
  auto keys = MakeKeys(state.range(0));
  std::unordered_map<std::string, uintptr_t> m;
  for (const auto &k : keys) m.emplace(k, 1);
  keys.resize(std::min(keys.size(), kProbes));
  for (auto _ : state) {
    for (const auto &k : keys) {
      if (m.find(k) == m.end()) state.SkipWithError("a path was not found");
    }
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

// One run per size: the small ones by the minimum time, the large ones by
// a fixed number of passes (fewer where a pass builds or erases a whole
// tree of a million keys).
int RegisterSizes(const char *name, void (*fn)(benchmark::State &), int64_t largest) {
  const struct {
    int64_t keys;
    int64_t passes;  // 0: as many as the minimum time takes
  } sizes[] = {{1000, 0}, {10000, 0}, {100000, 10}, {1000000, largest}};
  for (const auto &size : sizes) {
    auto *b = benchmark::RegisterBenchmark(name, fn)->Arg(size.keys)->Unit(benchmark::kMillisecond);
    if (size.passes == 0) b->MinTime(0.05);
    else b->Iterations(size.passes);
  }
  return 0;
}

}  // namespace

#define TREE_BENCH(fn, largest) static const int fn##Registered = RegisterSizes(#fn, fn, largest)

TREE_BENCH(RbTreeInsert, 3);
TREE_BENCH(StdMapInsert, 3);
TREE_BENCH(RbTreeFind, 10);
TREE_BENCH(StdMapFind, 10);
TREE_BENCH(RbTreeErase, 3);
TREE_BENCH(StdMapErase, 3);
TREE_BENCH(PathTreeLookup, 10);
TREE_BENCH(HashMapLookup, 10);

BENCH_RATIO("RbTreeInsert", "StdMapInsert");
BENCH_RATIO("RbTreeFind", "StdMapFind");
BENCH_RATIO("RbTreeErase", "StdMapErase");
BENCH_RATIO("PathTreeLookup", "HashMapLookup");
