/*
 * Drives transactions through the contexts of one store and checks how a commit is versioned,
 * ordered, refused, routed and applied. Changes are staged between Vmdb_TxBegin and Vmdb_TxEnd, or
 * handed to VmdbDb_Commit as a ready-made statement list, and the outcome is read back from result
 * codes, stored values, tuple versions and log lines. A statement carries the version its tuple is
 * to have after the commit, so it fits when that is one above the stored version. Fake connections
 * stand for peers and mounts, and a failing allocator shows where a commit can still be given up.
 */
#include "vmdb/vmdbtx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/failing_alloc.h"
#include "support/log_capture.h"
#include "support/vmdb_fixture.h"
#include "support/vmdb_conn_double.h"

namespace {

class VmdbTxTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(f_.setupResult, 0); }

  // Reads the version straight from the tuple tree, so a tombstone still shows its version
  // although a get no longer finds its value. The path is the tree's key and needs its final '/';
  // a path without a tuple counts as version 0.
  uint64_t Version(const char *path) {
    RbTree tuples = VmdbDbTupleTree(f_.db);
    RbTreeNode *n = RbTree_Find(&tuples, path);
    return n == nullptr ? 0 : VmdbDbPtr<VmdbTuple>(f_.db, n->value)->version;
  }

  VmdbFixture f_;
};

TEST_F(VmdbTxTest, BeginAndEndResults) {
  // Without an open transaction an abort is harmless and gives VMDB_S_FALSE, while a commit is an
  // error.
  EXPECT_EQ(Vmdb_TxEnd(f_.a, 0), VMDB_S_FALSE);
  EXPECT_EQ(Vmdb_TxEnd(f_.a, 1), VMDB_E_NOT_IN_TRANSACTION);
  EXPECT_NE(Vmdb_TxIsClosed(f_.a), 0);
  EXPECT_EQ(Vmdb_TxBegin(f_.a), 0);
  EXPECT_EQ(Vmdb_TxIsClosed(f_.a), 0);
  // The refused second begin leaves the open transaction alone: the set below is still staged in
  // it, and the abort drops that set.
  EXPECT_EQ(Vmdb_TxBegin(f_.a), VMDB_E_ALREADY_IN_TRANSACTION);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/name", "x"), 0);
  EXPECT_EQ(Vmdb_TxEnd(f_.a, 0), 0);  // abort
  EXPECT_EQ(f_.Get("/t/name"), "anon");
  EXPECT_NE(Vmdb_TxIsClosed(f_.a), 0);
}

TEST_F(VmdbTxTest, SecondWriterOfAValueGetsStaleData) {
  char buf[16];
  ASSERT_EQ(Vmdb_TxBegin(f_.a), 0);
  ASSERT_EQ(Vmdb_TxBegin(f_.b), 0);
  // VMDB_S_FALSE means that no value is stored and the buffer holds the default; once the value
  // has been set, the same get returns 0.
  EXPECT_EQ(Vmdb_Get(f_.a, "/t/count", buf, sizeof buf), VMDB_S_FALSE);
  EXPECT_EQ(Vmdb_Get(f_.b, "/t/count", buf, sizeof buf), VMDB_S_FALSE);
  // Both contexts stage on version 0, so both statements carry version 1. The first commit takes
  // that version and the second then finds it used.
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/count", "8"), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/count", "9"), 0);
  EXPECT_EQ(Vmdb_TxEnd(f_.a, 1), 0);
  LogCapture log;
  EXPECT_EQ(Vmdb_TxEnd(f_.b, 1), VMDB_E_STALE_DATA);
  // The brackets show the stored version and then the statement's version. Here both are 1,
  // whereas a commit on top of version 1 would have to carry 2.
  EXPECT_TRUE(log.Contains(
      "[Vmdb_Set] Stale data for path: /t/count/ (current value '8' -> new value '9') [1->1]\n"));
  EXPECT_EQ(f_.Get("/t/count"), "8");
  // The refused transaction is gone: staging again succeeds.
  EXPECT_EQ(Vmdb_Set(f_.b, "/t/count", "9"), 0);
  // The commit of a made version 1 and the repeated set of b made version 2; the refused commit
  // used up none.
  EXPECT_EQ(Version("/t/count/"), 2u);
}

TEST_F(VmdbTxTest, StaleDataOfANewValueRefusesTheWholeList) {
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/name", "v1"), 0);
  ASSERT_EQ(Vmdb_TxBegin(f_.b), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/items/#1/label", "L"), 0);
  // This statement is still good at commit time, since the name is at version 1 and it carries 2.
  // Only the label is stale, so an unchanged name shows that one stale statement holds back the
  // valid ones too.
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/name", "v2"), 0);
  // Another context creates the value the transaction staged as new.
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/items/#1/label", "A"), 0);
  LogCapture log;
  EXPECT_EQ(Vmdb_TxEnd(f_.b, 1), VMDB_E_STALE_DATA);
  EXPECT_TRUE(log.Contains(
      "[Vmdb_Set] Stale data for path: /t/items/#1/label/ (current value 'A' -> new value 'L') "
      "[1->1]\n"));
  EXPECT_EQ(f_.Get("/t/name"), "v1");  // nothing of the list applied
}

TEST_F(VmdbTxTest, StaleUnsetAndMissingTupleForms) {
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/name", "v1"), 0);
  ASSERT_EQ(Vmdb_TxBegin(f_.b), 0);
  // The unset is staged as version 2 on top of v1, and the set of v2 then takes version 2 itself,
  // hence [2->2]. An unset has no new value to show in its log line.
  ASSERT_EQ(Vmdb_Unset(f_.b, "/t/name"), 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/name", "v2"), 0);
  LogCapture log;
  EXPECT_EQ(Vmdb_TxEnd(f_.b, 1), VMDB_E_STALE_DATA);
  EXPECT_TRUE(log.Contains(
      "[Vmdb_Unset] Stale data for path: /t/name/ (current value 'v2') [2->2]\n"));

  // A statement that expects a tuple where there is none.
  VmdbAllocator a = f_.db->allocator;
  // With no tuple the stored version is 0, so only version 1 would fit and 5 is refused. The
  // statement stays with the caller after a commit, refused or not, and has to be freed here.
  VmdbStatement *s = VmdbStatementNew(&a, VMDB_OP_SET, "/t/flag/", "1", 5);
  log.Clear();
  EXPECT_EQ(VmdbDb_Commit(f_.db, s, f_.a, nullptr), VMDB_E_STALE_DATA);
  EXPECT_TRUE(log.Contains("1 /t/flag/ = 1 [5]\n"));
  EXPECT_TRUE(log.Contains(
      "[Vmdb_Set] Stale data for path: /t/flag/ (current value is unset -> new value '1') "
      "[0->5]\n"));
  VmdbStatementFree(&a, s);
}

TEST_F(VmdbTxTest, StaleDataLinesMaskSecrets) {
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/config/password", "old-secret"), 0);
  ASSERT_EQ(Vmdb_TxBegin(f_.b), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/config/password", "new-secret"), 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/config/password", "other-secret"), 0);
  LogCapture log;
  EXPECT_EQ(Vmdb_TxEnd(f_.b, 1), VMDB_E_STALE_DATA);
  EXPECT_TRUE(log.Contains("Stale data for path: /t/config/password/"));
  // All three values end in "secret" and the log line puts a quote after a value, so this one
  // search catches any of them left unmasked.
  EXPECT_FALSE(log.Contains("secret'"));
  EXPECT_TRUE(log.Contains("(current value '********' -> new value '********')"));
}

TEST_F(VmdbTxTest, ReadOnlyTransactionCommitsWithoutChecks) {
  char buf[16];
  ASSERT_EQ(Vmdb_TxBegin(f_.a), 0);
  EXPECT_EQ(Vmdb_Get(f_.a, "/t/name", buf, sizeof buf), VMDB_S_FALSE);
  // This makes the read of a stale. Since a has staged no change, its commit succeeds all the
  // same; with a change beside the read it would be refused as stale.
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/name", "changed"), 0);
  EXPECT_EQ(Vmdb_TxEnd(f_.a, 1), 0);
}

TEST_F(VmdbTxTest, TombstoneVersionCarriesOn) {
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/name", "x"), 0);
  EXPECT_EQ(Version("/t/name/"), 1u);
  ASSERT_EQ(Vmdb_Unset(f_.a, "/t/name"), 0);
  // The unset keeps the tuple as a tombstone and counts as a version of its own. The next set goes
  // on to 3 instead of starting again at 1, so a statement staged on an older version cannot match
  // by chance.
  EXPECT_EQ(Version("/t/name/"), 2u);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/name", "y"), 0);
  EXPECT_EQ(Version("/t/name/"), 3u);
  EXPECT_EQ(f_.Get("/t/name"), "y");
}

// An access-policy double that records the order of each committed list.
struct OrderRecorder {
  // The store works through a pointer to this table, so later edits to it take effect at once and
  // it has to stay alive while it is installed.
  VmdbAccessOps ops;
  std::vector<std::string> paths;
  VmdbResult answer = 0;
};

// The callbacks are plain function pointers and can capture nothing, so they reach the recorder
// through this pointer. It has to be set before the first commit under the policy.
OrderRecorder *gOrder;

OrderRecorder MakeOrderRecorder() {
  OrderRecorder r{};
  r.ops.retain = [](VmdbAccessOps *) {};
  r.ops.release = [](VmdbAccessOps *) {};
  r.ops.lock = [](VmdbAccessOps *, int) {};
  r.ops.checkAccess = [](VmdbAccessOps *, const char *, const char *path, int, const char *,
                         uint32_t *, uint32_t *) -> VmdbResult {
    // The search includes the closing '/', which works because the policy gets the full stored
    // form of a path even when the caller left the slash out.
    return strstr(path, "/password/") != nullptr ? VMDB_E_PERMISSION_DENIED : 0;
  };
  r.ops.checkCommit = [](VmdbAccessOps *, const char *, uint32_t *,
                         VmdbStatement *list) -> VmdbResult {
    // Writes the list down in commit order, '-' for an unset and '+' for anything else, then gives
    // the preset answer for the list as a whole.
    for (VmdbStatement *s = list; s != nullptr; s = s->next) {
      gOrder->paths.push_back(std::string(s->op == VMDB_OP_UNSET ? "-" : "+") + s->path);
    }
    return gOrder->answer;
  };
  return r;
}

TEST_F(VmdbTxTest, CommitOrderUnsetsFirstThenElementsThenSetsThenLocal) {
  OrderRecorder rec = MakeOrderRecorder();
  gOrder = &rec;
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/name", "n"), 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/items/#2/label", "two"), 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/cmd/##9_1/user", "u"), 0);
  // Installed after the starting values are written, so that the recorder holds nothing but the
  // transaction below.
  ASSERT_EQ(VmdbDb_SetAccessOps(f_.db, &rec.ops), 0);

  ASSERT_EQ(Vmdb_TxBegin(f_.a), 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/items/#1/label", "one"), 0);
  ASSERT_EQ(Vmdb_LocalArrayUnset(f_.a, "/t/cmd/##9_1", 0), 0);
  ASSERT_EQ(Vmdb_Unset(f_.a, "/t/items/#2"), 0);
  ASSERT_EQ(Vmdb_Unset(f_.a, "/t/name"), 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/items/#3/label", "three"), 0);
  EXPECT_EQ(Vmdb_TxEnd(f_.a, 1), 0);
  // The staging order was mixed, and the unset of #2 has grown into its stored label and the
  // element itself. Value unsets lead, then the removed element, then the sets in staging order.
  // The local unset of ##9_1 comes last although it is an unset, and it stays a single statement.
  EXPECT_EQ(rec.paths, (std::vector<std::string>{
                           "-/t/items/#2/label/", "-/t/name/", "-/t/items/#2/",
                           "+/t/items/#1/label/", "+/t/items/#3/label/", "-/t/cmd/##9_1/"}));
  EXPECT_EQ(f_.Get("/t/items/#3/label"), "three");
  EXPECT_EQ(VmdbDb_CountBelow(f_.db, "/t/items/#2/", 0), 0);

  // A refusal by the policy changes nothing.
  rec.answer = VMDB_E_PERMISSION_DENIED;
  // A set outside a transaction is a commit of one statement, so it passes through the same policy
  // call.
  EXPECT_EQ(Vmdb_Set(f_.a, "/t/name", "refused"), VMDB_E_PERMISSION_DENIED);
  EXPECT_EQ(f_.Get("/t/name"), "anon");
  // Without a check-commit, each statement goes through the access check.
  rec.ops.checkCommit = nullptr;
  EXPECT_EQ(Vmdb_Set(f_.a, "/t/name", "ok"), 0);
  EXPECT_EQ(Vmdb_Set(f_.a, "/t/config/password", "p"), VMDB_E_PERMISSION_DENIED);
  // A local-only context skips the policy.
  Vmdb_SetCtxOption(f_.a, VMDB_CTXOPT_LOCAL_ONLY, 1);
  EXPECT_EQ(Vmdb_Set(f_.a, "/t/config/password", "p"), 0);
  // The recorder is a local of this test while the store lives on in the fixture, so the store has
  // to let go of it before the test returns.
  VmdbDbClearAccessOps(f_.db);
}

/*
 * Commits made on behalf of connections.
 */

class VmdbTxCnxTest : public VmdbTxTest {
 protected:
  void SetUp() override {
    VmdbTxTest::SetUp();
    alloc_ = f_.db->allocator;
  }
  // The mounted connections are locals of the test body, while the mounts stay in the store until
  // they are cleared here, ahead of the fixture's own destruction.
  void TearDown() override { VmdbConnDouble::ClearMounts(f_.db); }

  // A list of sets, each with the version the store expects next.
  VmdbStatement *List(std::initializer_list<std::pair<const char *, const char *>> sets) {
    std::vector<VmdbStatement *> v;
    for (auto &p : sets) {
      // A path without a tuple gets 1, one at version 3 gets 4. The number is taken when the list
      // is built, so a commit to the same path in between makes the list stale.
      uint64_t next = Version(p.first) + 1;
      v.push_back(VmdbStatementNew(&alloc_, VMDB_OP_SET, p.first, p.second, next));
    }
    // Sets the pointer and the heap offset of each link, since the offset wins where the two
    // differ. Writing the bound as i + 1 keeps an empty list from wrapping below zero.
    for (size_t i = 0; i + 1 < v.size(); ++i) {
      v[i]->next = v[i + 1];
      v[i]->nextOffset = VmdbHeapOffset(&alloc_, v[i + 1]);
    }
    return v.empty() ? nullptr : v[0];
  }
  void Free(VmdbStatement *s) {
    while (s != nullptr) {
      // The link is read before the statement that holds it is freed.
      VmdbStatement *next = s->next;
      VmdbStatementFree(&alloc_, s);
      s = next;
    }
  }
  void Mount(const char *path, FakeVmdbCnx *cnx) {
    ASSERT_TRUE(VmdbConnDouble::Mount(f_.db, path, cnx));
  }

  VmdbConnDouble double_;
  VmdbAllocator alloc_{};
};

TEST_F(VmdbTxCnxTest, UnknownPathsFromAPeer) {
  FakeVmdbCnx pub;
  pub.publisher = true;
  LogCapture log;
  VmdbStatement *s = List({{"/t/name/", "n"}, {"/t/nosuch/", "x"}});
  // The first statement is valid, so the name keeping its default shows that the unknown path
  // refused the whole list.
  EXPECT_EQ(VmdbDb_Commit(f_.db, s, nullptr, AsVmdbCnx(&pub)), VMDB_E_NOT_FOUND);
  EXPECT_TRUE(log.Contains("[Vmdb_Set] Setting unknown path: /t/nosuch/ to x\n"));
  EXPECT_EQ(f_.Get("/t/name"), "anon");
  // Tolerating unknown paths does not help at the version check of a publisher.
  pub.ignoresUnknown = true;
  EXPECT_EQ(VmdbDb_Commit(f_.db, s, nullptr, AsVmdbCnx(&pub)), VMDB_E_NOT_FOUND);
  // A subscribing connection that tolerates them skips the statement.
  FakeVmdbCnx sub;
  sub.ignoresUnknown = true;
  EXPECT_EQ(VmdbDb_Commit(f_.db, s, nullptr, AsVmdbCnx(&sub)), 0);
  EXPECT_EQ(f_.Get("/t/name"), "n");
  // An unknown path reads as an error, unlike a declared path without a value, which reads as
  // "<unset>".
  EXPECT_EQ(f_.Get("/t/nosuch"), "<err -2>");
  Free(s);
  // A declared node named without its final '/' is no node of the store.
  s = List({{"/t/flag", "1"}});
  EXPECT_EQ(VmdbDb_Commit(f_.db, s, nullptr, AsVmdbCnx(&pub)), VMDB_E_NOT_FOUND);
  sub.ignoresUnknown = false;
  EXPECT_EQ(VmdbDb_Commit(f_.db, s, nullptr, AsVmdbCnx(&sub)), VMDB_E_NOT_FOUND);
  EXPECT_EQ(VmdbDb_CountBelow(f_.db, "/t/flag", 0), 0);
  Free(s);
}

TEST_F(VmdbTxCnxTest, PublisherChangesMustHoldTheProtectionBit) {
  FakeVmdbCnx pub;
  pub.publisher = true;
  LogCapture log;
  // The list is committed twice. The refusal leaves the name at version 0, so the list's version 1
  // still fits when a local context commits it.
  VmdbStatement *s = List({{"/t/name/", "peer"}});
  EXPECT_EQ(VmdbDb_Commit(f_.db, s, nullptr, AsVmdbCnx(&pub)), VMDB_E_PERMISSION_DENIED);
  EXPECT_TRUE(log.Contains("Attempt to violate field protection bit: /t/name/\n"));
  EXPECT_EQ(f_.Get("/t/name"), "anon");
  // The same change from a local context is accepted.
  EXPECT_EQ(VmdbDb_Commit(f_.db, s, f_.a, nullptr), 0);
  Free(s);
  // Command elements are writable by the peer.
  s = List({{"/t/cmd/##3/op/", "stop"}});
  EXPECT_EQ(VmdbDb_Commit(f_.db, s, nullptr, AsVmdbCnx(&pub)), 0);
  Free(s);
  // The new path is of the same writable kind as the one just accepted, so the refusal comes from
  // the closed connection alone.
  pub.closed = true;
  s = List({{"/t/cmd/##4/op/", "stop"}});
  EXPECT_EQ(VmdbDb_Commit(f_.db, s, nullptr, AsVmdbCnx(&pub)), VMDB_E_PIPE);
  Free(s);
}

TEST_F(VmdbTxCnxTest, CommitsAcrossMountsAreRefused) {
  FakeVmdbCnx r1, r2;
  Mount("/t/items/#1/", &r1);
  Mount("/t/items/#2/", &r2);
  LogCapture log;
  ASSERT_EQ(Vmdb_TxBegin(f_.a), 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/items/#1/label", "a"), 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/items/#2/label", "b"), 0);
  // Each path is served by a different connection, and one commit cannot be applied as a whole on
  // both.
  EXPECT_EQ(Vmdb_TxEnd(f_.a, 1), VMDB_E_DISTRIBUTED_COMMIT);
  EXPECT_TRUE(log.Contains(
      "Distributed commit between /t/items/#1/label/ and /t/items/#2/label/\n"));
  ASSERT_EQ(Vmdb_TxBegin(f_.a), 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/items/#1/label", "a"), 0);
  // One mounted path beside a path held by this store is refused in the same way: the local store
  // counts as a separate place.
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/name", "b"), 0);
  EXPECT_EQ(Vmdb_TxEnd(f_.a, 1), VMDB_E_DISTRIBUTED_COMMIT);
  EXPECT_TRUE(r1.remotePaths.empty());
}

TEST_F(VmdbTxCnxTest, CommitsUnderAMountGoToItsConnection) {
  FakeVmdbCnx r;
  Mount("/t/items/#1/", &r);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/items/#1/label", "remote"), 0);
  EXPECT_EQ(r.remoteMount, "/t/items/#1/");
  EXPECT_EQ(r.remotePaths, (std::vector<std::string>{"/t/items/#1/label/"}));
  // No reference to the connection is still held once the commit has returned.
  EXPECT_EQ(r.retained, 0);
  EXPECT_EQ(f_.Get("/t/items/#1/label"), "<unset>");  // applied by the peer, not here
  // The caller sees the peer's VMDB_E_SUB as VMDB_E_STALE_DATA, the result on which it would retry
  // a local commit.
  r.remoteAnswer = VMDB_E_SUB;
  EXPECT_EQ(Vmdb_Set(f_.a, "/t/items/#1/label", "x"), VMDB_E_STALE_DATA);
  // The serving connection's own changes are applied here.
  VmdbStatement *s = List({{"/t/items/#1/label/", "from-peer"}});
  // Passing the serving connection itself keeps the list from being sent back to it. The earlier
  // remote commits stored nothing here, so the label is still at version 0 and the list carries 1.
  EXPECT_EQ(VmdbDb_Commit(f_.db, s, nullptr, AsVmdbCnx(&r)), 0);
  EXPECT_EQ(f_.Get("/t/items/#1/label"), "from-peer");
  Free(s);
}

TEST_F(VmdbTxTest, CopyTuplesAndCopyIntoTx) {
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/items/#1/label", "one"), 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/items/#1/size", "1"), 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/items/#2/size", "9"), 0);
  ASSERT_EQ(Vmdb_CopyTuples(f_.a, "/t/items/#1", "/t/items/#2"), 0);
  EXPECT_EQ(f_.Get("/t/items/#2/label"), "one");
  EXPECT_EQ(f_.Get("/t/items/#2/size"), "1");
  // The copy overwrites through an ordinary commit: the size of #2 was at version 1 with "9" and
  // is now at 2 with "1".
  EXPECT_EQ(Version("/t/items/#2/size/"), 2u);
  ASSERT_EQ(Vmdb_TxBegin(f_.a), 0);
  // The copy needs a context with no transaction of its own open; Vmdb_CopyIntoTx serves the case
  // where one is.
  EXPECT_EQ(Vmdb_CopyTuples(f_.a, "/t/items/#1", "/t/items/#3"), VMDB_E_ALREADY_IN_TRANSACTION);
  Vmdb_TxEnd(f_.a, 0);

  // Staging into another context's transaction makes it a change.
  ASSERT_EQ(Vmdb_TxBegin(f_.b), 0);
  // The values are read through a and staged in the transaction of b, so they appear with the
  // commit of b.
  ASSERT_EQ(Vmdb_CopyIntoTx(f_.a, f_.b, "/t/items/#1", "/t/items/#5"), 0);
  EXPECT_EQ(Vmdb_TxEnd(f_.b, 1), 0);
  EXPECT_EQ(f_.Get("/t/items/#5/label"), "one");
  EXPECT_EQ(f_.Get("/t/items/#5/size"), "1");
}

TEST_F(VmdbTxTest, CheckAccessWithoutPolicyAllows) {
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/name", "x"), 0);
  EXPECT_EQ(Vmdb_CheckAccess(f_.a, "/t/name", VMDB_OP_SET), 0);
}

/*
 * A commit is all or nothing: running out of memory once changes are
 * visible ends the process instead of reporting -7.
 */

TEST(VmdbTxAllocTest, FailuresBeforeApplyReportMemoryAfterItAreFatal) {
  FailingAllocator fa;
  VmdbDb *db = nullptr;
  ASSERT_EQ(VmdbDb_Alloc(fa.Get(), nullptr, &db), 0);
  VmdbSchemaNodeInfo str{};
  str.protection = VMDB_PROT_ALL;
  str.type = VMDB_TYPE_STRING;
  VmdbSchemaNodeInfo none{};
  none.protection = VMDB_PROT_ALL;
  ASSERT_EQ(VmdbDb_DeclareNew(db, "/x/", &none), 0);
  ASSERT_EQ(VmdbDb_DeclareNew(db, "/x/a/", &str), 0);
  ASSERT_EQ(VmdbDb_DeclareNew(db, "/x/b/", &str), 0);
  VmdbCtx *ctx = nullptr;
  ASSERT_EQ(VmdbCtx_AllocNoUser(db, &ctx), 0);

  // The assertions return from the lambda alone, not from the test. Each call needs a context
  // without an open transaction, so the commit before it must have closed its own, even when it
  // failed.
  auto stage = [&] {
    ASSERT_EQ(Vmdb_TxBegin(ctx), 0);
    ASSERT_EQ(Vmdb_Set(ctx, "/x/a", "1"), 0);
    ASSERT_EQ(Vmdb_Set(ctx, "/x/b", "2"), 0);
  };
  // Count the allocations of one commit.
  stage();
  fa.FailAt(0);
  ASSERT_EQ(Vmdb_TxEnd(ctx, 1), 0);
  ASSERT_EQ(Vmdb_Unset(ctx, "/x/"), 0);
  // Fresh paths again: the tombstones were made by the unset.
  VmdbCtx_Free(ctx);
  VmdbDb_Release(db);

  // A second store is needed because the tombstones of the first would spare the commit its tuple
  // allocations, and the failure points below are found by counting allocations.
  ASSERT_EQ(VmdbDb_Alloc(fa.Get(), nullptr, &db), 0);
  ASSERT_EQ(VmdbDb_DeclareNew(db, "/x/", &none), 0);
  ASSERT_EQ(VmdbDb_DeclareNew(db, "/x/a/", &str), 0);
  ASSERT_EQ(VmdbDb_DeclareNew(db, "/x/b/", &str), 0);
  ASSERT_EQ(VmdbCtx_AllocNoUser(db, &ctx), 0);
  stage();
  fa.FailAt(1);  // the first statement record
  EXPECT_EQ(Vmdb_TxEnd(ctx, 1), VMDB_E_MEMORY);
  // The failure came before anything was applied, so neither path holds a value and the commit
  // could still be reported as failed.
  EXPECT_EQ(VmdbDb_CountBelow(db, "/x/", 0), 0);

  stage();
  // Statement records (2), then the first tuple; fail the second tuple.
  fa.FailAt(2 + 4 + 1);
  // The seventh allocation fails: 2 for the statement records, 4 for the first tuple, then the
  // first one for the second tuple. By then one change is in the store and cannot be reported as
  // undone. The exit happens in a child process, so this process goes on.
  EXPECT_EXIT(Vmdb_TxEnd(ctx, 1), ::testing::ExitedWithCode(1), "Out of memory");
  fa.FailAt(0);
  // The child ran the commit, not this process, so the transaction is still open here and has to
  // be aborted before the context is freed.
  Vmdb_TxEnd(ctx, 0);
  VmdbCtx_Free(ctx);
  VmdbDb_Release(db);
}

}  // namespace

namespace {

// A statement built outside any heap: plain pointers only, no offsets.
struct PointerStatement {
  // Zeroed first, so that every offset means none and readers fall back to the pointers.
  VmdbStatement s{};
  PointerStatement(int op, const char *path, const char *value, uint64_t version,
                   VmdbStatement *next = nullptr) {
    s.op = op;
    // The casts only fit the field types. The strings and the next statement are borrowed, so they
    // must outlive the commit, and such a statement must not go to VmdbStatementFree.
    s.path = const_cast<char *>(path);
    s.value = const_cast<char *>(value);
    s.version = version;
    s.next = next;
  }
};

}  // namespace

TEST_F(VmdbTxTest, PointerOnlyStatementsAreAppliedAndDeliveredAsWritten) {
  int cookie = 0;
  ASSERT_EQ(Vmdb_RegisterCallback(f_.a, "/t/", VMDB_CB_BELOW | VMDB_CB_KEEP_CHANGES, &cookie), 0);
  PointerStatement second(VMDB_OP_SET, "/t/count/", "12", 1);
  PointerStatement first(VMDB_OP_SET, "/t/name/", "outside", 1, &second.s);
  ASSERT_EQ(VmdbDb_Commit(f_.db, &first.s, nullptr, nullptr), 0);
  EXPECT_EQ(f_.Get("/t/name"), "outside");
  EXPECT_EQ(f_.Get("/t/count"), "12");
  // The commit only queues the changes for the subscriber; its callback runs during the pump.
  f_.Pump();
  std::vector<VmdbChange> changes = f_.recA.AllChanges();
  ASSERT_EQ(changes.size(), 2u);
  // The count is delivered first although the list begins with the name, so delivery does not
  // follow list order.
  EXPECT_EQ(changes[0].path, "/t/count/");
  EXPECT_EQ(changes[0].value, "12");
  EXPECT_EQ(changes[1].path, "/t/name/");
  EXPECT_TRUE(changes[1].hasValue);
  EXPECT_EQ(changes[1].value, "outside");
}

TEST_F(VmdbTxTest, OffsetsAreAuthoritativeOverStalePointers) {
  const VmdbAllocator *a = &f_.db->allocator;
  VmdbStatement *s = VmdbStatementNew(a, VMDB_OP_SET, "/t/name/", "offset", 1);
  ASSERT_NE(s, nullptr);
  char other[] = "pointer";
  s->value = other;  // a stale pointer beside the offset
  EXPECT_STREQ(VmdbStatementValue(a, s), "offset");
  ASSERT_EQ(VmdbDb_Commit(f_.db, s, nullptr, nullptr), 0);
  EXPECT_EQ(f_.Get("/t/name"), "offset");
  // Points the field back into the heap before the free, so that the local array is not taken for
  // heap memory.
  s->value = VmdbHeapPtr<char>(a, s->valueOffset);
  VmdbStatementFree(a, s);
}

// Statements from outside (a peer's list, a caller's own list) are range
// checked before anything is applied, whichever way they reach the store.
TEST_F(VmdbTxTest, OutOfRangeStatementsAreRefusedWholesale) {
  struct Case {
    const char *name;
    int op;
    // A stored UINT64_MAX would leave no next version, since adding 1 gives 0, the version of a
    // path without a tuple.
    uint64_t version;
  } cases[] = {
      {"op past the table", 3, 1},
      {"negative op", -1, 1},
      {"version that would wrap", VMDB_OP_SET, UINT64_MAX},
      {"unset with a version that would wrap", VMDB_OP_UNSET, UINT64_MAX},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PointerStatement bad(c.op, "/t/count/", "3", c.version);
    // The valid statement stands ahead of the bad one, so a check made while applying would
    // already have changed the name. Its keeping the default shows that the list is checked in
    // full first.
    PointerStatement good(VMDB_OP_SET, "/t/name/", "applied?", 1, &bad.s);
    VmdbConnDouble cnxDouble;  // the fake connection below stands behind the seam
    FakeVmdbCnx sub;
    sub.ignoresUnknown = true;
    LogCapture log;
    // The same list goes in by three routes: a plain commit, a subscriber that tolerates unknown
    // paths, and a direct apply that passes by the commit.
    EXPECT_EQ(VmdbDb_Commit(f_.db, &good.s, nullptr, nullptr), VMDB_E_INVALID_ARG);
    EXPECT_EQ(VmdbDb_Commit(f_.db, &good.s, nullptr, AsVmdbCnx(&sub)), VMDB_E_INVALID_ARG);
    EXPECT_EQ(VmdbDbApply(f_.db, &good.s, 0), VMDB_E_INVALID_ARG);
    EXPECT_TRUE(log.Contains("Refusing statement list"));
    EXPECT_EQ(f_.Get("/t/name"), "anon");
    EXPECT_EQ(f_.Get("/t/count"), "7");
    EXPECT_EQ(Version("/t/count/"), 0u);
  }
  // A local unset after the store reached the last version stays an unset:
  // it is refused, never turned into the reset marker.
  PointerStatement top(VMDB_OP_SET, "/t/count/", "5", UINT64_MAX - 1);
  VmdbConnDouble cnxDouble;
  FakeVmdbCnx sub;  // a subscriber's list skips the version check
  ASSERT_EQ(VmdbDb_Commit(f_.db, &top.s, nullptr, AsVmdbCnx(&sub)), 0);
  // The store now stands at UINT64_MAX - 1, so the unset would have to carry UINT64_MAX, which the
  // range check refuses.
  EXPECT_EQ(Vmdb_Unset(f_.a, "/t/count"), VMDB_E_INVALID_ARG);
  EXPECT_EQ(f_.Get("/t/count"), "5");
}

TEST_F(VmdbTxTest, AStaleReadFailsTheCommitWithTheGetLine) {
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/count", "5"), 0);
  char buf[16];
  ASSERT_EQ(Vmdb_TxBegin(f_.a), 0);
  ASSERT_EQ(Vmdb_Get(f_.a, "/t/count", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "5");
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/name", "decided on 5"), 0);
  // The read saw version 1 and goes into the commit carrying 2, like a write would. This set makes
  // the stored version 2, hence [2->2] in the log line, where the "new value" is the one that was
  // read.
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/count", "6"), 0);  // the read goes stale
  LogCapture log;
  EXPECT_EQ(Vmdb_TxEnd(f_.a, 1), VMDB_E_STALE_DATA);
  EXPECT_TRUE(log.Contains(
      "[Vmdb_Get] Stale data for path: /t/count/ (current value '6' -> new value '5') [2->2]\n"))
      << log.Text();
  // The name itself was not stale; it is held back because it was decided on a value that has
  // since changed.
  EXPECT_EQ(f_.Get("/t/name"), "anon");
}
