#include "vmdb/vmdbindex.h"

#include <cstring>

namespace {

// A removed slot: probing goes on past it, an insert may take it.
constexpr VmdbOffset kIndexGone = 1;
constexpr uint32_t kFirstCapacity = 64;

VmdbIndexSlot *Slots(const VmdbAllocator *a, const VmdbIndexHeader *index) {
  return VmdbHeapPtr<VmdbIndexSlot>(a, index->slots);
}

const char *KeyOf(const VmdbAllocator *a, VmdbOffset node) {
  return VmdbHeapPtr<const char>(a, VmdbHeapPtr<RbTreeNode>(a, node)->key);
}

// Places a node in a table known to have room and no copy of it.
void Place(VmdbIndexSlot *slots, uint32_t capacity, uint32_t hash, VmdbOffset node) {
  for (uint32_t i = hash & (capacity - 1);; i = (i + 1) & (capacity - 1)) {
    if (slots[i].node == 0 || slots[i].node == kIndexGone) {
      slots[i].hash = hash;
      slots[i].node = node;
      return;
    }
  }
}

// Moves the live slots into a table of the given capacity; false when out
// of memory (the old table stays).
bool Rebuild(const VmdbAllocator *a, VmdbIndexHeader *index, uint32_t capacity) {
  auto *fresh = static_cast<VmdbIndexSlot *>(a->calloc(a, capacity, sizeof(VmdbIndexSlot)));
  if (fresh == nullptr) return false;
  VmdbIndexSlot *old = Slots(a, index);
  for (uint32_t i = 0; old != nullptr && i < index->capacity; ++i) {
    if (old[i].node > kIndexGone) Place(fresh, capacity, old[i].hash, old[i].node);
  }
  if (old != nullptr) a->free(a, old);
  index->slots = VmdbHeapOffset(a, fresh);
  index->capacity = capacity;
  index->gone = 0;
  return true;
}

}  // namespace

uint32_t VmdbIndex_HashBytes(const char *key, size_t length) {
  constexpr uint64_t kMul = 0x9e3779b97f4a7c15ull;
  uint64_t h = length * kMul;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t w;
    memcpy(&w, key + i, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  if (i < length) {
    // The last bytes: the eight that end the key when it has that many
    // (overlapping the word before), else those there are.
    uint64_t w = 0;
    if (length >= 8) memcpy(&w, key + length - 8, 8);
    else memcpy(&w, key, length);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  h *= kMul;
  return static_cast<uint32_t>(h ^ (h >> 29));
}

uint32_t VmdbIndex_Hash(const char *key) { return VmdbIndex_HashBytes(key, strlen(key)); }

VmdbIndexHeader *VmdbIndex_New(const VmdbAllocator *a) {
  auto *index = static_cast<VmdbIndexHeader *>(a->calloc(a, 1, sizeof(VmdbIndexHeader)));
  if (index == nullptr) return nullptr;
  if (!Rebuild(a, index, kFirstCapacity)) {
    a->free(a, index);
    return nullptr;
  }
  return index;
}

void VmdbIndex_Destroy(const VmdbAllocator *a, VmdbIndexHeader *index) {
  if (index == nullptr) return;
  VmdbIndexSlot *slots = Slots(a, index);
  if (slots != nullptr) a->free(a, slots);
  a->free(a, index);
}

RbTreeNode *VmdbIndex_Find(const VmdbAllocator *a, const VmdbIndexHeader *index, const char *key,
                           uint32_t hash) {
  const VmdbIndexSlot *slots = Slots(a, index);
  uint32_t mask = index->capacity - 1;
  for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
    const VmdbIndexSlot &s = slots[i];
    if (s.node == 0) return nullptr;
    if (s.hash == hash && s.node != kIndexGone && strcmp(KeyOf(a, s.node), key) == 0) {
      return VmdbHeapPtr<RbTreeNode>(a, s.node);
    }
  }
}

bool VmdbIndex_Add(const VmdbAllocator *a, VmdbIndexHeader *index, uint32_t hash,
                   const RbTreeNode *node) {
  // At most three quarters in use, removed slots counted: a probe always
  // ends at an empty slot.
  if (4 * (index->live + index->gone + 1) > 3 * index->capacity) {
    uint32_t capacity = index->capacity;
    while (4 * (index->live + 1) > 2 * capacity) capacity *= 2;
    if (!Rebuild(a, index, capacity)) return false;
  }
  VmdbIndexSlot *slots = Slots(a, index);
  uint32_t mask = index->capacity - 1;
  uint32_t i = hash & mask;
  while (slots[i].node > kIndexGone) i = (i + 1) & mask;
  if (slots[i].node == kIndexGone) index->gone--;
  slots[i].hash = hash;
  slots[i].node = VmdbHeapOffset(a, node);
  index->live++;
  return true;
}

void VmdbIndex_Drop(const VmdbAllocator *a, VmdbIndexHeader *index, uint32_t hash,
                    const RbTreeNode *node) {
  VmdbIndexSlot *slots = Slots(a, index);
  VmdbOffset target = VmdbHeapOffset(a, node);
  uint32_t mask = index->capacity - 1;
  for (uint32_t i = hash & mask; slots[i].node != 0; i = (i + 1) & mask) {
    if (slots[i].node == target) {
      slots[i].node = kIndexGone;
      index->live--;
      index->gone++;
      return;
    }
  }
}

void VmdbIndex_Clear(const VmdbAllocator *a, VmdbIndexHeader *index) {
  memset(Slots(a, index), 0, sizeof(VmdbIndexSlot) * index->capacity);
  index->live = 0;
  index->gone = 0;
}
