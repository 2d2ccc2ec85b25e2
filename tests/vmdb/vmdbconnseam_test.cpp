/*
 * Exercises the calls through which the database asks about its connections, first with no
 * connection layer present and then with VmdbConnDouble standing in for one. Fake connections
 * record the schema news and teardowns they get, and the last test lets a blocked wait on a
 * mounted path end through its connection's lastError.
 */
#include "vmdb/vmdbconnseam.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/vmdb_conn_double.h"
#include "support/vmdb_fixture.h"

namespace {

TEST(VmdbConnSeamTest, WithoutAConnectionLayerNoConnectionExists) {
  VmdbDb *db = nullptr;
  ASSERT_EQ(VmdbDb_AllocOnHeap(&db), 0);
  // Starts non-empty so that the check below proves the lookup clears the buffer even when it
  // finds no mount.
  char buf[VMDB_PATH_BUF_SIZE] = "junk";
  EXPECT_EQ(VmdbConnSeamGetMountCnxPath(db, "/t/x/", buf), VMDB_S_FALSE);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(VmdbConnSeamCommitRemote(nullptr, db, "/t/", nullptr, 0), VMDB_E_PIPE);
  EXPECT_FALSE(VmdbConnSeamIsPublisher(nullptr));
  EXPECT_FALSE(VmdbConnSeamIsClosed(nullptr));
  EXPECT_FALSE(VmdbConnSeamIgnoresUnknownPaths(nullptr));
  EXPECT_EQ(VmdbConnSeamGetUser(nullptr), nullptr);
  EXPECT_EQ(VmdbConnSeamGetName(nullptr), nullptr);
  EXPECT_EQ(VmdbConnSeamSetUser(db, nullptr, "u"), VMDB_E_NOT_FOUND);
  EXPECT_EQ(VmdbDb_Release(db), 0);
}

TEST(VmdbConnSeamTest, PublishersHearOfNewSchemaNodes) {
  VmdbConnDouble cnxDouble;
  VmdbDb *db = nullptr;
  ASSERT_EQ(VmdbDb_AllocOnHeap(&db), 0);
  FakeVmdbCnx pub, sub;
  pub.node = "/db/connection/#1/";
  pub.publisher = true;
  sub.node = "/db/connection/#2/";
  ASSERT_TRUE(VmdbConnDouble::Add(db, &pub));
  ASSERT_TRUE(VmdbConnDouble::Add(db, &sub));
  VmdbSchemaNodeInfo none{};
  none.protection = VMDB_PROT_GET;
  ASSERT_EQ(VmdbDb_DeclareNew(db, "/n/", &none), 0);
  ASSERT_EQ(VmdbDb_DeclareNew(db, "/n/", &none), VMDB_S_FALSE);  // nothing new
  EXPECT_EQ(pub.schemaNews, (std::vector<std::string>{"/n/"}));
  EXPECT_TRUE(sub.schemaNews.empty());
  EXPECT_EQ(VmdbDb_Release(db), 0);
  // Releasing the last reference tears down each added connection, publisher or not, so both fakes
  // must still exist at that point.
  EXPECT_EQ(pub.teardowns, 1);
  EXPECT_EQ(sub.teardowns, 1);
}

VmdbCtx *gPeerCtx;
int gWaits;

// Stands for the peer: on the second wait the connection reports a failure.
void PeerFails(uint32_t *) {
  // The first wait changes nothing, so the caller has to go round again before it can see the
  // error.
  if (++gWaits == 2) Vmdb_Set(gPeerCtx, "/db/connection/#1/lastError", "-14");
}

TEST(VmdbConnSeamTest, WaitingOnAMountedPathWatchesItsConnection) {
  VmdbConnDouble cnxDouble;
  FakeVmdbCnx r;  // outlives the database, which tears it down
  VmdbFixture f;
  ASSERT_EQ(f.setupResult, 0);
  r.node = "/db/connection/#1/";
  r.remoteAnswer = 0;
  ASSERT_TRUE(VmdbConnDouble::Add(f.db, &r));
  ASSERT_TRUE(VmdbConnDouble::Mount(f.db, "/t/items/", &r));
  Vmdb_SetCtxOption(f.a, VMDB_CTXOPT_WAIT_FN, reinterpret_cast<uintptr_t>(&PeerFails));
  gPeerCtx = f.b;
  gWaits = 0;
  // No connection node yet: the pipe counts as gone.
  EXPECT_EQ(Vmdb_AwaitValue(f.a, "/t/items/#1/label", "x", 1, 10), VMDB_E_PIPE);
  EXPECT_EQ(gWaits, 1);
  // Writing 0 creates the node without an error, so the first wait now passes and the second one,
  // which stores -14, ends the call.
  ASSERT_EQ(Vmdb_Set(f.b, "/db/connection/#1/lastError", "0"), 0);
  gWaits = 0;
  EXPECT_EQ(Vmdb_AwaitValue(f.a, "/t/items/#1/label", "x", 1, 10), VMDB_E_PIPE);
  EXPECT_EQ(gWaits, 2);
  VmdbConnDouble::ClearMounts(f.db);
}

}  // namespace
