/*
 * Checks the red-black tree in two ways: by structure, through a recursive walk over colours,
 * parent links and black heights, and by behaviour, through comparison with a std::multimap fed
 * the same operations. Forward and backward walks turn a tree into a list of keys and values, so
 * order and content can be compared at once. Smaller tests fix the edge cases: equal keys, null
 * arguments, value callbacks, failed allocations, and a tree whose memory is copied to another
 * address.
 */
#include "vmdb/rbtree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/failing_alloc.h"

namespace {

// Checks the red-black properties and the links; returns the black height.
int CheckSubtree(const RbTree *tree, VmdbOffset x, VmdbOffset parent, int *nodes) {
  const auto *h = static_cast<const RbTreeHeader *>(tree->header);
  // The sentinel counts as one black level, so a lone black node has height 2. Its parent link is
  // not checked.
  if (x == h->sentinel) return 1;
  const RbTreeNode *n = VmdbHeapPtr<RbTreeNode>(&tree->allocator, x);
  EXPECT_EQ(n->parent, parent);
  if (n->colour == RBTREE_RED) {
    // Children can be read without testing for the sentinel because it is a real node, and
    // CheckTree has already verified that it is black.
    EXPECT_EQ(VmdbHeapPtr<RbTreeNode>(&tree->allocator, n->left)->colour, RBTREE_BLACK);
    EXPECT_EQ(VmdbHeapPtr<RbTreeNode>(&tree->allocator, n->right)->colour, RBTREE_BLACK);
  }
  ++*nodes;
  int l = CheckSubtree(tree, n->left, x, nodes);
  int r = CheckSubtree(tree, n->right, x, nodes);
  EXPECT_EQ(l, r) << "black heights differ below " << RbTree_Key(tree, n);
  // The left height is returned even after a mismatch, so one bad subtree is reported and the walk
  // still covers the rest.
  return l + (n->colour == RBTREE_BLACK ? 1 : 0);
}

// Verifies the sentinel first, since the recursion relies on it. The root's parent must be the
// sentinel too, which is why that offset is passed as parent. In an empty tree the root is the
// sentinel, and both node counts are 0. Key order is not examined here; Walk covers that.
void CheckTree(const RbTree *tree) {
  const auto *h = static_cast<const RbTreeHeader *>(tree->header);
  const RbTreeNode *s = VmdbHeapPtr<RbTreeNode>(&tree->allocator, h->sentinel);
  EXPECT_EQ(s->colour, RBTREE_BLACK);
  EXPECT_EQ(s->left, h->sentinel);
  EXPECT_EQ(s->right, h->sentinel);
  if (h->root != h->sentinel) {
    EXPECT_EQ(VmdbHeapPtr<RbTreeNode>(&tree->allocator, h->root)->colour, RBTREE_BLACK);
  }
  int nodes = 0;
  CheckSubtree(tree, h->root, h->sentinel, &nodes);
  EXPECT_EQ(nodes, RbTree_Count(tree));
}

std::vector<std::pair<std::string, uintptr_t>> Walk(const RbTree *tree) {
  std::vector<std::pair<std::string, uintptr_t>> out;
  for (RbTreeNode *n = RbTree_First(tree); n != nullptr; n = RbTree_Next(tree, n)) {
    out.emplace_back(RbTree_Key(tree, n), n->value);
  }
  return out;
}

std::vector<std::pair<std::string, uintptr_t>> WalkBack(const RbTree *tree) {
  std::vector<std::pair<std::string, uintptr_t>> out;
  // Prev of null gives the last node, so it serves as the starting point that First provides in
  // the other direction.
  for (RbTreeNode *n = RbTree_Prev(tree, nullptr); n != nullptr; n = RbTree_Prev(tree, n)) {
    out.emplace_back(RbTree_Key(tree, n), n->value);
  }
  return out;
}

// The node-for-node answer a multimap gives (equal keys in insertion order,
// values are unique ids).
uintptr_t ValueOf(const std::multimap<std::string, uintptr_t> &m,
                  std::multimap<std::string, uintptr_t>::const_iterator it) {
  return it == m.end() ? 0 : it->second;
}
// Null maps to 0 just as the multimap's end does, so the two sides compare directly. This needs
// ids that are never 0, hence nextValue starts at 1.
uintptr_t ValueOf(RbTreeNode *n) { return n == nullptr ? 0 : n->value; }

TEST(RbTree, MatchesMultimapUnderRandomOperations) {
  std::mt19937 rng(12345);
  RbTree *tree = RbTree_Create();
  ASSERT_NE(tree, nullptr);
  std::multimap<std::string, uintptr_t> model;
  // Finds the node for an id, which lets a removal pick one of several equal keys. It also demands
  // that nodes stay put: a removal that moved another entry's contents into a different node would
  // break these pointers.
  std::map<uintptr_t, RbTreeNode *> byValue;
  uintptr_t nextValue = 1;
  auto randomKey = [&] {
    // A small alphabet, so that equal keys and shared prefixes are common.
    std::string k = "/";
    // One to three letters out of three give 3 + 9 + 27 = 39 possible keys, far fewer than the
    // inserts, so duplicates are certain.
    int len = 1 + rng() % 3;
    for (int i = 0; i < len; ++i) k += static_cast<char>('a' + rng() % 3);
    return k;
  };
  for (int step = 0; step < 6000; ++step) {
    int op = rng() % 10;
    std::string key = randomKey();
    // Half the steps insert, three in ten remove one node, one in ten removes a range and one in
    // ten looks up. An empty model always inserts, which also keeps the modulo by byValue.size()
    // below from dividing by zero.
    if (op < 5 || model.empty()) {
      uintptr_t v = nextValue++;
      RbTreeNode *n = RbTree_Insert(tree, key.c_str(), v);
      ASSERT_NE(n, nullptr);
      model.emplace(key, v);
      byValue[v] = n;
    } else if (op < 8) {
      auto it = byValue.begin();
      std::advance(it, rng() % byValue.size());
      uintptr_t v = it->first;
      RbTree_Remove(tree, it->second);
      byValue.erase(it);
      // Searched by id because the key may occur several times. The erase invalidates the
      // iterator, so the loop has to stop there.
      for (auto mi = model.begin(); mi != model.end(); ++mi) {
        if (mi->second == v) {
          model.erase(mi);
          break;
        }
      }
    } else if (op < 9) {
      // Remove a range [lower bound of key, upper bound of key2).
      std::string key2 = randomKey();
      // Ordered so that the first bound cannot lie after the second. A null end means the range
      // runs to the end of the tree.
      if (key2 < key) std::swap(key, key2);
      RbTreeNode *first = RbTree_LowerBound(tree, key.c_str());
      RbTreeNode *end = RbTree_UpperBound(tree, key2.c_str());
      RbTree_RemoveRange(tree, first, end);
      auto mf = model.lower_bound(key);
      auto me = model.upper_bound(key2);
      // The ids are read out of the model before the range is erased, as the iterators are dead
      // afterwards.
      for (auto mi = mf; mi != me; ++mi) byValue.erase(mi->second);
      model.erase(mf, me);
    } else {
      RbTreeNode *f = RbTree_Find(tree, key.c_str());
      if (model.count(key) == 0) {
        EXPECT_EQ(f, nullptr);
      } else {
        ASSERT_NE(f, nullptr);
        // Only the key is compared: which of several equal nodes Find returns is left open.
        EXPECT_EQ(RbTree_Key(tree, f), key);
      }
    }
    // Runs after every operation. Comparing ids rather than keys shows that the bound lands on the
    // right one among equal keys.
    EXPECT_EQ(ValueOf(RbTree_LowerBound(tree, key.c_str())), ValueOf(model, model.lower_bound(key)));
    EXPECT_EQ(ValueOf(RbTree_UpperBound(tree, key.c_str())), ValueOf(model, model.upper_bound(key)));
    ASSERT_EQ(RbTree_Count(tree), static_cast<int>(model.size()));
    // The full check visits every node, so it runs on 62 of the 6000 steps, starting with step 0.
    if (step % 97 == 0) {
      CheckTree(tree);
      std::vector<std::pair<std::string, uintptr_t>> expect(model.begin(), model.end());
      ASSERT_EQ(Walk(tree), expect);
      std::vector<std::pair<std::string, uintptr_t>> back(expect.rbegin(), expect.rend());
      ASSERT_EQ(WalkBack(tree), back);
    }
  }
  CheckTree(tree);
  RbTree_Clear(tree);
  EXPECT_EQ(RbTree_Count(tree), 0);
  EXPECT_EQ(RbTree_First(tree), nullptr);
  RbTree_Destroy(tree);
}

TEST(RbTree, EqualKeysKeepInsertionOrder) {
  RbTree *tree = RbTree_Create();
  RbTree_Insert(tree, "b", 1);
  RbTree_Insert(tree, "a", 2);
  RbTree_Insert(tree, "b", 3);
  using V = std::vector<std::pair<std::string, uintptr_t>>;
  EXPECT_EQ(Walk(tree), (V{{"a", 2}, {"b", 1}, {"b", 3}}));
  EXPECT_EQ(RbTree_LowerBound(tree, "b")->value, 1u);
  // Null here means that no key is greater than "b".
  EXPECT_EQ(RbTree_UpperBound(tree, "b"), nullptr);
  EXPECT_EQ(RbTree_Insert(tree, nullptr, 4), nullptr);
  RbTree_Destroy(tree);
}

TEST(RbTree, EmptyTreeAndPrevOfNull) {
  RbTree *tree = RbTree_Create();
  EXPECT_EQ(RbTree_Prev(tree, nullptr), nullptr);
  EXPECT_EQ(RbTree_First(tree), nullptr);
  EXPECT_EQ(RbTree_Find(tree, "x"), nullptr);
  EXPECT_EQ(RbTree_LowerBound(tree, "x"), nullptr);
  RbTree_Insert(tree, "m", 1);
  RbTree_Insert(tree, "z", 2);
  RbTree_Insert(tree, "a", 3);
  // The greatest key was inserted second of three, so neither the first nor the latest insert
  // would pass for the last node.
  EXPECT_STREQ(RbTree_Key(tree, RbTree_Prev(tree, nullptr)), "z");
  RbTree_Destroy(tree);
  RbTree_Destroy(nullptr);
}

TEST(RbTree, RemovingTheRootOfThreeNodes) {
  RbTree *tree = RbTree_Create();
  RbTree_Insert(tree, "b", 1);
  RbTree_Insert(tree, "a", 2);
  RbTree_Insert(tree, "c", 3);
  auto *h = static_cast<RbTreeHeader *>(tree->header);
  // "b" went in first and has a child on each side, so this removal has to bring up a replacement
  // for a node with two children.
  RbTree_Remove(tree, VmdbHeapPtr<RbTreeNode>(&tree->allocator, h->root));
  CheckTree(tree);
  using V = std::vector<std::pair<std::string, uintptr_t>>;
  EXPECT_EQ(Walk(tree), (V{{"a", 2}, {"c", 3}}));
  RbTree_Destroy(tree);
}

// In ASCII '0' directly follows '/', so "/a/b0" is the smallest string above everything that
// starts with "/a/b/". Using it as an exclusive end selects a path and all below it. The key
// "/a/b0" itself is in the tree to show that it is left out.
TEST(RbTree, PathRangeWalkStopsBeforeRangeEnd) {
  RbTree *tree = RbTree_Create();
  for (const char *k : {"/a/b0", "/a/b/x/", "/a/b/", "/a/a/", "/a/b/y/z/", "/a/c/"}) {
    RbTree_Insert(tree, k, 0);
  }
  std::vector<std::string> got;
  for (RbTreeNode *n = RbTree_LowerBound(tree, "/a/b/");
       n != nullptr && strcmp(RbTree_Key(tree, n), "/a/b0") < 0; n = RbTree_Next(tree, n)) {
    got.push_back(RbTree_Key(tree, n));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"/a/b/", "/a/b/x/", "/a/b/y/z/"}));
  RbTree_Destroy(tree);
}

// A global because the plain callback receives nothing but the value. It must point to a live
// vector whenever a tree with these callbacks frees something.
std::vector<uintptr_t> *gFreed;
void RecordFree(uintptr_t v) { gFreed->push_back(v); }
// Adds 100 so that the recorded number shows which form of callback ran.
void RecordFreeWithHandle(VmdbContainerHandle *, uintptr_t v) { gFreed->push_back(v + 100); }

TEST(RbTree, ValueFreeCallbacks) {
  std::vector<uintptr_t> freed;
  gFreed = &freed;
  RbTree *tree = RbTree_Create();
  RbTree_Insert(tree, "b", 2);
  RbTree_Insert(tree, "a", 1);
  RbTree_Insert(tree, "c", 3);
  // Set after the inserts; each setter clears the other form.
  EXPECT_EQ(RbTree_SetValueFreeWithHandle(tree, RecordFreeWithHandle), nullptr);
  RbTree_Remove(tree, RbTree_Find(tree, "c"));
  EXPECT_EQ(RbTree_SetValueFree(tree, RecordFree), nullptr);
  EXPECT_EQ(tree->valueFreeWithHandle, nullptr);
  RbTree_Destroy(tree);
  // Removing "c" ran the handle form, 3 + 100 = 103. Destroy then ran the plain form on the two
  // that were left, 1 and 2.
  EXPECT_EQ(freed, (std::vector<uintptr_t>{103, 1, 2}));
  gFreed = nullptr;
}

// A bump allocator over a buffer, with the buffer as the heap base, so that
// a tree made in it can be copied elsewhere and read through another base.
struct BumpHeap {
  alignas(16) unsigned char bytes[1 << 16];
  size_t used = 16;  // offset 0 stays free to mean none
};
BumpHeap *gBump;
void *BumpAlloc(const VmdbAllocator *, size_t size) {
  // Rounds up to a multiple of 16 to keep later blocks aligned: a request for 20 bytes takes 32.
  size = (size + 15) & ~size_t{15};
  if (gBump->used + size > sizeof gBump->bytes) return nullptr;
  void *p = gBump->bytes + gBump->used;
  gBump->used += size;
  return p;
}
void *BumpCalloc(const VmdbAllocator *a, size_t n, size_t size) {
  void *p = BumpAlloc(a, n * size);
  if (p != nullptr) memset(p, 0, n * size);
  return p;
}
void *BumpRealloc(const VmdbAllocator *, void *, size_t) { return nullptr; }
// Nothing is reclaimed, so the buffer has to hold every allocation of the test, including those
// for nodes removed later.
void BumpFree(const VmdbAllocator *, void *) {}

TEST(RbTree, WorksAtAnyHeapBase) {
  auto heapA = std::make_unique<BumpHeap>();
  auto heapB = std::make_unique<BumpHeap>();
  gBump = heapA.get();
  VmdbAllocator a{BumpAlloc, BumpCalloc, BumpRealloc, BumpFree,
                  reinterpret_cast<uintptr_t>(heapA->bytes), nullptr};
  RbTree tree{};
  tree.allocator = a;
  ASSERT_TRUE(RbTree_InitHeader(&tree));
  for (int i = 0; i < 200; ++i) {
    // 7919 shares no factor with 200, so the products modulo 200 visit each number once in
    // scattered order: 0, 119, 38 and so on.
    std::string k = "/k/" + std::to_string(i * 7919 % 200) + "/";
    ASSERT_NE(RbTree_Insert(&tree, k.c_str(), i), nullptr);
  }
  for (int i = 0; i < 200; i += 3) {
    std::string k = "/k/" + std::to_string(i) + "/";
    RbTree_Remove(&tree, RbTree_Find(&tree, k.c_str()));
  }
  auto before = Walk(&tree);
  // The header's position is kept as an offset, the only form that still means something once the
  // bytes are elsewhere.
  VmdbOffset headerOffset = VmdbHeapOffset(&a, tree.header);

  memcpy(heapB->bytes, heapA->bytes, sizeof heapA->bytes);
  // Overwrites the old buffer so that a leftover absolute pointer would read garbage rather than
  // happen to work.
  memset(heapA->bytes, 0xee, sizeof heapA->bytes);
  RbTree moved{};
  moved.allocator = a;
  // Only the base changes. The allocation functions still refer to the first heap, so the moved
  // tree may be read but not added to.
  moved.allocator.base = reinterpret_cast<uintptr_t>(heapB->bytes);
  moved.header = VmdbHeapPtr(&moved.allocator, headerOffset);
  CheckTree(&moved);
  EXPECT_EQ(Walk(&moved), before);
  EXPECT_NE(RbTree_Find(&moved, "/k/1/"), nullptr);
  EXPECT_EQ(RbTree_Find(&moved, "/k/3/"), nullptr);
  gBump = nullptr;
}

TEST(RbTree, FailedAllocationsLeaveNothingBehind) {
  FailingAllocator fa;
  ForEachAllocationFailure(fa, [](const VmdbAllocator *a, long n) {
    RbTree *tree = RbTree_CreateWithAllocator(a);
    if (tree == nullptr) {
      // Giving up is acceptable only when a failure was requested; with n equal to 0 the call has
      // to succeed.
      EXPECT_NE(n, 0);
      return;
    }
    RbTree_Destroy(tree);
  });
  ForEachAllocationFailure(fa, [](const VmdbAllocator *a, long n) {
    RbTree h{};
    h.allocator = *a;
    if (!RbTree_InitHeader(&h)) {
      EXPECT_NE(n, 0);
      EXPECT_EQ(h.header, nullptr);
      return;
    }
    // This handle lives on the stack, so Destroy must release the tree's memory without freeing
    // the handle.
    RbTree_Destroy(&h);
  });

  // Inserts into a populated tree: a failed one changes nothing.
  RbTree *tree = RbTree_CreateWithAllocator(fa.Get());
  for (const char *k : {"d", "b", "f", "a", "c"}) RbTree_Insert(tree, k, 1);
  auto before = Walk(tree);
  // All passes share one tree. A failed insert has to leave the nodes and links as they were, and
  // a successful one is undone, so each pass starts from the same five keys.
  ForEachAllocationFailure(fa, [&](const VmdbAllocator *, long n) {
    RbTreeNode *node = RbTree_Insert(tree, "e", 9);
    if (node == nullptr) {
      EXPECT_NE(n, 0);
      EXPECT_EQ(Walk(tree), before);
      CheckTree(tree);
      return;
    }
    RbTree_Remove(tree, node);
  });
  RbTree_Destroy(tree);
  EXPECT_EQ(fa.Live(), 0u);
}

}  // namespace
