// The database engine beside what a user would use instead: Vmdb_Set with
// its commit and Vmdb_Get on stores of 1,000 to 1,000,000 values, next to a
// std::map<std::string, std::string> doing the same work (the in-process
// limit) and SQLite in memory with a path-keyed table. A set of a value
// that exists is an update (SQLite: UPDATE), a set of a new value an insert
// (SQLite: INSERT); every set is its own transaction on both sides, and
// the values stored are read back afterwards. Also the cost of delivering
// one change to 1, 10 and 100 callbacks through the Poll loop, next to
// calling as many plain functions with a copy of the change.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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

std::string PathOf(size_t i) {
  char buf[64];
  snprintf(buf, sizeof buf, "/b/#%zx/v/", i + 1);
  return buf;
}

std::vector<std::string> MakePaths(size_t n, size_t first = 0) {
  std::vector<std::string> paths;
  paths.reserve(n);
  for (size_t i = first; i < first + n; ++i) paths.push_back(PathOf(i));
  return paths;
}

// The value the i-th set of a run writes.
const char *ValueOf(size_t i) { return (i & 1) ? "odd" : "even"; }

// How many new paths an insert run may need: the runs stop by time, so a
// generous bound, made in batches as they are used.
constexpr size_t kInsertBatch = 1 << 16;

// Adds a batch of paths never used, numbered from first + the count made
// so far, outside the timing.
void AddFreshPaths(benchmark::State &state, size_t first, std::vector<std::string> *fresh) {
  state.PauseTiming();
  std::vector<std::string> more = MakePaths(kInsertBatch, first + fresh->size());
  fresh->insert(fresh->end(), more.begin(), more.end());
  state.ResumeTiming();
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
  size_t inserted = 0;  // values set beyond the n filled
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
    inserted = 0;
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

// Whether the last sets of a run of sets left their values: sets cycles
// over n paths, i is the next one's index; get(path, buf, size) reads a
// value back.
template <typename Get>
bool StoredAfter(benchmark::State &state, size_t i, size_t n, const std::vector<std::string> &paths,
                 Get get) {
  char buf[64];
  size_t last = std::min<size_t>({n, 16, static_cast<size_t>(state.iterations())});
  for (size_t k = 1; k <= last; ++k) {
    size_t j = (i + n - k) % n;
    if (!get(paths[j], buf, sizeof buf)) return false;
    // The path was last written by the set of index j, or one a round of
    // n later; both write the same parity when n is even.
    if (strcmp(buf, ValueOf(j)) != 0 && strcmp(buf, ValueOf(j + n)) != 0) return false;
  }
  return true;
}

void VmdbSetCommit(benchmark::State &state) {
  VmdbStore &s = Store();
  s.Fill(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    VmdbResult ret = Vmdb_Set(s.ctx, s.paths[i].c_str(), ValueOf(i));
    if (ret < 0) state.SkipWithError("Vmdb_Set failed");
    if (++i == s.n) i = 0;
  }
  if (!StoredAfter(state, i, s.n, s.paths, [&](const std::string &p, char *buf, size_t size) {
        return Vmdb_Get(s.ctx, p.c_str(), buf, size) >= 0;
      })) {
    state.SkipWithError("a value read back is not the one set");
  }
  state.SetItemsProcessed(state.iterations());
}

// Sets of values that do not exist yet, into a store of n: each makes its
// array element and value and commits. The store keeps them; the next run
// of the size goes on after them.
void VmdbSetCommitNew(benchmark::State &state) {
  VmdbStore &s = Store();
  s.Fill(static_cast<size_t>(state.range(0)));
  std::vector<std::string> fresh;
  size_t i = 0;
  for (auto _ : state) {
    if (i == fresh.size()) AddFreshPaths(state, s.n + s.inserted, &fresh);
    VmdbResult ret = Vmdb_Set(s.ctx, fresh[i].c_str(), ValueOf(i));
    if (ret < 0) state.SkipWithError("Vmdb_Set failed");
    ++i;
  }
  if (!StoredAfter(state, i, i, fresh, [&](const std::string &p, char *buf, size_t size) {
        return Vmdb_Get(s.ctx, p.c_str(), buf, size) >= 0;
      })) {
    state.SkipWithError("a value read back is not the one set");
  }
  s.inserted += i;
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

// Reads a value back from the map, for StoredAfter.
auto ReaderOf(std::map<std::string, std::string> &m) {
  return [&m](const std::string &p, char *buf, size_t size) {
    snprintf(buf, size, "%s", m[p].c_str());
    return true;
  };
}

void StdMapSet(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  auto paths = MakePaths(n);
  std::map<std::string, std::string> m;
  for (const auto &p : paths) m[p] = "initial";
  size_t i = 0;
  for (auto _ : state) {
    m[paths[i]] = ValueOf(i);
    if (++i == n) i = 0;
  }
  if (!StoredAfter(state, i, n, paths, ReaderOf(m))) {
    state.SkipWithError("a value read back is not the one set");
  }
  state.SetItemsProcessed(state.iterations());
}

void StdMapSetNew(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::map<std::string, std::string> m;
  for (const auto &p : MakePaths(n)) m[p] = "initial";
  std::vector<std::string> fresh;
  size_t i = 0;
  for (auto _ : state) {
    if (i == fresh.size()) AddFreshPaths(state, n, &fresh);
    m[fresh[i]] = ValueOf(i);
    ++i;
  }
  if (!StoredAfter(state, i, i, fresh, ReaderOf(m))) {
    state.SkipWithError("a value read back is not the one set");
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
  sqlite3_stmt *insert = nullptr;
  sqlite3_stmt *update = nullptr;
  sqlite3_stmt *get = nullptr;
  explicit Sqlite(const std::vector<std::string> &paths) {
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t(path TEXT PRIMARY KEY, value TEXT)", nullptr, nullptr,
                 nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO t(path, value) VALUES(?, ?)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "UPDATE t SET value = ? WHERE path = ?", -1, &update, nullptr);
    sqlite3_prepare_v2(db, "SELECT value FROM t WHERE path = ?", -1, &get, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto &p : paths) Insert(p, "initial");
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  ~Sqlite() {
    sqlite3_finalize(insert);
    sqlite3_finalize(update);
    sqlite3_finalize(get);
    sqlite3_close(db);
  }
  bool Insert(const std::string &path, const char *value) {
    sqlite3_bind_text(insert, 1, path.c_str(), static_cast<int>(path.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, value, -1, SQLITE_STATIC);
    int rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    return rc == SQLITE_DONE;
  }
  // One row changed, as a set of an existing value changes one.
  bool Update(const std::string &path, const char *value) {
    sqlite3_bind_text(update, 1, value, -1, SQLITE_STATIC);
    sqlite3_bind_text(update, 2, path.c_str(), static_cast<int>(path.size()), SQLITE_STATIC);
    int rc = sqlite3_step(update);
    sqlite3_reset(update);
    return rc == SQLITE_DONE && sqlite3_changes(db) == 1;
  }
  bool Get(const std::string &path, char *buf, size_t size) {
    sqlite3_bind_text(get, 1, path.c_str(), static_cast<int>(path.size()), SQLITE_STATIC);
    bool found = sqlite3_step(get) == SQLITE_ROW;
    if (found) {
      snprintf(buf, size, "%s", reinterpret_cast<const char *>(sqlite3_column_text(get, 0)));
    }
    sqlite3_reset(get);
    return found;
  }
};

void SqliteUpdate(benchmark::State &state) {
  auto paths = MakePaths(static_cast<size_t>(state.range(0)));
  Sqlite s(paths);
  size_t i = 0;
  for (auto _ : state) {
    // Autocommit: every statement is its own transaction, as a Vmdb_Set is.
    if (!s.Update(paths[i], ValueOf(i))) state.SkipWithError("update failed");
    if (++i == paths.size()) i = 0;
  }
  if (!StoredAfter(state, i, paths.size(), paths, [&](const std::string &p, char *buf, size_t size) {
        return s.Get(p, buf, size);
      })) {
    state.SkipWithError("a value read back is not the one set");
  }
  state.SetItemsProcessed(state.iterations());
}

void SqliteInsert(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  Sqlite s(MakePaths(n));
  std::vector<std::string> fresh;
  size_t i = 0;
  for (auto _ : state) {
    if (i == fresh.size()) AddFreshPaths(state, n, &fresh);
    if (!s.Insert(fresh[i], ValueOf(i))) state.SkipWithError("insert failed");
    ++i;
  }
  if (!StoredAfter(state, i, i, fresh, [&](const std::string &p, char *buf, size_t size) {
        return s.Get(p, buf, size);
      })) {
    state.SkipWithError("a value read back is not the one set");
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
BENCHMARK(SqliteUpdate)->Apply(SizeArgs);
BENCHMARK(VmdbSetCommitNew)->Apply(SizeArgs);
BENCHMARK(StdMapSetNew)->Apply(SizeArgs);
BENCHMARK(SqliteInsert)->Apply(SizeArgs);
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
BENCH_RATIO("VmdbSetCommit", "SqliteUpdate", 3, BENCH_FASTER_BY);
BENCH_RATIO("VmdbSetCommitNew", "StdMapSetNew");
BENCH_RATIO("VmdbSetCommitNew", "SqliteInsert", 0, BENCH_FASTER_BY);
BENCH_RATIO("VmdbGet", "StdMapGet");
BENCH_RATIO("VmdbGet", "SqliteGet", 0, BENCH_FASTER_BY);
BENCH_RATIO("VmdbDeliverOneChange", "StdFunctionDeliverOneChange");
