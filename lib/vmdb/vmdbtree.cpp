/*
 * Keeps a tree of nodes addressed by separated paths, each holding one data word and a count of
 * the inserts held in its subtree. Nodes refer to each other by heap offsets, and a node's
 * children sit in a name array sorted by name. Inserting or removing through a pattern component
 * ("#" or "##") also reaches the elements already there, and a new element starts as a copy of its
 * pattern. The caller's ops combine arguments with node data, while the walks here keep the counts
 * of all ancestors in step and undo a failed insert. Plain find, create and child calls leave the
 * counts alone.
 */
#include "vmdb/vmdbtree.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "vmdb/vmdbnames.h"

namespace {

PathTreeHeader *Header(const PathTree *tree) {
  return static_cast<PathTreeHeader *>(tree->header);
}

// Offset 0 stands for no node: the root's parent stays 0 from calloc, and the walk in AddCount
// ends on the null it gives.
PathTreeNode *Node(const PathTree *tree, VmdbOffset offset) {
  return VmdbHeapPtr<PathTreeNode>(&tree->allocator, offset);
}

const char *Name(const PathTree *tree, const PathTreeNode *node) {
  return VmdbHeapPtr<const char>(&tree->allocator, node->name);
}

// A stack handle around a node's child array. The array's values are child
// offsets, which the tree frees itself, so the handle frees no values.
NameArray Children(const PathTree *tree, const PathTreeNode *node) {
  // The handle is only a view on the node's block. It must be taken after node->children is set,
  // and callers check for 0 first because a node without children has no block.
  NameArray array{};
  array.allocator = tree->allocator;
  array.header = VmdbHeapPtr(&tree->allocator, node->children);
  return array;
}

// "#" and "##" are patterns; "#x" is an element of "#", "##x" of "##".
bool IsPattern(const char *k) { return k[0] == '#' && (k[1] == '\0' || (k[1] == '#' && k[2] == '\0')); }

// "#5" gives "#" and "##5" gives "##"; the patterns themselves and names without a leading '#'
// give null.
const char *PatternOf(const char *k) {
  if (k[0] != '#' || IsPattern(k)) return nullptr;
  return k[1] == '#' ? "##" : "#";
}

bool IsIndexOf(const char *name, const char *pattern) {
  const char *p = PatternOf(name);
  return p != nullptr && strcmp(p, pattern) == 0;
}

// The elements of a pattern follow it in the sorted child array, within the
// run of names that begin with '#'; the run may also hold the other pattern
// and its elements ("##" sorts between "#" and "#1"), which are passed over.
bool InHashRun(const char *name) { return name != nullptr && name[0] == '#'; }

// A node's count includes everything below it, so each change runs from the node up to the root.
// Changing one node alone would break the pruning in RemoveWalk, which frees nodes by their count.
void AddCount(const PathTree *tree, PathTreeNode *node, int delta) {
  for (; node != nullptr; node = Node(tree, node->parent)) node->count += delta;
}

// A writable copy of a path with every separator turned into a NUL, so the
// components can be walked as consecutive strings (an empty one ends the
// walk). Short paths stay on the stack.
class PathScratch {
 public:
  // One leading separator is skipped, so "/a/b" and "a/b" walk the same way. An empty component
  // ends the walk: "a//b" reaches only "a". A null path is treated as empty and stands for the
  // root.
  PathScratch(const char *path, char separator) {
    if (path == nullptr) path = "";
    if (*path == separator) ++path;
    size_t len = strlen(path);
    // The strict comparison leaves room for the final NUL: 255 characters still fit the stack
    // buffer, 256 go to the heap.
    buf_ = len < sizeof small_ ? small_ : static_cast<char *>(malloc(len + 1));
    if (buf_ == nullptr) return;
    memcpy(buf_, path, len + 1);
    for (char *p = buf_; *p != '\0'; ++p) {
      if (*p == separator) *p = '\0';
    }
    end_ = buf_ + len;
  }
  ~PathScratch() {
    if (buf_ != small_) free(buf_);
  }
  PathScratch(const PathScratch &) = delete;
  PathScratch &operator=(const PathScratch &) = delete;

  bool ok() const { return buf_ != nullptr; }
  const char *first() const { return buf_; }
  // Null when the walk ends at p.
  const char *component(const char *p) const { return (p < end_ && *p != '\0') ? p : nullptr; }
  // After the last component this lands beyond end_, so the result has to go through component(),
  // which returns null before reading from it.
  const char *next(const char *p) const { return p + strlen(p) + 1; }

 private:
  char small_[256];
  char *buf_ = nullptr;
  const char *end_ = nullptr;
};

// The node starts unlinked, with parent and children 0; Attach sets the parent later. The name is
// copied, so callers may pass a pointer into a PathScratch. nodeCount goes up here and down in
// FreeSubtree, so a node dropped before it was attached still balances.
PathTreeNode *NewNode(PathTree *tree, const char *name, uintptr_t data, int count) {
  const VmdbAllocator *a = &tree->allocator;
  size_t len = strlen(name) + 1;
  char *copy = static_cast<char *>(a->alloc(a, len));
  auto *node = static_cast<PathTreeNode *>(a->calloc(a, 1, sizeof(PathTreeNode)));
  if (copy == nullptr || node == nullptr) {
    a->free(a, copy);
    a->free(a, node);
    return nullptr;
  }
  memcpy(copy, name, len);
  node->name = VmdbHeapOffset(a, copy);
  node->data = data;
  node->count = count;
  Header(tree)->nodeCount++;
  return node;
}

void FreeSubtree(PathTree *tree, PathTreeNode *node);

// Every child subtree of node, in array order, then its child array.
void FreeChildren(PathTree *tree, PathTreeNode *node) {
  if (node->children == 0) return;
  NameArray array = Children(tree, node);
  int n = NameArray_Count(&array);
  for (int i = 0; i < n; ++i) FreeSubtree(tree, Node(tree, NameArray_Value(&array, i)));
  // The children are gone already; only names and the block remain.
  NameArray_Destroy(&array);
  node->children = 0;
}

// Children first, then the data, the name and the node.
void FreeSubtree(PathTree *tree, PathTreeNode *node) {
  const VmdbAllocator *a = &tree->allocator;
  FreeChildren(tree, node);
  VmdbContainerFreeValue(tree, node->data);
  a->free(a, VmdbHeapPtr(a, node->name));
  a->free(a, node);
  Header(tree)->nodeCount--;
}

// The position of child in node's array, or -1.
int ChildIndex(const PathTree *tree, const PathTreeNode *node, const PathTreeNode *child) {
  if (node->children == 0) return -1;
  NameArray array = Children(tree, node);
  int at;
  if (!NameArray_Find(&array, Name(tree, child), &at)) return -1;
  // The offset decides, not the name: PathTree_AddChild does not look for an existing child, so
  // several children may share a name.
  VmdbOffset want = VmdbHeapOffset(&tree->allocator, child);
  const char *name = Name(tree, child);
  // Equal names sit side by side; the search may land anywhere in the run.
  while (at > 0 && strcmp(NameArray_Name(&array, at - 1), name) == 0) --at;
  int n = NameArray_Count(&array);
  for (; at < n && strcmp(NameArray_Name(&array, at), name) == 0; ++at) {
    if (NameArray_Value(&array, at) == want) return at;
  }
  return -1;
}

// Inserts child into node's array under its name; false (nothing changed)
// when out of memory.
bool Attach(PathTree *tree, PathTreeNode *node, PathTreeNode *child) {
  PathTreeHeader *h = Header(tree);
  // Remembers whether the array was made here, so that a failed insert can take it away again and
  // leave node->children at 0.
  bool madeArray = false;
  if (node->children == 0) {
    NameArray array{};
    array.allocator = tree->allocator;
    if (!NameArray_InitHeader(&array, h->initialCapacity, h->growth)) return false;
    node->children = VmdbHeapOffset(&tree->allocator, array.header);
    madeArray = true;
  }
  NameArray array = Children(tree, node);
  if (!NameArray_Insert(&array, Name(tree, child), VmdbHeapOffset(&tree->allocator, child))) {
    if (madeArray) {
      NameArray_Destroy(&array);
      node->children = 0;
    }
    return false;
  }
  // The parent is set only once the array holds the child, so a child that failed to attach keeps
  // its old parent value.
  child->parent = VmdbHeapOffset(&tree->allocator, node);
  return true;
}

// Copies src's subtree (data through the copy callback) as a new child of
// parent, named newName or src's name; null when anything fails, nothing
// then left behind.
PathTreeNode *CopySubtree(PathTreeOps *ops, const PathTreeNode *src, PathTreeNode *parent,
                          const char *newName) {
  PathTree *tree = &ops->handle;
  // Data equal to the tree's default is taken over as it is; anything else needs the copy
  // callback, and without one the copy fails.
  uintptr_t data = Header(tree)->defaultData;
  if (src->data != data) {
    if (ops->copy == nullptr || !ops->copy(tree, src->data, &data)) return nullptr;
  }
  PathTreeNode *copy = NewNode(tree, newName != nullptr ? newName : Name(tree, src), data, src->count);
  if (copy == nullptr) {
    VmdbContainerFreeValue(tree, data);
    return nullptr;
  }
  // The children are hung on the copy before the copy is attached to parent, so parent never shows
  // a partial subtree and one FreeSubtree call takes everything back. Counts are copied from src,
  // but parent's own count is left for the caller to raise.
  if (src->children != 0) {
    NameArray array = Children(tree, src);
    int n = NameArray_Count(&array);
    for (int i = 0; i < n; ++i) {
      if (CopySubtree(ops, Node(tree, NameArray_Value(&array, i)), copy, nullptr) == nullptr) {
        FreeSubtree(tree, copy);
        return nullptr;
      }
    }
  }
  if (!Attach(tree, parent, copy)) {
    FreeSubtree(tree, copy);
    return nullptr;
  }
  return copy;
}

// What an insert did, so that a failure can take it back.
struct InsertUndo {
  std::vector<PathTreeNode *> created;   // topmost nodes this insert made
  std::vector<PathTreeNode *> inserted;  // nodes whose data got the argument
};

// Walks from node along the components at p and applies ops->insert at the end, creating missing
// nodes on the way. At a pattern component it first finishes the rest of the path in every
// matching element, then goes on into the pattern itself. On failure it returns null with its work
// half done and relies on undo. inCreated tells that node lies in a subtree this walk already
// recorded.
PathTreeNode *InsertWalk(PathTreeOps *ops, const PathScratch &path, const char *p,
                         PathTreeNode *node, uintptr_t argument, InsertUndo *undo,
                         bool inCreated) {
  PathTree *tree = &ops->handle;
  for (const char *k; (k = path.component(p)) != nullptr;) {
    const char *rest = path.next(p);
    PathTreeNode *child = PathTree_FindChild(tree, node, k);
    bool created = false;
    if (child == nullptr) {
      const char *pattern = PatternOf(k);
      PathTreeNode *patternChild = pattern ? PathTree_FindChild(tree, node, pattern) : nullptr;
      if (patternChild != nullptr) {
        // A new element starts as a copy of its pattern's subtree.
        child = CopySubtree(ops, patternChild, node, k);
        if (child == nullptr) return nullptr;
        // The copy brings its pattern's inserts with it, so the ancestors must grow by them. If
        // "a/#" holds one insert, "a" has count 1; creating "a/#5" makes it 2, and the insert that
        // follows makes it 3.
        AddCount(tree, node, child->count);
      } else {
        child = PathTree_AddChild(tree, node, k, Header(tree)->defaultData);
        if (child == nullptr) return nullptr;
      }
      created = true;
      // A node below a recorded one is freed along with it, so only the topmost is noted.
      if (!inCreated) undo->created.push_back(child);
    }
    if (IsPattern(k)) {
      NameArray array = Children(tree, node);
      // Scanning starts just after the pattern, since its elements sort behind it. With children
      // "#", "##", "#1" and "#2", an insert through "#" passes over "##" and handles "#1" and
      // "#2".
      for (int i = ChildIndex(tree, node, child) + 1; InHashRun(NameArray_Name(&array, i)); ++i) {
        if (!IsIndexOf(NameArray_Name(&array, i), k)) continue;
        PathTreeNode *sibling = Node(tree, NameArray_Value(&array, i));
        if (path.component(rest) != nullptr) {
          // inCreated starts as false because the element was there before this step; nodes made
          // below it need their own undo entries.
          if (InsertWalk(ops, path, rest, sibling, argument, undo, false) == nullptr) return nullptr;
        } else {
          uintptr_t data;
          if (!ops->insert(tree, sibling->data, argument, &data)) return nullptr;
          sibling->data = data;
          AddCount(tree, sibling, 1);
          undo->inserted.push_back(sibling);
        }
      }
    }
    node = child;
    inCreated = inCreated || created;
    p = rest;
  }
  uintptr_t data;
  // When the path ends in a pattern, its elements have had the argument by now and the pattern
  // gets it last. With "#1" and "#2" present, one insert at "a/#" therefore adds 3 to the count of
  // "a".
  if (!ops->insert(tree, node->data, argument, &data)) return nullptr;
  node->data = data;
  AddCount(tree, node, 1);
  undo->inserted.push_back(node);
  return node;
}

// Mirrors InsertWalk: at a pattern the argument is taken out of each matching element first, then
// out of the pattern. Nodes left empty are freed on the way back up, so a whole unused branch
// disappears, but never the root. A path that is not there ends the walk without a change.
void RemoveWalk(PathTreeOps *ops, const PathScratch &path, const char *p, PathTreeNode *node,
                uintptr_t argument) {
  PathTree *tree = &ops->handle;
  const char *k = path.component(p);
  if (k == nullptr) {
    uintptr_t data;
    // The count drops only when the callback reports a removal, so removing an argument that was
    // never inserted leaves the counts right.
    if (ops->remove(tree, node->data, argument, &data)) {
      node->data = data;
      AddCount(tree, node, -1);
    }
    return;
  }
  const char *rest = path.next(p);
  PathTreeNode *child = PathTree_FindChild(tree, node, k);
  if (child == nullptr) return;
  if (IsPattern(k)) {
    NameArray array = Children(tree, node);
    int i = ChildIndex(tree, node, child) + 1;
    while (InHashRun(NameArray_Name(&array, i))) {
      if (!IsIndexOf(NameArray_Name(&array, i), k)) {
        ++i;
        continue;
      }
      PathTreeNode *sibling = Node(tree, NameArray_Value(&array, i));
      RemoveWalk(ops, path, rest, sibling, argument);
      if (sibling->count == 0) {
        // The next name slides into position i, so i is not advanced. The count is 0 here, so the
        // ancestors have nothing to give back.
        NameArray_Remove(&array, i);
        FreeSubtree(tree, sibling);
      } else {
        ++i;
      }
    }
  }
  RemoveWalk(ops, path, rest, child, argument);
  bool prune = child->count == 0;
  if (!prune) {
    // An element that holds nothing but copies of its pattern goes too.
    const char *pattern = PatternOf(k);
    PathTreeNode *patternChild = pattern ? PathTree_FindChild(tree, node, pattern) : nullptr;
    // For example, "#" holds one insert and "#5" holds that copy plus its own, so 2. Removing its
    // own leaves 1, equal to the pattern, and "#5" is dropped; a later insert at "#5" would copy
    // the pattern again.
    prune = patternChild != nullptr && patternChild->count == child->count;
  }
  if (prune) {
    // The copied inserts go with the node, so they come off the ancestors first:
    // PathTree_RemoveChild does not change counts, and the node's count cannot be read once it is
    // freed.
    AddCount(tree, node, -child->count);
    PathTree_RemoveChild(tree, child);
  }
}

}  // namespace

PathTree *PathTree_Create(char separator, uintptr_t defaultData, int initialCapacity, int growth) {
  VmdbAllocator a;
  VmdbAllocator_InitProcessHeap(&a);
  return PathTree_CreateWithAllocator(&a, separator, defaultData, initialCapacity, growth);
}

PathTree *PathTree_CreateWithAllocator(const VmdbAllocator *allocator, char separator,
                                       uintptr_t defaultData, int initialCapacity, int growth) {
  auto *tree = new (std::nothrow) PathTree{};
  if (tree == nullptr) return nullptr;
  tree->allocator = *allocator;
  // Marks the handle for deletion in PathTree_Destroy. A handle that lives inside another object,
  // such as the one in PathTreeOps, must leave this at 0.
  tree->ownsHandle = 1;
  if (!PathTree_InitHeader(tree, separator, defaultData, initialCapacity, growth)) {
    delete tree;
    return nullptr;
  }
  return tree;
}

bool PathTree_InitHeader(PathTree *tree, char separator, uintptr_t defaultData,
                         int initialCapacity, int growth) {
  const VmdbAllocator *a = &tree->allocator;
  auto *h = static_cast<PathTreeHeader *>(a->calloc(a, 1, sizeof(PathTreeHeader)));
  if (h == nullptr) return false;
  h->separator = static_cast<unsigned char>(separator);
  h->defaultData = defaultData;
  h->initialCapacity = initialCapacity;
  h->growth = growth;
  // The header has to be in place before NewNode, which raises nodeCount through it.
  tree->header = h;
  PathTreeNode *root = NewNode(tree, "", defaultData, 0);
  if (root == nullptr) {
    a->free(a, h);
    tree->header = nullptr;
    return false;
  }
  h->root = VmdbHeapOffset(a, root);
  h->nodeCount = 0;  // the root is not counted
  return true;
}

// The root is released piece by piece instead of through FreeSubtree: PathTree_Clear has already
// freed its data and put the default back, which is not to be freed again. The handle is deleted
// last, since the allocator is used from it until then.
void PathTree_Destroy(PathTree *tree) {
  if (tree == nullptr) return;
  if (tree->header != nullptr) {
    const VmdbAllocator *a = &tree->allocator;
    PathTreeHeader *h = Header(tree);
    PathTree_Clear(tree);
    PathTreeNode *root = Node(tree, h->root);
    a->free(a, VmdbHeapPtr(a, root->name));
    a->free(a, root);
    a->free(a, h);
    tree->header = nullptr;
  }
  if (tree->ownsHandle) delete tree;
}

// The root node stays, with the default data and a zero count, so the tree can be filled again at
// once.
void PathTree_Clear(PathTree *tree) {
  PathTreeHeader *h = Header(tree);
  PathTreeNode *root = Node(tree, h->root);
  FreeChildren(tree, root);
  VmdbContainerFreeValue(tree, root->data);
  root->data = h->defaultData;
  root->count = 0;
  h->nodeCount = 0;
}

int PathTree_NodeCount(const PathTree *tree) { return Header(tree)->nodeCount; }

VmdbValueFreeFn PathTree_SetValueFree(PathTree *tree, VmdbValueFreeFn fn) {
  VmdbValueFreeFn old = tree->valueFree;
  tree->valueFree = fn;
  // Only one kind of free callback is set at a time. The return value covers the kind being set,
  // so it is null when the other kind was active.
  tree->valueFreeWithHandle = nullptr;
  return old;
}

VmdbValueFreeWithHandleFn PathTree_SetValueFreeWithHandle(PathTree *tree,
                                                          VmdbValueFreeWithHandleFn fn) {
  VmdbValueFreeWithHandleFn old = tree->valueFreeWithHandle;
  tree->valueFreeWithHandle = fn;
  tree->valueFree = nullptr;
  return old;
}

PathTreeNode *PathTree_Root(const PathTree *tree) { return Node(tree, Header(tree)->root); }

PathTreeNode *PathTree_Parent(const PathTree *tree, const PathTreeNode *node) {
  return Node(tree, node->parent);
}

const char *PathTree_NodeName(const PathTree *tree, const PathTreeNode *node) {
  return Name(tree, node);
}

uintptr_t PathTree_NodeData(const PathTree *, const PathTreeNode *node) { return node->data; }

// The old data is not freed here; a caller that owns it must read it first.
void PathTree_SetNodeData(PathTree *, PathTreeNode *node, uintptr_t data) { node->data = data; }

int PathTree_NodeSubtreeCount(const PathTree *, const PathTreeNode *node) { return node->count; }

int PathTree_ChildCount(const PathTree *tree, const PathTreeNode *node) {
  // A node that never had a child has no array, while one that lost its last child may keep an
  // empty one; both give 0.
  if (node->children == 0) return 0;
  NameArray array = Children(tree, node);
  return NameArray_Count(&array);
}

// Only the missing array is checked here; index is passed on as given, so callers keep it below
// PathTree_ChildCount.
PathTreeNode *PathTree_Child(const PathTree *tree, const PathTreeNode *node, int index) {
  if (node->children == 0) return nullptr;
  NameArray array = Children(tree, node);
  return Node(tree, NameArray_Value(&array, index));
}

PathTreeNode *PathTree_FindChild(const PathTree *tree, const PathTreeNode *node, const char *name) {
  if (node->children == 0) return nullptr;
  NameArray array = Children(tree, node);
  int at;
  if (!NameArray_Find(&array, name, &at)) return nullptr;
  return Node(tree, NameArray_Value(&array, at));
}

// Adds a child without looking for an existing one of that name; callers that need unique names
// search first, as the path walks here do. It starts with count 0, so the ancestors' counts need
// no change.
PathTreeNode *PathTree_AddChild(PathTree *tree, PathTreeNode *node, const char *name,
                                uintptr_t data) {
  PathTreeNode *child = NewNode(tree, name, data, 0);
  if (child == nullptr) return nullptr;
  if (!Attach(tree, node, child)) {
    FreeSubtree(tree, child);
    return nullptr;
  }
  return child;
}

// On failure the child is not freed and stays with the caller. A child with a count of its own is
// not added to the ancestors' counts.
PathTreeNode *PathTree_AttachChild(PathTree *tree, PathTreeNode *node, PathTreeNode *child) {
  return Attach(tree, node, child) ? child : nullptr;
}

void PathTree_RemoveChild(PathTree *tree, PathTreeNode *node) {
  PathTreeNode *parent = Node(tree, node->parent);
  if (parent != nullptr) {
    // The position has to be found while the node still exists, because the search reads its name
    // and offset.
    int at = ChildIndex(tree, parent, node);
    if (at >= 0) {
      NameArray array = Children(tree, parent);
      NameArray_Remove(&array, at);
    }
  }
  FreeSubtree(tree, node);
}

// Treats "#" and "#5" as ordinary names: nothing is copied from a pattern or passed on to
// elements. New nodes on the way get the default data and only the last one gets data. Old data
// there is replaced without being freed, and counts stay as they are.
PathTreeNode *PathTree_FindOrCreate(PathTree *tree, const char *path, uintptr_t data) {
  PathScratch scratch(path, static_cast<char>(Header(tree)->separator));
  if (!scratch.ok()) return nullptr;
  PathTreeNode *node = PathTree_Root(tree);
  for (const char *p = scratch.first(), *k; (k = scratch.component(p)) != nullptr;
       p = scratch.next(p)) {
    PathTreeNode *child = PathTree_FindChild(tree, node, k);
    if (child == nullptr) child = PathTree_AddChild(tree, node, k, Header(tree)->defaultData);
    if (child == nullptr) return nullptr;
    node = child;
  }
  node->data = data;
  return node;
}

// Each component must match by name; "a/#5" is not found when only "a/#" exists. PathTree_Lookup
// is the search that falls back to patterns.
PathTreeNode *PathTree_Find(const PathTree *tree, const char *path) {
  PathScratch scratch(path, static_cast<char>(Header(tree)->separator));
  if (!scratch.ok()) return nullptr;
  PathTreeNode *node = PathTree_Root(tree);
  for (const char *p = scratch.first(), *k; (k = scratch.component(p)) != nullptr;
       p = scratch.next(p)) {
    node = PathTree_FindChild(tree, node, k);
    if (node == nullptr) return nullptr;
  }
  return node;
}

PathTreeNode *PathTree_Insert(PathTreeOps *ops, const char *path, uintptr_t argument) {
  PathTree *tree = &ops->handle;
  PathScratch scratch(path, static_cast<char>(Header(tree)->separator));
  if (!scratch.ok()) return nullptr;
  InsertUndo undo;
  PathTreeNode *node =
      InsertWalk(ops, scratch, scratch.first(), PathTree_Root(tree), argument, &undo, false);
  if (node != nullptr) return node;
  // Take the argument back out where it went in, then free the nodes this
  // insert made; nodes that were there before stay with what they held.
  for (auto it = undo.inserted.rbegin(); it != undo.inserted.rend(); ++it) {
    // Data is taken back before any created node is freed, because the inserted list can point
    // into created subtrees.
    uintptr_t data;
    if (ops->remove != nullptr && ops->remove(tree, (*it)->data, argument, &data)) {
      (*it)->data = data;
      AddCount(tree, *it, -1);
    }
  }
  for (auto it = undo.created.rbegin(); it != undo.created.rend(); ++it) {
    // What is left in the count are inserts copied from a pattern, such as 1 for a new "#5" under
    // a "#" with one insert. They were added to the ancestors when the copy was made and come off
    // here.
    AddCount(tree, Node(tree, (*it)->parent), -(*it)->count);
    PathTree_RemoveChild(tree, *it);
  }
  return nullptr;
}

bool PathTree_Remove(PathTreeOps *ops, const char *path, uintptr_t argument) {
  PathScratch scratch(path, static_cast<char>(Header(&ops->handle)->separator));
  if (!scratch.ok()) return false;
  RemoveWalk(ops, scratch, scratch.first(), PathTree_Root(&ops->handle), argument);
  // True means that the walk ran, not that something was removed; false is returned only when the
  // path could not be copied.
  return true;
}

PathTreeNode *PathTree_Lookup(const PathTree *tree, const char *path, bool *exact) {
  PathScratch scratch(path, static_cast<char>(Header(tree)->separator));
  if (!scratch.ok()) return nullptr;
  PathTreeNode *node = PathTree_Root(tree);
  for (const char *p = scratch.first(), *k; (k = scratch.component(p)) != nullptr;
       p = scratch.next(p)) {
    PathTreeNode *child = PathTree_FindChild(tree, node, k);
    if (child == nullptr) {
      const char *pattern = PatternOf(k);
      // An element without a node of its own is answered by its pattern, so "a/#7/b" ends at
      // "a/#/b". An existing "#7" wins, and the walk does not return to the pattern if "b" is
      // missing below it.
      if (pattern != nullptr) child = PathTree_FindChild(tree, node, pattern);
    }
    if (child == nullptr) {
      if (exact != nullptr) *exact = false;
      // Returns the deepest node reached, at worst the root, so a caller that needs the whole path
      // must check exact. Null comes back only when the path could not be copied, and exact is
      // then not written.
      return node;
    }
    node = child;
  }
  if (exact != nullptr) *exact = true;
  return node;
}
