// A hash index over the keys of a string-keyed tree in a database heap: it
// finds a key's tree node with one hash and, mostly, one string comparison,
// where the tree compares the key at every level. The tree stays the owner
// of keys and values and keeps their order; the index only points at its
// nodes, so whoever inserts or removes tree nodes tells the index too. Used
// by the database core for its schema and value trees, under the database
// lock; it never takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmdb/rbtree.h"

struct VmdbIndexSlot {
  uint32_t hash;
  VmdbOffset node;  // the tree node, 0 for an empty slot, kIndexGone for a removed one
};

// In the heap, in this order.
struct VmdbIndexHeader {
  uint32_t capacity;  // slots, a power of two
  uint32_t live;
  uint32_t gone;      // removed slots not yet reused
  VmdbOffset slots;
};

// The hash of a key's bytes, taken eight at a time; what VmdbIndex_Find
// and the others take with the key.
uint32_t VmdbIndex_HashBytes(const char *key, size_t length);
// The hash of a string.
uint32_t VmdbIndex_Hash(const char *key);

// An empty index in the heap; null when out of memory.
VmdbIndexHeader *VmdbIndex_New(const VmdbAllocator *a);
void VmdbIndex_Destroy(const VmdbAllocator *a, VmdbIndexHeader *index);
// The tree node whose key is key (its hash given), or null.
RbTreeNode *VmdbIndex_Find(const VmdbAllocator *a, const VmdbIndexHeader *index, const char *key,
                           uint32_t hash);
// Enters a tree node under its key's hash; false when out of memory (the
// index is then as it was).
bool VmdbIndex_Add(const VmdbAllocator *a, VmdbIndexHeader *index, uint32_t hash,
                   const RbTreeNode *node);
// Takes a tree node out (before the tree frees it); nothing when absent.
void VmdbIndex_Drop(const VmdbAllocator *a, VmdbIndexHeader *index, uint32_t hash,
                    const RbTreeNode *node);
// Empties the index (the tree was cleared).
void VmdbIndex_Clear(const VmdbAllocator *a, VmdbIndexHeader *index);
