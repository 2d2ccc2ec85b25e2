// The callback tree: which callback registrations must hear of a change at a
// path, array patterns included (a registration on /vm/#/state/ reaches every
// element of /vm/#/, present and future). Registering, unregistering, freeing
// a context and committing call it under the database lock; it records
// changes in the registrations but never delivers them.
#pragma once

#include <cstdint>

#include "vmdb/vmdballoc.h"
#include "vmdb/vmdbtree.h"

// A context's callback registration, linked newest first from its context
// state. The context and registration records are laid out here because the
// callback tree is the lowest module that reads them; the context and
// callback modules own their meaning.
struct VmdbRegistration {
  VmdbOffset callback;  // VmdbCallback
  VmdbOffset path;      // heap copy of the registered absolute path
  uint32_t pathLength;
  VmdbOffset next;
};

// A context's record in the database heap, in this order.
struct VmdbCtxState {
  VmdbOffset name;
  VmdbOffset currentPath;
  uint8_t holdCounter;
  uint32_t deliveryNesting;
  uint32_t busy;  // 0 idle, 1 delivering, 2 freed
  VmdbOffset next;
  uint8_t inTransaction;
  uint8_t changed;
  VmdbOffset txEntries;
  VmdbOffset registrations;  // first VmdbRegistration
  uint8_t ignoreOwnChanges;
  uint8_t waiting;
  VmdbOffset pollRegistration;
  uint32_t kind;
  uint32_t flags;
  uint8_t pending;  // a change has queued updates for the context
  uint32_t subjectAccess[2];
  VmdbOffset userIdentity;
};

// One registration in a node's list (in the heap, in this order).
struct CbtreeEntry {
  VmdbOffset registration;
  VmdbOffset ctxState;
  VmdbOffset next;
};

// Makes an empty tree and stores its header offset in *treeOffset (the
// database header's callback-tree field); false when out of memory.
bool CbtreeInit(const VmdbAllocator *allocator, VmdbOffset *treeOffset);
// Destroys the tree with every entry and clears *treeOffset.
void CbtreeFree(const VmdbAllocator *allocator, VmdbOffset *treeOffset);
// Enters the registration at the path and at every element of each array
// pattern in it; false when out of memory (then nothing stays entered).
bool CbtreeInsert(VmdbOffset tree, const VmdbAllocator *allocator, const char *path,
                  VmdbRegistration *registration, VmdbCtxState *state);
bool CbtreeRemove(VmdbOffset tree, const VmdbAllocator *allocator, const char *path,
                  VmdbRegistration *registration);
// Removes every registration of a context's list, each at its own path.
bool CbtreeRemoveContext(VmdbOffset tree, const VmdbAllocator *allocator,
                         VmdbRegistration *first);
// Records the statement in every registration that must hear of it and
// marks their contexts pending; 0 or the first negative result.
int CbtreeNotify(VmdbOffset tree, const VmdbAllocator *allocator, const VmdbStatement *statement,
                 VmdbCtxState *changing);
// Writes the tree to the log.
void CbtreeDump(PathTree *tree);
