/*
 * Puts the string-keyed tree's public functions over the shared template RbTreeImpl, with strcmp
 * as the key order. Calls that touch nodes build a short-lived Impl from the handle, which reads
 * the header at once, so RbTree_InitHeader must have succeeded first. The handle itself is process
 * memory, while header, sentinel and nodes come from the allocator copied into it.
 */
#include "vmdb/rbtree.h"

#include <new>

namespace {

int RbTreeStrCmp(const char *a, const char *b) { return strcmp(a, b); }

using Impl = rbtree_internal::RbTreeImpl<RbTreeStrCmp>;

void RbTreeClearHandle(VmdbContainerHandle *tree) { Impl(tree).Clear(tree); }

}  // namespace

namespace rbtree_internal {

// Handles are per-process views, so they live in process memory even for a
// tree in a shared heap.
VmdbContainerHandle *RbTreeNewHandle(const VmdbAllocator *allocator) {
  auto *handle = new (std::nothrow) VmdbContainerHandle{};
  if (handle == nullptr) return nullptr;
  // Copied by value, so the caller's allocator may be a local, as in RbTree_Create.
  handle->allocator = *allocator;
  handle->ownsHandle = 1;
  return handle;
}

void RbTreeDestroyWith(VmdbContainerHandle *handle, void (*clear)(VmdbContainerHandle *handle)) {
  if (handle == nullptr) return;
  auto *h = static_cast<RbTreeHeader *>(handle->header);
  if (h != nullptr) {
    const VmdbAllocator *a = &handle->allocator;
    // Clearing walks the tree through the header and tests links against the sentinel, so both
    // must outlive it. The header goes last because it holds the sentinel's offset.
    clear(handle);
    a->free(a, VmdbHeapPtr(a, h->sentinel));
    a->free(a, h);
    handle->header = nullptr;
  }
  // A handle without ownsHandle stays with its owner, its header now null.
  if (handle->ownsHandle) delete handle;
}

}  // namespace rbtree_internal

RbTree *RbTree_Create() {
  VmdbAllocator a;
  VmdbAllocator_InitProcessHeap(&a);
  return RbTree_CreateWithAllocator(&a);
}

RbTree *RbTree_CreateWithAllocator(const VmdbAllocator *allocator) {
  RbTree *tree = rbtree_internal::RbTreeNewHandle(allocator);
  if (tree == nullptr) return nullptr;
  if (!RbTree_InitHeader(tree)) {
    // A failed InitHeader leaves nothing allocated, so only the handle remains to free.
    delete tree;
    return nullptr;
  }
  return tree;
}

bool RbTree_InitHeader(RbTree *tree) { return Impl::InitHeader(tree); }

void RbTree_Destroy(RbTree *tree) { rbtree_internal::RbTreeDestroyWith(tree, RbTreeClearHandle); }

int RbTree_Count(const RbTree *tree) {
  return static_cast<const RbTreeHeader *>(tree->header)->count;
}

VmdbValueFreeFn RbTree_SetValueFree(RbTree *tree, VmdbValueFreeFn fn) {
  VmdbValueFreeFn old = tree->valueFree;
  tree->valueFree = fn;
  // The two callback forms replace each other: setting one, even to null, drops the other.
  tree->valueFreeWithHandle = nullptr;
  return old;
}

VmdbValueFreeWithHandleFn RbTree_SetValueFreeWithHandle(RbTree *tree,
                                                        VmdbValueFreeWithHandleFn fn) {
  VmdbValueFreeWithHandleFn old = tree->valueFreeWithHandle;
  tree->valueFreeWithHandle = fn;
  tree->valueFree = nullptr;
  return old;
}

RbTreeNode *RbTree_Insert(RbTree *tree, const char *key, uintptr_t value) {
  return Impl(tree).Insert(key, value);
}

void RbTree_Remove(RbTree *tree, RbTreeNode *node) {
  if (node != nullptr) Impl(tree).Remove(node, tree);
}

// When end does not follow first in key order, the walk never meets it and removes everything to
// the last node.
void RbTree_RemoveRange(RbTree *tree, RbTreeNode *first, RbTreeNode *end) {
  Impl(tree).RemoveRange(first, end, tree);
}

void RbTree_Clear(RbTree *tree) { Impl(tree).Clear(tree); }

RbTreeNode *RbTree_Find(const RbTree *tree, const char *key) { return Impl(tree).Find(key); }

RbTreeNode *RbTree_LowerBound(const RbTree *tree, const char *key) {
  return Impl(tree).LowerBound(key);
}

RbTreeNode *RbTree_UpperBound(const RbTree *tree, const char *key) {
  return Impl(tree).UpperBound(key);
}

RbTreeNode *RbTree_First(const RbTree *tree) { return Impl(tree).First(); }

RbTreeNode *RbTree_Next(const RbTree *tree, RbTreeNode *node) { return Impl(tree).Next(node); }

RbTreeNode *RbTree_Prev(const RbTree *tree, RbTreeNode *node) { return Impl(tree).Prev(node); }
