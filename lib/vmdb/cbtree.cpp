/*
 * Keeps lists of callback registrations on the nodes of a path tree and finds those that must hear
 * of a statement. Insert and remove wrap a registration in a temporary entry on the stack and pass
 * it to the path tree, which calls back into the functions here to extend, shorten, copy or free a
 * node's list. Notify looks up the changed path and climbs to the root, recording the statement
 * and marking contexts pending. Links are heap offsets with 0 as the end of a list, so each call
 * turns them into pointers afresh.
 */
#include "vmdb/cbtree.h"

#include <cstdio>
#include <string>

#include "runtime/log.h"
#include "vmdb/vmdbcb.h"
#include "vmdb/vmdbctx.h"
#include "vmdb/vmdbresult.h"

namespace {

constexpr int CBTREE_INITIAL_CAPACITY = 10;
constexpr int CBTREE_GROWTH = 10;

CbtreeEntry *Entry(const VmdbContainerHandle *tree, VmdbOffset offset) {
  return VmdbHeapPtr<CbtreeEntry>(&tree->allocator, offset);
}

// Prepends a copy of the entry that argument points to.
bool CbtreeInsertCb(VmdbContainerHandle *tree, uintptr_t data, uintptr_t argument,
                    uintptr_t *newData) {
  const auto *entry = reinterpret_cast<const CbtreeEntry *>(argument);
  // Without an entry the list stays as it is and the call still succeeds; the remove callback
  // answers false in the same case.
  if (entry == nullptr) {
    *newData = data;
    return true;
  }
  const VmdbAllocator *a = &tree->allocator;
  auto *copy = static_cast<CbtreeEntry *>(a->calloc(a, 1, sizeof(CbtreeEntry)));
  if (copy == nullptr) return false;
  copy->registration = entry->registration;
  copy->ctxState = entry->ctxState;
  // The old head becomes the second entry. Duplicates are not looked for: a registration entered
  // twice has two entries here and needs two removals.
  copy->next = data;
  *newData = VmdbHeapOffset(a, copy);
  return true;
}

// Unlinks and frees the first entry of the registration. The argument is
// an entry, as for the insert, so that the tree store can take back a failed
// insert with the same argument.
bool CbtreeRemoveCb(VmdbContainerHandle *tree, uintptr_t data, uintptr_t argument,
                    uintptr_t *newData) {
  const auto *entry = reinterpret_cast<const CbtreeEntry *>(argument);
  if (entry == nullptr || entry->registration == 0) return false;
  // The link starts at the local copy of the head and then moves to each entry's next field, so
  // one assignment unlinks at either place. With A, B, C, removing A turns data into B's offset;
  // removing B writes C's offset into A and leaves data at A.
  VmdbOffset *link = &data;
  for (CbtreeEntry *e = Entry(tree, *link); e != nullptr; e = Entry(tree, *link)) {
    if (e->registration == entry->registration) {
      *link = e->next;
      tree->allocator.free(&tree->allocator, e);
      *newData = data;
      return true;
    }
    link = &e->next;
  }
  return false;
}

void CbtreeFreeList(VmdbContainerHandle *tree, uintptr_t data) {
  for (CbtreeEntry *e = Entry(tree, data); e != nullptr;) {
    // The next offset lies inside the entry, so it must be read before the entry is freed.
    CbtreeEntry *next = Entry(tree, e->next);
    tree->allocator.free(&tree->allocator, e);
    e = next;
  }
}

// The copy holds the entries in reverse order; order within a node does not
// decide who hears of a change.
bool CbtreeCopyCb(VmdbContainerHandle *tree, uintptr_t data, uintptr_t *newData) {
  uintptr_t copy = 0;
  for (CbtreeEntry *e = Entry(tree, data); e != nullptr; e = Entry(tree, e->next)) {
    // The source entry serves as the insert argument; its own next is not taken over, so the two
    // lists share no entries. If memory runs out midway, the partial copy is freed and newData
    // stays untouched.
    if (!CbtreeInsertCb(tree, copy, reinterpret_cast<uintptr_t>(e), &copy)) {
      CbtreeFreeList(tree, copy);
      return false;
    }
  }
  *newData = copy;
  return true;
}

// Builds the handle on the caller's stack from the header offset. The list callbacks are set here
// on every call, so the heap need not hold function pointers.
PathTreeOps MakeOps(VmdbOffset tree, const VmdbAllocator *allocator) {
  PathTreeOps ops{};
  ops.handle.allocator = *allocator;
  ops.handle.valueFreeWithHandle = CbtreeFreeList;
  ops.handle.header = VmdbHeapPtr(allocator, tree);
  ops.copy = CbtreeCopyCb;
  ops.insert = CbtreeInsertCb;
  ops.remove = CbtreeRemoveCb;
  return ops;
}

void DumpNode(PathTree *tree, PathTreeNode *node, int depth) {
  std::string line;
  char buf[512];
  // The width of depth * 2 applied to an empty string gives the indent: a node at depth 3 starts
  // after 6 spaces. Text beyond the buffer is cut off, for each piece separately.
  snprintf(buf, sizeof buf, "%*s%s(%d) ", depth * 2, "", PathTree_NodeName(tree, node),
               PathTree_NodeSubtreeCount(tree, node));
  line += buf;
  const VmdbAllocator *a = &tree->allocator;
  for (CbtreeEntry *e = Entry(tree, PathTree_NodeData(tree, node)); e != nullptr;
       e = Entry(tree, e->next)) {
    auto *reg = VmdbHeapPtr<VmdbRegistration>(a, e->registration);
    snprintf(buf, sizeof buf, " [ %s,%p ]", VmdbRegistrationPath(a, reg),
             static_cast<void *>(VmdbRegistrationCallback(a, reg)));
    line += buf;
  }
  line += "\n";
  Log_Printf("%s", line.c_str());
  int n = PathTree_ChildCount(tree, node);
  for (int i = 0; i < n; ++i) DumpNode(tree, PathTree_Child(tree, node, i), depth + 1);
}

}  // namespace

bool CbtreeInit(const VmdbAllocator *allocator, VmdbOffset *treeOffset) {
  PathTree tree{};
  tree.allocator = *allocator;
  // The PathTree is a temporary; only the header's offset outlives the call.
  if (!PathTree_InitHeader(&tree, '/', 0, CBTREE_INITIAL_CAPACITY, CBTREE_GROWTH)) return false;
  *treeOffset = VmdbHeapOffset(allocator, tree.header);
  return true;
}

void CbtreeFree(const VmdbAllocator *allocator, VmdbOffset *treeOffset) {
  // Offset 0 means no tree, so a second call after the offset was cleared does nothing.
  if (*treeOffset == 0) return;
  PathTreeOps ops = MakeOps(*treeOffset, allocator);
  PathTree_Destroy(&ops.handle);
  *treeOffset = 0;
}

bool CbtreeInsert(VmdbOffset tree, const VmdbAllocator *allocator, const char *path,
                  VmdbRegistration *registration, VmdbCtxState *state) {
  PathTreeOps ops = MakeOps(tree, allocator);
  // Every node concerned gets its own copy of this entry.
  CbtreeEntry entry{VmdbHeapOffset(allocator, registration), VmdbHeapOffset(allocator, state), 0};
  return PathTree_Insert(&ops, path, reinterpret_cast<uintptr_t>(&entry)) != nullptr;
}

bool CbtreeRemove(VmdbOffset tree, const VmdbAllocator *allocator, const char *path,
                  VmdbRegistration *registration) {
  PathTreeOps ops = MakeOps(tree, allocator);
  // Removal compares only the registration offset, so the context state can stay 0.
  CbtreeEntry entry{VmdbHeapOffset(allocator, registration), 0, 0};
  return PathTree_Remove(&ops, path, reinterpret_cast<uintptr_t>(&entry));
}

bool CbtreeRemoveContext(VmdbOffset tree, const VmdbAllocator *allocator,
                         VmdbRegistration *first) {
  bool ok = true;
  for (VmdbRegistration *r = first; r != nullptr; r = VmdbRegistrationNext(allocator, r)) {
    // The removal stands before ok in the expression so that it still runs after an earlier
    // failure; the other way round, && would skip the remaining registrations.
    ok = CbtreeRemove(tree, allocator, VmdbRegistrationPath(allocator, r), r) && ok;
  }
  return ok;
}

int CbtreeNotify(VmdbOffset tree, const VmdbAllocator *allocator, const VmdbStatement *statement,
                 VmdbCtxState *changing, const VmdbStatementEffects *effects) {
  PathTreeOps ops = MakeOps(tree, allocator);
  const char *path = VmdbStatementPath(allocator, statement);
  bool exact = false;
  PathTreeNode *node = PathTree_Lookup(&ops.handle, path, &exact);
  if (node == nullptr) return VMDB_E_MEMORY;
  // The first node is the lookup's result, which need not be the path itself. If the change is at
  // /a/b/c and the lookup yields /a/b, exact is false and even that first node's callbacks need
  // VMDB_CB_BELOW. With an exact match, the callbacks on the node itself are due regardless of the
  // flag, those on its ancestors only with it.
  for (bool first = true; node != nullptr; node = PathTree_Parent(&ops.handle, node)) {
    for (CbtreeEntry *e = Entry(&ops.handle, PathTree_NodeData(&ops.handle, node)); e != nullptr;
         e = Entry(&ops.handle, e->next)) {
      auto *reg = VmdbHeapPtr<VmdbRegistration>(allocator, e->registration);
      VmdbCallback *cb = VmdbRegistrationCallback(allocator, reg);
      bool due = (first && exact) || (cb->flags & VMDB_CB_BELOW) != 0;
      if (!due) continue;
      auto *state = VmdbHeapPtr<VmdbCtxState>(allocator, e->ctxState);
      // A context can opt out of hearing its own changes. The null test keeps entries without a
      // context from matching a null changing argument.
      if (state == changing && state != nullptr && VmdbCtxStateIgnoresOwnChanges(state)) continue;
      int result = VmdbCallbackRecordUpdate(allocator, cb, statement, effects);
      // Stops at the first failure; updates already recorded and contexts already marked stay so.
      if (result < 0) return result;
      // Set only after the update was recorded, so a failed record does not mark its context.
      if (state != nullptr) VmdbCtxStateSetPending(state, true);
    }
    first = false;
  }
  return 0;
}

void CbtreeDump(PathTree *tree) {
  DumpNode(tree, PathTree_Root(tree), 0);
  Log_Printf("Size = %d\n", PathTree_NodeCount(tree));
}
