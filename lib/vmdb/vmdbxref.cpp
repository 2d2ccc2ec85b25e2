/*
 * Orders paths so that a key ending in '/' compares equal to whatever lies below it, and plugs
 * that order into the shared red-black tree template. Searches, walks, inserts and removals go
 * through Impl, which carries this comparator; the count and the value-free setters go straight to
 * the generic tree. The comparator matches in both directions, so a caller that needs an entry at
 * or above a path must use VmdbXrefTree_FindCovering rather than Find.
 */
#include "vmdb/vmdbxref.h"

// "/a/" against "/a/b/" stops at the end of the first with '/' just before it, giving 0; "/a"
// against "/a/b" stops after 'a', giving 0 - 47 = -47. Equality is not transitive: "/a/" matches
// both "/a/b/" and "/a/c/", which differ from each other.
int VmdbXrefCompare(const char *a, const char *b) {
  const char *start = a;
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  if (*a == *b) return 0;
  // The a != start test keeps a[-1] inside the string when nothing matched, so an empty path
  // equals only another empty path.
  if ((*a == '\0' || *b == '\0') && a != start && a[-1] == '/') return 0;
  return static_cast<int>(static_cast<signed char>(*a)) -
         static_cast<int>(static_cast<signed char>(*b));
}

namespace {

using Impl = rbtree_internal::RbTreeImpl<VmdbXrefCompare>;

void XrefClearHandle(VmdbContainerHandle *tree) { Impl(tree).Clear(tree); }

}  // namespace

VmdbXrefTree *VmdbXrefTree_Create() {
  VmdbAllocator a;
  VmdbAllocator_InitProcessHeap(&a);
  return VmdbXrefTree_CreateWithAllocator(&a);
}

VmdbXrefTree *VmdbXrefTree_CreateWithAllocator(const VmdbAllocator *allocator) {
  VmdbXrefTree *tree = rbtree_internal::RbTreeNewHandle(allocator);
  if (tree == nullptr) return nullptr;
  // On failure the handle is deleted here, so the caller gets either a tree with its header set up
  // or null.
  if (!VmdbXrefTree_InitHeader(tree)) {
    delete tree;
    return nullptr;
  }
  return tree;
}

bool VmdbXrefTree_InitHeader(VmdbXrefTree *tree) { return Impl::InitHeader(tree); }

void VmdbXrefTree_Destroy(VmdbXrefTree *tree) {
  rbtree_internal::RbTreeDestroyWith(tree, XrefClearHandle);
}

int VmdbXrefTree_Count(const VmdbXrefTree *tree) { return RbTree_Count(tree); }

VmdbValueFreeFn VmdbXrefTree_SetValueFree(VmdbXrefTree *tree, VmdbValueFreeFn fn) {
  return RbTree_SetValueFree(tree, fn);
}

VmdbValueFreeWithHandleFn VmdbXrefTree_SetValueFreeWithHandle(VmdbXrefTree *tree,
                                                              VmdbValueFreeWithHandleFn fn) {
  return RbTree_SetValueFreeWithHandle(tree, fn);
}

RbTreeNode *VmdbXrefTree_Insert(VmdbXrefTree *tree, const char *key, uintptr_t value) {
  return Impl(tree).Insert(key, value);
}

// A null node is ignored, so the result of a failed lookup can be passed in directly.
void VmdbXrefTree_Remove(VmdbXrefTree *tree, RbTreeNode *node) {
  if (node != nullptr) Impl(tree).Remove(node, tree);
}

void VmdbXrefTree_RemoveRange(VmdbXrefTree *tree, RbTreeNode *first, RbTreeNode *end) {
  Impl(tree).RemoveRange(first, end, tree);
}

void VmdbXrefTree_Clear(VmdbXrefTree *tree) { Impl(tree).Clear(tree); }

RbTreeNode *VmdbXrefTree_Find(const VmdbXrefTree *tree, const char *path) {
  return Impl(tree).Find(path);
}

RbTreeNode *VmdbXrefTree_LowerBound(const VmdbXrefTree *tree, const char *path) {
  return Impl(tree).LowerBound(path);
}

RbTreeNode *VmdbXrefTree_UpperBound(const VmdbXrefTree *tree, const char *path) {
  return Impl(tree).UpperBound(path);
}

RbTreeNode *VmdbXrefTree_First(const VmdbXrefTree *tree) { return Impl(tree).First(); }

RbTreeNode *VmdbXrefTree_Next(const VmdbXrefTree *tree, RbTreeNode *node) {
  return Impl(tree).Next(node);
}

RbTreeNode *VmdbXrefTree_Prev(const VmdbXrefTree *tree, RbTreeNode *node) {
  return Impl(tree).Prev(node);
}

// Once Find has matched, the shorter string is a prefix of the longer, so comparing lengths
// settles the direction: key "/a/b/" (5) covers path "/a/b/c" (6) but is refused for path "/a/"
// (3).
RbTreeNode *VmdbXrefTree_FindCovering(const VmdbXrefTree *tree, const char *path) {
  RbTreeNode *node = VmdbXrefTree_Find(tree, path);
  if (node == nullptr) return nullptr;
  // Find also answers a path above the key ("/a/" against the key "/a/b/").
  if (strlen(RbTree_Key(tree, node)) > strlen(path)) return nullptr;
  return node;
}
