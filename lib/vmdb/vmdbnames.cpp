/*
 * Keeps each array as a header block and a separate entry block, both from the handle's allocator,
 * with entries sorted by strcmp so that lookups can halve the range. NameArray_Insert grows the
 * entry block, copies the name and opens a gap at the insertion point. Every removal goes through
 * NameArray_RemoveRange, which frees values and names, closes the gap and may shrink the block. A
 * resize can move the entry block, and insertions and removals shift later indices, so neither
 * entry pointers nor indices outlive such a call. Functions that read the header need
 * NameArray_InitHeader to have succeeded first.
 */
#include "vmdb/vmdbnames.h"

#include <cstring>
#include <new>

namespace {

NameArrayHeader *Header(const NameArray *array) {
  return static_cast<NameArrayHeader *>(array->header);
}

// The result holds only until the next resize, and must not be read while the count is 0, when
// there may be no block.
NameArrayEntry *Entries(const NameArray *array) {
  return VmdbHeapPtr<NameArrayEntry>(&array->allocator, Header(array)->entries);
}

// Resizes the entry block to n entries; false (nothing changed) when the
// allocator refuses.
bool NameArrayResize(NameArray *array, int n) {
  const VmdbAllocator *a = &array->allocator;
  NameArrayHeader *h = Header(array);
  void *old = VmdbHeapPtr(a, h->entries);
  if (n == 0) {
    // An explicit free: realloc to 0 may hand back a live minimal block.
    a->free(a, old);
    h->entries = 0;
    h->capacity = 0;
    return true;
  }
  // A failed realloc leaves the old block allocated, and the header is written only after the null
  // check, so the array carries on with its old block and capacity.
  void *block = a->realloc(a, old, static_cast<size_t>(n) * sizeof(NameArrayEntry));
  if (block == nullptr) return false;
  h->entries = VmdbHeapOffset(a, block);
  h->capacity = n;
  return true;
}

// Index of the first entry whose name is greater than name.
int NameArrayInsertPoint(const NameArray *array, const char *name) {
  const NameArrayEntry *e = Entries(array);
  uintptr_t base = array->allocator.base;
  // Equal names push low upward, so the result lies after the last of them: for "b" in a, b, b, c
  // the probes at 1, 2 and 3 give 3. An empty array starts with high at -1 and returns 0 without
  // reading an entry.
  int low = 0;
  int high = Header(array)->count - 1;
  while (low <= high) {
    int mid = (low + high) / 2;
    if (strcmp(name, reinterpret_cast<const char *>(base + e[mid].name)) < 0) {
      high = mid - 1;
    } else {
      low = mid + 1;
    }
  }
  return low;
}

}  // namespace

NameArray *NameArray_Create(int initialCapacity, int growth) {
  VmdbAllocator a;
  VmdbAllocator_InitProcessHeap(&a);
  return NameArray_CreateWithAllocator(&a, initialCapacity, growth);
}

NameArray *NameArray_CreateWithAllocator(const VmdbAllocator *allocator, int initialCapacity,
                                         int growth) {
  auto *array = new (std::nothrow) NameArray{};
  if (array == nullptr) return nullptr;
  array->allocator = *allocator;
  array->ownsHandle = 1;
  if (!NameArray_InitHeader(array, initialCapacity, growth)) {
    delete array;
    return nullptr;
  }
  return array;
}

bool NameArray_InitHeader(NameArray *array, int initialCapacity, int growth) {
  const VmdbAllocator *a = &array->allocator;
  // The zeroed entries, count and capacity already describe a valid array without an entry block.
  auto *h = static_cast<NameArrayHeader *>(a->calloc(a, 1, sizeof(NameArrayHeader)));
  if (h == nullptr) return false;
  h->growth = growth;
  if (initialCapacity > 0) {
    void *block = a->alloc(a, static_cast<size_t>(initialCapacity) * sizeof(NameArrayEntry));
    if (block == nullptr) {
      a->free(a, h);
      return false;
    }
    h->entries = VmdbHeapOffset(a, block);
    h->capacity = initialCapacity;
  }
  array->header = h;
  return true;
}

void NameArray_Destroy(NameArray *array) {
  if (array == nullptr) return;
  if (array->header != nullptr) {
    const VmdbAllocator *a = &array->allocator;
    NameArrayHeader *h = Header(array);
    // Needs the header, so it comes before the frees. It can leave the entry block behind, when
    // the array was already empty or its capacity is below one growth step, hence the separate
    // free.
    NameArray_Clear(array);
    a->free(a, VmdbHeapPtr(a, h->entries));
    a->free(a, h);
    array->header = nullptr;
  }
  if (array->ownsHandle) delete array;
}

int NameArray_Count(const NameArray *array) { return Header(array)->count; }

int NameArray_SetGrowth(NameArray *array, int growth) {
  Header(array)->growth = growth;
  return growth;
}

VmdbValueFreeFn NameArray_SetValueFree(NameArray *array, VmdbValueFreeFn fn) {
  VmdbValueFreeFn old = array->valueFree;
  array->valueFree = fn;
  // At most one kind of callback is set: installing one clears the other, and the return value
  // reports only an earlier callback of the same kind.
  array->valueFreeWithHandle = nullptr;
  return old;
}

VmdbValueFreeWithHandleFn NameArray_SetValueFreeWithHandle(NameArray *array,
                                                           VmdbValueFreeWithHandleFn fn) {
  VmdbValueFreeWithHandleFn old = array->valueFreeWithHandle;
  array->valueFreeWithHandle = fn;
  array->valueFree = nullptr;
  return old;
}

const char *NameArray_Name(const NameArray *array, int index) {
  if (index < 0 || index >= Header(array)->count) return nullptr;
  return VmdbHeapPtr<const char>(&array->allocator, Entries(array)[index].name);
}

uintptr_t NameArray_Value(const NameArray *array, int index) {
  if (index < 0 || index >= Header(array)->count) return 0;
  return Entries(array)[index].value;
}

bool NameArray_SetValue(NameArray *array, int index, uintptr_t value) {
  if (index < 0 || index >= Header(array)->count) return false;
  // The old value is overwritten without running the value-free callback.
  Entries(array)[index].value = value;
  return true;
}

bool NameArray_Insert(NameArray *array, const char *name, uintptr_t value) {
  const VmdbAllocator *a = &array->allocator;
  NameArrayHeader *h = Header(array);
  if (h->count == h->capacity) {
    // A growth below 1 still adds one slot, so the insertion has room. A full array of 8 with
    // growth 4 goes to 12.
    int step = h->growth < 1 ? 1 : h->growth;
    if (!NameArrayResize(array, h->count + step)) return false;
  }
  // The name is copied before anything moves, so a failure changes nothing.
  size_t len = strlen(name) + 1;
  char *copy = static_cast<char *>(a->alloc(a, len));
  if (copy == nullptr) return false;
  memcpy(copy, name, len);
  int at = NameArrayInsertPoint(array, name);
  // Fetched after the resize, which may have moved the block; h stays valid because the header is
  // a block of its own.
  NameArrayEntry *e = Entries(array);
  memmove(&e[at + 1], &e[at], static_cast<size_t>(h->count - at) * sizeof(NameArrayEntry));
  e[at].name = VmdbHeapOffset(a, copy);
  e[at].value = value;
  h->count++;
  return true;
}

bool NameArray_Find(const NameArray *array, const char *name, int *index) {
  const NameArrayEntry *e = Entries(array);
  uintptr_t base = array->allocator.base;
  // Among equal names the first probe that hits wins, not the lowest index: "b" in b, b, b gives
  // 1. Without a match *index is left alone.
  int low = 0;
  int high = Header(array)->count - 1;
  while (low <= high) {
    int mid = (low + high) / 2;
    int c = strcmp(name, reinterpret_cast<const char *>(base + e[mid].name));
    if (c == 0) {
      if (index != nullptr) *index = mid;
      return true;
    }
    if (c < 0) {
      high = mid - 1;
    } else {
      low = mid + 1;
    }
  }
  return false;
}

bool NameArray_Remove(NameArray *array, int index) {
  return NameArray_RemoveRange(array, index, index + 1);
}

bool NameArray_RemoveRange(NameArray *array, int start, int end) {
  NameArrayHeader *h = Header(array);
  if (start < 0 || start >= end || end > h->count) return false;
  const VmdbAllocator *a = &array->allocator;
  NameArrayEntry *e = Entries(array);
  // The value callback runs while the count and the entry order are still the old ones.
  for (int i = start; i < end; ++i) {
    VmdbContainerFreeValue(array, e[i].value);
    a->free(a, VmdbHeapPtr(a, e[i].name));
  }
  memmove(&e[start], &e[end], static_cast<size_t>(h->count - end) * sizeof(NameArrayEntry));
  h->count -= end - start;
  // At most one growth step of slack stays; a failed shrink keeps the block.
  if (h->capacity != h->count && h->capacity - h->count >= h->growth) {
    // With growth 8 and capacity 16, a count of 9 keeps the block and a count of 8 shrinks it to
    // 8; a count of 0 frees it.
    NameArrayResize(array, h->count);
  }
  return true;
}

void NameArray_Clear(NameArray *array) {
  int count = Header(array)->count;
  // NameArray_RemoveRange refuses an empty range, so an empty array is left out here.
  if (count > 0) NameArray_RemoveRange(array, 0, count);
}
