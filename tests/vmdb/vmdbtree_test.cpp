#include "vmdb/vmdbtree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/failing_alloc.h"

namespace {

// Node data is a bit set of arguments; inserting the bit kFailBit fails, and
// so does any insert once gFailAfter more inserts have been made.
constexpr uintptr_t kFailBit = 1u << 20;
long gFailAfter = -1;

bool InsertBit(VmdbContainerHandle *, uintptr_t data, uintptr_t arg, uintptr_t *out) {
  if (arg == kFailBit) return false;
  if (gFailAfter == 0) return false;
  if (gFailAfter > 0) --gFailAfter;
  *out = data | arg;
  return true;
}

bool RemoveBit(VmdbContainerHandle *, uintptr_t data, uintptr_t arg, uintptr_t *out) {
  if ((data & arg) == 0) return false;
  *out = data & ~arg;
  return true;
}

bool CopyBits(VmdbContainerHandle *, uintptr_t data, uintptr_t *out) {
  *out = data;
  return true;
}

PathTreeOps MakeOps(const VmdbAllocator *a) {
  PathTreeOps ops{};
  ops.handle.allocator = *a;
  EXPECT_TRUE(PathTree_InitHeader(&ops.handle, '/', 0, 2, 2));
  ops.copy = CopyBits;
  ops.insert = InsertBit;
  ops.remove = RemoveBit;
  return ops;
}

PathTreeOps MakeOps() {
  VmdbAllocator a;
  VmdbAllocator_InitProcessHeap(&a);
  return MakeOps(&a);
}

// name(count)[data]{children} for the whole tree.
std::string Dump(const PathTree *t, const PathTreeNode *n) {
  std::string s = std::string(PathTree_NodeName(t, n)) + "(" +
                  std::to_string(PathTree_NodeSubtreeCount(t, n)) + ")";
  if (PathTree_NodeData(t, n) != 0) s += "[" + std::to_string(PathTree_NodeData(t, n)) + "]";
  int c = PathTree_ChildCount(t, n);
  if (c > 0) {
    s += "{";
    for (int i = 0; i < c; ++i) {
      const PathTreeNode *child = PathTree_Child(t, n, i);
      EXPECT_EQ(PathTree_Parent(t, child), n);
      s += (i ? " " : "") + Dump(t, child);
    }
    s += "}";
  }
  return s;
}
std::string Dump(const PathTree *t) { return Dump(t, PathTree_Root(t)); }

uintptr_t DataAt(const PathTree *t, const char *path) {
  PathTreeNode *n = PathTree_Find(t, path);
  return n == nullptr ? ~uintptr_t{0} : PathTree_NodeData(t, n);
}

TEST(PathTree, PatternInsertReachesEveryElement) {
  PathTreeOps ops = MakeOps();
  PathTree *t = &ops.handle;
  ASSERT_NE(PathTree_Insert(&ops, "/a/#1/", 4), nullptr);
  ASSERT_NE(PathTree_Insert(&ops, "/a/#2/", 4), nullptr);
  int before = PathTree_NodeSubtreeCount(t, PathTree_Root(t));
  PathTreeNode *n = PathTree_Insert(&ops, "/a/#/b/", 1);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n, PathTree_Find(t, "/a/#/b/"));
  EXPECT_EQ(PathTree_NodeSubtreeCount(t, PathTree_Root(t)), before + 3);
  EXPECT_EQ(DataAt(t, "/a/#1/b/"), 1u);
  EXPECT_EQ(DataAt(t, "/a/#2/b/"), 1u);

  // A new element starts as a copy of its pattern's subtree.
  ASSERT_NE(PathTree_Insert(&ops, "/a/#3/x/", 2), nullptr);
  EXPECT_EQ(DataAt(t, "/a/#3/b/"), 1u);
  EXPECT_EQ(DataAt(t, "/a/#3/x/"), 2u);
  // "##" elements are not elements of "#".
  ASSERT_NE(PathTree_Insert(&ops, "/a/##7/", 8), nullptr);
  EXPECT_EQ(PathTree_Find(t, "/a/##7/b/"), nullptr);
  EXPECT_EQ(PathTree_NodeSubtreeCount(t, PathTree_Root(t)), 8);
  EXPECT_EQ(PathTree_NodeCount(t), 11);

  // Taking it out of the pattern takes it out of every element; #1 and #2
  // keep their own data, #3 its x.
  ASSERT_TRUE(PathTree_Remove(&ops, "/a/#/b/", 1));
  EXPECT_EQ(Dump(t), "(4){a(4){##7(1)[8] #1(1)[4] #2(1)[4] #3(1){x(1)[2]}}}");

  // An element left holding only copies of its pattern goes.
  ASSERT_NE(PathTree_Insert(&ops, "/a/#/b/", 1), nullptr);
  ASSERT_TRUE(PathTree_Remove(&ops, "/a/#3/x/", 2));
  EXPECT_EQ(PathTree_Find(t, "/a/#3/"), nullptr);
  EXPECT_NE(PathTree_Find(t, "/a/#1/b/"), nullptr);
  PathTree_Destroy(t);
}

TEST(PathTree, LookupFollowsPatterns) {
  PathTreeOps ops = MakeOps();
  PathTree *t = &ops.handle;
  ASSERT_NE(PathTree_Insert(&ops, "/a/#/b/", 1), nullptr);
  bool exact = false;
  EXPECT_EQ(PathTree_Lookup(t, "/a/#9/b/", &exact), PathTree_Find(t, "/a/#/b/"));
  EXPECT_TRUE(exact);
  EXPECT_EQ(PathTree_Lookup(t, "/a/zz/", &exact), PathTree_Find(t, "/a/"));
  EXPECT_FALSE(exact);
  EXPECT_EQ(PathTree_Lookup(t, "/a/##9/b/", &exact), PathTree_Find(t, "/a/"));
  EXPECT_FALSE(exact);
  EXPECT_EQ(PathTree_Lookup(t, "/", &exact), PathTree_Root(t));
  EXPECT_TRUE(exact);
  // An empty component ends the walk.
  EXPECT_EQ(PathTree_Find(t, "/a//b/"), PathTree_Find(t, "/a/"));
  PathTree_Destroy(t);
}

TEST(PathTree, PlainOperations) {
  PathTree *t = PathTree_Create('.', 0, 1, 1);
  PathTreeNode *n = PathTree_FindOrCreate(t, ".x.y.z", 5);
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(PathTree_NodeName(t, n), "z");
  EXPECT_EQ(PathTree_Find(t, ".x.y.z"), n);
  EXPECT_EQ(PathTree_FindOrCreate(t, ".x.y.z", 6), n);
  EXPECT_EQ(PathTree_NodeData(t, n), 6u);
  EXPECT_EQ(PathTree_NodeCount(t), 3);
  // Two children of one name may coexist; a lookup finds one of them.
  PathTreeNode *x = PathTree_Find(t, ".x");
  PathTreeNode *twin = PathTree_AddChild(t, x, "y", 7);
  ASSERT_NE(twin, nullptr);
  EXPECT_EQ(PathTree_ChildCount(t, x), 2);
  PathTreeNode *found = PathTree_FindChild(t, x, "y");
  EXPECT_TRUE(found == twin || found == PathTree_Parent(t, n));
  PathTree_RemoveChild(t, twin);
  EXPECT_EQ(PathTree_ChildCount(t, x), 1);
  EXPECT_EQ(PathTree_Find(t, ".x.y.z"), n);
  PathTree_Clear(t);
  EXPECT_EQ(PathTree_NodeCount(t), 0);
  EXPECT_EQ(PathTree_ChildCount(t, PathTree_Root(t)), 0);
  EXPECT_EQ(PathTree_Find(t, ".x"), nullptr);
  PathTree_Destroy(t);
}

// A failed insert frees only what it made: an existing node at the end of
// the path keeps its data and its subtree.
TEST(PathTree, FailedInsertKeepsExistingNodes) {
  PathTreeOps ops = MakeOps();
  PathTree *t = &ops.handle;
  ASSERT_NE(PathTree_Insert(&ops, "/a/b/", 1), nullptr);
  ASSERT_NE(PathTree_Insert(&ops, "/a/b/c/", 2), nullptr);
  std::string before = Dump(t);
  EXPECT_EQ(PathTree_Insert(&ops, "/a/b/", kFailBit), nullptr);
  EXPECT_EQ(Dump(t), before);
  EXPECT_EQ(PathTree_Insert(&ops, "/a/b/new/deeper/", kFailBit), nullptr);
  EXPECT_EQ(Dump(t), before);
  EXPECT_EQ(PathTree_NodeCount(t), 3);
  PathTree_Destroy(t);
}

// A failure part way through a pattern's elements takes back the elements
// already served.
TEST(PathTree, FailedPatternInsertTakesBackEveryElement) {
  PathTreeOps ops = MakeOps();
  PathTree *t = &ops.handle;
  for (const char *p : {"/a/#1/", "/a/#2/", "/a/#3/q/", "/a/#/z/"}) {
    ASSERT_NE(PathTree_Insert(&ops, p, 4), nullptr);
  }
  std::string before = Dump(t);
  // Four inserts serve the path: #1, #2 and #3, then the pattern itself.
  for (long after = 0; after < 4; ++after) {
    gFailAfter = after;
    EXPECT_EQ(PathTree_Insert(&ops, "/a/#/q/", 1), nullptr) << after;
    EXPECT_EQ(Dump(t), before) << after;
  }
  gFailAfter = -1;
  ASSERT_NE(PathTree_Insert(&ops, "/a/#/q/", 1), nullptr);
  EXPECT_EQ(DataAt(t, "/a/#3/q/"), 5u);
  PathTree_Destroy(t);
}

// A heap whose base is its buffer: offsets stored in it stay valid when the
// buffer is copied elsewhere and read through another base. Each block keeps
// its size in front so that realloc can copy it.
struct BumpHeap {
  alignas(16) unsigned char bytes[1 << 16];
  size_t used = 16;  // offset 0 stays free to mean none
};
BumpHeap *gBump;
void *BumpAlloc(const VmdbAllocator *, size_t size) {
  size_t need = 16 + ((size + 15) & ~size_t{15});
  if (gBump->used + need > sizeof gBump->bytes) return nullptr;
  unsigned char *p = gBump->bytes + gBump->used;
  memcpy(p, &size, sizeof size);
  gBump->used += need;
  return p + 16;
}
void *BumpCalloc(const VmdbAllocator *a, size_t n, size_t size) {
  void *p = BumpAlloc(a, n * size);
  if (p != nullptr) memset(p, 0, n * size);
  return p;
}
void *BumpRealloc(const VmdbAllocator *a, void *old, size_t size) {
  void *p = BumpAlloc(a, size);
  if (p != nullptr && old != nullptr) {
    size_t oldSize;
    memcpy(&oldSize, static_cast<unsigned char *>(old) - 16, sizeof oldSize);
    memcpy(p, old, oldSize < size ? oldSize : size);
  }
  return p;
}
void BumpFree(const VmdbAllocator *, void *) {}

TEST(PathTree, WorksAtAnyHeapBase) {
  auto heapA = std::make_unique<BumpHeap>();
  auto heapB = std::make_unique<BumpHeap>();
  gBump = heapA.get();
  VmdbAllocator a{BumpAlloc, BumpCalloc, BumpRealloc, BumpFree,
                  reinterpret_cast<uintptr_t>(heapA->bytes), nullptr};
  PathTreeOps ops = MakeOps(&a);
  for (const char *p : {"/vm/#/state/", "/vm/#1/", "/vm/#2/cfg/", "/host/a/", "/host/b/"}) {
    ASSERT_NE(PathTree_Insert(&ops, p, 1), nullptr);
  }
  std::string before = Dump(&ops.handle);
  VmdbOffset header = VmdbHeapOffset(&a, ops.handle.header);

  memcpy(heapB->bytes, heapA->bytes, sizeof heapA->bytes);
  memset(heapA->bytes, 0xee, sizeof heapA->bytes);
  PathTree moved{};
  moved.allocator = a;
  moved.allocator.base = reinterpret_cast<uintptr_t>(heapB->bytes);
  moved.header = VmdbHeapPtr(&moved.allocator, header);
  EXPECT_EQ(Dump(&moved), before);
  bool exact;
  EXPECT_EQ(PathTree_Lookup(&moved, "/vm/#9/state/", &exact), PathTree_Find(&moved, "/vm/#/state/"));
  EXPECT_TRUE(exact);
  EXPECT_NE(PathTree_Find(&moved, "/vm/#2/state/"), nullptr);
  gBump = nullptr;
}

TEST(PathTree, FailedAllocationsLeaveNothingBehind) {
  FailingAllocator fa;
  // Construction.
  ForEachAllocationFailure(fa, [](const VmdbAllocator *a, long n) {
    PathTree *t = PathTree_CreateWithAllocator(a, '/', 0, 2, 2);
    if (t == nullptr) {
      EXPECT_NE(n, 0);
      return;
    }
    PathTree_Destroy(t);
  });
  // Inserts that copy a pattern subtree, make nodes and child arrays and
  // serve existing elements, failing at each allocation in turn.
  for (const char *path : {"/a/#5/c/#/d/", "/a/#/e/f/", "/n/m/"}) {
    for (long n = 1;; ++n) {
      PathTreeOps ops = MakeOps(fa.Get());
      PathTree *t = &ops.handle;
      for (const char *p : {"/a/#/b/", "/a/#1/", "/a/#2/x/", "/x/y/"}) {
        ASSERT_NE(PathTree_Insert(&ops, p, 2), nullptr);
      }
      std::string before = Dump(t);
      int nodes = PathTree_NodeCount(t);
      fa.FailAt(n);
      PathTreeNode *node = PathTree_Insert(&ops, path, 1);
      bool failed = fa.Failed();
      fa.FailAt(0);
      if (!failed) {
        EXPECT_NE(node, nullptr);
        PathTree_Destroy(t);
        break;
      }
      EXPECT_EQ(node, nullptr) << path << " failing at " << n;
      EXPECT_EQ(Dump(t), before) << path << " failing at " << n;
      EXPECT_EQ(PathTree_NodeCount(t), nodes);
      PathTree_Destroy(t);
      ASSERT_EQ(fa.Live(), 0u) << path << " failing at " << n;
    }
  }
}

}  // namespace
