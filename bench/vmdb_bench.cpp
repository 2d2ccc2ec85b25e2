// The database engine beside what a user would use instead: Vmdb_Set with
// its commit and Vmdb_Get on stores of 1,000 to 1,000,000 values, next to a
// std::map<std::string, std::string> doing the same work (the in-process
// limit) and SQLite in memory with a path-keyed table; and the cost of
// delivering one change to 1, 10 and 100 callbacks through the Poll loop,
// next to calling as many plain functions with a copy of the change.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "benchmain.h"
#include "runtime/poll.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbpollops.h"

namespace {

std::vector<std::string> MakePaths(size_t n) {
  std::vector<std::string> paths;
  paths.reserve(n);
  char buf[64];
  for (size_t i = 0; i < n; ++i) {
    snprintf(buf, sizeof buf, "/b/#%zx/v/", i + 1);
    paths.emplace_back(buf);
  }
  return paths;
}

void DeclareBenchSchema(VmdbDb *db) {
  VmdbSchemaNodeInfo none{};
  none.protection = VMDB_PROT_ALL;
  VmdbSchemaNodeInfo str = none;
  str.type = VMDB_TYPE_STRING;
  VmdbDb_DeclareNew(db, "/b/", &none);
  VmdbDb_DeclareNew(db, "/b/#/", &none);
  VmdbDb_DeclareNew(db, "/b/#/v/", &str);
}

// One filled database per size, kept while benchmarks of that size run.
struct VmdbStore {
  size_t n = 0;
  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;
  std::vector<std::string> paths;

  ~VmdbStore() { Reset(); }
  void Reset() {
    if (ctx != nullptr) VmdbCtx_Free(ctx);
    if (db != nullptr) VmdbDb_Release(db);
    ctx = nullptr;
    db = nullptr;
    n = 0;
  }
  void Fill(size_t size) {
    if (n == size) return;
    Reset();
    VmdbDb_AllocOnHeap(&db);
    DeclareBenchSchema(db);
    VmdbCtx_AllocNoUser(db, &ctx);
    paths = MakePaths(size);
    // One transaction per 1000 values keeps the fill quick.
    for (size_t i = 0; i < size; ++i) {
      if (i % 1000 == 0) Vmdb_TxBegin(ctx);
      Vmdb_Set(ctx, paths[i].c_str(), "initial");
      if (i % 1000 == 999 || i + 1 == size) Vmdb_TxEnd(ctx, 1);
    }
    n = size;
  }
};

VmdbStore &Store() {
  static VmdbStore store;
  return store;
}

void VmdbSetCommit(benchmark::State &state) {
  VmdbStore &s = Store();
  s.Fill(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    VmdbResult ret = Vmdb_Set(s.ctx, s.paths[i].c_str(), (i & 1) ? "odd" : "even");
    if (ret < 0) state.SkipWithError("Vmdb_Set failed");
    if (++i == s.n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void VmdbGet(benchmark::State &state) {
  VmdbStore &s = Store();
  s.Fill(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  char buf[64];
  for (auto _ : state) {
    VmdbResult ret = Vmdb_Get(s.ctx, s.paths[i].c_str(), buf, sizeof buf);
    if (ret < 0) state.SkipWithError("Vmdb_Get failed");
    benchmark::DoNotOptimize(buf);
    if (++i == s.n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void StdMapSet(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  auto paths = MakePaths(n);
  std::map<std::string, std::string> m;
  for (const auto &p : paths) m[p] = "initial";
  size_t i = 0;
  for (auto _ : state) {
    m[paths[i]] = (i & 1) ? "odd" : "even";
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void StdMapGet(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  auto paths = MakePaths(n);
  std::map<std::string, std::string> m;
  for (const auto &p : paths) m[p] = "initial";
  size_t i = 0;
  for (auto _ : state) {
    auto it = m.find(paths[i]);
    benchmark::DoNotOptimize(it);
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

struct Sqlite {
  sqlite3 *db = nullptr;
  sqlite3_stmt *put = nullptr;
  sqlite3_stmt *get = nullptr;
  explicit Sqlite(const std::vector<std::string> &paths) {
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t(path TEXT PRIMARY KEY, value TEXT)", nullptr, nullptr,
                 nullptr);
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t(path, value) VALUES(?, ?)", -1, &put,
                       nullptr);
    sqlite3_prepare_v2(db, "SELECT value FROM t WHERE path = ?", -1, &get, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto &p : paths) Put(p, "initial");
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  ~Sqlite() {
    sqlite3_finalize(put);
    sqlite3_finalize(get);
    sqlite3_close(db);
  }
  bool Put(const std::string &path, const char *value) {
    sqlite3_bind_text(put, 1, path.c_str(), static_cast<int>(path.size()), SQLITE_STATIC);
    sqlite3_bind_text(put, 2, value, -1, SQLITE_STATIC);
    int rc = sqlite3_step(put);
    sqlite3_reset(put);
    return rc == SQLITE_DONE;
  }
};

void SqliteSet(benchmark::State &state) {
  auto paths = MakePaths(static_cast<size_t>(state.range(0)));
  Sqlite s(paths);
  size_t i = 0;
  for (auto _ : state) {
    // Autocommit: every statement is its own transaction, as a Vmdb_Set is.
    if (!s.Put(paths[i], (i & 1) ? "odd" : "even")) state.SkipWithError("insert failed");
    if (++i == paths.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void SqliteGet(benchmark::State &state) {
  auto paths = MakePaths(static_cast<size_t>(state.range(0)));
  Sqlite s(paths);
  size_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_text(s.get, 1, paths[i].c_str(), static_cast<int>(paths[i].size()),
                      SQLITE_STATIC);
    if (sqlite3_step(s.get) != SQLITE_ROW) state.SkipWithError("select failed");
    benchmark::DoNotOptimize(sqlite3_column_text(s.get, 0));
    sqlite3_reset(s.get);
    if (++i == paths.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void SizeArgs(benchmark::internal::Benchmark *b) {
  for (int64_t n : {1000, 10000, 100000, 1000000}) b->Arg(n);
}

BENCHMARK(VmdbSetCommit)->Apply(SizeArgs);
BENCHMARK(StdMapSet)->Apply(SizeArgs);
BENCHMARK(SqliteSet)->Apply(SizeArgs);
BENCHMARK(VmdbGet)->Apply(SizeArgs);
BENCHMARK(StdMapGet)->Apply(SizeArgs);
BENCHMARK(SqliteGet)->Apply(SizeArgs);

int gDelivered = 0;

void CountUpdate(void *, void *, VmdbStatement *updates) {
  if (updates != nullptr) gDelivered++;
}

// One committed change delivered to k contexts' callbacks from one Poll pass.
void VmdbDeliverOneChange(benchmark::State &state) {
  int k = static_cast<int>(state.range(0));
  Poll_Setup(0);
  VmdbDb *db = nullptr;
  VmdbDb_AllocOnHeap(&db);
  DeclareBenchSchema(db);
  VmdbCtx *writer = nullptr;
  VmdbCtx_AllocNoUser(db, &writer);
  VmdbPollOps *ops = VmdbPollOps_New(POLL_CS_MAIN);
  std::vector<VmdbCtx *> listeners(static_cast<size_t>(k));
  for (VmdbCtx *&ctx : listeners) {
    VmdbCtx_AllocNoUser(db, &ctx);
    Vmdb_SetCtxOption(ctx, VMDB_CTXOPT_UPDATE_CB, reinterpret_cast<uintptr_t>(&CountUpdate));
    Vmdb_RegisterCallback(ctx, "/b/", 3, nullptr);
    Vmdb_SetPollOps(ctx, ops);
  }
  ops->release(ops);
  gDelivered = 0;
  size_t i = 0;
  for (auto _ : state) {
    Vmdb_Set(writer, "/b/#1/v/", (i++ & 1) ? "odd" : "even");
    Poll_Run(false, nullptr, 0, 0);
  }
  if (gDelivered != static_cast<int>(state.iterations()) * k) {
    state.SkipWithError("not every change was delivered in its pass");
  }
  state.SetItemsProcessed(state.iterations() * k);
  for (VmdbCtx *ctx : listeners) VmdbCtx_Free(ctx);
  VmdbCtx_Free(writer);
  VmdbDb_Release(db);
  Poll_Exit();
}

// The baseline: the same change handed to k plain functions as a copy.
void StdFunctionDeliverOneChange(benchmark::State &state) {
  int k = static_cast<int>(state.range(0));
  std::map<std::string, std::string> store;
  std::vector<std::function<void(const std::string &, const std::string &)>> callbacks;
  int delivered = 0;
  for (int j = 0; j < k; ++j) {
    callbacks.emplace_back([&delivered](const std::string &path, const std::string &value) {
      std::pair<std::string, std::string> copy(path, value);
      benchmark::DoNotOptimize(copy);
      delivered++;
    });
  }
  const std::string path = "/b/#1/v/";
  size_t i = 0;
  for (auto _ : state) {
    std::string &v = store[path];
    v = (i++ & 1) ? "odd" : "even";
    for (auto &cb : callbacks) cb(path, v);
  }
  benchmark::DoNotOptimize(delivered);
  state.SetItemsProcessed(state.iterations() * k);
}

BENCHMARK(VmdbDeliverOneChange)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(StdFunctionDeliverOneChange)->Arg(1)->Arg(10)->Arg(100);

}  // namespace

BENCH_RATIO("VmdbSetCommit", "StdMapSet", 8);
BENCH_RATIO("VmdbSetCommit", "SqliteSet", 3, BENCH_FASTER_BY);
BENCH_RATIO("VmdbGet", "StdMapGet");
BENCH_RATIO("VmdbGet", "SqliteGet", 0, BENCH_FASTER_BY);
BENCH_RATIO("VmdbDeliverOneChange", "StdFunctionDeliverOneChange");
