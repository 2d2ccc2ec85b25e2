/*
 * Tests the database object itself: the schema it starts with, counting and walking keys below a
 * prefix, the nested lock, debug and access hooks, and creation and teardown. The fixture gives
 * each of its tests a fresh heap database and expects the final release to return 0, so a test
 * that leaks a reference fails at its end. The allocation and teardown tests build their own
 * databases, because they need an allocator that fails on demand or watches what is freed.
 */
#include "vmdb/vmdbdb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/failing_alloc.h"
#include "support/log_capture.h"
#include "support/vmdb_conn_double.h"

namespace {

class VmdbDbTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(VmdbDb_AllocOnHeap(&db_), 0); }
  void TearDown() override {
    // The pointer is still null if the allocation in SetUp failed.
    if (db_ != nullptr) {
      EXPECT_EQ(VmdbDb_Release(db_), 0);
    }
  }
  VmdbDb *db_ = nullptr;
};

TEST_F(VmdbDbTest, NewDatabaseHoldsRootAndBuiltinSchemaWithOneReference) {
  EXPECT_EQ(db_->header->refCount, 1);
  EXPECT_TRUE(VmdbDb_IsDeclared(db_, "/"));
  EXPECT_TRUE(VmdbDb_IsDeclared(db_, "/db/connection/#/type/sub/mountState/req/#/val/path/#/remote/"));
  EXPECT_TRUE(VmdbDb_IsDeclared(db_, "/rmtDb/#/info/cmd/##/op/query/in/searchPath/"));
  // A last argument of 0 leaves the schema out, so the count is zero although many nodes are
  // declared. With 1, as in the next test, the schema is counted.
  EXPECT_EQ(VmdbDb_CountBelow(db_, "/", 0), 0);
  EXPECT_EQ(db_->header->newIndex, 0u);
  EXPECT_EQ(db_->header->debugLevel, 0);
  EXPECT_EQ(VmdbDb_GetAccessOps(db_), nullptr);
}

TEST_F(VmdbDbTest, CountBelowRootCountsAllAndAPrefixOnlyItsKeys) {
  RbTree schema = VmdbDbSchemaTree(db_);
  int all = RbTree_Count(&schema);
  int db = 0;
  // Walks the tree by hand to get a figure that does not depend on VmdbDb_CountBelow. Comparing
  // four characters takes in the node /db/ itself but not /rmtDb/.
  for (RbTreeNode *n = RbTree_First(&schema); n != nullptr; n = RbTree_Next(&schema, n)) {
    if (strncmp(RbTree_Key(&schema, n), "/db/", 4) == 0) ++db;
  }
  EXPECT_EQ(VmdbDb_CountBelow(db_, "/", 1), all);
  EXPECT_EQ(VmdbDb_CountBelow(db_, "/db/", 1), db);
  // These bounds keep the equalities above from passing with an empty or unfiltered count.
  EXPECT_GT(db, 10);
  EXPECT_LT(db, all);
  // A prefix without its final '/' names the same node, not /dbx/.
  EXPECT_EQ(VmdbDb_CountBelow(db_, "/db", 1), db);
}

TEST_F(VmdbDbTest, ForEachBelowStopsAtTheFirstNegativeAnswerAndReturnsZero) {
  std::vector<std::string> seen;
  auto fn = [](void *data, const char *, const char *key, uintptr_t) -> int {
    auto *keys = static_cast<std::vector<std::string> *>(data);
    keys->push_back(key);
    // The third key answers -1, which ends the walk there. The caller still gets 0, not the
    // callback's answer.
    return keys->size() == 3 ? -1 : 0;
  };
  EXPECT_EQ(VmdbDbForEachBelow(db_, "/db/", 1, fn, &seen), 0);
  ASSERT_EQ(seen.size(), 3u);
  // The walk begins with the node of the prefix itself and goes on in ascending key order.
  EXPECT_EQ(seen[0], "/db/");
  EXPECT_LT(seen[0], seen[1]);
  EXPECT_LT(seen[1], seen[2]);
}

TEST_F(VmdbDbTest, NestedLocksNeedAsManyUnlocks) {
  VmdbMutex *mx = &db_->header->lock;
  VmdbDb_Lock(db_);
  VmdbDb_Lock(db_);
  // The mutex counts how deep its owner has nested: 2, then 1, then 0. The lock underneath becomes
  // free only at 0.
  EXPECT_EQ(mx->count, 2);
  VmdbDb_Unlock(db_);
  EXPECT_EQ(mx->count, 1);
  EXPECT_FALSE(VmdbLock_IsFree(&mx->lock));
  VmdbDb_Unlock(db_);
  EXPECT_EQ(mx->count, 0);
  EXPECT_TRUE(VmdbLock_IsFree(&mx->lock));
  // Another thread can take it now.
  std::thread t([this] {
    // This has to be another thread, since the owner could lock again even if an unlock had been
    // missed. In that case the join below would hang.
    VmdbDb_Lock(db_);
    VmdbDb_Unlock(db_);
  });
  t.join();
}

TEST_F(VmdbDbTest, DebugLevelChangeIsLogged) {
  LogCapture log;
  EXPECT_EQ(VmdbDb_SetDebugLevel(db_, 2), 0);
  EXPECT_TRUE(log.Contains("Debug level changing: Old: 0 : New: 2\n"));
  static int calls;
  calls = 0;
  VmdbDebugHook hook = [] { ++calls; };
  // The setter returns the hook it has just installed.
  EXPECT_EQ(VmdbDb_SetDebugHook(db_, hook), hook);
  // With the debug level at 2, exactly one of these two calls reaches the hook.
  VmdbDbDebugHook(db_, 1);
  VmdbDbDebugHook(db_, 2);
  EXPECT_EQ(calls, 1);
}

/*
 * Access ops.
 */

struct FakeAccess {
  // Must stay the first member, because Fake casts a pointer to ops back to the enclosing struct.
  VmdbAccessOps ops;
  int refs = 0;
  std::vector<int> locks;
};

FakeAccess *Fake(VmdbAccessOps *ops) { return reinterpret_cast<FakeAccess *>(ops); }

// Returning by value works because the lambdas capture nothing and find their object through the
// ops pointer they are passed. The access check answers 0 to every request.
FakeAccess MakeFakeAccess() {
  FakeAccess f{};
  f.ops.retain = [](VmdbAccessOps *o) { Fake(o)->refs++; };
  f.ops.release = [](VmdbAccessOps *o) { Fake(o)->refs--; };
  f.ops.lock = [](VmdbAccessOps *o, int on) { Fake(o)->locks.push_back(on); };
  f.ops.checkAccess = [](VmdbAccessOps *, const char *, const char *, int, const char *,
                         uint32_t *, uint32_t *) -> VmdbResult { return 0; };
  return f;
}

TEST_F(VmdbDbTest, AccessOpsAreInstalledOnceAndBracketTheLock) {
  FakeAccess f = MakeFakeAccess();
  EXPECT_EQ(VmdbDb_SetAccessOps(db_, &f.ops), 0);
  EXPECT_EQ(f.refs, 1);
  // The new ops already see one lock and one unlock during their own installation, hence the clear
  // before the next check.
  EXPECT_EQ(f.locks, (std::vector<int>{1, 0}));
  f.locks.clear();
  VmdbDb_Lock(db_);
  VmdbDb_Unlock(db_);
  EXPECT_EQ(f.locks, (std::vector<int>{1, 0}));
  // A second installation is fatal. It happens in a child process, so the count of references in
  // this process stays at 1.
  EXPECT_EXIT(VmdbDb_SetAccessOps(db_, &f.ops), ::testing::ExitedWithCode(1), "ASSERT");
  // Needed before the test returns, since f is a local and the database outlives it until
  // TearDown.
  VmdbDbClearAccessOps(db_);
  EXPECT_EQ(f.refs, 0);
  EXPECT_EQ(VmdbDb_GetAccessOps(db_), nullptr);
}

TEST(VmdbDbDeathTest, SettingNoAccessOpsIsFatal) {
  VmdbDb *db = nullptr;
  ASSERT_EQ(VmdbDb_AllocOnHeap(&db), 0);
  EXPECT_EXIT(VmdbDb_SetAccessOps(db, nullptr), ::testing::ExitedWithCode(1), "ASSERT");
  VmdbDb_Release(db);
}

/*
 * Creation failures and teardown.
 */

TEST(VmdbDbAllocTest, EveryAllocationFailureGivesMemoryAndLeavesNothing) {
  FailingAllocator fa;
  long calls = ForEachAllocationFailure(fa, [](const VmdbAllocator *a, long n) {
    // A non-null start value makes the null check below prove that a failed call resets the
    // pointer.
    VmdbDb *db = reinterpret_cast<VmdbDb *>(1);
    VmdbResult rc = VmdbDb_Alloc(a, nullptr, &db);
    if (n == 0) {
      ASSERT_EQ(rc, 0);
      ASSERT_NE(db, nullptr);
      EXPECT_EQ(VmdbDb_Release(db), 0);
    } else {
      EXPECT_EQ(rc, VMDB_E_MEMORY) << "allocation " << n;
      EXPECT_EQ(db, nullptr);
    }
  });
  // Building the root and the built-in schema takes many allocations, so a small number would mean
  // that the loop ended too early.
  EXPECT_GT(calls, 100);
}

TEST(VmdbDbAllocTest, LockNamedAfterTheDirectory) {
  VmdbAllocator a;
  VmdbAllocator_InitProcessHeap(&a);
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/vmdbdbtestXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  VmdbDb *db = nullptr;
  ASSERT_EQ(VmdbDb_Alloc(&a, dir, &db), 0);
  EXPECT_STREQ(VmdbDbStr(db, db->header->directory), dir);
  EXPECT_EQ(strncmp(db->header->lock.lock.event.fifoName, dir, strlen(dir)), 0);
  EXPECT_NE(strstr(db->header->lock.lock.event.fifoName, "/dbMx"), nullptr);
  VmdbDb_Lock(db);
  VmdbDb_Unlock(db);
  // The release comes before rmdir, which can only remove an empty directory.
  EXPECT_EQ(VmdbDb_Release(db), 0);
  rmdir(dir);
}

// Records whether the handle was zeroed before it was freed.
struct HandleWatch {
  void *handle = nullptr;
  bool zeroedWhenFreed = false;
} gWatch;

void *WatchCalloc(const VmdbAllocator *, size_t n, size_t size) {
  void *p = calloc(n, size);
  if (gWatch.handle == nullptr) gWatch.handle = p;  // the first one is the handle
  return p;
}
void WatchFree(const VmdbAllocator *, void *p) {
  // The bytes have to be read before the call to free, as the memory may not be touched
  // afterwards. The flag starts true and a single non-zero byte clears it.
  if (p != nullptr && p == gWatch.handle) {
    const auto *bytes = static_cast<const unsigned char *>(p);
    gWatch.zeroedWhenFreed = true;
    for (size_t i = 0; i < sizeof(VmdbDb); ++i) gWatch.zeroedWhenFreed &= bytes[i] == 0;
  }
  free(p);
}

TEST(VmdbDbTeardownTest, ReleasesEachConnectionOnceThenFreesAZeroedHandle) {
  VmdbConnDouble cnxDouble;

  VmdbAllocator a;
  VmdbAllocator_InitProcessHeap(&a);
  a.calloc = WatchCalloc;
  a.free = WatchFree;
  // Forgets any earlier handle, so that the first calloc from here on is the one recorded.
  gWatch = HandleWatch{};
  VmdbDb *db = nullptr;
  ASSERT_EQ(VmdbDb_Alloc(&a, nullptr, &db), 0);
  ASSERT_EQ(gWatch.handle, db);

  FakeVmdbCnx c1, c2, c3;
  c1.node = "/db/connection/#1/";
  c2.node = "/db/connection/#2/";
  c3.node = "/db/connection/#3/";
  // This one stays in the tree after its teardown, so a loop that simply took the first connection
  // until none was left would not end.
  c2.stubborn = true;
  for (FakeVmdbCnx *c : {&c1, &c2, &c3}) ASSERT_TRUE(VmdbConnDouble::Add(db, c));
  // With a second reference the first release returns 1 and must not touch the connections.
  VmdbDb_Retain(db);
  EXPECT_EQ(VmdbDb_Release(db), 1);
  EXPECT_EQ(c1.teardowns, 0);

  EXPECT_EQ(VmdbDb_Release(db), 0);
  // Each exactly once, even the one that stayed in the tree.
  EXPECT_EQ(c1.teardowns, 1);
  EXPECT_EQ(c2.teardowns, 1);
  EXPECT_EQ(c3.teardowns, 1);
  EXPECT_EQ(cnxDouble.teardownOrder, (std::vector<FakeVmdbCnx *>{&c1, &c2, &c3}));
  EXPECT_TRUE(gWatch.zeroedWhenFreed);
}

TEST(VmdbDbTupleTest, TupleKeepsACopyOfItsValue) {
  VmdbDb *db = nullptr;
  ASSERT_EQ(VmdbDb_AllocOnHeap(&db), 0);
  char value[] = "abc";
  VmdbTuple *t = VmdbDbTupleAlloc(db, value, 7, 1);
  ASSERT_NE(t, nullptr);
  // Changing the source after the allocation shows that the tuple does not point into it.
  value[0] = 'x';
  EXPECT_STREQ(VmdbDbStr(db, t->value), "abc");
  EXPECT_EQ(t->version, 7u);
  EXPECT_EQ(t->hasValue, 1);
  VmdbDbTupleFree(db, t);
  VmdbTuple *none = VmdbDbTupleAlloc(db, nullptr, 3, 0);
  ASSERT_NE(none, nullptr);
  // A null value is stored as offset 0.
  EXPECT_EQ(none->value, 0u);
  VmdbDbTupleFree(db, none);
  VmdbDb_Release(db);
}

}  // namespace
