// The callback tree: which callback registrations must hear of a change at a
// path, array patterns included (a registration on /vm/#/state/ reaches every
// element of /vm/#/, present and future). Registering, unregistering, freeing
// a context and committing call it under the database lock; it records
// changes in the registrations but never delivers them.
#pragma once

#include <cstdint>

#include "vmdb/vmdballoc.h"
#include "vmdb/vmdbtree.h"

// The registration and context state records belong to the callback and
// context modules; the tree keeps only their offsets and reads them
// through those modules' operations.
struct VmdbRegistration;
struct VmdbCtxState;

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
// effects, when known, is what applying the statement did.
int CbtreeNotify(VmdbOffset tree, const VmdbAllocator *allocator, const VmdbStatement *statement,
                 VmdbCtxState *changing, const VmdbStatementEffects *effects = nullptr);
// Writes the tree to the log.
void CbtreeDump(PathTree *tree);
