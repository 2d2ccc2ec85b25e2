// A hash index over the keys of a string-keyed tree in a database heap: it
// finds a key's tree node with one hash and, mostly, one string comparison,
// where the tree compares the key at every level. The tree stays the owner
// of keys and values and keeps their order; the index only points at its
// nodes, so whoever inserts or removes tree nodes tells the index too. Used
// by the database core for its schema and value trees, under the database
// lock; it never takes a lock.
//
// Keys come from outside (a console names array elements), so the hash is
// keyed with a seed drawn at random when the database is made: without the
// seed nobody can choose keys that pile up in one run of slots. The seed
// lives in the database header in the heap, so that every process sharing
// the heap hashes alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmdb/rbtree.h"

// The key of the index hash.
struct VmdbIndexSeed {
  uint64_t k0;
  uint64_t k1;
};

struct VmdbIndexSlot {
  uint32_t hash;
  VmdbOffset node;  // the tree node, 0 for an empty slot, 1 for a removed one
};

// In the heap, in this order. A growing index has two tables: entries move
// from the old one to the new a few at every change, so that no single
// change pays for moving them all; lookups look in both meanwhile.
struct VmdbIndexHeader {
  uint32_t capacity;  // slots, a power of two
  uint32_t live;      // entries in the table
  uint32_t gone;      // removed slots not yet reused
  VmdbOffset slots;
  uint32_t oldCapacity;  // the table being emptied (0: none), a power of two
  uint32_t oldLive;      // entries still there
  uint32_t moved;        // its slots visited so far, in order
  VmdbOffset oldSlots;
};

// The keyed hash of a key's bytes (SipHash-1-3, low 32 bits); what
// VmdbIndex_Find and the others take with the key.
uint32_t VmdbIndex_HashBytes(const VmdbIndexSeed *seed, const char *key, size_t length);
// The keyed hash of a string.
uint32_t VmdbIndex_Hash(const VmdbIndexSeed *seed, const char *key);

// An empty index in the heap; null when out of memory.
VmdbIndexHeader *VmdbIndex_New(const VmdbAllocator *a);
void VmdbIndex_Destroy(const VmdbAllocator *a, VmdbIndexHeader *index);
// The tree node whose key is key (its hash given), or null.
RbTreeNode *VmdbIndex_Find(const VmdbAllocator *a, const VmdbIndexHeader *index, const char *key,
                           uint32_t hash);
// Enters a tree node under its key's hash; false when out of memory (the
// index then holds what it held). A key entered twice is a fatal check.
bool VmdbIndex_Add(const VmdbAllocator *a, VmdbIndexHeader *index, uint32_t hash,
                   const RbTreeNode *node);
// Takes a tree node out (before the tree frees it); nothing when absent.
void VmdbIndex_Drop(const VmdbAllocator *a, VmdbIndexHeader *index, uint32_t hash,
                    const RbTreeNode *node);
// Empties the index (the tree was cleared).
void VmdbIndex_Clear(const VmdbAllocator *a, VmdbIndexHeader *index);

// The full check, for tests and fuzz targets (it visits every slot and
// every tree node): the counts match the slots, the tables keep their
// bounds, and the index holds exactly the tree's nodes, each once, under
// the hash of its key. Null when all holds, else what does not.
const char *VmdbIndex_Disagreement(const VmdbAllocator *a, const VmdbIndexHeader *index,
                                   const RbTree *tree, const VmdbIndexSeed *seed);
