/*
 * Checks how committed changes reach registered callbacks. A commit only queues what a
 * registration asked for; the fixture's Pump runs the loop, which hands the queued changes to the
 * context's recorder and then calls its done callback. Most tests register on one context, write
 * through another, pump, and read the recorder. Cookies tell the registrations apart. The flags
 * decide whether descendants count, whether a change list is kept, whether a hold applies and
 * whether only net changes are told.
 */
#include "vmdb/vmdbcb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/failing_alloc.h"
#include "support/log_capture.h"
#include "support/vmdb_fixture.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdballoc.h"

namespace {

// The number itself is the pointer value; it is compared but must not be dereferenced.
void *Cookie(int n) { return reinterpret_cast<void *>(static_cast<uintptr_t>(n)); }

class CallbackTest : public ::testing::Test {
 protected:
  // The fixture reports its own setup through a result, checked here so that a test does not run
  // on a half-built database.
  void SetUp() override { ASSERT_EQ(f_.setupResult, 0); }
  VmdbFixture f_;
};

TEST_F(CallbackTest, DeliveredFromTheLoopNotFromTheCommit) {
  ASSERT_EQ(Vmdb_RegisterCallback(f_.a, "/t/name/", 0, Cookie(1)), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/name/", "x"), 0);
  EXPECT_TRUE(f_.recA.deliveries.empty());
  f_.Pump();
  ASSERT_EQ(f_.recA.deliveries.size(), 1u);
  EXPECT_EQ(f_.recA.deliveries[0].cookie, Cookie(1));
  EXPECT_FALSE(f_.recA.deliveries[0].hasList);  // no change list without flag 2
  EXPECT_EQ(f_.recA.doneCalls, 1);
  f_.Pump();
  // The second pump finds nothing queued: a delivery uses up what was pending.
  EXPECT_EQ(f_.recA.deliveries.size(), 1u);
}

TEST_F(CallbackTest, BelowFlagDecidesWhetherDescendantsCount) {
  struct Case {
    const char *registered;
    int flags;
    bool told;
  } cases[] = {
      {"/t/config/", 0, false},
      {"/t/config/", VMDB_CB_BELOW, true},
      {"/t/config/port/", 0, true},
      {"/t/", VMDB_CB_BELOW | VMDB_CB_KEEP_CHANGES, true},
      {"/t/name/", VMDB_CB_BELOW, false},
  };
  int cookie = 1;
  for (const Case &c : cases) {
    ASSERT_EQ(Vmdb_RegisterCallback(f_.a, c.registered, c.flags, Cookie(cookie)), 0);
    f_.recA.Clear();
    // The cookie makes the value differ per case, 1001 for the first and 1005 for the last, so
    // that no write repeats the stored value.
    ASSERT_EQ(Vmdb_SetInt(f_.b, "/t/config/port/", 1000 + cookie), 0);
    f_.Pump();
    EXPECT_EQ(!f_.recA.deliveries.empty(), c.told) << c.registered << " flags " << c.flags;
    // Without this the registration would still be there in the next case and could be the one
    // that is told.
    ASSERT_EQ(Vmdb_UnregisterCallback(f_.a, c.registered, Cookie(cookie)), 0);
    cookie++;
  }
}

// Element #6 is written first, yet #5 arrives first and its label/ comes before its size/. The
// three changes make two batches, one per element matching the pattern, followed by a single done
// call.
TEST_F(CallbackTest, ArrayPatternBatchesPerElementInPathOrder) {
  ASSERT_EQ(Vmdb_RegisterCallback(f_.a, "/t/items/#/", 3, Cookie(7)), 0);
  ASSERT_EQ(Vmdb_TxBegin(f_.b), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/items/#6/label/", "six"), 0);
  ASSERT_EQ(Vmdb_SetInt(f_.b, "/t/items/#5/size/", 5), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/items/#5/label/", "five"), 0);
  ASSERT_EQ(Vmdb_TxEnd(f_.b, 1), 0);
  f_.Pump();
  ASSERT_EQ(f_.recA.deliveries.size(), 2u);
  const auto &first = f_.recA.deliveries[0].changes;
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].path, "/t/items/#5/label/");
  EXPECT_EQ(first[0].value, "five");
  EXPECT_EQ(first[0].op, VMDB_OP_SET);
  EXPECT_EQ(first[0].version, 1u);
  EXPECT_EQ(first[1].path, "/t/items/#5/size/");
  const auto &second = f_.recA.deliveries[1].changes;
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].path, "/t/items/#6/label/");
  EXPECT_EQ(f_.recA.doneCalls, 1);
}

TEST_F(CallbackTest, LastChangeOfAPathWins) {
  ASSERT_EQ(Vmdb_RegisterCallback(f_.a, "/t/", 3, Cookie(1)), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/name/", "first"), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/name/", "second"), 0);
  f_.Pump();
  auto changes = f_.recA.AllChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].value, "second");
  // Both commits count in the version although only the second value is delivered. The unset below
  // raises it again, to 3.
  EXPECT_EQ(changes[0].version, 2u);
  ASSERT_EQ(Vmdb_Unset(f_.b, "/t/name/"), 0);
  f_.recA.Clear();
  f_.Pump();
  changes = f_.recA.AllChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].op, VMDB_OP_UNSET);
  EXPECT_FALSE(changes[0].hasValue);
  EXPECT_EQ(changes[0].version, 3u);
}

// A registration that keeps net changes (a peer's mirror) is handed only
// what its owner needs: elements made and removed between two deliveries
// leave nothing; the removal of an element it was handed comes with the
// unsets of the paths it was handed, not of those made since. A plain
// registration, beside it, hears of every path.
TEST_F(CallbackTest, NetChangesLeaveOutWhatTheOwnerNeverHad) {
  ASSERT_EQ(Vmdb_RegisterCallback(f_.a, "/t/items/", 3 | VMDB_CB_NET_CHANGES, Cookie(1)), 0);
  ASSERT_EQ(Vmdb_RegisterCallback(f_.b, "/t/items/", 3, Cookie(2)), 0);
  // Pumped before the cases run, so that both registrations have been handed #k/label/ and count
  // it as known.
  ASSERT_EQ(Vmdb_Set(f_.c, "/t/items/#k/label/", "known"), 0);
  f_.Pump();
  auto changes = [](const VmdbRecorder &rec) {
    std::string out;
    for (const VmdbChange &c : rec.AllChanges()) {
      // Nine characters are the length of "/t/items/", so "/t/items/#n/label/" is shown as
      // "#n/label/".
      out += (c.op == VMDB_OP_SET ? "set " : "unset ") + c.path.substr(9) + " ";
    }
    return out;
  };
  struct Step {
    int op;
    const char *path;
    const char *value;
  };
  // The order of the cases matters, as the last one removes #k for good. In it #k/size/ is set and
  // removed between two deliveries: the net list names #k/ and #k/label/ only, the plain one also
  // #k/size/. In the second case the plain list has a single entry for #n/label/, the final set,
  // beside the unset of #n/.
  struct Case {
    const char *name;
    std::vector<Step> steps;
    const char *net;
    const char *plain;
  } cases[] = {
      {"MadeAndRemoved",
       {{VMDB_OP_SET, "#n/label/", "a"}, {VMDB_OP_SET, "#n/size/", "1"}, {VMDB_OP_UNSET, "#n/", ""}},
       "",
       "unset #n/ unset #n/label/ unset #n/size/ "},
      {"MadeRemovedMadeAgain",
       {{VMDB_OP_SET, "#n/label/", "a"}, {VMDB_OP_UNSET, "#n/", ""}, {VMDB_OP_SET, "#n/label/", "b"}},
       "set #n/label/ ",
       "unset #n/ set #n/label/ "},
      {"KnownElementRemoved",
       {{VMDB_OP_SET, "#k/size/", "2"}, {VMDB_OP_UNSET, "#k/", ""}},
       "unset #k/ unset #k/label/ ",
       "unset #k/ unset #k/label/ unset #k/size/ "},
  };
  for (const Case &c : cases) {
    f_.recA.Clear();
    f_.recB.Clear();
    for (const Step &s : c.steps) {
      std::string path = std::string("/t/items/") + s.path;
      ASSERT_EQ(s.op == VMDB_OP_SET ? Vmdb_Set(f_.c, path.c_str(), s.value)
                                    : Vmdb_Unset(f_.c, path.c_str()),
                0)
          << c.name << " " << path;
    }
    f_.Pump();
    EXPECT_EQ(changes(f_.recA), c.net) << c.name;
    EXPECT_EQ(changes(f_.recB), c.plain) << c.name;
    // The second case leaves #n in place. Removing and pumping it here hands the removal over, so
    // the next case starts with no #n and nothing queued; where #n is already gone, the unset
    // still returns 0.
    ASSERT_EQ(Vmdb_Unset(f_.c, "/t/items/#n/"), 0);
    f_.Pump();
  }
}

TEST_F(CallbackTest, IgnoringOwnChanges) {
  // Only this context sets the option; the other one is the control that shows the change was
  // really announced.
  ASSERT_EQ(Vmdb_SetCtxOption(f_.a, VMDB_CTXOPT_IGNORE_OWN_CHANGES, 1), 0);
  ASSERT_EQ(Vmdb_RegisterCallback(f_.a, "/t/", 3, Cookie(1)), 0);
  ASSERT_EQ(Vmdb_RegisterCallback(f_.b, "/t/", 3, Cookie(2)), 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/name/", "mine"), 0);
  f_.Pump();
  EXPECT_TRUE(f_.recA.deliveries.empty());
  EXPECT_EQ(f_.recA.doneCalls, 0);  // not even woken
  ASSERT_EQ(f_.recB.deliveries.size(), 1u);
  // Without the option a context hears its own changes.
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/name/", "theirs"), 0);
  f_.Pump();
  EXPECT_EQ(f_.recA.deliveries.size(), 1u);
  EXPECT_EQ(f_.recB.deliveries.size(), 2u);
}

TEST_F(CallbackTest, CommandElementUnsetIsSilentArrayElementUnsetIsNot) {
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/cmd/##1/user/", "u"), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/items/#1/label/", "l"), 0);
  // Registered after the elements were made, so that only the two unsets can be heard.
  ASSERT_EQ(Vmdb_RegisterCallback(f_.a, "/t/cmd/", 3, Cookie(1)), 0);
  ASSERT_EQ(Vmdb_RegisterCallback(f_.a, "/t/items/", 3, Cookie(2)), 0);
  ASSERT_EQ(Vmdb_Unset(f_.b, "/t/cmd/##1/"), 0);
  ASSERT_EQ(Vmdb_Unset(f_.b, "/t/items/#1/"), 0);
  f_.Pump();
  bool sawCmd = false;
  bool sawItem = false;
  for (const VmdbDelivery &d : f_.recA.deliveries) {
    // Any delivery for the command registration counts as a failure, even one with an empty list;
    // the array side must carry the exact unset.
    if (d.cookie == Cookie(1)) sawCmd = true;
    for (const VmdbChange &c : d.changes) {
      if (c.path == "/t/items/#1/" && c.op == VMDB_OP_UNSET) sawItem = true;
    }
  }
  EXPECT_FALSE(sawCmd);
  EXPECT_TRUE(sawItem);
}

// Holds are counted: two holds need two releases. Only the registration with flag 4 waits, so
// /t/count/ is delivered during the hold. Changes made meanwhile are merged by path, and the final
// release brings "two" without "one".
TEST_F(CallbackTest, HoldKeepsFlagFourRegistrationsUntilRelease) {
  ASSERT_EQ(Vmdb_RegisterCallback(f_.a, "/t/name/", 2 | 4, Cookie(4)), 0);
  ASSERT_EQ(Vmdb_RegisterCallback(f_.a, "/t/count/", 2, Cookie(5)), 0);
  Vmdb_HoldUpdates(f_.a, 1);
  Vmdb_HoldUpdates(f_.a, 1);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/name/", "one"), 0);
  ASSERT_EQ(Vmdb_SetInt(f_.b, "/t/count/", 1), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/name/", "two"), 0);
  f_.Pump();
  ASSERT_EQ(f_.recA.deliveries.size(), 1u);
  EXPECT_EQ(f_.recA.deliveries[0].cookie, Cookie(5));
  Vmdb_HoldUpdates(f_.a, 0);
  f_.Pump();
  EXPECT_EQ(f_.recA.deliveries.size(), 1u);  // still held once
  Vmdb_HoldUpdates(f_.a, 0);
  f_.Pump();
  ASSERT_EQ(f_.recA.deliveries.size(), 2u);
  EXPECT_EQ(f_.recA.deliveries[1].cookie, Cookie(4));
  ASSERT_EQ(f_.recA.deliveries[1].changes.size(), 1u);
  EXPECT_EQ(f_.recA.deliveries[1].changes[0].value, "two");
}

// Calls the notifier directly with a hand-made list, because the skip mark is set here by the test
// rather than by a commit.
TEST_F(CallbackTest, SkippedStatementsAreNotNotified) {
  ASSERT_EQ(Vmdb_RegisterCallback(f_.a, "/t/", 3, Cookie(1)), 0);
  const VmdbAllocator *alloc = &f_.db->allocator;
  VmdbStatement *skipped = VmdbStatementNew(alloc, VMDB_OP_SET, "/t/name/", "ghost", 1);
  VmdbStatement *applied = VmdbStatementNew(alloc, VMDB_OP_SET, "/t/count/", "3", 1);
  skipped->skip = 1;
  skipped->next = applied;
  // The link is kept both as a pointer and as a heap offset, and the two must name the same
  // statement.
  skipped->nextOffset = VmdbHeapOffset(alloc, applied);
  // The notifier is called with the database lock held, which has to be given up before the pump
  // delivers.
  VmdbDb_Lock(f_.db);
  EXPECT_EQ(VmdbDbNotify(f_.db, skipped, 0), 0);
  VmdbDb_Unlock(f_.db);
  f_.Pump();
  auto changes = f_.recA.AllChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].path, "/t/count/");
  VmdbStatementFree(alloc, skipped);
  VmdbStatementFree(alloc, applied);
}

using CallbackDeathTest = CallbackTest;

TEST_F(CallbackDeathTest, UnbalancedReleaseIsFatal) {
  // In this style the child process runs the test again from its start, instead of going on from a
  // fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Vmdb_HoldUpdates(f_.a, 0), ::testing::ExitedWithCode(1), "ASSERT");
}

TEST_F(CallbackDeathTest, HoldOverflowIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int i = 0; i < 256; ++i) Vmdb_HoldUpdates(f_.a, 1);
      },
      ::testing::ExitedWithCode(1), "ASSERT");
}

void UnregisterSelf(VmdbRecorder *rec, void *cookie) {
  auto *ctx = static_cast<VmdbCtx *>(rec->user);
  // The callback passes on the cookie it was given, since path and cookie together identify the
  // registration.
  EXPECT_EQ(Vmdb_UnregisterCallback(ctx, "/t/items/#/", cookie), 0);
}

// One transaction touches two elements, so two batches are due. The first callback removes the
// registration and the second batch must be dropped, although it was already queued.
TEST_F(CallbackTest, UnregisteringInsideTheCallbackStopsItsBatches) {
  ASSERT_EQ(Vmdb_RegisterCallback(f_.a, "/t/items/#/", 3, Cookie(9)), 0);
  f_.recA.onUpdate = UnregisterSelf;
  f_.recA.user = f_.a;
  ASSERT_EQ(Vmdb_TxBegin(f_.b), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/items/#1/label/", "a"), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/items/#2/label/", "b"), 0);
  ASSERT_EQ(Vmdb_TxEnd(f_.b, 1), 0);
  f_.Pump();
  EXPECT_EQ(f_.recA.deliveries.size(), 1u);
  // Gone for good: a second unregister finds nothing, a new change reaches nobody.
  f_.recA.onUpdate = nullptr;
  // Finding nothing to remove is reported as VMDB_S_FALSE, not as an error.
  EXPECT_EQ(Vmdb_UnregisterCallback(f_.a, "/t/items/#/", Cookie(9)), VMDB_S_FALSE);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/items/#3/label/", "c"), 0);
  f_.Pump();
  EXPECT_EQ(f_.recA.deliveries.size(), 1u);
}

void FreeSelf(VmdbRecorder *rec, void *) {
  // The recorder holds the address of the fixture's pointer, so clearing it here keeps the fixture
  // from going on with a freed context.
  auto **slot = static_cast<VmdbCtx **>(rec->user);
  EXPECT_EQ(VmdbCtx_Free(*slot), 0);  // deferred: the delivery frees it
  *slot = nullptr;
}

TEST_F(CallbackTest, FreeingTheContextInsideItsCallbackIsSafe) {
  ASSERT_EQ(Vmdb_RegisterCallback(f_.b, "/t/items/#/", 3, Cookie(1)), 0);
  f_.recB.onUpdate = FreeSelf;
  f_.recB.user = &f_.b;
  ASSERT_EQ(Vmdb_TxBegin(f_.a), 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/items/#1/label/", "a"), 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/items/#2/label/", "b"), 0);
  ASSERT_EQ(Vmdb_TxEnd(f_.a, 1), 0);
  f_.Pump();
  EXPECT_EQ(f_.b, nullptr);
  EXPECT_EQ(f_.recB.deliveries.size(), 1u);  // the second batch never came
  // The done callback belongs to the freed context too, so it must not follow the cut-off
  // delivery.
  EXPECT_EQ(f_.recB.doneCalls, 0);
  // A later commit and pump must no longer reach the freed context.
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/name/", "after"), 0);
  f_.Pump();
}

TEST_F(CallbackTest, RegistrationErrors) {
  LogCapture log;
  EXPECT_EQ(Vmdb_RegisterCallback(f_.a, "/t/nothere/", 0, Cookie(1)), VMDB_E_NOT_FOUND);
  EXPECT_TRUE(log.Contains("Vmdb_RegisterCallback failed: /t/nothere/ (Not found)\n"));
  // With 260 characters in one name the path is over the limit, which is reported as an invalid
  // path and not as a missing node.
  std::string tooLong = "/t/" + std::string(260, 'x') + "/";
  EXPECT_EQ(Vmdb_RegisterCallback(f_.a, tooLong.c_str(), 0, Cookie(1)), VMDB_E_INVALID_PATH);
  EXPECT_EQ(Vmdb_UnregisterCallback(f_.a, "/t/name/", Cookie(1)), VMDB_S_FALSE);
  // Relative to the current path, removed by the same joined path.
  ASSERT_EQ(Vmdb_SetCurrentPath(f_.a, "/t/"), 0);
  ASSERT_EQ(Vmdb_RegisterCallback(f_.a, "name", 0, Cookie(2)), 0);
  // The path matches, but cookie 3 was not registered, so the registration with cookie 2 stays for
  // the next line to remove.
  EXPECT_EQ(Vmdb_UnregisterCallback(f_.a, "/t/name/", Cookie(3)), VMDB_S_FALSE);
  EXPECT_EQ(Vmdb_UnregisterCallback(f_.a, "/t/name/", Cookie(2)), 0);
}

TEST_F(CallbackTest, DirectDeliveryWithoutPollRegistration) {
  // Context c has no poll registration: it is not woken, but a direct call delivers.
  VmdbRecorder rec;
  // This recorder is local to the test, unlike the fixture's own, and the context outlives it.
  VmdbRecorder_Attach(f_.c, &rec);
  ASSERT_EQ(Vmdb_RegisterCallback(f_.c, "/t/flag/", 2, Cookie(3)), 0);
  ASSERT_EQ(Vmdb_SetBool(f_.a, "/t/flag/", 1), 0);
  f_.Pump();
  EXPECT_TRUE(rec.deliveries.empty());
  EXPECT_EQ(Vmdb_DeliverUpdates(f_.c), 1);
  ASSERT_EQ(rec.deliveries.size(), 1u);
  EXPECT_EQ(rec.deliveries[0].changes[0].value, "1");
  // Both callbacks are cleared before the recorder goes out of scope; otherwise the context would
  // keep pointers into a dead stack frame until the fixture is torn down.
  Vmdb_SetCtxOption(f_.c, VMDB_CTXOPT_UPDATE_CB, 0);
  Vmdb_SetCtxOption(f_.c, VMDB_CTXOPT_DONE_CB, 0);
}

// Running out of memory while recording a change for delivery happens
// after the change became visible: the commit cannot fail any more, so the
// process ends instead of reporting -7 for a commit that took effect.
TEST(CallbackAllocDeathTest, NotificationOutOfMemoryIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FailingAllocator fa;
  VmdbDb *db = nullptr;
  ASSERT_EQ(VmdbDb_Alloc(fa.Get(), nullptr, &db), 0);
  ASSERT_EQ(VmdbFixture_DeclareSchema(db), 0);
  VmdbCtx *ctx = nullptr;
  ASSERT_EQ(VmdbCtx_AllocNoUser(db, &ctx), 0);
  ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/items/#/", 3, nullptr), 0);
  // A clean commit of the same shape tells how many allocations one takes;
  // its last one records the pending change.
  fa.FailAt(0);
  // The first write creates an element, and so does the second one with #2. Writing #1 again could
  // take fewer allocations, and the failure point would then miss.
  ASSERT_EQ(Vmdb_Set(ctx, "/t/items/#1/label/", "x"), 0);
  long calls = fa.Calls();
  ASSERT_GT(calls, 0);
  // Fails the last allocation of the commit. If commits ever allocate after recording the change,
  // this number no longer hits the intended place.
  fa.FailAt(calls);
  EXPECT_EXIT(Vmdb_Set(ctx, "/t/items/#2/label/", "y"), ::testing::ExitedWithCode(1),
              "memory allocation failure");
  // The death happens in a child process, so this one still has a working context and database;
  // failures are switched off before they are freed.
  fa.FailAt(0);
  VmdbCtx_Free(ctx);
  VmdbDb_Release(db);
}

}  // namespace
