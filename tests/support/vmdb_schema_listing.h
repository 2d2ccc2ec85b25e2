// Reading a declared schema back for the schema suites: one node's
// declaration as text, the listing of a whole subtree in path order (what
// the golden files hold), the comparison of a listing with its golden file,
// a peer-side write that goes through the protection check, and the
// fixture the schema suites share (one database, one context on it).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "vmdb/vmdb.h"
#include "vmdbschema/vmdbschema.h"

// "<type>[ {values}][ -> target][ =\"default\"] p<protection>[ copy of <src>]"
// for the node at path, or "<err N>".
std::string VmdbSchemaListing_Node(VmdbDb *db, const char *path);
// One line per schema node at or below path: "<path> <node text>\n".
std::string VmdbSchemaListing_Below(VmdbDb *db, const char *path);
// Number of schema nodes at or below path.
int VmdbSchemaListing_Count(VmdbDb *db, const char *path);
// Compares text with the golden file (path relative to tests/); with
// PELLOR_UPDATE_GOLDEN set in the environment rewrites the file instead.
// Returns an empty string when equal, else the first differing lines.
std::string VmdbSchemaListing_CompareGolden(const std::string &text, const std::string &golden);
// Commits one set of path to value as the peer of a publishing connection
// would: protection applies. Returns the commit's result.
VmdbResult VmdbSchemaListing_PeerSet(VmdbDb *db, const char *path, const char *value);

// A database on the heap with one context without a user; the suite's
// Declare runs its roots with DeclareRoots.
class VmdbSchemaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(VmdbDb_AllocOnHeap(&db_), 0);
    ASSERT_EQ(VmdbCtx_AllocNoUser(db_, &ctx_), 0);
  }
  void TearDown() override {
    VmdbCtx_Free(ctx_);
    VmdbDb_Release(db_);
  }
  template <size_t N>
  VmdbResult DeclareRoots(const VmdbSchemaFn (&roots)[N]) {
    return VmdbSchema_DeclareRoots(db_, roots, N);
  }
  std::string Node(const std::string &path) { return VmdbSchemaListing_Node(db_, path.c_str()); }
  // The value at path as the context reads it, or "<err N>".
  std::string Get(const std::string &path) {
    char buf[256];
    VmdbResult rc = Vmdb_Get(ctx_, path.c_str(), buf, sizeof buf);
    return rc < 0 ? "<err " + std::to_string(rc) + ">" : std::string(buf);
  }

  VmdbDb *db_ = nullptr;
  VmdbCtx *ctx_ = nullptr;
};
