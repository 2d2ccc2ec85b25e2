// Hash: the chained hash table that indexes dictionary entry names (texts
// compared without regard to case) or 32-bit words. It stores the caller's
// keys and values as given and never copies or frees them.
#pragma once

#include <cstdint>

struct Hash;

// A new table of numBuckets buckets (a power of two, at least 2; anything
// else is a fatal check), with text keys or word keys.
Hash *Hash_Alloc(uint32_t numBuckets, bool stringKeys);
Hash *Hash_AllocStringKeys(uint32_t numBuckets);
Hash *Hash_AllocIntKeys(uint32_t numBuckets);
// Adds key -> (value, extra); false, changing nothing, when the key is there.
// Word keys are passed as the pointer value, e.g. (const void *)(uintptr_t)n.
bool Hash_Insert(Hash *hash, const void *key, void *value, uintptr_t extra);
// True with the entry's value and extra (either out may be null) when found.
bool Hash_Lookup(const Hash *hash, const void *key, void **value, uintptr_t *extra);
// Removes and frees all entries (the keys and values stay the caller's).
void Hash_Clear(Hash *hash);
void Hash_Free(Hash *hash);
