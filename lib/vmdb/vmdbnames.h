// Sorted name arrays: growable arrays of (name, word) entries in a database
// heap, kept in byte order of their names, that hold the children of each
// node of the tree store. Called by the tree store; they take no lock and
// never keep a pointer inside the heap (names and the entry block are heap
// offsets).
#pragma once

#include <cstdint>

#include "vmdb/vmdballoc.h"

typedef VmdbContainerHandle NameArray;

// In the heap, in this order.
struct NameArrayHeader {
  VmdbOffset entries;  // 0 while the capacity is 0
  int32_t count;
  int32_t capacity;
  int32_t growth;
};

struct NameArrayEntry {
  VmdbOffset name;  // owned heap copy
  uintptr_t value;
};

NameArray *NameArray_Create(int initialCapacity, int growth);
NameArray *NameArray_CreateWithAllocator(const VmdbAllocator *allocator, int initialCapacity,
                                         int growth);
// Makes the header in a handle whose allocator is set; false when out of
// memory, nothing left allocated.
bool NameArray_InitHeader(NameArray *array, int initialCapacity, int growth);
void NameArray_Destroy(NameArray *array);
int NameArray_Count(const NameArray *array);
int NameArray_SetGrowth(NameArray *array, int growth);
VmdbValueFreeFn NameArray_SetValueFree(NameArray *array, VmdbValueFreeFn fn);
VmdbValueFreeWithHandleFn NameArray_SetValueFreeWithHandle(NameArray *array,
                                                           VmdbValueFreeWithHandleFn fn);
// Null or 0 when the index is not below the count.
const char *NameArray_Name(const NameArray *array, int index);
uintptr_t NameArray_Value(const NameArray *array, int index);
bool NameArray_SetValue(NameArray *array, int index, uintptr_t value);
// The new entry goes after every entry of an equal name; false when out of
// memory (the array is unchanged).
bool NameArray_Insert(NameArray *array, const char *name, uintptr_t value);
bool NameArray_Find(const NameArray *array, const char *name, int *index);
bool NameArray_Remove(NameArray *array, int index);
// Removes the entries start to end-1.
bool NameArray_RemoveRange(NameArray *array, int start, int end);
void NameArray_Clear(NameArray *array);
