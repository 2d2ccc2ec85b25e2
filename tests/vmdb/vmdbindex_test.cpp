// The hash index beside the tree it indexes: after any run of inserts and
// removals (growths and reused slots included) it finds exactly the tree's
// nodes; a growth moves the entries a few per change; its bounds are fatal
// checks and its agreement with the tree a check that names what is wrong;
// keys crafted against a hash the crafter knows spread out under a
// database's own seed; and the one-pass schema key is the schema form of
// every path.
#include "vmdb/vmdbindex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vmdb/vmdbint.h"

namespace {

const VmdbIndexSeed kSeed = {0x0123456789abcdefull, 0xfedcba9876543210ull};

// Public: the cases below break it from outside.
class IndexTest : public ::testing::Test {
 public:
  void SetUp() override {
    tree_ = RbTree_Create();
    ASSERT_NE(nullptr, tree_);
    index_ = VmdbIndex_New(a());
    ASSERT_NE(nullptr, index_);
  }
  void TearDown() override {
    VmdbIndex_Destroy(a(), index_);
    RbTree_Destroy(tree_);
  }
  const VmdbAllocator *a() const { return &tree_->allocator; }
  static uint32_t Hash(const std::string &key) { return VmdbIndex_Hash(&kSeed, key.c_str()); }
  void Insert(const std::string &key) {
    RbTreeNode *n = RbTree_Insert(tree_, key.c_str(), 1);
    ASSERT_NE(nullptr, n);
    ASSERT_TRUE(VmdbIndex_Add(a(), index_, Hash(key), n));
  }
  void Remove(const std::string &key) {
    RbTreeNode *n = RbTree_Find(tree_, key.c_str());
    ASSERT_NE(nullptr, n);
    VmdbIndex_Drop(a(), index_, Hash(key), n);
    RbTree_Remove(tree_, n);
  }
  RbTreeNode *Find(const std::string &key) {
    return VmdbIndex_Find(a(), index_, key.c_str(), Hash(key));
  }
  const char *Disagreement() { return VmdbIndex_Disagreement(a(), index_, tree_, &kSeed); }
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
    if (step % 1000 == 0) {
      ASSERT_EQ(nullptr, Disagreement()) << step;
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
  EXPECT_EQ(static_cast<uint32_t>(live), index_->live + index_->oldLive);
  EXPECT_EQ(RbTree_Count(tree_), live);
  // Never fuller than three quarters, removed slots and entries still to
  // move counted.
  EXPECT_LE(4 * (index_->live + index_->gone + index_->oldLive), 3 * index_->capacity);
  EXPECT_EQ(nullptr, Disagreement());
}

TEST_F(IndexTest, KeysSharingAHashAreToldApartAndClearEmptiesIt) {
  Insert("/a/");
  Insert("/b/");
  RbTreeNode *a = Find("/a/");
  ASSERT_NE(nullptr, a);
  // A second entry under the same hash, as a collision would make.
  RbTreeNode *b = RbTree_Find(tree_, "/b/");
  ASSERT_TRUE(VmdbIndex_Add(this->a(), index_, Hash("/a/"), b));
  EXPECT_EQ(a, Find("/a/"));
  EXPECT_EQ(nullptr, VmdbIndex_Find(this->a(), index_, "/c/", Hash("/a/")));
  VmdbIndex_Clear(this->a(), index_);
  EXPECT_EQ(nullptr, Find("/a/"));
  EXPECT_EQ(0u, index_->live);
}

// A growth does not move every entry at once: each change moves at most a
// few slots' worth, lookups and removals find entries in either table
// meanwhile, and the old table goes once it is empty.
TEST_F(IndexTest, AGrowthMovesTheEntriesAFewAtATime) {
  int next = 0;
  auto key = [](int i) { return "/g/#" + std::to_string(i) + "/"; };
  while (index_->oldCapacity == 0 || index_->capacity < 4096) {
    ASSERT_LT(next, 100000);
    Insert(key(next++));
  }
  ASSERT_GT(index_->oldLive, 1000u);
  ASSERT_EQ(nullptr, Disagreement());
  // Every entry is found, in whichever table it still is.
  for (int i = 0; i < next; ++i) ASSERT_NE(nullptr, Find(key(i))) << i;
  int removed = 0;
  while (index_->oldCapacity != 0) {
    uint32_t before = index_->oldLive;
    // Removals of entries not moved yet, and additions, in turn.
    if (removed < 200) {
      Remove(key(removed++));
    } else {
      Insert(key(next++));
    }
    ASSERT_LE(before - index_->oldLive, 9u);
  }
  EXPECT_EQ(nullptr, Disagreement());
  for (int i = 0; i < removed; ++i) EXPECT_EQ(nullptr, Find(key(i))) << i;
  for (int i = removed; i < next; ++i) ASSERT_NE(nullptr, Find(key(i))) << i;
}

// Each case breaks the index behind its back the way a fault (here, or in
// another process sharing the heap) would; the check names it.
TEST_F(IndexTest, TheAgreementCheckNamesWhatIsWrong) {
  struct Case {
    const char *what;
    std::function<void(IndexTest *)> breakIt;
    const char *expected;
  };
  const Case cases[] = {
      {"a node the index was not told of",
       [](IndexTest *t) { RbTree_Insert(t->tree_, "/x/", 1); },
       "the index and its tree hold different numbers of keys"},
      {"a node entered under another key's hash",
       [](IndexTest *t) {
         RbTreeNode *n = RbTree_Insert(t->tree_, "/x/", 1);
         VmdbIndex_Add(t->a(), t->index_, Hash("/y/"), n);
       },
       "a node of the tree is not found under the hash of its key"},
      {"a node dropped from the index only",
       [](IndexTest *t) {
         VmdbIndex_Drop(t->a(), t->index_, Hash("/k/#3/"), RbTree_Find(t->tree_, "/k/#3/"));
       },
       "the index and its tree hold different numbers of keys"},
      {"a node removed from the tree only",
       [](IndexTest *t) { RbTree_Remove(t->tree_, RbTree_Find(t->tree_, "/k/#3/")); },
       "the index and its tree hold different numbers of keys"},
      {"a count that is not the slots'",
       [](IndexTest *t) { t->index_->live++; },
       "the counts are not those of the slots"},
      {"two tree nodes of one key",
       [](IndexTest *t) { RbTree_Insert(t->tree_, "/k/#3/", 1); t->index_->live++; },
       "the counts are not those of the slots"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    VmdbIndex_Clear(a(), index_);
    RbTree_Clear(tree_);
    for (int i = 0; i < 10; ++i) Insert("/k/#" + std::to_string(i) + "/");
    ASSERT_EQ(nullptr, Disagreement());
    c.breakIt(this);
    const char *found = Disagreement();
    ASSERT_NE(nullptr, found);
    EXPECT_STREQ(c.expected, found);
    // Leave the index empty and whole for the next case.
    VmdbIndex_Clear(a(), index_);
    RbTree_Clear(tree_);
  }
}

using IndexDeathTest = IndexTest;

// The bounds every operation relies on are fatal checks, not loops that
// never end or entries that shadow each other.
TEST_F(IndexDeathTest, BrokenBoundsAreFatal) {
  struct Case {
    const char *what;
    std::function<void(IndexTest *)> run;
  };
  const Case cases[] = {
      {"a key entered twice",
       [](IndexTest *t) {
         RbTreeNode *again = RbTree_Insert(t->tree_, "/k/#1/", 1);
         VmdbIndex_Add(t->a(), t->index_, Hash("/k/#1/"), again);
       }},
      {"a capacity that is not a power of two",
       [](IndexTest *t) {
         t->index_->capacity = 48;
         t->Find("/k/#1/");
       }},
      {"a table fuller than three quarters",
       [](IndexTest *t) {
         t->index_->gone = t->index_->capacity;
         t->Find("/k/#1/");
       }},
      {"a table without an empty slot",
       [](IndexTest *t) {
         auto *slots = VmdbHeapPtr<VmdbIndexSlot>(t->a(), t->index_->slots);
         for (uint32_t i = 0; i < t->index_->capacity; ++i) {
           if (slots[i].node == 0) slots[i].node = 1;
         }
         t->Find("/absent/");
       }},
      {"a table being emptied that claims more entries than slots",
       [](IndexTest *t) {
         t->index_->oldCapacity = 4;
         t->index_->oldLive = 9;
         t->Find("/k/#1/");
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(
        {
          for (int i = 0; i < 10; ++i) Insert("/k/#" + std::to_string(i) + "/");
          c.run(this);
        },
        "(ASSERT|NOT_REACHED) F\\([0-9]+\\)");
  }
}

// The index hash of a reference key whose low bits a crafter wants to
// control, with knowledge of one hash function.
typedef std::function<uint32_t(const std::string &)> KnownHash;

// The hash these indexes used before they were keyed, as a crafter who
// read it would compute it.
uint32_t UnkeyedHash(const std::string &key) {
  constexpr uint64_t kMul = 0x9e3779b97f4a7c15ull;
  size_t length = key.size();
  uint64_t h = length * kMul;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t w;
    memcpy(&w, key.data() + i, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  if (i < length) {
    uint64_t w = 0;
    if (length >= 8) memcpy(&w, key.data() + length - 8, 8);
    else memcpy(&w, key.data(), length);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  h *= kMul;
  return static_cast<uint32_t>(h ^ (h >> 29));
}

// Request element paths whose known hash puts them all in the first 64
// of 65,536 slots: one run, if the database hashed as the crafter thinks.
std::vector<std::string> CraftKeys(const KnownHash &known, size_t count) {
  std::vector<std::string> keys;
  char buf[64];
  for (uint64_t i = 0; keys.size() < count; ++i) {
    snprintf(buf, sizeof buf, "/r/##%llx/v/", static_cast<unsigned long long>(i));
    if ((known(buf) & 0xffff) < 64) keys.emplace_back(buf);
  }
  return keys;
}

// Keys crafted against the hash of old, or against a guess of the seed,
// fall where a database's own hash puts ordinary keys: spread over the
// table. Two databases hash apart; every process of one hashes alike.
TEST(IndexSeedTest, CraftedKeysSpreadUnderADatabasesOwnSeed) {
  const VmdbIndexSeed guessed = {0, 0};
  const struct {
    const char *what;
    KnownHash known;
  } crafters[] = {
      {"the unkeyed hash", UnkeyedHash},
      {"a guessed seed",
       [&guessed](const std::string &k) { return VmdbIndex_Hash(&guessed, k.c_str()); }},
  };
  VmdbDb *db = nullptr;
  ASSERT_EQ(VMDB_S_OK, VmdbDb_AllocOnHeap(&db));
  for (const auto &c : crafters) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> keys = CraftKeys(c.known, 1000);
    std::set<uint32_t> slots;
    for (const std::string &k : keys) slots.insert(VmdbDbKeyHash(db, k.c_str()) & 0xffff);
    // 1,000 keys thrown at random at 65,536 slots share about eight; a
    // run of 64 would leave 64 at most.
    EXPECT_GE(slots.size(), 960u);
  }
  VmdbDb *other = nullptr;
  ASSERT_EQ(VMDB_S_OK, VmdbDb_AllocOnHeap(&other));
  int differ = 0;
  for (const char *k : {"/a/", "/vm/#1/x/", "/r/##5/v/", "/"}) {
    differ += VmdbDbKeyHash(db, k) != VmdbDbKeyHash(other, k);
  }
  EXPECT_GT(differ, 0);
  // A second handle on the same header, as another process makes one,
  // hashes as the first.
  VmdbDb joined{};
  VmdbDbHandleInit(&joined, &db->allocator, nullptr, VmdbDb_HeaderOffset(db), 0);
  EXPECT_EQ(VmdbDbKeyHash(db, "/r/##5/v/"), VmdbDbKeyHash(&joined, "/r/##5/v/"));
  VmdbDbHandleRelease(&joined);
  VmdbDb_Release(other);
  VmdbDb_Release(db);
}

// A database's indexes agree with its trees through the changes the
// engine makes: elements made, changed and removed, schema declared.
TEST(IndexSeedTest, TheDatabasesIndexesAgreeWithItsTrees) {
  VmdbDb *db = nullptr;
  ASSERT_EQ(VMDB_S_OK, VmdbDb_AllocOnHeap(&db));
  VmdbSchemaNodeInfo none{};
  none.protection = VMDB_PROT_ALL;
  VmdbSchemaNodeInfo str = none;
  str.type = VMDB_TYPE_STRING;
  ASSERT_EQ(VMDB_S_OK, VmdbDb_DeclareNew(db, "/r/", &none));
  ASSERT_EQ(VMDB_S_OK, VmdbDb_DeclareNew(db, "/r/##/", &none));
  ASSERT_EQ(VMDB_S_OK, VmdbDb_DeclareNew(db, "/r/##/v/", &str));
  VmdbCtx *ctx = nullptr;
  ASSERT_EQ(VMDB_S_OK, VmdbCtx_AllocNoUser(db, &ctx));
  std::vector<std::string> keys = CraftKeys(UnkeyedHash, 300);
  for (const std::string &k : keys) ASSERT_GE(Vmdb_Set(ctx, k.c_str(), "a"), 0) << k;
  EXPECT_EQ(nullptr, VmdbDbIndexDisagreement(db));
  for (const std::string &k : keys) ASSERT_GE(Vmdb_Set(ctx, k.c_str(), "b"), 0) << k;
  for (size_t i = 0; i < keys.size(); i += 2) {
    std::string element = keys[i].substr(0, keys[i].size() - 2);
    ASSERT_GE(Vmdb_Unset(ctx, element.c_str()), 0) << element;
  }
  EXPECT_EQ(nullptr, VmdbDbIndexDisagreement(db));
  char buf[16];
  EXPECT_GE(Vmdb_Get(ctx, keys[1].c_str(), buf, sizeof buf), 0);
  EXPECT_STREQ("b", buf);
  EXPECT_EQ(150, VmdbDb_CountBelow(db, "/r/", 0));
  VmdbCtx_Free(ctx);
  VmdbDb_Release(db);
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
    int n = VmdbSchemaKey(p, key);
    ASSERT_EQ(static_cast<int>(form.size()), n) << p;
    EXPECT_STREQ(viaStrip, key) << p;
  }
  // 254 characters fit, with the final '/' the key adds; one more does not.
  std::string longest = "/" + std::string(252, 'a') + "/";
  char key[VMDB_PATH_BUF_SIZE];
  EXPECT_EQ(254, VmdbSchemaKey(longest.c_str(), key));
  EXPECT_EQ(-1, VmdbSchemaKey(("/" + std::string(253, 'a') + "/").c_str(), key));
  EXPECT_EQ(-1, VmdbSchemaKey(("/" + std::string(253, 'a')).c_str(), key));
  EXPECT_EQ(-1, VmdbSchemaKey(("/#" + std::string(300, '1') + "/").c_str(), key));
}

}  // namespace
