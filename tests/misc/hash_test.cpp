/*
 * Checks a hash table that works with either text keys, compared without regard to case, or
 * integer keys carried in a pointer. The first test walks one text table through insert, refused
 * duplicate, lookup, clear and reuse. The second sends the same random operations to tables of
 * both kinds and to std::map models, and expects equal answers. The last covers bucket counts that
 * end the process.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "misc/hash.h"

namespace {

// Folds the model's keys the way the table is expected to. The cast matters because tolower is
// undefined for negative char values.
std::string Lower(std::string s) {
  for (char &c : s) {
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

TEST(Hash, TextKeysIgnoreCase) {
  Hash *h = Hash_AllocStringKeys(512);
  int foo = 1;
  ASSERT_TRUE(Hash_Insert(h, "foo", &foo, 7));
  int other = 2;
  // The refused insert must leave the first entry alone, which is why the lookup below still finds
  // &foo and 7.
  EXPECT_FALSE(Hash_Insert(h, "Foo", &other, 8));
  void *value = nullptr;
  uintptr_t extra = 0;
  ASSERT_TRUE(Hash_Lookup(h, "FOO", &value, &extra));
  EXPECT_EQ(value, &foo);
  EXPECT_EQ(extra, 7u);
  EXPECT_TRUE(Hash_Lookup(h, "fOo", nullptr, nullptr));
  EXPECT_FALSE(Hash_Lookup(h, "fo", nullptr, nullptr));
  EXPECT_FALSE(Hash_Lookup(h, "", nullptr, nullptr));
  ASSERT_TRUE(Hash_Insert(h, "", nullptr, 0));  // the empty key is a key
  EXPECT_TRUE(Hash_Lookup(h, "", nullptr, nullptr));
  Hash_Clear(h);
  EXPECT_FALSE(Hash_Lookup(h, "foo", nullptr, nullptr));
  ASSERT_TRUE(Hash_Insert(h, "foo", &other, 0));
  Hash_Free(h);
}

// Random inserts and lookups against std::map, for text and word keys, with
// tables small enough that buckets hold long chains.
TEST(Hash, AgreesWithMapUnderRandomOperations) {
  std::mt19937 rng(12345);
  for (uint32_t buckets : {2u, 16u, 512u}) {
    Hash *text = Hash_AllocStringKeys(buckets);
    Hash *words = Hash_AllocIntKeys(buckets);
    std::map<std::string, uintptr_t> textModel;
    std::map<uintptr_t, uintptr_t> wordModel;
    std::vector<std::string> keep;  // the table keeps the caller's key pointers
    // At most 4000 keys are pushed, so the vector does not reallocate. Moving short strings would
    // move their inline characters and leave the table with dangling key pointers.
    keep.reserve(4000);
    for (int op = 0; op < 4000; op++) {
      std::string key;
      int len = static_cast<int>(rng() % 6);
      for (int i = 0; i < len; i++) {
        key += "aBcDeF_9"[rng() % 8];
      }
      uintptr_t word = rng() % 3000;
      if (rng() % 32 == 0) {
        word |= uintptr_t{rng()} << 20;  // high bits take part too
      }
      if (rng() % 2 == 0) {
        keep.push_back(key);
        // emplace also refuses an existing key and keeps its value, so its flag is the answer
        // expected from Hash_Insert.
        bool fresh = textModel.emplace(Lower(key), op).second;
        EXPECT_EQ(Hash_Insert(text, keep.back().c_str(), nullptr, op), fresh) << key;
        fresh = wordModel.emplace(word, op).second;
        EXPECT_EQ(Hash_Insert(words, reinterpret_cast<void *>(word), nullptr, op), fresh);
      } else {
        uintptr_t extra = 0;
        auto it = textModel.find(Lower(key));
        ASSERT_EQ(Hash_Lookup(text, key.c_str(), nullptr, &extra), it != textModel.end());
        if (it != textModel.end()) {
          EXPECT_EQ(extra, it->second);
        }
        auto wt = wordModel.find(word);
        ASSERT_EQ(Hash_Lookup(words, reinterpret_cast<void *>(word), nullptr, &extra),
                  wt != wordModel.end());
        if (wt != wordModel.end()) {
          EXPECT_EQ(extra, wt->second);
        }
      }
    }
    Hash_Free(text);
    Hash_Free(words);
  }
}

TEST(HashDeathTest, BucketCountMustBeAPowerOfTwoOfAtLeastTwo) {
  EXPECT_EXIT(Hash_AllocStringKeys(100), testing::ExitedWithCode(1),
              "Hash_Alloc only takes powers of 2");
  EXPECT_EXIT(Hash_AllocIntKeys(0), testing::ExitedWithCode(1), "powers of 2");
  // 1 is a power of two, but it is below the minimum and ends in an assertion instead.
  EXPECT_EXIT(Hash_AllocIntKeys(1), testing::ExitedWithCode(1), "ASSERT");
}

}  // namespace
