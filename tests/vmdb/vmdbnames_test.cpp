/*
 * Checks a name-sorted array of name and value pairs by driving it through its public calls and
 * reading its header for the capacity. One test runs random operations beside a std::multimap,
 * which keeps the same order, and compares the two. The others fix the growth arithmetic, the
 * place of equal names and what an insert leaves behind when memory runs out. Each test creates
 * and destroys its own arrays.
 */
#include "vmdb/vmdbnames.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/failing_alloc.h"

namespace {

int Capacity(const NameArray *a) { return static_cast<NameArrayHeader *>(a->header)->capacity; }

// Names are copied into strings, so a snapshot stays valid for comparison after the array has
// changed.
std::vector<std::pair<std::string, uintptr_t>> Entries(const NameArray *a) {
  std::vector<std::pair<std::string, uintptr_t>> out;
  for (int i = 0; i < NameArray_Count(a); ++i) {
    out.emplace_back(NameArray_Name(a, i), NameArray_Value(a, i));
  }
  return out;
}

// The callback receives only the value, so its target has to be a global. It must be set before a
// removal can call RecordFree, and it is cleared only after the array is destroyed.
std::vector<uintptr_t> *gFreed;
void RecordFree(uintptr_t v) { gFreed->push_back(v); }

TEST(NameArray, MatchesMultimapUnderRandomOperations) {
  std::mt19937 rng(4242);
  std::vector<uintptr_t> freed;
  gFreed = &freed;
  NameArray *a = NameArray_Create(3, 4);
  NameArray_SetValueFree(a, RecordFree);
  std::multimap<std::string, uintptr_t> model;
  // Values count up and never repeat, so a freed value identifies one entry even among equal
  // names.
  uintptr_t next = 1;
  for (int step = 0; step < 4000; ++step) {
    // One or two letters out of four give just 20 possible names, so duplicates are frequent.
    std::string name(1 + rng() % 2, static_cast<char>('a' + rng() % 4));
    name[0] = static_cast<char>('a' + rng() % 4);
    int op = rng() % 8;
    // An empty model forces an insert, which also keeps the modulo by model.size() below from
    // dividing by zero.
    if (op < 4 || model.empty()) {
      ASSERT_TRUE(NameArray_Insert(a, name.c_str(), next));
      model.emplace(name, next++);
    } else if (op < 6) {
      int i = rng() % model.size();
      // A multimap keeps equal keys in insertion order, so position i here is index i in the
      // array.
      auto it = model.begin();
      std::advance(it, i);
      uintptr_t v = it->second;
      freed.clear();
      ASSERT_TRUE(NameArray_Remove(a, i));
      EXPECT_EQ(freed, std::vector<uintptr_t>{v});
      model.erase(it);
    } else if (op < 7) {
      int s = rng() % (model.size() + 1);
      // The end is exclusive. With 5 entries, 3 to 5 removes two, while 5 to 5 (empty) and 4 to 6
      // (past the end) must be refused.
      int e = s + rng() % 3;
      bool ok = s < e && e <= static_cast<int>(model.size());
      EXPECT_EQ(NameArray_RemoveRange(a, s, e), ok);
      if (ok) {
        auto first = model.begin();
        std::advance(first, s);
        auto last = first;
        std::advance(last, e - s);
        model.erase(first, last);
      }
    } else {
      int at = -1;
      bool found = NameArray_Find(a, name.c_str(), &at);
      EXPECT_EQ(found, model.count(name) != 0);
      if (found) {
        // Any one of several equal names is accepted, so only the name is compared.
        EXPECT_EQ(NameArray_Name(a, at), name);
      }
    }
    ASSERT_EQ(NameArray_Count(a), static_cast<int>(model.size()));
    // At most one growth step of slack once something was removed.
    EXPECT_LE(Capacity(a), NameArray_Count(a) + 4 + 3);
    if (step % 50 == 0) {
      std::vector<std::pair<std::string, uintptr_t>> expect(model.begin(), model.end());
      ASSERT_EQ(Entries(a), expect);
    }
  }
  NameArray_Destroy(a);
  gFreed = nullptr;
}

TEST(NameArray, GrowsAndShrinksByTheStep) {
  NameArray *a = NameArray_Create(10, 10);
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(NameArray_Insert(a, std::to_string(i).c_str(), i));
  EXPECT_EQ(Capacity(a), 20);
  // Ten entries remain, so index 10 is the first invalid one in the checks below.
  ASSERT_TRUE(NameArray_Remove(a, 0));
  EXPECT_EQ(Capacity(a), 10);  // 20 - 10 >= the step
  EXPECT_FALSE(NameArray_RemoveRange(a, 2, 2));
  EXPECT_FALSE(NameArray_RemoveRange(a, -1, 2));
  EXPECT_FALSE(NameArray_RemoveRange(a, 0, 11));
  EXPECT_FALSE(NameArray_Remove(a, 10));
  EXPECT_EQ(NameArray_Value(a, 10), 0u);
  EXPECT_EQ(NameArray_Name(a, -1), nullptr);
  EXPECT_FALSE(NameArray_SetValue(a, 10, 1));
  EXPECT_TRUE(NameArray_RemoveRange(a, 0, 10));
  EXPECT_EQ(Capacity(a), 0);
  EXPECT_EQ(static_cast<NameArrayHeader *>(a->header)->entries, 0u);
  // A step of 0 still makes room.
  EXPECT_EQ(NameArray_SetGrowth(a, 0), 0);
  EXPECT_TRUE(NameArray_Insert(a, "x", 1));
  EXPECT_EQ(Capacity(a), 1);
  NameArray_Destroy(a);
  NameArray_Destroy(nullptr);
}

TEST(NameArray, EqualNamesGoAfterTheOnesPresent) {
  NameArray *a = NameArray_Create(0, 2);
  NameArray_Insert(a, "b", 1);
  NameArray_Insert(a, "a", 2);
  NameArray_Insert(a, "b", 3);
  using V = std::vector<std::pair<std::string, uintptr_t>>;
  EXPECT_EQ(Entries(a), (V{{"a", 2}, {"b", 1}, {"b", 3}}));
  EXPECT_TRUE(NameArray_SetValue(a, 0, 7));
  EXPECT_EQ(NameArray_Value(a, 0), 7u);
  NameArray_Destroy(a);
}

TEST(NameArray, FailedAllocationsLeaveNothingBehind) {
  FailingAllocator fa;
  ForEachAllocationFailure(fa, [](const VmdbAllocator *al, long n) {
    NameArray *a = NameArray_CreateWithAllocator(al, 4, 2);
    if (a == nullptr) {
      EXPECT_NE(n, 0);
      return;
    }
    NameArray_Destroy(a);
  });
  // A full array: the insert needs the growth and then the name copy; a
  // failure at either leaves the entries as they were.
  for (long n = 1; n <= 2; ++n) {
    NameArray *a = NameArray_CreateWithAllocator(fa.Get(), 2, 2);
    NameArray_Insert(a, "m", 1);
    NameArray_Insert(a, "z", 2);
    auto before = Entries(a);
    fa.FailAt(n);
    // "n" sorts between "m" and "z", so a half-done insert would show up as a moved or missing
    // entry.
    EXPECT_FALSE(NameArray_Insert(a, "n", 3));
    EXPECT_TRUE(fa.Failed());
    EXPECT_EQ(Entries(a), before);
    fa.FailAt(0);
    // The same insert then succeeds, so the failure left the array usable.
    EXPECT_TRUE(NameArray_Insert(a, "n", 3));
    NameArray_Destroy(a);
  }
  EXPECT_EQ(fa.Live(), 0u);
}

}  // namespace
