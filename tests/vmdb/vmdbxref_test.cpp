/*
 * Checks the path comparison and the tree built on it, in which a key ending in '/' covers the
 * paths below it. A table fixes the comparison's sign, fixed lookups contrast Find with the
 * stricter FindCovering, and a seeded random run compares FindCovering with a plain prefix search
 * over a map kept in step with the tree. The last test makes allocations fail during inserts.
 */
#include "vmdb/vmdbxref.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/failing_alloc.h"

namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

// A result of 0 does not mean equal strings: "/a/" compares 0 with both "/a/b/" and "/a/c/", which
// differ from each other. For "/a/bx/" against "/a/b/", the shared "/a/b" is passed and 'x' (120)
// meets '/' (47), so the sign is positive.
TEST(VmdbXrefCompare, OrderTable) {
  struct Case {
    const char *a, *b;
    int sign;
  } cases[] = {
      {"/a/b/", "/a/b/", 0},
      {"/a/b/c/d/", "/a/b/", 0},   // the key covers the path
      {"/a/", "/a/b/", 0},         // the path is a '/'-terminated prefix of the key
      {"/a/bx/", "/a/b/", 1},      // 'x' against '/'
      {"/a/b", "/a/b/", -1},       // 'b' was consumed last: the end counts as 0
      {"/a/b/", "/a/b", 1},
      {"/a/b", "/a/bc", -1},
      {"", "", 0},
      {"", "/a/", -1},             // nothing consumed
      {"/a/\xc3", "/a/b", -1},     // bytes compare as signed values
  };
  for (const Case &c : cases) {
    // Only the sign is part of the contract, so the magnitude is dropped before comparing.
    EXPECT_EQ(Sign(VmdbXrefCompare(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(VmdbXrefTree, CoveringEdgeCases) {
  VmdbXrefTree *tree = VmdbXrefTree_Create();
  ASSERT_NE(VmdbXrefTree_Insert(tree, "/a/b/", 1), nullptr);
  ASSERT_NE(VmdbXrefTree_Insert(tree, "/q/r", 2), nullptr);
  EXPECT_EQ(VmdbXrefTree_Find(tree, "/a/b/c/d/")->value, 1u);
  EXPECT_EQ(VmdbXrefTree_Find(tree, "/a/b/")->value, 1u);
  EXPECT_EQ(VmdbXrefTree_FindCovering(tree, "/a/b/c/d/")->value, 1u);
  EXPECT_EQ(VmdbXrefTree_FindCovering(tree, "/a/b/")->value, 1u);
  // Find accepts whatever compares as 0, including a key below the path; FindCovering must reject
  // that same key because it is longer than the path.
  EXPECT_EQ(VmdbXrefTree_Find(tree, "/a/")->value, 1u);
  EXPECT_EQ(VmdbXrefTree_FindCovering(tree, "/a/"), nullptr);
  EXPECT_EQ(VmdbXrefTree_FindCovering(tree, "/a/bx/"), nullptr);
  // A key without a final '/' covers nothing but itself.
  EXPECT_EQ(VmdbXrefTree_FindCovering(tree, "/q/r")->value, 2u);
  EXPECT_EQ(VmdbXrefTree_FindCovering(tree, "/q/r/"), nullptr);
  EXPECT_EQ(VmdbXrefTree_FindCovering(tree, "/q/r/s/"), nullptr);
  VmdbXrefTree_Destroy(tree);
}

// Non-nesting '/'-terminated keys (as the database stores them) against a
// brute-force "which key is a prefix of this path" search.
TEST(VmdbXrefTree, FindCoveringMatchesBruteForce) {
  // A fixed seed, so a failing step can be repeated.
  std::mt19937 rng(777);
  auto randomPath = [&](int maxDepth) {
    std::string p = "/";
    int depth = 1 + rng() % maxDepth;
    for (int i = 0; i < depth; ++i) {
      // Three letters and an occasional second one make shared prefixes frequent, including near
      // misses such as "/a/" and "/ab/".
      p += static_cast<char>('a' + rng() % 3);
      if (rng() % 4 == 0) p += static_cast<char>('a' + rng() % 3);
      p += '/';
    }
    return p;
  };
  // True for equal strings too, so this also keeps duplicates out.
  auto nests = [](const std::string &x, const std::string &y) {
    return x.compare(0, y.size(), y) == 0 || y.compare(0, x.size(), x) == 0;
  };
  VmdbXrefTree *tree = VmdbXrefTree_Create();
  // Holds the nodes returned by the inserts, so each must stay valid while other keys come and go.
  std::map<std::string, RbTreeNode *> keys;
  for (int step = 0; step < 3000; ++step) {
    std::string k = randomPath(4);
    if (rng() % 3 != 0) {
      bool clash = false;
      for (auto &kv : keys) clash = clash || nests(kv.first, k);
      if (!clash) keys[k] = VmdbXrefTree_Insert(tree, k.c_str(), 0);
    } else if (!keys.empty()) {
      auto it = keys.begin();
      std::advance(it, rng() % keys.size());
      // The node is read from the map entry, so the tree removal comes before the erase.
      VmdbXrefTree_Remove(tree, it->second);
      keys.erase(it);
    }
    std::string path = randomPath(5);
    const char *expect = nullptr;
    // Keys never nest, so at most one can be a prefix of the path and the order of this search
    // does not matter.
    for (auto &kv : keys) {
      if (path.compare(0, kv.first.size(), kv.first) == 0) expect = kv.first.c_str();
    }
    RbTreeNode *got = VmdbXrefTree_FindCovering(tree, path.c_str());
    if (expect == nullptr) {
      EXPECT_EQ(got, nullptr) << path;
    } else {
      ASSERT_NE(got, nullptr) << path;
      EXPECT_STREQ(RbTree_Key(tree, got), expect);
    }
    ASSERT_EQ(VmdbXrefTree_Count(tree), static_cast<int>(keys.size()));
  }
  // In-order walk: with no nesting the order is a strict one.
  std::vector<std::string> walk;
  for (RbTreeNode *n = VmdbXrefTree_First(tree); n; n = VmdbXrefTree_Next(tree, n)) {
    walk.push_back(RbTree_Key(tree, n));
  }
  for (size_t i = 1; i < walk.size(); ++i) {
    EXPECT_LT(VmdbXrefCompare(walk[i - 1].c_str(), walk[i].c_str()), 0);
  }
  VmdbXrefTree_Destroy(tree);
}

TEST(VmdbXrefTree, FailedInsertsLeaveNothingBehind) {
  FailingAllocator fa;
  VmdbXrefTree *tree = VmdbXrefTree_CreateWithAllocator(fa.Get());
  VmdbXrefTree_Insert(tree, "/a/", 1);
  ForEachAllocationFailure(fa, [&](const VmdbAllocator *, long n) {
    RbTreeNode *node = VmdbXrefTree_Insert(tree, "/b/", 2);
    if (node == nullptr) {
      EXPECT_NE(n, 0);
      EXPECT_EQ(VmdbXrefTree_Count(tree), 1);
      return;
    }
    // Puts the tree back to the single key "/a/", which the count of 1 after a failed insert
    // relies on.
    VmdbXrefTree_Remove(tree, node);
  });
  VmdbXrefTree_Destroy(tree);
  EXPECT_EQ(fa.Live(), 0u);
}

}  // namespace
