// The database's map of paths that stand for whole subtrees (link nodes and
// mounted subtrees): a red-black tree in the database heap whose key order
// lets a key ending in '/' cover every path below it. Called by the database
// core and the connection layer under the database lock; it takes no lock.
#pragma once

#include "vmdb/rbtree.h"

typedef VmdbContainerHandle VmdbXrefTree;

// Path a against key b: 0 when equal or when one is a '/'-terminated prefix
// of the other; otherwise the signed difference of the first differing bytes.
int VmdbXrefCompare(const char *a, const char *b);

VmdbXrefTree *VmdbXrefTree_Create();
VmdbXrefTree *VmdbXrefTree_CreateWithAllocator(const VmdbAllocator *allocator);
bool VmdbXrefTree_InitHeader(VmdbXrefTree *tree);
void VmdbXrefTree_Destroy(VmdbXrefTree *tree);
int VmdbXrefTree_Count(const VmdbXrefTree *tree);
VmdbValueFreeFn VmdbXrefTree_SetValueFree(VmdbXrefTree *tree, VmdbValueFreeFn fn);
VmdbValueFreeWithHandleFn VmdbXrefTree_SetValueFreeWithHandle(VmdbXrefTree *tree,
                                                              VmdbValueFreeWithHandleFn fn);
RbTreeNode *VmdbXrefTree_Insert(VmdbXrefTree *tree, const char *key, uintptr_t value);
void VmdbXrefTree_Remove(VmdbXrefTree *tree, RbTreeNode *node);
void VmdbXrefTree_RemoveRange(VmdbXrefTree *tree, RbTreeNode *first, RbTreeNode *end);
void VmdbXrefTree_Clear(VmdbXrefTree *tree);
RbTreeNode *VmdbXrefTree_Find(const VmdbXrefTree *tree, const char *path);
RbTreeNode *VmdbXrefTree_LowerBound(const VmdbXrefTree *tree, const char *path);
RbTreeNode *VmdbXrefTree_UpperBound(const VmdbXrefTree *tree, const char *path);
RbTreeNode *VmdbXrefTree_First(const VmdbXrefTree *tree);
RbTreeNode *VmdbXrefTree_Next(const VmdbXrefTree *tree, RbTreeNode *node);
RbTreeNode *VmdbXrefTree_Prev(const VmdbXrefTree *tree, RbTreeNode *node);
// The entry whose key is the path itself or a '/'-terminated prefix of it;
// an entry that lies below the path does not cover it.
RbTreeNode *VmdbXrefTree_FindCovering(const VmdbXrefTree *tree, const char *path);
