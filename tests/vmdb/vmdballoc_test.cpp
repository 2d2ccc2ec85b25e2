/*
 * Tests a heap that lives inside one caller-supplied buffer, the allocator record that wraps it or
 * the process heap, and the records stored through that allocator. The heap tests lay out a fresh
 * buffer, allocate and free in a chosen order, and then have CheckHeap walk the raw bytes, so the
 * block format itself is checked as well as the returned pointers. The record tests run each
 * constructor with its allocations failing one at a time and compare the count of live blocks.
 * Links inside the heap are offsets from its start, so a heap must be initialised or adopted
 * before anything in it can be resolved.
 */
#include "vmdb/vmdballoc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "support/failing_alloc.h"
#include "support/panic_observe.h"
#include "vmdb/rbtree.h"
#include "vmdb/vmdbmutex.h"

namespace {

constexpr uint32_t kNone = VMDB_SHARED_HEAP_NONE;

// A copy of what the walk saw of one block. It stays readable after the heap changes, but tells
// nothing about the heap from then on.
struct BlockView {
  uint32_t offset;
  uint32_t size;
  bool free;
};

const VmdbSharedHeapBlock *BlockAt(const void *heap, uint32_t offset) {
  return reinterpret_cast<const VmdbSharedHeapBlock *>(static_cast<const char *>(heap) + offset);
}

// Turns a payload pointer back into the offset of its block: the 16-byte block header sits
// directly before the payload. The first payload of a heap is at byte 32, which gives block offset
// 16.
uint32_t OffsetOf(const void *heap, const void *payload) {
  return static_cast<uint32_t>(static_cast<const char *>(payload) - static_cast<const char *>(heap)) - 16;
}

// Walks the heap and checks every invariant of its format: blocks tile it
// without gaps, previous sizes match, the free list is doubly linked and
// holds exactly the free blocks, and no two free blocks are neighbours.
std::vector<BlockView> CheckHeap(const void *heap) {
  const auto *h = static_cast<const VmdbSharedHeapHeader *>(heap);
  std::vector<BlockView> blocks;
  uint32_t prevSize = 0;
  bool prevFree = false;
  size_t freeCount = 0;
  // The heap header takes the first 16 bytes, so the first block starts at offset 16 and has 0 as
  // its previous size.
  for (uint32_t off = 16; off < h->totalSize;) {
    const VmdbSharedHeapBlock *b = BlockAt(heap, off);
    EXPECT_GE(b->size, 16u) << "block at " << off;
    EXPECT_EQ(prevSize, b->prevSize) << "block at " << off;
    // A block in use has both links at 0. A free block never does, because offset 0 is the heap
    // header and the ends of the list hold kNone, so even the only free block has non-zero links.
    bool isFree = b->next != 0 || b->prev != 0;
    EXPECT_FALSE(isFree && prevFree) << "two free neighbours at " << off;
    blocks.push_back({off, b->size, isFree});
    freeCount += isFree;
    prevSize = b->size;
    prevFree = isFree;
    // The EXPECT above does not stop the walk, and a block of size 0 would keep the offset in
    // place forever.
    if (b->size < 16) return blocks;
    off += b->size;
    EXPECT_LE(off, h->totalSize);
  }
  size_t listed = 0;
  uint32_t back = kNone;
  // The bound on the count ends the walk on a list that loops back: it stops after one entry more
  // than there are free blocks, and the comparison after the loop then fails.
  for (uint32_t off = h->firstFree; off != kNone && listed <= freeCount; off = BlockAt(heap, off)->next) {
    const VmdbSharedHeapBlock *b = BlockAt(heap, off);
    EXPECT_EQ(back, b->prev) << "free block at " << off;
    bool known = false;
    for (const auto &v : blocks) known |= v.offset == off && v.free;
    EXPECT_TRUE(known) << "listed block at " << off << " is not a free block";
    back = off;
    ++listed;
  }
  EXPECT_EQ(freeCount, listed);
  return blocks;
}

// Owns the buffer the heap is laid out in. A second Init in the same test refills that buffer and
// may move it, so pointers taken from the earlier heap are dead.
class SharedHeapTest : public ::testing::Test {
 protected:
  void Init(uint32_t size) {
    // The 0xAB fill shows up code that counts on zeroed memory. The heap is told of only the first
    // size bytes; the 64 after them lie outside it.
    mem_.assign(size + 64, 0xAB);
    heap_ = mem_.data();
    // A failed ASSERT here returns from Init only, so the calling test would still go on.
    ASSERT_EQ(0, VmdbSharedHeap_Init(heap_, size));
  }
  std::vector<unsigned char> mem_;
  void *heap_ = nullptr;
};

TEST_F(SharedHeapTest, SmallestHeapAndRefusal) {
  // 33 bytes less the 16 of the heap header leave a block of 17, which is its own 16-byte header
  // and one byte of payload.
  Init(33);
  auto blocks = CheckHeap(heap_);
  ASSERT_EQ(1u, blocks.size());
  EXPECT_EQ(17u, blocks[0].size);
  // One byte of capacity, and requests are rounded up to 8.
  EXPECT_EQ(nullptr, VmdbSharedHeapAlloc(heap_, 1));
  Init(36);
  EXPECT_EQ(nullptr, VmdbSharedHeapAlloc(heap_, 1));  // 4 bytes of capacity
  // The smallest heap that can serve a request: 40 - 16 leaves a block of 24, so 8 bytes of
  // payload, which one rounded-up request uses up completely.
  Init(40);
  void *p = VmdbSharedHeapAlloc(heap_, 1);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(nullptr, VmdbSharedHeapAlloc(heap_, 1));
  VmdbSharedHeapFree(heap_, p);

  std::vector<unsigned char> small(32, 0x5A);
  // 32 bytes hold the two headers and no payload, so the heap is refused. The two entry points
  // report it differently, -1 here and 0 from the allocator, and neither may have written to the
  // buffer.
  EXPECT_EQ(-1, VmdbSharedHeap_Init(small.data(), 32));
  VmdbAllocator a;
  EXPECT_EQ(0, VmdbAllocator_InitShared(&a, small.data(), 32, nullptr));
  for (unsigned char c : small) ASSERT_EQ(0x5A, c);
  // Size 0 adopts what is there.
  Init(256);
  void *kept = VmdbSharedHeapAlloc(heap_, 8);
  EXPECT_EQ(1, VmdbAllocator_InitShared(&a, heap_, 0, nullptr));
  // The block in use and the free rest are both still there, so adopting did not format the heap
  // anew.
  EXPECT_EQ(2u, CheckHeap(heap_).size());
  VmdbSharedHeapFree(heap_, kept);
}

TEST_F(SharedHeapTest, SplitOnlyWhenTheRestIsLargerThanAHeader) {
  // Heap of 64: one free block of 48 bytes (32 of payload).
  Init(64);
  // A request for 1 byte rounds up to 8 and needs a block of 24. Taking that from 48 leaves 24,
  // more than a 16-byte header, so the rest becomes a free block of its own.
  void *p = VmdbSharedHeapAlloc(heap_, 1);
  EXPECT_EQ(8u, VmdbSharedHeapCapacity(heap_, p));
  auto blocks = CheckHeap(heap_);
  ASSERT_EQ(2u, blocks.size());
  EXPECT_EQ(24u, blocks[1].size);
  EXPECT_TRUE(blocks[1].free);
  VmdbSharedHeapFree(heap_, p);

  // Heap of 56: a free block of 40; the 16-byte rest stays with the caller.
  Init(56);
  p = VmdbSharedHeapAlloc(heap_, 1);
  // 40 - 24 leaves exactly 16, a header with no payload, so the block is not split and the caller
  // gets all 40 - 16 = 24 bytes.
  EXPECT_EQ(24u, VmdbSharedHeapCapacity(heap_, p));
  EXPECT_EQ(1u, CheckHeap(heap_).size());
  VmdbSharedHeapFree(heap_, p);
  EXPECT_TRUE(CheckHeap(heap_)[0].free);
}

TEST_F(SharedHeapTest, OfTheFirstTwoFitsTheLowerWins) {
  Init(4096);
  // Blocks: a b c d e f g, each followed by a separator kept in use.
  std::vector<void *> p;
  // Each block takes 64 + 16 = 80 bytes. The odd-numbered ones stay in use, which keeps the freed
  // even ones from merging into each other.
  for (int i = 0; i < 7; ++i) p.push_back(VmdbSharedHeapAlloc(heap_, 64));
  void *tail = VmdbSharedHeapAlloc(heap_, 3000);
  ASSERT_NE(nullptr, tail);
  // Free list order after these frees (each pushed at the head): p[4] (high),
  // p[2] (lower), p[0] (lowest).
  VmdbSharedHeapFree(heap_, p[0]);
  VmdbSharedHeapFree(heap_, p[2]);
  VmdbSharedHeapFree(heap_, p[4]);
  CheckHeap(heap_);
  void *got = VmdbSharedHeapAlloc(heap_, 64);
  // The search meets p[4] first and p[2] second, and takes the lower of the two. p[0] lies lower
  // still and would fit as well, but the search ends before it, so this is neither plain first fit
  // nor lowest address.
  EXPECT_EQ(p[2], got);
}

TEST_F(SharedHeapTest, FreeMergesBothNeighbours) {
  Init(1024);
  void *a = VmdbSharedHeapAlloc(heap_, 40);
  void *b = VmdbSharedHeapAlloc(heap_, 40);
  void *c = VmdbSharedHeapAlloc(heap_, 40);
  void *rest = VmdbSharedHeapAlloc(heap_, 40);
  VmdbSharedHeapFree(heap_, a);
  VmdbSharedHeapFree(heap_, c);
  // b goes last, when both its neighbours are already free, so this one call has to join three
  // blocks: 3 * (40 + 16) = 168 bytes starting where a did.
  VmdbSharedHeapFree(heap_, b);
  auto blocks = CheckHeap(heap_);
  ASSERT_GE(blocks.size(), 2u);
  EXPECT_EQ(OffsetOf(heap_, a), blocks[0].offset);
  EXPECT_EQ(3u * 56u, blocks[0].size);
  EXPECT_TRUE(blocks[0].free);
  // This block lies between the merged one and the free remainder of the heap, so freeing it
  // leaves a single block that covers everything after the heap header.
  VmdbSharedHeapFree(heap_, rest);
  blocks = CheckHeap(heap_);
  ASSERT_EQ(1u, blocks.size());
  EXPECT_EQ(1024u - 16u, blocks[0].size);
}

TEST_F(SharedHeapTest, Realloc) {
  Init(1024);
  char *p = static_cast<char *>(VmdbSharedHeapAlloc(heap_, 20));
  memcpy(p, "0123456789abcdefghi", 20);
  ASSERT_EQ(24u, VmdbSharedHeapCapacity(heap_, p));
  // 24 is already the capacity of the block, so the pointer stays the same. Shrinking to 8 below
  // does move the data, so a caller must use the returned pointer even when it asks for less.
  EXPECT_EQ(p, VmdbSharedHeapRealloc(heap_, p, 24));
  char *q = static_cast<char *>(VmdbSharedHeapRealloc(heap_, p, 8));
  ASSERT_NE(nullptr, q);
  EXPECT_NE(p, q);
  EXPECT_EQ(0, memcmp(q, "01234567", 8));
  char *r = static_cast<char *>(VmdbSharedHeapRealloc(heap_, q, 100));
  EXPECT_EQ(0, memcmp(r, "01234567", 8));
  // Too large: null, old block kept.
  EXPECT_EQ(nullptr, VmdbSharedHeapRealloc(heap_, r, 5000));
  EXPECT_EQ(0, memcmp(r, "01234567", 8));
  // Size 0 frees the block and returns null, the same result as the failure above, where the old
  // block stayed valid. The single block found next shows that it was freed.
  EXPECT_EQ(nullptr, VmdbSharedHeapRealloc(heap_, r, 0));
  EXPECT_EQ(1u, CheckHeap(heap_).size());
  void *fresh = VmdbSharedHeapRealloc(heap_, nullptr, 10);
  EXPECT_NE(nullptr, fresh);
  VmdbSharedHeapFree(heap_, fresh);
}

TEST_F(SharedHeapTest, RandomAllocFreeKeepsFormatAndContents) {
  const uint32_t kSize = 64 * 1024;
  Init(kSize);
  // The fixed seed makes each run take the same steps, so a step number in a failure message can
  // be reproduced.
  std::mt19937 rng(12345);
  struct Live {
    unsigned char *p;
    size_t n;
    unsigned char fill;
  };
  std::vector<Live> live;
  size_t failures = 0;
  for (int step = 0; step < 20000; ++step) {
    // Slightly more allocations than releases, so the heap fills up over the run and refusals
    // happen.
    bool doAlloc = live.empty() || rng() % 100 < 55;
    if (doAlloc) {
      size_t n = rng() % 4 == 0 ? rng() % 2000 : rng() % 100;
      auto *p = static_cast<unsigned char *>(VmdbSharedHeapAlloc(heap_, n));
      if (p == nullptr) {
        ++failures;
        continue;
      }
      ASSERT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 8);
      ASSERT_GE(VmdbSharedHeapCapacity(heap_, p), n);
      ASSERT_LE(p + n, static_cast<unsigned char *>(heap_) + kSize);
      // Each block is filled with its own byte, which is checked before the block is resized or
      // freed. A write that strays from a neighbour shows up there.
      unsigned char fill = static_cast<unsigned char>(rng());
      memset(p, fill, n);
      live.push_back({p, n, fill});
    } else {
      size_t i = rng() % live.size();
      for (size_t k = 0; k < live[i].n; ++k) {
        ASSERT_EQ(live[i].fill, live[i].p[k]) << "payload overwritten at step " << step;
      }
      if (rng() % 4 == 0) {
        size_t n = rng() % 300 + 1;
        auto *q = static_cast<unsigned char *>(VmdbSharedHeapRealloc(heap_, live[i].p, n));
        // On null the old block is still valid and its entry is left as it was, so its contents
        // are checked again later.
        if (q != nullptr) {
          size_t kept = std::min(n, live[i].n);
          for (size_t k = 0; k < kept; ++k) ASSERT_EQ(live[i].fill, q[k]);
          // Growing leaves the bytes past the old length undefined, so the whole new length is
          // filled again before it is recorded.
          memset(q, live[i].fill, n);
          live[i] = {q, n, live[i].fill};
        }
        continue;
      }
      VmdbSharedHeapFree(heap_, live[i].p);
      // Fills the gap with the last entry, since the order of the live blocks does not matter.
      live[i] = live.back();
      live.pop_back();
    }
    if (step % 500 == 0) CheckHeap(heap_);
  }
  EXPECT_GT(failures, 0u) << "the heap never filled up; fragmentation went untested";
  for (auto &l : live) VmdbSharedHeapFree(heap_, l.p);
  auto blocks = CheckHeap(heap_);
  ASSERT_EQ(1u, blocks.size());
  EXPECT_TRUE(blocks[0].free);
}

TEST_F(SharedHeapTest, AllocatorCallocRefusesOverflow) {
  Init(1024);
  VmdbAllocator a;
  ASSERT_EQ(1, VmdbAllocator_InitShared(&a, heap_, 0, nullptr));
  // 2^62 * 8 wraps to 0 in 64 bits.
  EXPECT_EQ(nullptr, a.calloc(&a, size_t(1) << 62, 8));
  auto *z = static_cast<unsigned char *>(a.calloc(&a, 10, 4));
  // The buffer was filled with 0xAB, so zeros here must have been written by calloc.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(0, z[i]);
  a.free(&a, z);
  a.free(&a, nullptr);
}

TEST_F(SharedHeapTest, ExhaustedAllocatorIsFatal) {
  Init(128);
  VmdbAllocator a;
  ASSERT_EQ(1, VmdbAllocator_InitShared(&a, heap_, 0, nullptr));
  // The wrapped alloc ends the process with status 1 where VmdbSharedHeapAlloc would return null,
  // so callers of alloc get no null to test for. The statement runs in a child process, and the
  // test itself survives.
  EXPECT_EXIT(
      {
        PanicObserve_Start();
        a.alloc(&a, 4000);
      },
      ::testing::ExitedWithCode(1), "Out of memory trying to allocate 4000 bytes.");
}

TEST_F(SharedHeapTest, ThreadsShareAHeapUnderItsLock) {
  Init(256 * 1024);
  VmdbLock lock;
  ASSERT_TRUE(VmdbLock_Init(&lock, nullptr));
  VmdbAllocator a;
  ASSERT_EQ(1, VmdbAllocator_InitShared(&a, heap_, 0, &lock));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&a, t] {
      std::mt19937 rng(t);
      std::vector<std::pair<unsigned char *, size_t>> mine;
      for (int i = 0; i < 3000; ++i) {
        // At most 50 blocks per thread of at most 200 + 16 bytes come to 4 * 50 * 216 = 43200
        // bytes, far below the heap's 262144. That matters because running out would end the
        // process.
        if (mine.size() < 50 && rng() % 2) {
          size_t n = rng() % 200 + 1;
          auto *p = static_cast<unsigned char *>(a.alloc(&a, n));
          // Each thread writes its own value, 1 to 4, so a block handed to two threads at once is
          // noticed when it is checked before its release.
          memset(p, t + 1, n);
          mine.push_back({p, n});
        } else if (!mine.empty()) {
          auto [p, n] = mine.back();
          mine.pop_back();
          for (size_t k = 0; k < n; ++k) ASSERT_EQ(t + 1, p[k]);
          a.free(&a, p);
        }
      }
      for (auto &m : mine) a.free(&a, m.first);
    });
  }
  for (auto &th : threads) th.join();
  // The walk takes no lock, so it has to wait until the threads are joined.
  EXPECT_EQ(1u, CheckHeap(heap_).size());
  VmdbLock_Destroy(&lock);
}

TEST(VmdbHeapRecordsTest, ProcessHeapAndStrings) {
  VmdbAllocator a;
  ASSERT_EQ(1, VmdbAllocator_InitProcessHeap(&a));
  // With base 0 an offset is simply the address, so the same record code serves both the process
  // heap and a shared one.
  EXPECT_EQ(0u, a.base);
  EXPECT_EQ(nullptr, a.lock);
  char *s = VmdbHeapStrdup(&a, "text");
  EXPECT_STREQ("text", s);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s), VmdbHeapOffset(&a, s));
  VmdbHeapFreeOffset(&a, VmdbHeapOffset(&a, s));
  // Offset 0 stands for no string, and freeing it does nothing.
  VmdbHeapFreeOffset(&a, 0);
  EXPECT_EQ(nullptr, VmdbHeapStrdup(&a, nullptr));
  void *r = a.realloc(&a, nullptr, 16);
  EXPECT_EQ(nullptr, a.realloc(&a, r, 0));

  EXPECT_EQ(1, VmdbStrEqual(nullptr, nullptr));
  // Null and the empty string count as equal, in either order.
  EXPECT_EQ(1, VmdbStrEqual(nullptr, ""));
  EXPECT_EQ(1, VmdbStrEqual("", nullptr));
  EXPECT_EQ(1, VmdbStrEqual("a", "a"));
  EXPECT_EQ(0, VmdbStrEqual("a", nullptr));
  EXPECT_EQ(0, VmdbStrEqual("a", "b"));
}

TEST(VmdbHeapRecordsTest, StatementsAndPendingUpdatesUnderEveryFailure) {
  FailingAllocator fa;
  long calls = ForEachAllocationFailure(fa, [](const VmdbAllocator *a, long n) {
    VmdbStatement *s = VmdbStatementNew(a, 1, "/a/b/", "value", 42);
    // The round with n at 0 is the one in which no allocation fails. In the others the constructor
    // must return null after giving back what it had already got, and the free below must accept
    // that null.
    if (n != 0) {
      EXPECT_EQ(nullptr, s);
    } else {
      ASSERT_NE(nullptr, s);
      EXPECT_STREQ("/a/b/", s->path);
      EXPECT_STREQ("value", VmdbHeapPtr<char>(a, s->valueOffset));
      EXPECT_EQ(42u, s->version);
      EXPECT_EQ(0, s->local);
      EXPECT_EQ(0, s->skip);
    }
    VmdbStatementFree(a, s);
  });
  // One allocation each for the record, the path and the value. A change that adds or drops an
  // allocation has to change this number.
  EXPECT_EQ(3, calls);

  calls = ForEachAllocationFailure(fa, [](const VmdbAllocator *a, long n) {
    VmdbPendingUpdate *u = VmdbPendingUpdateNew(a, 2, "v", 7);
    EXPECT_EQ(n == 0, u != nullptr);
    VmdbPendingUpdateFree(a, u);
  });
  EXPECT_EQ(2, calls);

  // An unset value (none) needs no copy.
  VmdbStatement *s = VmdbStatementNew(fa.Get(), 2, "/x/", nullptr, 1);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(0u, s->valueOffset);
  VmdbStatementFree(fa.Get(), s);
  VmdbStatementFree(fa.Get(), nullptr);
  EXPECT_EQ(0u, fa.Live());
}

TEST(VmdbHeapRecordsTest, CallbackKeepsOnlyTheLastChangePerPath) {
  FailingAllocator fa;
  const VmdbAllocator *a = fa.Get();
  VmdbCallback *cb = VmdbCallbackNew(a, 99, VMDB_CB_KEEP_CHANGES);
  ASSERT_NE(nullptr, cb);
  const char *values[] = {"one", "two", "three"};
  for (int i = 0; i < 3; ++i) {
    VmdbStatement *s = VmdbStatementNew(a, 1, "/p/", values[i], i + 1);
    ASSERT_EQ(0, VmdbCallbackRecordUpdate(a, cb, s));
    // The statement is freed right after it is recorded, so the callback must keep copies and not
    // point into it.
    VmdbStatementFree(a, s);
  }
  VmdbStatement *other = VmdbStatementNew(a, 2, "/q/", nullptr, 9);
  ASSERT_EQ(0, VmdbCallbackRecordUpdate(a, cb, other));
  VmdbStatementFree(a, other);
  EXPECT_EQ(1, cb->pending);

  // The callback stores only the offset of its tree. A handle put together from the allocator and
  // the resolved header lets the tree functions work on it.
  VmdbContainerHandle h{};
  h.allocator = *a;
  h.header = VmdbHeapPtr(a, cb->pendingTree);
  // Four recorded changes, but only two paths: the three for /p/ share one node that holds the
  // last value and version.
  ASSERT_EQ(2, RbTree_Count(&h));
  RbTreeNode *node = RbTree_Find(&h, "/p/");
  ASSERT_NE(nullptr, node);
  auto *u = VmdbHeapPtr<VmdbPendingUpdate>(a, node->value);
  EXPECT_STREQ("three", VmdbHeapPtr<char>(a, u->value));
  EXPECT_EQ(3u, u->version);
  VmdbCallbackFree(a, cb);
  EXPECT_EQ(0u, fa.Live());

  // Without flag 2 only the pending flag is set.
  VmdbCallback *plain = VmdbCallbackNew(a, 1, VMDB_CB_BELOW);
  VmdbStatement *s = VmdbStatementNew(a, 1, "/p/", "x", 1);
  EXPECT_EQ(0, VmdbCallbackRecordUpdate(a, plain, s));
  EXPECT_EQ(1, plain->pending);
  EXPECT_EQ(0u, plain->pendingTree);
  VmdbStatementFree(a, s);
  VmdbCallbackFree(a, plain);
  VmdbCallbackFree(a, nullptr);
  EXPECT_EQ(0u, fa.Live());
}

TEST(VmdbHeapRecordsTest, CallbackUnderEveryFailure) {
  FailingAllocator fa;
  ForEachAllocationFailure(fa, [](const VmdbAllocator *a, long n) {
    VmdbCallback *cb = VmdbCallbackNew(a, 5, VMDB_CB_KEEP_CHANGES);
    EXPECT_EQ(n == 0, cb != nullptr);
    VmdbCallbackFree(a, cb);
  });

  // Recording a new path (value copy, update record, key, node) and
  // replacing the value of a recorded one (one copy), each allocation
  // failing in turn, leaves the tree as it was and nothing allocated.
  FailingAllocator &f = fa;
  for (const char *path : {"/new/", "/old/"}) {
    f.FailAt(0);
    const VmdbAllocator *a = f.Get();
    VmdbCallback *cb = VmdbCallbackNew(a, 5, VMDB_CB_KEEP_CHANGES);
    VmdbStatement *first = VmdbStatementNew(a, 1, "/old/", "before", 1);
    ASSERT_EQ(0, VmdbCallbackRecordUpdate(a, cb, first));
    VmdbStatement *s = VmdbStatementNew(a, 1, path, "after", 2);
    // Counted with the callback, its one recorded change and both statements alive. Each round of
    // the loop below rebuilds exactly that state, so the same number must come out after a failed
    // call.
    size_t live = f.Live();
    // The count of calls must cover only the next line, since the loop uses it as the number of
    // allocations to fail one by one.
    f.FailAt(0);
    ASSERT_EQ(0, VmdbCallbackRecordUpdate(a, cb, s));
    long calls = f.Calls();
    ASSERT_GT(calls, 0);
    VmdbCallbackFree(a, cb);
    for (long n = 1; n <= calls; ++n) {
      f.FailAt(0);
      cb = VmdbCallbackNew(a, 5, VMDB_CB_KEEP_CHANGES);
      ASSERT_EQ(0, VmdbCallbackRecordUpdate(a, cb, first));
      f.FailAt(n);
      // -7 is the result for a failed allocation. Each n up to the measured count must give it, so
      // no failure may be swallowed.
      EXPECT_EQ(-7, VmdbCallbackRecordUpdate(a, cb, s)) << path << " failing at " << n;
      EXPECT_EQ(live, f.Live()) << path << " failing at " << n;
      // The tree still holds the earlier change, untouched.
      VmdbContainerHandle h{};
      h.allocator = *a;
      h.header = VmdbHeapPtr(a, cb->pendingTree);
      RbTreeNode *node = RbTree_Find(&h, "/old/");
      ASSERT_NE(nullptr, node);
      EXPECT_STREQ("before",
                   VmdbHeapPtr<char>(a, VmdbHeapPtr<VmdbPendingUpdate>(a, node->value)->value));
      f.FailAt(0);
      VmdbCallbackFree(a, cb);
    }
    VmdbStatementFree(a, first);
    VmdbStatementFree(a, s);
    EXPECT_EQ(0u, f.Live());
  }
}

TEST(VmdbHeapRecordsTest, SchemaInfoCopyOutUnderEveryFailure) {
  FailingAllocator fa;
  const VmdbAllocator *a = fa.Get();
  // A stored descriptor in the heap: strings and the array are offsets.
  VmdbSchemaNode stored{};
  stored.protection = 3;
  stored.type = 4;
  stored.defaultValue = VmdbHeapOffset(a, VmdbHeapStrdup(a, "on"));
  stored.enumCount = 2;
  auto *arr = static_cast<VmdbOffset *>(a->calloc(a, 2, sizeof(VmdbOffset)));
  arr[0] = VmdbHeapOffset(a, VmdbHeapStrdup(a, "on"));
  arr[1] = VmdbHeapOffset(a, VmdbHeapStrdup(a, "off"));
  stored.enumValues = VmdbHeapOffset(a, arr);
  stored.copyRoot = VmdbHeapOffset(a, VmdbHeapStrdup(a, "../src"));
  // Five blocks: the default value, the array, its two strings and the copy root. The descriptor
  // itself is on the stack and is not counted.
  size_t storedBlocks = fa.Live();

  ForEachAllocationFailure(fa, [&stored](const VmdbAllocator *al, long n) {
    VmdbSchemaNodeInfo info;
    // Filled with junk so that a field the copy leaves unset would be seen, above all after a
    // failure, when the free below goes through the same record.
    memset(&info, 0x55, sizeof info);
    int rc = VmdbSchemaInfoCopyOut(al, &stored, &info);
    if (n == 0) {
      ASSERT_EQ(0, rc);
      EXPECT_EQ(3, info.protection);
      EXPECT_EQ(4, info.type);
      EXPECT_STREQ("on", info.defaultValue);
      EXPECT_EQ(nullptr, info.linkTarget);
      ASSERT_EQ(2, info.enumCount);
      EXPECT_STREQ("off", info.enumValues[1]);
      EXPECT_STREQ("../src", info.copyRoot);
      EXPECT_EQ(nullptr, info.copySourceRoot);
    } else {
      EXPECT_EQ(-7, rc);
    }
    VmdbSchemaInfoFree(al, &info);
    // The free also clears the record, and has to do so after a partial copy as well as after a
    // full one.
    EXPECT_EQ(nullptr, info.defaultValue);
    EXPECT_EQ(0, info.enumCount);
  });
  EXPECT_EQ(storedBlocks, fa.Live());
  // The strings go before the array, because their offsets are read from it.
  VmdbHeapFreeOffset(a, arr[0]);
  VmdbHeapFreeOffset(a, arr[1]);
  VmdbHeapFree(a, arr);
  VmdbHeapFreeOffset(a, stored.defaultValue);
  VmdbHeapFreeOffset(a, stored.copyRoot);
}

TEST(VmdbHeapRecordsTest, RecordsInASharedHeapUseOffsets) {
  std::vector<unsigned char> mem(8192);
  VmdbAllocator a;
  ASSERT_EQ(1, VmdbAllocator_InitShared(&a, mem.data(), 8192, nullptr));
  VmdbCallback *cb = VmdbCallbackNew(&a, 1, VMDB_CB_KEEP_CHANGES);
  ASSERT_NE(nullptr, cb);
  // An offset from the start of the heap must be smaller than the heap; a raw address would not be
  // expected to pass.
  EXPECT_LT(cb->pendingTree, 8192u);
  VmdbStatement *s = VmdbStatementNew(&a, 1, "/a/", "v", 3);
  EXPECT_LT(s->pathOffset, 8192u);
  ASSERT_EQ(0, VmdbCallbackRecordUpdate(&a, cb, s));

  // The same heap seen at another address: a copy of the bytes.
  std::vector<unsigned char> moved(mem);
  VmdbAllocator b;
  ASSERT_EQ(1, VmdbAllocator_InitShared(&b, moved.data(), 0, nullptr));
  // The callback lies at the same distance from the start of the copy as from the start of the
  // original heap.
  auto *cbMoved = reinterpret_cast<VmdbCallback *>(moved.data() + (reinterpret_cast<unsigned char *>(cb) - mem.data()));
  VmdbContainerHandle h{};
  h.allocator = b;
  h.header = VmdbHeapPtr(&b, cbMoved->pendingTree);
  RbTreeNode *node = RbTree_Find(&h, "/a/");
  ASSERT_NE(nullptr, node);
  // Two steps, both resolved against the copy's base: the node's value gives the update record,
  // and that record's value gives the string.
  EXPECT_STREQ("v", VmdbHeapPtr<char>(&b, VmdbHeapPtr<VmdbPendingUpdate>(&b, node->value)->value));

  VmdbStatementFree(&a, s);
  VmdbCallbackFree(&a, cb);
  // Everything was given back to the original heap, so it has merged into one block again. The
  // copy is dropped along with its vector.
  EXPECT_EQ(1u, CheckHeap(mem.data()).size());
}

}  // namespace
