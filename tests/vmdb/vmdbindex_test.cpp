// The hash index beside the tree it indexes: after any run of inserts and
// removals (growths and reused slots included) it finds exactly the tree's
// nodes; and the one-pass schema key is the schema form of every path.
#include "vmdb/vmdbindex.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "vmdb/vmdbint.h"

namespace {

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = RbTree_Create();
    ASSERT_NE(nullptr, tree_);
    index_ = VmdbIndex_New(&tree_->allocator);
    ASSERT_NE(nullptr, index_);
  }
  void TearDown() override {
    VmdbIndex_Destroy(&tree_->allocator, index_);
    RbTree_Destroy(tree_);
  }
  void Insert(const std::string &key) {
    RbTreeNode *n = RbTree_Insert(tree_, key.c_str(), 1);
    ASSERT_NE(nullptr, n);
    ASSERT_TRUE(VmdbIndex_Add(&tree_->allocator, index_, VmdbIndex_Hash(key.c_str()), n));
  }
  void Remove(const std::string &key) {
    RbTreeNode *n = RbTree_Find(tree_, key.c_str());
    ASSERT_NE(nullptr, n);
    VmdbIndex_Drop(&tree_->allocator, index_, VmdbIndex_Hash(key.c_str()), n);
    RbTree_Remove(tree_, n);
  }
  RbTreeNode *Find(const std::string &key) {
    return VmdbIndex_Find(&tree_->allocator, index_, key.c_str(), VmdbIndex_Hash(key.c_str()));
  }
  RbTree *tree_ = nullptr;
  VmdbIndexHeader *index_ = nullptr;
};

TEST_F(IndexTest, FindsWhatTheTreeHoldsThroughGrowthsAndRemovals) {
  std::mt19937 rng(7);
  std::map<std::string, bool> model;
  for (int step = 0; step < 20000; ++step) {
    std::string key = "/vm/#" + std::to_string(rng() % 3000) + "/v/";
    if (model[key]) {
      Remove(key);
      model[key] = false;
    } else {
      Insert(key);
      model[key] = true;
    }
  }
  int live = 0;
  for (const auto &[key, present] : model) {
    RbTreeNode *n = Find(key);
    if (present) {
      ASSERT_NE(nullptr, n) << key;
      EXPECT_EQ(RbTree_Find(tree_, key.c_str()), n) << key;
      ++live;
    } else {
      EXPECT_EQ(nullptr, n) << key;
    }
  }
  EXPECT_EQ(static_cast<uint32_t>(live), index_->live);
  EXPECT_EQ(RbTree_Count(tree_), live);
  // Never fuller than three quarters, removed slots counted.
  EXPECT_LE(4 * (index_->live + index_->gone), 3 * index_->capacity);
}

TEST_F(IndexTest, KeysSharingAHashAreToldApartAndClearEmptiesIt) {
  Insert("/a/");
  Insert("/b/");
  RbTreeNode *a = Find("/a/");
  ASSERT_NE(nullptr, a);
  // A second entry under the same hash, as a collision would make.
  RbTreeNode *b = RbTree_Find(tree_, "/b/");
  ASSERT_TRUE(VmdbIndex_Add(&tree_->allocator, index_, VmdbIndex_Hash("/a/"), b));
  EXPECT_EQ(a, Find("/a/"));
  EXPECT_EQ(nullptr, VmdbIndex_Find(&tree_->allocator, index_, "/c/", VmdbIndex_Hash("/a/")));
  VmdbIndex_Clear(&tree_->allocator, index_);
  EXPECT_EQ(nullptr, Find("/a/"));
  EXPECT_EQ(0u, index_->live);
}

TEST(SchemaKeyTest, IsTheSchemaFormOfEveryPath) {
  const char *paths[] = {"/",
                         "",
                         "/vm/#4d2a/ork/cmd/##1f/op/",
                         "/vm/#4d2a",
                         "/vm/##",
                         "/a/x#1/b",
                         "/a/###7/b/",
                         "rel/#3/x",
                         "/t/name"};
  for (const char *p : paths) {
    char viaStrip[VMDB_PATH_BUF_SIZE], stripped[VMDB_PATH_BUF_SIZE], key[VMDB_PATH_BUF_SIZE];
    const char *s = VmdbPathStripIndices(p, stripped);
    ASSERT_NE(nullptr, s) << p;
    std::string form = s;
    if (form.empty() || form.back() != '/') form += '/';
    snprintf(viaStrip, sizeof viaStrip, "%s", form.c_str());
    uint32_t hash = 0;
    int n = VmdbSchemaKey(p, key, &hash);
    ASSERT_EQ(static_cast<int>(form.size()), n) << p;
    EXPECT_STREQ(viaStrip, key) << p;
    EXPECT_EQ(VmdbIndex_Hash(key), hash) << p;
  }
  // 254 characters fit, with the final '/' the key adds; one more does not.
  std::string longest = "/" + std::string(252, 'a') + "/";
  char key[VMDB_PATH_BUF_SIZE];
  uint32_t hash;
  EXPECT_EQ(254, VmdbSchemaKey(longest.c_str(), key, &hash));
  EXPECT_EQ(-1, VmdbSchemaKey(("/" + std::string(253, 'a') + "/").c_str(), key, &hash));
  EXPECT_EQ(-1, VmdbSchemaKey(("/" + std::string(253, 'a')).c_str(), key, &hash));
  EXPECT_EQ(-1, VmdbSchemaKey(("/#" + std::string(300, '1') + "/").c_str(), key, &hash));
}

}  // namespace
