// What a console that chooses its array keys can cost the database: a
// round creates N request elements with Vmdb_Set, sets each again and
// removes each with Vmdb_Unset (every change its own commit), once with
// ordinary keys (the baseline) and once with keys crafted to fall into one
// run of the index's slots: against the unkeyed hash the indexes once used,
// and against SipHash with a guessed seed (the database's own is drawn at
// random). The crafted rounds should cost what the ordinary one does.
//
// Besides, the worst single Vmdb_Set while a store grows to 786,432 values,
// next to the worst single insert of a std::map growing alike: a growth of
// the index that moved every entry at once stalled one set for tens of
// milliseconds. No round makes a system call: its cost is its CPU time,
// which is what a flood round reports as its time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "benchmain.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbindex.h"

namespace {

// The hash the indexes used before they were keyed, as a crafter who read
// it would compute it.
uint32_t UnkeyedHash(const char *key, size_t length) {
  constexpr uint64_t kMul = 0x9e3779b97f4a7c15ull;
  uint64_t h = length * kMul;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t w;
    memcpy(&w, key + i, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  if (i < length) {
    uint64_t w = 0;
    if (length >= 8) memcpy(&w, key + length - 8, 8);
    else memcpy(&w, key, length);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  h *= kMul;
  return static_cast<uint32_t>(h ^ (h >> 29));
}

typedef std::function<uint32_t(const char *, size_t)> KnownHash;

std::string ElementValue(uint64_t i) {
  char buf[64];
  snprintf(buf, sizeof buf, "/r/##%llx/v/", static_cast<unsigned long long>(i));
  return buf;
}

// n value paths of request elements; with a known hash, only those it puts
// in the first 1,024 slots of any table of up to 65,536 (one run, from
// 1,024 keys on, in a table indexed by that hash).
std::vector<std::string> Keys(size_t n, const KnownHash &known) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (uint64_t i = 1; keys.size() < n; ++i) {
    std::string k = ElementValue(i);
    if (!known || (known(k.data(), k.size()) & 0xffff) < 1024) keys.push_back(std::move(k));
  }
  return keys;
}

VmdbDb *MakeStore(VmdbCtx **ctx) {
  VmdbDb *db = nullptr;
  if (VmdbDb_AllocOnHeap(&db) != VMDB_S_OK) return nullptr;
  VmdbSchemaNodeInfo none{};
  none.protection = VMDB_PROT_ALL;
  VmdbSchemaNodeInfo str = none;
  str.type = VMDB_TYPE_STRING;
  VmdbDb_DeclareNew(db, "/r/", &none);
  VmdbDb_DeclareNew(db, "/r/##/", &none);
  VmdbDb_DeclareNew(db, "/r/##/v/", &str);
  VmdbCtx_AllocNoUser(db, ctx);
  return db;
}

// One round over the keys; false when a change failed or did not read back.
bool Round(VmdbCtx *ctx, const std::vector<std::string> &keys) {
  bool ok = true;
  for (const std::string &k : keys) ok &= Vmdb_Set(ctx, k.c_str(), "made") >= 0;
  for (const std::string &k : keys) ok &= Vmdb_Set(ctx, k.c_str(), "changed") >= 0;
  char buf[16];
  ok &= Vmdb_Get(ctx, keys.back().c_str(), buf, sizeof buf) >= 0 && strcmp(buf, "changed") == 0;
  for (const std::string &k : keys) {
    std::string element = k.substr(0, k.size() - 2);
    ok &= Vmdb_Unset(ctx, element.c_str()) >= 0;
  }
  return ok;
}

void Flood(benchmark::State &state, const KnownHash &known) {
  std::vector<std::string> keys = Keys(static_cast<size_t>(state.range(0)), known);
  VmdbCtx *ctx = nullptr;
  VmdbDb *db = MakeStore(&ctx);
  if (db == nullptr || ctx == nullptr) {
    state.SkipWithError("no database");
    return;
  }
  // The first round touches the memory; every round leaves the store empty.
  if (!Round(ctx, keys)) state.SkipWithError("a change failed");
  for (auto _ : state) {
    // A round's time is its thread's CPU time: on a loaded machine the wall
    // clock counts the other processes too, and the ratio judged is read on
    // this time.
    double start = BenchThreadSeconds();
    if (!Round(ctx, keys)) state.SkipWithError("a change failed");
    state.SetIterationTime(BenchThreadSeconds() - start);
  }
  if (VmdbDb_CountBelow(db, "/r/", 0) != 0) state.SkipWithError("elements were left behind");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()) * 3);
  VmdbCtx_Free(ctx);
  VmdbDb_Release(db);
}

void FloodOrdinaryKeys(benchmark::State &state) { Flood(state, nullptr); }

void FloodKeysCraftedUnkeyed(benchmark::State &state) { Flood(state, UnkeyedHash); }

void FloodKeysCraftedGuessedSeed(benchmark::State &state) {
  const VmdbIndexSeed guessed = {0, 0};
  Flood(state, [&guessed](const char *k, size_t n) { return VmdbIndex_HashBytes(&guessed, k, n); });
}

constexpr size_t kGrowthValues = 786432;
constexpr int kGrowthFills = 3;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Fills kGrowthFills times, timing the i-th insert of every fill with
// insert(i); the worst over i of the fastest of its fills. A stall that
// the work makes recurs at the same insert in every fill; one that the
// scheduler of a loaded machine makes does not.
template <typename Fill>
double WorstOfFastest(Fill &&fill) {
  std::vector<double> fastest(kGrowthValues, 1e9);
  for (int f = 0; f < kGrowthFills; ++f) {
    fill([&](size_t i, const std::function<void()> &insert) {
      double start = Now();
      insert();
      fastest[i] = std::min(fastest[i], Now() - start);
    });
  }
  return *std::max_element(fastest.begin(), fastest.end());
}

// The worst single set of a store growing to kGrowthValues values, each set
// its own commit, as the counter worst_ns; its own baseline: the worst
// single insert of a std::map of the same paths and values.
void WorstSetWhileGrowing(benchmark::State &state) {
  std::vector<std::string> keys = Keys(kGrowthValues, nullptr);
  double worst = 0, baselineWorst = 0;
  typedef std::function<void(size_t, const std::function<void()> &)> Timer;
  for (auto _ : state) {
    worst = WorstOfFastest([&](const Timer &timed) {
      VmdbCtx *ctx = nullptr;
      VmdbDb *db = MakeStore(&ctx);
      if (db == nullptr || ctx == nullptr) {
        state.SkipWithError("no database");
        return;
      }
      for (size_t i = 0; i < keys.size(); ++i) {
        VmdbResult rc = 0;
        timed(i, [&] { rc = Vmdb_Set(ctx, keys[i].c_str(), "v"); });
        if (rc < 0) state.SkipWithError("a set failed");
      }
      if (VmdbDb_CountBelow(db, "/r/", 0) != static_cast<int>(keys.size())) {
        state.SkipWithError("values are missing");
      }
      VmdbCtx_Free(ctx);
      VmdbDb_Release(db);
    });
    baselineWorst = WorstOfFastest([&](const Timer &timed) {
      std::map<std::string, std::string> map;
      for (size_t i = 0; i < keys.size(); ++i) timed(i, [&] { map.emplace(keys[i], "v"); });
      if (map.size() != keys.size()) state.SkipWithError("the map lost paths");
    });
  }
  state.counters["worst_ns"] = worst * 1e9;
  state.counters["baseline_worst_ns"] = baselineWorst * 1e9;
}

int Register() {
  for (int64_t n : {20000, 40000}) {
    benchmark::RegisterBenchmark("FloodOrdinaryKeys", FloodOrdinaryKeys)
        ->Arg(n)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("FloodKeysCraftedUnkeyed", FloodKeysCraftedUnkeyed)
        ->Arg(n)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("FloodKeysCraftedGuessedSeed", FloodKeysCraftedGuessedSeed)
        ->Arg(n)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("WorstSetWhileGrowing", WorstSetWhileGrowing)
      ->Iterations(1)->Unit(benchmark::kMillisecond);
  return 0;
}

const int registered = Register();

}  // namespace

BENCH_RATIO("FloodKeysCraftedUnkeyed", "FloodOrdinaryKeys", 2.0);
BENCH_RATIO("FloodKeysCraftedGuessedSeed", "FloodOrdinaryKeys", 2.0);
BENCH_OWN_RATIO("WorstSetWhileGrowing", "the worst insert of a std::map", "worst_ns");
