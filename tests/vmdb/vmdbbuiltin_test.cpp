/*
 * Checks the schema that a database has from its creation: which nodes exist, with what
 * protection, type and default. The fixture declares nothing itself, so whatever the tests find
 * was put there by the allocation call. Table-driven tests look up pattern paths, in which # and
 * ## stand for array and command elements. The last test creates databases under an allocator that
 * fails at one point after another, to check that creation is all or nothing.
 */
#include "vmdb/vmdbbuiltin.h"

#include <gtest/gtest.h>

#include <string>

#include "support/failing_alloc.h"
#include "support/log_capture.h"
#include "vmdb/vmdb.h"

namespace {

class BuiltinSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(VmdbDb_AllocOnHeap(&db_), 0); }
  void TearDown() override { VmdbDb_Release(db_); }
  VmdbDb *db_ = nullptr;
};

// The pub and sub branches are not mirror images: remote/ and doUnset/ exist below sub only, and
// the false rows keep them from appearing below pub.
TEST_F(BuiltinSchemaTest, NodesPresentAndAbsent) {
  struct Case {
    const char *path;
    bool declared;
  } cases[] = {
      {"/db/connection/#/type/sub/mountState/req/#/val/path/#/remote/", true},
      {"/db/connection/#/type/sub/mountState/req/#/val/path/#/doUnset/", true},
      {"/db/connection/#/type/sub/mountState/new/", true},
      {"/db/connection/#/type/pub/mountState/val/path/#/local/", true},
      {"/db/connection/#/type/pub/mountState/req/#/val/path/#/present/", true},
      {"/db/connection/#/type/pub/mountState/val/path/#/remote/", false},
      {"/db/connection/#/type/pub/mountState/val/path/#/doUnset/", false},
      {"/db/connection/#/type/pub/mountState/req/#/val/path/#/remote/", false},
      {"/db/connection/#/type/pub/mountState/req/#/val/path/#/doUnset/", false},
      {"/db/connection/#/rmtDb/", true},
      {"/db/info/cmd/##/op/query/out/match/#/tupleValue/#/", true},
      {"/rmtDb/#/info/cmd/##/status/error/errMsg/", true},
  };
  for (const Case &c : cases) EXPECT_EQ(VmdbDb_IsDeclared(db_, c.path), c.declared) << c.path;
}

int Prot(VmdbDb *db, const char *path) {
  VmdbSchemaNodeInfo info{};
  // EXPECT is used because ASSERT cannot return from a function with a result. The zeroed info
  // gives a failed lookup a defined starting value.
  EXPECT_EQ(VmdbDb_GetSchemaInfo(db, path, &info), 0) << path;
  int p = info.protection;
  // The number is copied out first, since the info's contents are given back here.
  VmdbDb_FreeSchemaInfo(db, &info);
  return p;
}

// Below a command element the op/ branch has 7 like the element itself, while status/ and user/
// drop to 1. The rows for /rmtDb/ expect the same split there.
TEST_F(BuiltinSchemaTest, Protections) {
  struct Case {
    const char *path;
    int protection;
  } cases[] = {
      {"/db/info/cmd/##/", 7},
      {"/db/info/cmd/##/op/", 7},
      {"/db/info/cmd/##/op/query/in/tuplePath/#/", 7},
      {"/db/info/cmd/##/op/query/out/match/#/path/", 7},
      {"/db/info/cmd/##/status/", 1},
      {"/db/info/cmd/##/status/inProgress/percentDone/", 1},
      {"/db/info/cmd/##/user/", 1},
      {"/db/info/", 1},
      {"/db/info/cmd/", 1},
      {"/db/connection/#/lastError/", 1},
      {"/db/connection/#/type/sub/mountState/req/#/val/path/#/remote/", 1},
      {"/rmtDb/#/", 1},
      {"/rmtDb/#/info/cmd/##/op/query/", 7},
      {"/rmtDb/#/info/cmd/##/status/done/", 1},
  };
  for (const Case &c : cases) EXPECT_EQ(Prot(db_, c.path), c.protection) << c.path;
}

TEST_F(BuiltinSchemaTest, TypesAndDefaults) {
  struct Case {
    const char *path;
    int type;
    const char *def;
  } cases[] = {
      {"/db/connection/#/type/sub/mountState/req/#/status/error/", VMDB_TYPE_INT, "0"},
      {"/db/info/cmd/##/status/error/errCode/", VMDB_TYPE_INT, "-1"},
      {"/db/info/cmd/##/status/inProgress/percentDone/", VMDB_TYPE_INT, "-1"},
      {"/db/connection/#/lastError/", VMDB_TYPE_INT, "0"},
      {"/db/connection/#/type/", VMDB_TYPE_ONEOF, nullptr},
      {"/db/connection/#/rmtDb/", VMDB_TYPE_XREF, nullptr},
      {"/db/info/cmdEnabled/", VMDB_TYPE_BOOL, "0"},
      {"/db/connection/#/type/sub/mountState/val/path/#/doUnset/", VMDB_TYPE_BOOL, "1"},
      {"/db/connection/#/type/pub/mountState/new/", VMDB_TYPE_XREF, nullptr},
      {"/db/info/cmd/##/op/query/in/tuplePath/#/", VMDB_TYPE_STRING, nullptr},
  };
  for (const Case &c : cases) {
    VmdbSchemaNodeInfo info{};
    ASSERT_EQ(VmdbDb_GetSchemaInfo(db_, c.path, &info), 0) << c.path;
    EXPECT_EQ(info.type, c.type) << c.path;
    // A null in the table means that the node must have no default at all, which differs from an
    // empty one.
    if (c.def != nullptr) {
      EXPECT_STREQ(info.defaultValue, c.def) << c.path;
    } else {
      EXPECT_EQ(info.defaultValue, nullptr) << c.path;
    }
    VmdbDb_FreeSchemaInfo(db_, &info);
  }
}

// The empty suffix compares the two info/ roots themselves. Defaults are compared by presence
// only, not by text, so a differing default value would pass here.
TEST_F(BuiltinSchemaTest, RemoteInfoRepeatsLocalInfo) {
  const char *suffixes[] = {"", "cmdEnabled/", "cmd/##/op/query/in/searchPath/",
                            "cmd/##/status/error/errCode/", "cmd/##/user/"};
  for (const char *suffix : suffixes) {
    std::string local = std::string("/db/info/") + suffix;
    std::string remote = std::string("/rmtDb/#/info/") + suffix;
    VmdbSchemaNodeInfo l{};
    VmdbSchemaNodeInfo r{};
    ASSERT_EQ(VmdbDb_GetSchemaInfo(db_, local.c_str(), &l), 0) << local;
    ASSERT_EQ(VmdbDb_GetSchemaInfo(db_, remote.c_str(), &r), 0) << remote;
    EXPECT_EQ(l.type, r.type) << suffix;
    EXPECT_EQ(l.protection, r.protection) << suffix;
    EXPECT_EQ(l.defaultValue == nullptr, r.defaultValue == nullptr) << suffix;
    VmdbDb_FreeSchemaInfo(db_, &l);
    VmdbDb_FreeSchemaInfo(db_, &r);
  }
  // The whole remote info subtree has as many nodes as the local one.
  EXPECT_EQ(VmdbDb_CountBelow(db_, "/db/info/", 1), VmdbDb_CountBelow(db_, "/rmtDb/#/info/", 1));
}

TEST_F(BuiltinSchemaTest, DeclaringAgainIsHarmless) {
  // Every node is declared already with the same descriptor: no failure.
  LogCapture log;
  // Any result from zero up is a success, so the test does not insist on exactly 0 for a repeat.
  EXPECT_GE(VmdbDbDeclareBuiltinSchema(db_), 0);
  EXPECT_FALSE(log.Contains("Schema declaration error"));
}

// Running out of memory anywhere in the creation (the built-in schema
// included) fails it with -7, logs the built-in source for failures inside
// the schema, and leaves nothing allocated.
TEST(BuiltinSchemaAllocTest, EveryAllocationFailureFailsCleanly) {
  FailingAllocator fa;
  bool sawSchemaLine = false;
  // The callback runs once per round. Round 0 is the one in which creation has to succeed; in the
  // others an allocation fails, and the database pointer must stay null, so there is nothing to
  // release.
  ForEachAllocationFailure(fa, [&](const VmdbAllocator *allocator, long n) {
    LogCapture log;
    VmdbDb *db = nullptr;
    VmdbResult ret = VmdbDb_Alloc(allocator, nullptr, &db);
    if (n == 0) {
      ASSERT_EQ(ret, 0);
      VmdbDb_Release(db);
      return;
    }
    EXPECT_EQ(ret, VMDB_E_MEMORY) << n;
    EXPECT_EQ(db, nullptr);
    // Failures before or after the schema step leave no such line. Where it appears, the error
    // must be logged once, not again at each level it passes through.
    if (log.Contains("lib/vmdb/vmdbDbDeclSchema:")) {
      sawSchemaLine = true;
      EXPECT_EQ(log.Count("Schema declaration error"), 1u) << n;
    }
  });
  // Without this the test could pass with no failure ever landing inside the schema.
  EXPECT_TRUE(sawSchemaLine);
}

}  // namespace
