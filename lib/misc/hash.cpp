/*
 * Implements a chained hash table whose buckets are the heads of circular lists, with one heap
 * entry per key. Insertion and lookup share the same search, which picks a bucket from the key and
 * walks its ring until it is back at the head. The kind of key is fixed at allocation and decides
 * both the hashing and the comparison, which have to agree on what counts as equal.
 */
#include "misc/hash.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "misc/circlist.h"
#include "misc/fatal.h"
#include "runtime/panic.h"

namespace {

struct HashEntry {
  ListLink link;  // first, so a link is its entry
  const void *key;
  void *value;
  uintptr_t extra;
};

}  // namespace

// numBuckets is a power of two and bits its base-2 logarithm, so numBuckets - 1 serves as the mask
// for a bucket index.
struct Hash {
  uint32_t numBuckets;
  int bits;
  bool stringKeys;
  ListLink *buckets;
};

namespace {

// Lower-casing each byte puts names that differ only in case into one bucket, as the strcasecmp in
// HashFind needs. With 16 buckets, "a" and "A" give 0x61, rotated to 0xC20, folded to 0xC2 and
// then to 0xE, bucket 14.
uint32_t HashBucketOfText(const Hash *hash, const char *key) {
  uint32_t mask = hash->numBuckets - 1;
  uint32_t h = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p; ++p) {
    h ^= static_cast<uint32_t>(tolower(*p));
    h = (h << 5) | (h >> 27);
  }
  // Fold the high bits down until the value fits the table.
  while (h > mask) {
    h = (h >> hash->bits) ^ (h & mask);
  }
  return h;
}

// Only the lowest two groups of bits count: with 16 buckets, 0x35 and 0x135 both give 5 ^ 3 = 6.
// HashFind compares the whole word, so they remain distinct keys.
uint32_t HashBucketOfWord(const Hash *hash, uintptr_t key) {
  uint64_t mask = hash->numBuckets - 1;
  uint64_t k = key;
  return static_cast<uint32_t>((k & mask) ^ ((k & (mask << hash->bits)) >> hash->bits));
}

ListLink *HashBucketOf(const Hash *hash, const void *key) {
  uint32_t bucket = hash->stringKeys
                        ? HashBucketOfText(hash, static_cast<const char *>(key))
                        : HashBucketOfWord(hash, reinterpret_cast<uintptr_t>(key));
  return &hash->buckets[bucket];
}

HashEntry *HashFind(const Hash *hash, const void *key) {
  ListLink *head = HashBucketOf(hash, key);
  for (ListLink *l = head->next; l != head; l = l->next) {
    HashEntry *e = reinterpret_cast<HashEntry *>(l);
    if (hash->stringKeys ? strcasecmp(static_cast<const char *>(e->key),
                                      static_cast<const char *>(key)) == 0
                         : e->key == key) {
      return e;
    }
  }
  return nullptr;
}

}  // namespace

Hash *Hash_Alloc(uint32_t numBuckets, bool stringKeys) {
  // Zero needs its own test, because 0 & (0 - 1) is 0 and would pass as a power of two.
  if (numBuckets == 0 || (numBuckets & (numBuckets - 1)) != 0) {
    Panic_Exit("Hash_Alloc only takes powers of 2 \n");
  }
  // One bucket would give zero bits, and the key folding would never end.
  ASSERT(numBuckets >= 2);

  Hash *hash = static_cast<Hash *>(malloc(sizeof(Hash)));
  VERIFY_MEM_ALLOC(hash);
  hash->numBuckets = numBuckets;
  hash->bits = 0;
  while ((1u << hash->bits) < numBuckets) {
    hash->bits++;
  }
  hash->stringKeys = stringKeys;
  hash->buckets = static_cast<ListLink *>(malloc(sizeof(ListLink) * numBuckets));
  VERIFY_MEM_ALLOC(hash->buckets);
  for (uint32_t i = 0; i < numBuckets; i++) {
    List_Init(&hash->buckets[i]);
  }
  return hash;
}

Hash *Hash_AllocStringKeys(uint32_t numBuckets) { return Hash_Alloc(numBuckets, true); }

Hash *Hash_AllocIntKeys(uint32_t numBuckets) { return Hash_Alloc(numBuckets, false); }

bool Hash_Insert(Hash *hash, const void *key, void *value, uintptr_t extra) {
  if (HashFind(hash, key) != nullptr) {
    return false;
  }
  HashEntry *e = static_cast<HashEntry *>(malloc(sizeof(HashEntry)));
  VERIFY_MEM_ALLOC(e);
  List_Init(&e->link);
  // Only the pointer is kept, so a text key must stay alive and unchanged while its entry exists.
  e->key = key;
  e->value = value;
  e->extra = extra;
  // Before the head means at the end of the ring, so a bucket is searched in order of insertion.
  List_InsertBefore(HashBucketOf(hash, key), &e->link);
  return true;
}

bool Hash_Lookup(const Hash *hash, const void *key, void **value, uintptr_t *extra) {
  HashEntry *e = HashFind(hash, key);
  if (e == nullptr) {
    return false;
  }
  if (value != nullptr) {
    *value = e->value;
  }
  if (extra != nullptr) {
    *extra = e->extra;
  }
  return true;
}

void Hash_Clear(Hash *hash) {
  for (uint32_t i = 0; i < hash->numBuckets; i++) {
    ListLink *head = &hash->buckets[i];
    while (head->next != head) {
      ListLink *l = head->next;
      // Unlinking reads and writes the entry's own link, so it has to come before the free. It
      // also leaves the head an empty ring, ready for new entries.
      List_Remove(l);
      free(reinterpret_cast<HashEntry *>(l));
    }
  }
}

void Hash_Free(Hash *hash) {
  if (hash == nullptr) {
    return;
  }
  Hash_Clear(hash);
  free(hash->buckets);
  free(hash);
}
