// The tree store: a tree of named nodes in a database heap, one data word
// per node, with insert, remove and lookup operations that understand the
// array components of database paths ("#" and "##" patterns reach every
// element of their array). Its one user is the callback tree; it takes no
// lock and never keeps a pointer inside the heap.
#pragma once

#include <cstdint>

#include "vmdb/vmdballoc.h"

typedef VmdbContainerHandle PathTree;

// In the heap, in this order.
struct PathTreeHeader {
  VmdbOffset root;
  int32_t nodeCount;    // nodes below the root
  int32_t separator;    // one character
  uintptr_t defaultData;
  int32_t initialCapacity;  // of the child arrays
  int32_t growth;
};

struct PathTreeNode {
  VmdbOffset parent;    // 0 for the root
  VmdbOffset children;  // NameArrayHeader, 0 until the first child
  VmdbOffset name;      // heap string; empty for the root
  uintptr_t data;
  int32_t count;        // data items at or below the node
};

// The callbacks of the pattern-aware operations. Each gets the tree's handle
// and a node's data; false fails the operation.
typedef bool (*PathTreeCopyFn)(VmdbContainerHandle *tree, uintptr_t data, uintptr_t *newData);
typedef bool (*PathTreeInsertFn)(VmdbContainerHandle *tree, uintptr_t data, uintptr_t argument,
                                 uintptr_t *newData);
// False when the argument is not in the data. A failed insert is taken back
// by calling remove with the argument that insert was given.
typedef bool (*PathTreeRemoveFn)(VmdbContainerHandle *tree, uintptr_t data, uintptr_t argument,
                                 uintptr_t *newData);

struct PathTreeOps {
  VmdbContainerHandle handle;
  PathTreeCopyFn copy;
  PathTreeInsertFn insert;
  PathTreeRemoveFn remove;
};

PathTree *PathTree_Create(char separator, uintptr_t defaultData, int initialCapacity, int growth);
PathTree *PathTree_CreateWithAllocator(const VmdbAllocator *allocator, char separator,
                                       uintptr_t defaultData, int initialCapacity, int growth);
// Makes the header and the root in a handle whose allocator is set; false
// when out of memory, nothing left allocated.
bool PathTree_InitHeader(PathTree *tree, char separator, uintptr_t defaultData,
                         int initialCapacity, int growth);
void PathTree_Destroy(PathTree *tree);
// Frees every node below the root and the root's data; the root stays.
void PathTree_Clear(PathTree *tree);
int PathTree_NodeCount(const PathTree *tree);
VmdbValueFreeFn PathTree_SetValueFree(PathTree *tree, VmdbValueFreeFn fn);
VmdbValueFreeWithHandleFn PathTree_SetValueFreeWithHandle(PathTree *tree,
                                                          VmdbValueFreeWithHandleFn fn);

PathTreeNode *PathTree_Root(const PathTree *tree);
PathTreeNode *PathTree_Parent(const PathTree *tree, const PathTreeNode *node);
const char *PathTree_NodeName(const PathTree *tree, const PathTreeNode *node);
uintptr_t PathTree_NodeData(const PathTree *tree, const PathTreeNode *node);
void PathTree_SetNodeData(PathTree *tree, PathTreeNode *node, uintptr_t data);
int PathTree_NodeSubtreeCount(const PathTree *tree, const PathTreeNode *node);
int PathTree_ChildCount(const PathTree *tree, const PathTreeNode *node);
PathTreeNode *PathTree_Child(const PathTree *tree, const PathTreeNode *node, int index);
PathTreeNode *PathTree_FindChild(const PathTree *tree, const PathTreeNode *node, const char *name);
PathTreeNode *PathTree_AddChild(PathTree *tree, PathTreeNode *node, const char *name,
                                uintptr_t data);
PathTreeNode *PathTree_AttachChild(PathTree *tree, PathTreeNode *node, PathTreeNode *child);
// Takes the node out of its parent's child array and frees its subtree.
void PathTree_RemoveChild(PathTree *tree, PathTreeNode *node);

PathTreeNode *PathTree_FindOrCreate(PathTree *tree, const char *path, uintptr_t data);
PathTreeNode *PathTree_Find(const PathTree *tree, const char *path);
// The node at the path after the insert callback, or null; a failed insert
// takes back what it did, and frees only the nodes it made.
PathTreeNode *PathTree_Insert(PathTreeOps *ops, const char *path, uintptr_t argument);
// False only when the scratch copy of the path cannot be made.
bool PathTree_Remove(PathTreeOps *ops, const char *path, uintptr_t argument);
// The deepest node matching the path, an element without a node of its own
// matching its pattern; *exact tells whether every component matched.
// Null only when the scratch copy of the path cannot be made.
PathTreeNode *PathTree_Lookup(const PathTree *tree, const char *path, bool *exact);
