// Several threads of one process using one database, each through its own
// context: the recursive database lock must keep every commit whole, and
// the version check must make concurrent read-modify-write transactions
// retry rather than lose an increment.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/vmdb_fixture.h"
#include "vmdb/vmdb.h"

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 50;

// One increment of /t/count, retried while another thread's commit makes
// the read stale; the number of stale retries.
int Increment(VmdbCtx *ctx) {
  int stale = 0;
  for (;;) {
    EXPECT_EQ(Vmdb_TxBegin(ctx), 0);
    int32_t n = 0;
    EXPECT_GE(Vmdb_GetInt(ctx, "/t/count", &n), 0);
    EXPECT_EQ(Vmdb_SetInt(ctx, "/t/count", n + 1), 0);
    VmdbResult rc = Vmdb_TxEnd(ctx, 1);
    if (rc == 0) return stale;
    EXPECT_EQ(rc, VMDB_E_STALE_DATA);
    if (rc != VMDB_E_STALE_DATA) return stale;
    stale++;
  }
}

TEST(VmdbThreads, ConcurrentContextsKeepEveryCommitWhole) {
  VmdbFixture f;
  ASSERT_EQ(f.setupResult, 0);
  ASSERT_EQ(Vmdb_SetInt(f.c, "/t/count", 0), 0);
  int cookie = 0;
  ASSERT_EQ(Vmdb_RegisterCallback(f.a, "/t/items/#/", VMDB_CB_BELOW | VMDB_CB_KEEP_CHANGES,
                                  &cookie),
            0);

  std::vector<std::thread> threads;
  std::vector<int> staleCounts(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&f, &staleCounts, t] {
      VmdbCtx *ctx = nullptr;
      ASSERT_EQ(VmdbCtx_AllocNoUser(f.db, &ctx), 0);
      for (int r = 0; r < kRounds; ++r) {
        staleCounts[t] += Increment(ctx);
        char path[64];
        snprintf(path, sizeof path, "/t/items/#t%d/size", t);
        EXPECT_EQ(Vmdb_SetInt(ctx, path, r), 0);
        char buf[16];
        EXPECT_GE(Vmdb_Get(ctx, "/t/name", buf, sizeof buf), 0);
      }
      VmdbCtx_Free(ctx);
    });
  }
  for (std::thread &t : threads) t.join();

  int32_t count = -1;
  ASSERT_EQ(Vmdb_GetInt(f.c, "/t/count", &count), 0);
  EXPECT_EQ(count, kThreads * kRounds);
  for (int t = 0; t < kThreads; ++t) {
    char path[64];
    snprintf(path, sizeof path, "/t/items/#t%d/size", t);
    EXPECT_EQ(f.Get(path), std::to_string(kRounds - 1));
  }
  // The subscriber hears the last value of each element's size.
  f.Pump();
  std::vector<std::string> last(kThreads);
  for (const VmdbChange &c : f.recA.AllChanges()) {
    for (int t = 0; t < kThreads; ++t) {
      if (c.path == "/t/items/#t" + std::to_string(t) + "/size/") last[t] = c.value;
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(last[t], std::to_string(kRounds - 1)) << t;
}

}  // namespace
