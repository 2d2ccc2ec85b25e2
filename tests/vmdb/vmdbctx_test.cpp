/*
 * Tests the life of a context: its link into the database's list, its current path, options,
 * clones and release. A context holds one reference on its database, so the tests read the
 * header's reference count and list head to see that creation, failure and freeing balance. The
 * later tests cover poll registrations, a failure at each allocation, and a context freed from
 * inside its own update callback, where the release has to wait until the delivery returns.
 */
#include "vmdb/vmdbctx.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/poll.h"
#include "support/failing_alloc.h"
#include "support/log_capture.h"
#include "support/vmdb_fixture.h"

namespace {

// Returns a copy, so a result stays valid after the context's path changes again.
std::string CurrentPath(VmdbCtx *ctx) {
  char buf[VMDB_PATH_BUF_SIZE];
  Vmdb_GetCurrentPath(ctx, buf);
  return buf;
}

class VmdbCtxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(VmdbDb_AllocOnHeap(&db_), 0);
    ASSERT_EQ(VmdbCtx_Alloc(db_, "alice", &ctx_), 0);
  }
  void TearDown() override {
    // The context gives back its own reference first, which leaves the release below to drop the
    // last one.
    VmdbCtx_Free(ctx_);
    VmdbDb_Release(db_);
  }
  VmdbDb *db_ = nullptr;
  VmdbCtx *ctx_ = nullptr;
};

TEST_F(VmdbCtxTest, NewContextIsLinkedAndHoldsADatabaseReference) {
  EXPECT_EQ(CurrentPath(ctx_), "/");
  EXPECT_EQ(VmdbCtx_GetDb(ctx_), db_);
  // One reference belongs to the creator of the database and one to ctx_.
  EXPECT_EQ(db_->header->refCount, 2);
  // The list links contexts by the offset of their state, not by pointer, so heads and next fields
  // are compared with VmdbCtx_StateOffset.
  EXPECT_EQ(db_->header->ctxStates, VmdbCtx_StateOffset(ctx_));
  VmdbCtx *second = nullptr;
  ASSERT_EQ(VmdbCtx_AllocNoUser(db_, &second), 0);
  // Newest first.
  EXPECT_EQ(db_->header->ctxStates, VmdbCtx_StateOffset(second));
  EXPECT_EQ(second->state->next, VmdbCtx_StateOffset(ctx_));
  // The result is the number of references left: three while second exists, two after it is freed.
  EXPECT_EQ(VmdbCtx_Free(second), 2);
  EXPECT_EQ(db_->header->ctxStates, VmdbCtx_StateOffset(ctx_));
  // Without a database the call is refused, and second, which still holds the freed pointer, is
  // reset to null.
  EXPECT_EQ(VmdbCtx_AllocEx(nullptr, 0, nullptr, &second), VMDB_E_INVALID_ARG);
  EXPECT_EQ(second, nullptr);
}

TEST_F(VmdbCtxTest, CurrentPathChanges) {
  LogCapture log;
  struct Row {
    const char *path;
    VmdbResult result;
    // The order of the rows matters, since each starts from the path the previous one left. For
    // example, ../.. is applied to /db/connection/#7/type/ and drops two segments, giving
    // /db/connection/. A failing row must leave the path as it was.
    const char *after;
  } rows[] = {
      {"vm", VMDB_E_NOT_FOUND, "/"},
      {"..", VMDB_E_INVALID_PATH, "/"},
      {"db/connection", 0, "/db/connection/"},
      {"#7/type", 0, "/db/connection/#7/type/"},
      {"../..", 0, "/db/connection/"},
      {"/db/info/cmd/##3_1", 0, "/db/info/cmd/##3_1/"},
      {"nosuch", VMDB_E_NOT_FOUND, "/db/info/cmd/##3_1/"},
      {"/", 0, "/"},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(Vmdb_SetCurrentPath(ctx_, r.path), r.result) << r.path;
    EXPECT_EQ(CurrentPath(ctx_), r.after) << r.path;
  }
  EXPECT_TRUE(log.Contains("Vmdb_SetCurrentPath Failed: vm (Not found)\n"));
  EXPECT_TRUE(log.Contains("Vmdb_SetCurrentPath Failed: .. (Invalid Path)\n"));
  // With the slash this is 261 characters, which is reported as an invalid path and not as a
  // missing one.
  std::string tooLong = "/" + std::string(260, 'x');
  EXPECT_EQ(Vmdb_SetCurrentPath(ctx_, tooLong.c_str()), VMDB_E_INVALID_PATH);
}

TEST_F(VmdbCtxTest, DebugHookRunsOnFailureAboveLevelZero) {
  // Static because the hook is a plain function pointer and its lambda cannot capture a local. It
  // is reset below so that a repeated run in the same process starts from zero.
  static int calls;
  calls = 0;
  Vmdb_SetDebugHook(ctx_, [] { ++calls; });
  EXPECT_EQ(Vmdb_SetCurrentPath(ctx_, "nosuch"), VMDB_E_NOT_FOUND);
  EXPECT_EQ(calls, 0);
  Vmdb_SetDebugLevel(ctx_, 1);
  EXPECT_EQ(Vmdb_SetCurrentPath(ctx_, "nosuch"), VMDB_E_NOT_FOUND);
  EXPECT_EQ(calls, 1);
}

// These callbacks stay empty because the tests only store their addresses and compare them.
void UpdateFn(void *, void *, VmdbStatement *) {}
void DoneFn(void *) {}
void WaitFn(uint32_t *) {}

TEST_F(VmdbCtxTest, Options) {
  uintptr_t v = 0;
  // Option numbers 0 and 8 are refused by the setter and the getter alike.
  EXPECT_EQ(Vmdb_SetCtxOption(ctx_, 0, 1), VMDB_E_INVALID_ARG);
  EXPECT_EQ(Vmdb_SetCtxOption(ctx_, 8, 1), VMDB_E_INVALID_ARG);
  EXPECT_EQ(Vmdb_GetCtxOption(ctx_, 0, &v), VMDB_E_INVALID_ARG);
  EXPECT_EQ(Vmdb_GetCtxOption(ctx_, 8, &v), VMDB_E_INVALID_ARG);

  EXPECT_EQ(Vmdb_SetCtxOption(ctx_, VMDB_CTXOPT_IGNORE_OWN_CHANGES, 1), 0);
  EXPECT_EQ(Vmdb_GetCtxOption(ctx_, VMDB_CTXOPT_IGNORE_OWN_CHANGES, &v), 0);
  EXPECT_EQ(v, 1u);
  // Setting the option must leave the waiting field of the same state alone.
  EXPECT_EQ(ctx_->state->waiting, 0);
  // Only the low byte is kept: 0x1ff becomes 0xff, which reads back as -1 because the byte is
  // signed.
  EXPECT_EQ(Vmdb_SetCtxOption(ctx_, VMDB_CTXOPT_IGNORE_OWN_CHANGES, 0x1ff), 0);
  EXPECT_EQ(Vmdb_GetCtxOption(ctx_, VMDB_CTXOPT_IGNORE_OWN_CHANGES, &v), 0);
  EXPECT_EQ(static_cast<intptr_t>(v), -1);  // the byte, sign-extended

  EXPECT_EQ(Vmdb_SetCtxOption(ctx_, VMDB_CTXOPT_NAME, reinterpret_cast<uintptr_t>("bridge")), 0);
  EXPECT_EQ(Vmdb_GetCtxOption(ctx_, VMDB_CTXOPT_NAME, &v), 0);
  EXPECT_STREQ(reinterpret_cast<const char *>(v), "bridge");
  // A null name removes the stored one, and the getter then gives 0.
  EXPECT_EQ(Vmdb_SetCtxOption(ctx_, VMDB_CTXOPT_NAME, 0), 0);
  EXPECT_EQ(Vmdb_GetCtxOption(ctx_, VMDB_CTXOPT_NAME, &v), 0);
  EXPECT_EQ(v, 0u);

  // Any non-zero value just sets a flag bit, so 5 reads back as 1.
  EXPECT_EQ(Vmdb_SetCtxOption(ctx_, VMDB_CTXOPT_LOCAL_ONLY, 5), 0);
  EXPECT_EQ(Vmdb_GetCtxOption(ctx_, VMDB_CTXOPT_LOCAL_ONLY, &v), 0);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(Vmdb_SetCtxOption(ctx_, VMDB_CTXOPT_LOCAL_ONLY, 0), 0);
  EXPECT_EQ(ctx_->state->flags, 0u);

  int data = 0;
  Vmdb_SetCtxOption(ctx_, VMDB_CTXOPT_UPDATE_CB, reinterpret_cast<uintptr_t>(&UpdateFn));
  Vmdb_SetCtxOption(ctx_, VMDB_CTXOPT_CLIENT_DATA, reinterpret_cast<uintptr_t>(&data));
  Vmdb_SetCtxOption(ctx_, VMDB_CTXOPT_WAIT_FN, reinterpret_cast<uintptr_t>(&WaitFn));
  Vmdb_SetCtxOption(ctx_, VMDB_CTXOPT_DONE_CB, reinterpret_cast<uintptr_t>(&DoneFn));
  Vmdb_GetCtxOption(ctx_, VMDB_CTXOPT_UPDATE_CB, &v);
  EXPECT_EQ(v, reinterpret_cast<uintptr_t>(&UpdateFn));
  Vmdb_GetCtxOption(ctx_, VMDB_CTXOPT_CLIENT_DATA, &v);
  EXPECT_EQ(v, reinterpret_cast<uintptr_t>(&data));
  Vmdb_GetCtxOption(ctx_, VMDB_CTXOPT_WAIT_FN, &v);
  EXPECT_EQ(v, reinterpret_cast<uintptr_t>(&WaitFn));
  Vmdb_GetCtxOption(ctx_, VMDB_CTXOPT_DONE_CB, &v);
  EXPECT_EQ(v, reinterpret_cast<uintptr_t>(&DoneFn));
}

TEST_F(VmdbCtxTest, ClonesCopyWhatTheirFlagsSay) {
  int data = 0;
  Vmdb_SetCtxOption(ctx_, VMDB_CTXOPT_UPDATE_CB, reinterpret_cast<uintptr_t>(&UpdateFn));
  Vmdb_SetCtxOption(ctx_, VMDB_CTXOPT_CLIENT_DATA, reinterpret_cast<uintptr_t>(&data));
  Vmdb_SetCtxOption(ctx_, VMDB_CTXOPT_WAIT_FN, reinterpret_cast<uintptr_t>(&WaitFn));
  Vmdb_SetCtxOption(ctx_, VMDB_CTXOPT_DONE_CB, reinterpret_cast<uintptr_t>(&DoneFn));
  Vmdb_SetCtxOption(ctx_, VMDB_CTXOPT_IGNORE_OWN_CHANGES, 1);
  Vmdb_SetCtxOption(ctx_, VMDB_CTXOPT_LOCAL_ONLY, 1);
  ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, "/db/info"), 0);

  VmdbCtx *clone = nullptr;
  // This flag brings over the update callback, its client data and the wait function, but not the
  // done callback, the path or the user. The two state options come along as well.
  ASSERT_EQ(VmdbCtx_Clone(ctx_, VMDB_CLONE_CALLBACKS, &clone), 0);
  EXPECT_EQ(clone->updateCb, &UpdateFn);
  EXPECT_EQ(clone->clientData, &data);
  EXPECT_EQ(clone->waitFn, &WaitFn);
  EXPECT_EQ(clone->doneCb, nullptr);
  EXPECT_EQ(clone->state->ignoreOwnChanges, 1);
  EXPECT_EQ(clone->state->flags, VMDB_CTX_FLAG_LOCAL_ONLY);
  EXPECT_EQ(CurrentPath(clone), "/");
  // A marker that is no real pointer shows whether the call writes to user, since success alone
  // does not tell.
  char *user = reinterpret_cast<char *>(1);
  EXPECT_EQ(VmdbCtx_GetUser(clone, nullptr, &user), 0);
  EXPECT_EQ(user, reinterpret_cast<char *>(1));  // no user: untouched
  VmdbCtx_Free(clone);

  // Without the callbacks flag the clone starts with no update callback, although ctx_ still has
  // one.
  ASSERT_EQ(VmdbCtx_Clone(ctx_, VMDB_CLONE_CURRENT_PATH | VMDB_CLONE_USER, &clone), 0);
  EXPECT_EQ(CurrentPath(clone), "/db/info/");
  EXPECT_EQ(clone->updateCb, nullptr);
  // The second argument decides who owns the string. With null it comes from the process heap and
  // goes back through free, while with a database it comes from that database's allocator and must
  // be returned to it.
  EXPECT_EQ(VmdbCtx_GetUser(clone, nullptr, &user), 0);
  EXPECT_STREQ(user, "alice");
  free(user);
  EXPECT_EQ(VmdbCtx_GetUser(clone, db_, &user), 0);
  EXPECT_STREQ(user, "alice");
  VmdbHeapFree(&db_->allocator, user);
  VmdbCtx_Free(clone);
}

TEST(VmdbCtxPollTest, ClonesShareThePollRegistrationsOps) {
  Poll_Setup(0);
  VmdbDb *db = nullptr;
  ASSERT_EQ(VmdbDb_AllocOnHeap(&db), 0);
  VmdbCtx *ctx = nullptr;
  ASSERT_EQ(VmdbCtx_AllocNoUser(db, &ctx), 0);
  VmdbPollOps *ops = VmdbPollOps_New(PollClassSetOf(0));
  ASSERT_EQ(Vmdb_SetPollOps(ctx, ops), 0);
  // The registration is stored as an offset into the database, where 0 means none. VmdbDbPtr below
  // turns it into a pointer.
  ASSERT_NE(ctx->state->pollRegistration, 0u);
  VmdbCtx *clone = nullptr;
  ASSERT_EQ(VmdbCtx_Clone(ctx, VMDB_CLONE_POLL, &clone), 0);
  ASSERT_NE(clone->state->pollRegistration, 0u);
  VmdbPollOps *got = nullptr;
  auto *waiter = VmdbDbPtr<VmdbWQWaiter>(db, clone->state->pollRegistration);
  ASSERT_EQ(VmdbWQPool_GetPollOps(&db->allocator, waiter, &got), 0);
  EXPECT_EQ(got, ops);
  // VmdbWQPool_GetPollOps hands out a reference of its own, which has to be given back apart from
  // the one ops holds.
  got->release(got);
  // Registering again replaces the registration.
  ASSERT_EQ(Vmdb_SetPollOps(ctx, ops), 0);
  VmdbCtx_Free(clone);
  VmdbCtx_Free(ctx);
  ops->release(ops);
  VmdbDb_Release(db);
  Poll_Exit();
}

TEST(VmdbCtxLifeTest, LastContextFreesTheDatabase) {
  VmdbDb *db = nullptr;
  ASSERT_EQ(VmdbDb_AllocOnHeap(&db), 0);
  VmdbCtx *ctx = nullptr;
  ASSERT_EQ(VmdbCtx_AllocNoUser(db, &ctx), 0);
  // The creator's reference goes first, so the context alone keeps the database alive. Freeing it
  // returns 0, and db must not be used after that.
  EXPECT_EQ(VmdbDb_Release(db), 1);
  EXPECT_EQ(VmdbCtx_Free(ctx), 0);
  EXPECT_EQ(VmdbCtx_Free(nullptr), 0);
}

TEST(VmdbCtxLifeTest, EveryAllocationFailureLeavesNothing) {
  FailingAllocator fa;
  VmdbDb *db = nullptr;
  // The database is built before the loop, so the failures hit only the allocations of the
  // context.
  ASSERT_EQ(VmdbDb_Alloc(fa.Get(), nullptr, &db), 0);
  ForEachAllocationFailure(fa, [db](const VmdbAllocator *, long n) {
    VmdbCtx *ctx = reinterpret_cast<VmdbCtx *>(1);
    VmdbResult rc = VmdbCtx_Alloc(db, "bob", &ctx);
    // In the run with n at 0 nothing fails; otherwise n is the allocation that does. The out
    // pointer starts as 1 so that finding null proves the call wrote it.
    if (n == 0) {
      ASSERT_EQ(rc, 0);
      VmdbCtx_Free(ctx);
    } else {
      EXPECT_EQ(rc, VMDB_E_MEMORY);
      EXPECT_EQ(ctx, nullptr);
      // A context that fails halfway must have given back its database reference and left the list
      // empty.
      EXPECT_EQ(db->header->refCount, 1);
      EXPECT_EQ(db->header->ctxStates, 0u);
    }
  });
  VmdbDb_Release(db);
}

TEST(VmdbCtxDeathTest, FreeingAHandleWithoutStateIsFatal) {
  // A zeroed handle has a null state. EXPECT_EXIT runs the call in a child process, so the fatal
  // exit does not end the test program.
  VmdbCtx ctx{};
  EXPECT_EXIT(VmdbCtx_Free(&ctx), ::testing::ExitedWithCode(1), "ASSERT");
}

// Frees its own context from inside the update callback.
void FreeSelf(VmdbRecorder *rec, void *) {
  auto *ctx = static_cast<VmdbCtx *>(rec->user);
  // Zero does not mean here that the database is gone, as the test reads its reference count
  // afterwards.
  EXPECT_EQ(VmdbCtx_Free(ctx), 0);  // deferred while the delivery runs
}

TEST(VmdbCtxFixtureTest, FreeingAContextInsideItsOwnUpdateCallback) {
  VmdbFixture f;
  ASSERT_EQ(f.setupResult, 0);
  ASSERT_EQ(Vmdb_RegisterCallback(f.b, "/t/name", 0, nullptr), 0);
  f.recB.onUpdate = FreeSelf;
  f.recB.user = f.b;
  // Taken before the change is delivered, while the context of f.b still holds its reference.
  int refs = f.db->header->refCount;
  ASSERT_EQ(Vmdb_Set(f.a, "/t/name", "x"), 0);
  f.Pump();
  EXPECT_EQ(f.recB.deliveries.size(), 1u);
  EXPECT_EQ(f.recB.doneCalls, 0);  // the delivery stopped before the done callback
  EXPECT_EQ(f.db->header->refCount, refs - 1);  // freed once the delivery returned
  f.b = nullptr;  // already freed
}

}  // namespace
