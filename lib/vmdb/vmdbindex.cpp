#include "vmdb/vmdbindex.h"

#include <cstring>

#include "misc/fatal.h"

namespace {

// A removed slot: probing goes on past it, an insert may take it.
constexpr VmdbOffset kIndexGone = 1;
constexpr uint32_t kFirstCapacity = 64;
// Old slots visited per change while the index grows. A growth starts with
// at most half the new table in use; at eight slots a change the old table
// is empty before a quarter more can be added, so the new table never has
// to grow while the old one is still being emptied.
constexpr uint32_t kMovesPerChange = 8;

bool PowerOfTwo(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

VmdbIndexSlot *SlotsAt(const VmdbAllocator *a, VmdbOffset slots) {
  return VmdbHeapPtr<VmdbIndexSlot>(a, slots);
}

const char *KeyOf(const VmdbAllocator *a, VmdbOffset node) {
  return VmdbHeapPtr<const char>(a, VmdbHeapPtr<RbTreeNode>(a, node)->key);
}

// What every operation relies on: probing ends because at most three
// quarters of the table are in use, entries still to move counted (they
// will all come). A table shared with other processes could be damaged
// elsewhere; nothing else stops a probe.
void CheckShape(const VmdbIndexHeader *index) {
  ASSERT(PowerOfTwo(index->capacity));
  ASSERT(4 * (static_cast<uint64_t>(index->live) + index->gone + index->oldLive) <=
         3 * static_cast<uint64_t>(index->capacity));
  ASSERT(index->oldCapacity == 0 ||
         (PowerOfTwo(index->oldCapacity) && index->oldLive < index->oldCapacity &&
          index->moved < index->oldCapacity));
}

// The slot of the live entry for key in one table, or null.
VmdbIndexSlot *Lookup(const VmdbAllocator *a, VmdbIndexSlot *slots, uint32_t capacity,
                      const char *key, uint32_t hash) {
  uint32_t mask = capacity - 1;
  uint32_t i = hash & mask;
  for (uint32_t probes = 0; probes < capacity; ++probes, i = (i + 1) & mask) {
    VmdbIndexSlot &s = slots[i];
    if (s.node == 0) return nullptr;
    if (s.hash == hash && s.node != kIndexGone && strcmp(KeyOf(a, s.node), key) == 0) return &s;
  }
  NOT_REACHED();  // no empty slot: the load bound does not hold
}

// Takes the entry of a node out of one table; false when it is not there.
bool Remove(VmdbIndexSlot *slots, uint32_t capacity, uint32_t hash, VmdbOffset node) {
  uint32_t mask = capacity - 1;
  uint32_t i = hash & mask;
  for (uint32_t probes = 0; probes < capacity; ++probes, i = (i + 1) & mask) {
    if (slots[i].node == 0) return false;
    if (slots[i].node == node) {
      slots[i].node = kIndexGone;
      return true;
    }
  }
  NOT_REACHED();
}

// The first free slot (empty or removed) on a hash's probe path.
VmdbIndexSlot *FreeSlot(VmdbIndexSlot *slots, uint32_t capacity, uint32_t hash) {
  uint32_t mask = capacity - 1;
  uint32_t i = hash & mask;
  for (uint32_t probes = 0; probes < capacity; ++probes, i = (i + 1) & mask) {
    if (slots[i].node <= kIndexGone) return &slots[i];
  }
  NOT_REACHED();
}

void FreeOld(const VmdbAllocator *a, VmdbIndexHeader *index) {
  VmdbIndexSlot *old = SlotsAt(a, index->oldSlots);
  if (old != nullptr) a->free(a, old);
  index->oldSlots = 0;
  index->oldCapacity = 0;
  index->oldLive = 0;
  index->moved = 0;
}

// Moves the entries of up to budget old slots into the table; frees the
// old table once it holds nothing. Moved slots are marked removed, not
// emptied, so that the probes of entries not yet moved still reach them.
void MoveSome(const VmdbAllocator *a, VmdbIndexHeader *index, uint32_t budget) {
  if (index->oldCapacity == 0) return;
  VmdbIndexSlot *old = SlotsAt(a, index->oldSlots);
  VmdbIndexSlot *slots = SlotsAt(a, index->slots);
  for (; budget > 0 && index->oldLive > 0; --budget) {
    // A live entry lies at or after the next slot to visit.
    ASSERT(index->moved < index->oldCapacity);
    VmdbIndexSlot &s = old[index->moved++];
    if (s.node <= kIndexGone) continue;
    VmdbIndexSlot *to = FreeSlot(slots, index->capacity, s.hash);
    if (to->node == kIndexGone) index->gone--;
    *to = s;
    s.node = kIndexGone;
    index->live++;
    index->oldLive--;
  }
  if (index->oldLive == 0) FreeOld(a, index);
}

// Starts moving the entries into a fresh table with room for twice them
// (one more counted); false when out of memory (nothing changed).
bool Grow(const VmdbAllocator *a, VmdbIndexHeader *index) {
  // Cannot happen at the pace above; should it, the move ends here.
  MoveSome(a, index, UINT32_MAX);
  uint32_t capacity = index->capacity;
  while (4 * (static_cast<uint64_t>(index->live) + 1) > 2 * static_cast<uint64_t>(capacity)) {
    capacity *= 2;
  }
  auto *fresh = static_cast<VmdbIndexSlot *>(a->calloc(a, capacity, sizeof(VmdbIndexSlot)));
  if (fresh == nullptr) return false;
  index->oldSlots = index->slots;
  index->oldCapacity = index->capacity;
  index->oldLive = index->live;
  index->moved = 0;
  index->slots = VmdbHeapOffset(a, fresh);
  index->capacity = capacity;
  index->live = 0;
  index->gone = 0;
  if (index->oldLive == 0) FreeOld(a, index);
  return true;
}

uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void Round() {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  }
  void Absorb(uint64_t m) {
    v3 ^= m;
    Round();
    v0 ^= m;
  }
};

// The last bytes of a key (fewer than eight), first byte lowest.
uint64_t LoadTail(const char *p, size_t n) {
  uint64_t w = 0;
  for (size_t i = 0; i < n; ++i) w |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return w;
}

}  // namespace

// SipHash with one round per word and three at the end: a keyed function
// whose outputs cannot be steered without the key, at a few cycles a byte.
uint32_t VmdbIndex_HashBytes(const VmdbIndexSeed *seed, const char *key, size_t length) {
  SipState s{seed->k0 ^ 0x736f6d6570736575ull, seed->k1 ^ 0x646f72616e646f6dull,
             seed->k0 ^ 0x6c7967656e657261ull, seed->k1 ^ 0x7465646279746573ull};
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    // Words in the host's order: every process sharing a heap runs on the
    // one machine.
    uint64_t w;
    memcpy(&w, key + i, 8);
    s.Absorb(w);
  }
  s.Absorb(LoadTail(key + i, length - i) | static_cast<uint64_t>(length) << 56);
  s.v2 ^= 0xff;
  s.Round();
  s.Round();
  s.Round();
  return static_cast<uint32_t>(s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
}

uint32_t VmdbIndex_Hash(const VmdbIndexSeed *seed, const char *key) {
  return VmdbIndex_HashBytes(seed, key, strlen(key));
}

VmdbIndexHeader *VmdbIndex_New(const VmdbAllocator *a) {
  auto *index = static_cast<VmdbIndexHeader *>(a->calloc(a, 1, sizeof(VmdbIndexHeader)));
  if (index == nullptr) return nullptr;
  auto *slots = static_cast<VmdbIndexSlot *>(a->calloc(a, kFirstCapacity, sizeof(VmdbIndexSlot)));
  if (slots == nullptr) {
    a->free(a, index);
    return nullptr;
  }
  index->slots = VmdbHeapOffset(a, slots);
  index->capacity = kFirstCapacity;
  return index;
}

void VmdbIndex_Destroy(const VmdbAllocator *a, VmdbIndexHeader *index) {
  if (index == nullptr) return;
  FreeOld(a, index);
  VmdbIndexSlot *slots = SlotsAt(a, index->slots);
  if (slots != nullptr) a->free(a, slots);
  a->free(a, index);
}

RbTreeNode *VmdbIndex_Find(const VmdbAllocator *a, const VmdbIndexHeader *index, const char *key,
                           uint32_t hash) {
  CheckShape(index);
  VmdbIndexSlot *s = Lookup(a, SlotsAt(a, index->slots), index->capacity, key, hash);
  if (s == nullptr && index->oldCapacity != 0) {
    s = Lookup(a, SlotsAt(a, index->oldSlots), index->oldCapacity, key, hash);
  }
  return s != nullptr ? VmdbHeapPtr<RbTreeNode>(a, s->node) : nullptr;
}

bool VmdbIndex_Add(const VmdbAllocator *a, VmdbIndexHeader *index, uint32_t hash,
                   const RbTreeNode *node) {
  CheckShape(index);
  MoveSome(a, index, kMovesPerChange);
  if (4 * (static_cast<uint64_t>(index->live) + index->gone + index->oldLive + 1) >
          3 * static_cast<uint64_t>(index->capacity) &&
      !Grow(a, index)) {
    return false;
  }
  VmdbOffset offset = VmdbHeapOffset(a, node);
  // One entry per key: callers look a key up before they enter it.
  ASSERT(VmdbIndex_Find(a, index, KeyOf(a, offset), hash) == nullptr);
  VmdbIndexSlot *to = FreeSlot(SlotsAt(a, index->slots), index->capacity, hash);
  if (to->node == kIndexGone) index->gone--;
  to->hash = hash;
  to->node = offset;
  index->live++;
  return true;
}

void VmdbIndex_Drop(const VmdbAllocator *a, VmdbIndexHeader *index, uint32_t hash,
                    const RbTreeNode *node) {
  CheckShape(index);
  VmdbOffset target = VmdbHeapOffset(a, node);
  if (Remove(SlotsAt(a, index->slots), index->capacity, hash, target)) {
    index->live--;
    index->gone++;
  } else if (index->oldCapacity != 0 &&
             Remove(SlotsAt(a, index->oldSlots), index->oldCapacity, hash, target)) {
    index->oldLive--;
  }
  MoveSome(a, index, kMovesPerChange);
}

void VmdbIndex_Clear(const VmdbAllocator *a, VmdbIndexHeader *index) {
  FreeOld(a, index);
  memset(SlotsAt(a, index->slots), 0, sizeof(VmdbIndexSlot) * index->capacity);
  index->live = 0;
  index->gone = 0;
}

const char *VmdbIndex_Disagreement(const VmdbAllocator *a, const VmdbIndexHeader *index,
                                   const RbTree *tree, const VmdbIndexSeed *seed) {
  if (!PowerOfTwo(index->capacity)) return "the capacity is not a power of two";
  if (4 * (static_cast<uint64_t>(index->live) + index->gone + index->oldLive) >
      3 * static_cast<uint64_t>(index->capacity)) {
    return "more than three quarters of the table are in use";
  }
  uint32_t live = 0, gone = 0;
  const VmdbIndexSlot *slots = SlotsAt(a, index->slots);
  for (uint32_t i = 0; i < index->capacity; ++i) {
    if (slots[i].node == kIndexGone) gone++;
    else if (slots[i].node != 0) live++;
  }
  if (live != index->live || gone != index->gone) return "the counts are not those of the slots";
  if (index->oldCapacity != 0) {
    if (!PowerOfTwo(index->oldCapacity) || index->moved >= index->oldCapacity) {
      return "the table being emptied is out of shape";
    }
    const VmdbIndexSlot *old = SlotsAt(a, index->oldSlots);
    uint32_t oldLive = 0;
    for (uint32_t i = 0; i < index->oldCapacity; ++i) {
      if (old[i].node <= kIndexGone) continue;
      if (i < index->moved) return "an entry was left behind in the table being emptied";
      oldLive++;
    }
    if (oldLive != index->oldLive || oldLive == 0) {
      return "the counts are not those of the table being emptied";
    }
  } else if (index->oldLive != 0 || index->oldSlots != 0) {
    return "entries are counted in a table that is not there";
  }
  // With as many entries as tree nodes, every node found at its own entry
  // leaves no entry over: none stale, none twice.
  if (static_cast<int64_t>(index->live) + index->oldLive != RbTree_Count(tree)) {
    return "the index and its tree hold different numbers of keys";
  }
  for (RbTreeNode *n = RbTree_First(tree); n != nullptr; n = RbTree_Next(tree, n)) {
    const char *key = RbTree_Key(tree, n);
    if (VmdbIndex_Find(a, index, key, VmdbIndex_Hash(seed, key)) != n) {
      return "a node of the tree is not found under the hash of its key";
    }
  }
  return nullptr;
}
