/*
 * Keeps the callback registrations of contexts and carries committed changes to their owners. Each
 * registration is linked into its context's list and entered in the database's callback tree.
 * VmdbDbNotify feeds committed statements to the tree and wakes the contexts concerned;
 * Vmdb_DeliverUpdates then walks a context's list and calls its update callback, with a batch of
 * statements for registrations that keep changes and a null list for others. While a delivery
 * runs, removals only mark a registration, and the outermost delivery sweeps the marked ones at
 * its end.
 */
#include "vmdb/vmdbcb.h"

#include <cstring>
#include <unordered_set>

#include "misc/fatal.h"
#include "runtime/log.h"
#include "vmdb/vmdbint.h"

namespace {

VmdbCallback *CallbackOf(const VmdbDb *db, const VmdbRegistration *r) {
  return VmdbDbPtr<VmdbCallback>(db, r->callback);
}

VmdbRegistration *FirstRegistration(const VmdbCtx *ctx) {
  return VmdbDbPtr<VmdbRegistration>(ctx->db, ctx->state->registrations);
}

VmdbRegistration *NextRegistration(const VmdbCtx *ctx, const VmdbRegistration *r) {
  return VmdbDbPtr<VmdbRegistration>(ctx->db, r->next);
}

// Built afresh for each use: the handle is only a local view, while the tree itself lives in the
// heap. The value-free callback lets the tree release a pending update along with its node.
VmdbContainerHandle PendingTree(const VmdbDb *db, const VmdbCallback *cb) {
  VmdbContainerHandle h{};
  h.allocator = db->allocator;
  h.valueFreeWithHandle = VmdbPendingUpdateFreeOffset;
  h.header = VmdbDbPtr(db, cb->pendingTree);
  return h;
}

// Joins a path onto the context's current path; -16 when it cannot be.
VmdbResult JoinToCurrent(VmdbCtx *ctx, const char *path, char *out) {
  const char *cur = VmdbDbStr(ctx->db, ctx->state->currentPath);
  char buf[VMDB_PATH_BUF_SIZE];
  const char *joined = VmdbPathJoin(cur, path, buf);
  if (joined == nullptr || strlen(joined) > VMDB_PATH_MAX) return VMDB_E_INVALID_PATH;
  memmove(out, joined, strlen(joined) + 1);
  return VMDB_S_OK;
}

// Counts slashes that have something after them: "/a/#" gives 2, "/a/#/" also 2, and "/" gives 0.
int ComponentCount(const char *path) {
  int n = 0;
  for (const char *p = path; *p != '\0'; ++p) {
    if (*p == '/' && p[1] != '\0') n++;
  }
  return n;
}

// Length of the prefix of path that holds its first n components, '/'
// included.
size_t PrefixOfComponents(const char *path, int n) {
  // With "/a/7/x" and n = 2 the index goes from 1 to 3 to 5, so the prefix is "/a/7/".
  size_t i = 0;
  if (path[0] == '/') i = 1;
  for (int k = 0; k < n && path[i] != '\0'; ++k) {
    while (path[i] != '\0' && path[i] != '/') ++i;
    if (path[i] == '/') ++i;
  }
  return i;
}

// Hands the pending changes of a keep-changes registration to the update
// callback, one batch per instance of the registered path.
// Returns false when the callback freed the context.
bool DeliverBatches(VmdbCtx *ctx, VmdbRegistration *reg, VmdbCallback *cb) {
  VmdbDb *db = ctx->db;
  const VmdbAllocator *a = &db->allocator;
  int depth = ComponentCount(VmdbDbStr(db, reg->path));
  VmdbCtxLock(ctx);
  // Cleared before the first batch goes out, so a mark set while the lock is dropped for a
  // callback is not lost.
  cb->pending = 0;
  while (!cb->removed) {
    // The tree and its first node are looked up again in every round, because the tree may have
    // changed while the callback ran unlocked.
    VmdbContainerHandle tree = PendingTree(db, cb);
    RbTreeNode *first = RbTree_First(&tree);
    if (first == nullptr) break;
    // The batch: every pending path within the same instance of the
    // registered path (an array pattern matching one element).
    const char *firstKey = RbTree_Key(&tree, first);
    // A registration on "/a/#" has depth 2: a first key "/a/7/x" gives the prefix "/a/7/", and the
    // batch ends before "/a/8/x", which starts the next one.
    size_t prefixLen = PrefixOfComponents(firstKey, depth);
    char prefix[VMDB_PATH_BUF_SIZE];
    ASSERT(prefixLen < sizeof prefix);
    memcpy(prefix, firstKey, prefixLen);
    prefix[prefixLen] = '\0';

    VmdbStatement *head = nullptr;
    VmdbStatement *tail = nullptr;
    RbTreeNode *node = first;
    while (node != nullptr && strncmp(RbTree_Key(&tree, node), prefix, prefixLen) == 0) {
      auto *u = VmdbHeapPtr<VmdbPendingUpdate>(a, node->value);
      // Reads the key and value out of the node, so it has to come before the node's removal.
      VmdbStatement *s = VmdbStatementNew(a, u->op, RbTree_Key(&tree, node),
                                          VmdbHeapPtr<const char>(a, u->value), u->version);
      VERIFY_MEM_ALLOC(s);
      if (tail == nullptr) {
        head = s;
      } else {
        // Both links are needed: VmdbStatementNext prefers the offset, while the freeing loop
        // below follows the plain pointer.
        tail->next = s;
        tail->nextOffset = VmdbHeapOffset(a, s);
      }
      tail = s;
      RbTreeNode *next = RbTree_Next(&tree, node);
      RbTree_Remove(&tree, node);
      node = next;
    }
    VmdbCtxUnlock(ctx);

    if (ctx->updateCb != nullptr) {
      ctx->updateCb(ctx->clientData, reinterpret_cast<void *>(cb->cookie), head);
    }
    // The batch still belongs to this function, so the update callback must neither free it nor
    // keep pointers into it.
    for (VmdbStatement *s = head; s != nullptr;) {
      VmdbStatement *next = s->next;
      VmdbStatementFree(a, s);
      s = next;
    }
    // A context freed by the callback is only marked at this point; the outermost delivery does
    // the real freeing, which is why the state can still be read.
    if (VmdbCtxStateBusy(ctx->state) == VMDB_CTX_FREED) return false;

    VmdbCtxLock(ctx);
    if (ctx->state->holdCounter != 0 && (cb->flags & VMDB_CB_NOT_WHILE_HOLDING)) {
      // The rest waits for the release of the hold.
      cb->pending = 1;
      break;
    }
  }
  VmdbCtxUnlock(ctx);
  return true;
}

// Removes the registrations marked removed while deliveries ran.
void SweepRemoved(VmdbCtx *ctx) {
  VmdbCtxLock(ctx);
  VmdbRegistration *prev = nullptr;
  VmdbRegistration *reg = FirstRegistration(ctx);
  while (reg != nullptr) {
    VmdbRegistration *next = NextRegistration(ctx, reg);
    // A registration whose removal is refused stays linked and becomes prev, so the list remains
    // intact around it.
    if (CallbackOf(ctx->db, reg)->removed && VmdbCtxRemoveRegistration(ctx, prev, reg, 0)) {
      reg = next;
      continue;
    }
    prev = reg;
    reg = next;
  }
  VmdbCtxUnlock(ctx);
}

}  // namespace

// On success the registration owns callback; on failure the caller still does and must free it.
// New registrations go to the head of the list, so a delivery already walking the list does not
// reach them.
bool VmdbCtxAddRegistration(VmdbCtx *ctx, VmdbCallback *callback, const char *path) {
  VmdbDb *db = ctx->db;
  const VmdbAllocator *a = &db->allocator;
  auto *reg = static_cast<VmdbRegistration *>(a->calloc(a, 1, sizeof(VmdbRegistration)));
  if (reg == nullptr) return false;
  char *copy = VmdbHeapStrdup(a, path);
  if (copy == nullptr) {
    VmdbHeapFree(a, reg);
    return false;
  }
  reg->callback = VmdbDbOffset(db, callback);
  reg->path = VmdbDbOffset(db, copy);
  reg->pathLength = static_cast<uint32_t>(strlen(path));
  reg->next = ctx->state->registrations;
  VmdbCtxSetFirstRegistration(ctx, VmdbDbOffset(db, reg));
  if (!CbtreeInsert(db->header->cbTree, a, path, reg, ctx->state)) {
    char logPath[VMDB_LOG_TEXT_SIZE];
    Log_Warn("FAILED : CbtreeInsert for %s\n", VmdbLogPath(path, logPath, sizeof logPath));
    // Undoes the linking above. Restoring reg->next is right only while reg is still the head, so
    // the caller must keep the lock throughout, as Vmdb_RegisterCallback does.
    VmdbCtxSetFirstRegistration(ctx, reg->next);
    VmdbHeapFree(a, copy);
    VmdbHeapFree(a, reg);
    return false;
  }
  return true;
}

// previous must be the registration's direct predecessor in the list, or null when it is the head.
// With defer set nothing is unlinked, so a walk standing on this registration can still go on to
// the next.
bool VmdbCtxRemoveRegistration(VmdbCtx *ctx, VmdbRegistration *previous,
                               VmdbRegistration *registration, int defer) {
  VmdbDb *db = ctx->db;
  const VmdbAllocator *a = &db->allocator;
  VmdbCallback *cb = CallbackOf(db, registration);
  if (defer) {
    cb->removed = 1;
    return true;
  }
  const char *path = VmdbDbStr(db, registration->path);
  // The tree comes first: if it refuses, nothing has been unlinked or freed yet and the
  // registration stays whole. The path string is needed for this call, so it is freed later.
  if (!CbtreeRemove(db->header->cbTree, a, path, registration)) {
    char logPath[VMDB_LOG_TEXT_SIZE];
    Log_Warn("FAILED : cbtree remove failed for %s\n", VmdbLogPath(path, logPath, sizeof logPath));
    return false;
  }
  if (previous == nullptr) {
    VmdbCtxSetFirstRegistration(ctx, registration->next);
  } else {
    previous->next = registration->next;
  }
  VmdbHeapFreeOffset(a, registration->path);
  VmdbCallbackFree(a, cb);
  VmdbHeapFree(a, registration);
  return true;
}

VmdbResult Vmdb_RegisterCallback(VmdbCtx *ctx, const char *path, int flags, void *cookie) {
  char full[VMDB_PATH_BUF_SIZE];
  VmdbResult ret;
  VmdbCtxLock(ctx);
  ret = JoinToCurrent(ctx, path, full);
  if (ret == VMDB_S_OK) {
    VmdbSchemaNode *node = nullptr;
    // The lookup serves only to refuse paths the schema does not declare; the node found is not
    // used.
    ret = VmdbDbFindSchemaNode(ctx->db, full, &node);
  }
  if (ret == VMDB_S_OK) {
    VmdbCallback *cb =
        VmdbCallbackNew(&ctx->db->allocator, reinterpret_cast<uintptr_t>(cookie), flags);
    if (cb == nullptr) {
      ret = VMDB_E_MEMORY;
    } else if (!VmdbCtxAddRegistration(ctx, cb, full)) {
      VmdbCallbackFree(&ctx->db->allocator, cb);
      ret = VMDB_E_MEMORY;
    }
  }
  VmdbCtxUnlock(ctx);
  if (ret < 0) {
    char logPath[VMDB_LOG_TEXT_SIZE];
    Log_Warn("Vmdb_RegisterCallback failed: %s (%s)\n",
             VmdbLogPath(path, logPath, sizeof logPath), Vmdb_ErrorText(ret));
  }
  return ret;
}

int VmdbCtxRemoveRegistrationsByCookie(VmdbCtx *ctx,
                                       const std::unordered_set<uintptr_t> &cookies) {
  VmdbCtxLock(ctx);
  // Decided once under the lock. In a running delivery the matches are marked and counted, but
  // stay in the list and so still serve as prev.
  bool defer = ctx->state->deliveryNesting != 0;
  int removed = 0;
  VmdbRegistration *prev = nullptr;
  for (VmdbRegistration *reg = FirstRegistration(ctx); reg != nullptr;) {
    VmdbRegistration *next = NextRegistration(ctx, reg);
    VmdbCallback *cb = CallbackOf(ctx->db, reg);
    if (!cb->removed && cookies.count(cb->cookie) != 0 &&
        VmdbCtxRemoveRegistration(ctx, prev, reg, defer)) {
      removed++;
      if (!defer) {
        reg = next;
        continue;
      }
    }
    prev = reg;
    reg = next;
  }
  VmdbCtxUnlock(ctx);
  return removed;
}

// Removes at most one registration, the first whose path and cookie both match. VMDB_S_FALSE means
// that none matched.
VmdbResult Vmdb_UnregisterCallback(VmdbCtx *ctx, const char *path, void *cookie) {
  char full[VMDB_PATH_BUF_SIZE];
  VmdbCtxLock(ctx);
  VmdbResult ret = JoinToCurrent(ctx, path, full);
  if (ret < 0) {
    VmdbCtxUnlock(ctx);
    return ret;
  }
  ret = VMDB_S_FALSE;
  VmdbRegistration *prev = nullptr;
  for (VmdbRegistration *reg = FirstRegistration(ctx); reg != nullptr;
       prev = reg, reg = NextRegistration(ctx, reg)) {
    VmdbCallback *cb = CallbackOf(ctx->db, reg);
    if (strcmp(VmdbDbStr(ctx->db, reg->path), full) != 0 ||
        cb->cookie != reinterpret_cast<uintptr_t>(cookie)) {
      continue;
    }
    // A registration already marked removed is gone for its owner.
    if (cb->removed) continue;
    bool defer = ctx->state->deliveryNesting != 0;
    // A refused removal leaves the registration in place: say so.
    ret = VmdbCtxRemoveRegistration(ctx, prev, reg, defer) ? VMDB_S_OK : VMDB_E_MEMORY;
    break;
  }
  VmdbCtxUnlock(ctx);
  return ret;
}

VmdbResult VmdbDbNotify(VmdbDb *db, VmdbStatement *list, VmdbOffset committingState,
                        const VmdbStatementEffects *effects) {
  auto *changing = VmdbDbPtr<VmdbCtxState>(db, committingState);
  // effects, when given, runs parallel to the list, so i also advances past the statements passed
  // over below.
  size_t i = 0;
  for (const VmdbStatement *s = list; s != nullptr;
       s = VmdbStatementNext(&db->allocator, s), ++i) {
    const VmdbStatementEffects *e = effects != nullptr ? &effects[i] : nullptr;
    // A statement skipped by the commit changed nothing: nobody hears of it.
    if (s->op == VMDB_OP_GET || s->skip) continue;
    if (s->op == VMDB_OP_UNSET && VmdbPathFindNewIndex(VmdbStatementPath(&db->allocator, s)) != nullptr) {
      continue;  // command elements vanish silently
    }
    // The commit's effects are visible already: running out of memory here
    // cannot be reported as a failed commit.
    if (CbtreeNotify(db->header->cbTree, &db->allocator, s, changing, e) < 0) {
      VERIFY_MEM_ALLOC(nullptr);
    }
  }
  for (VmdbCtxState *state = VmdbCtxStateFirst(db); state != nullptr;
       state = VmdbCtxStateNext(db, state)) {
    if (state->pending || state->waiting) {
      // The mark is cleared before waking, so a later commit wakes this context again only if it
      // is marked anew or waiting.
      VmdbCtxStateSetPending(state, false);
      VmdbDbWakeCtx(db, state);
    }
  }
  return VMDB_S_OK;
}

VmdbResult VmdbDbWakeCtx(VmdbDb *db, VmdbCtxState *state) {
  // Without a poll registration there is no waiter to signal; the changes then stay pending until
  // Vmdb_DeliverUpdates is called.
  if (state->pollRegistration != 0) {
    VmdbWQPool_Signal(&db->allocator, VmdbDbPtr<VmdbWQWaiter>(db, state->pollRegistration));
  }
  return VMDB_S_OK;
}

void VmdbCtxWakeCb(void *ctx) { Vmdb_DeliverUpdates(static_cast<VmdbCtx *>(ctx)); }

// A result of 0 means the context has been freed or is marked for it, and the caller must stop
// using it. An update callback may call this again: the inner call finds the context already
// delivering and carries on.
int Vmdb_DeliverUpdates(VmdbCtx *ctx) {
  VmdbCtxState *state = ctx->state;
  if (VmdbCtxStateSwapBusy(state, VMDB_CTX_IDLE, VMDB_CTX_DELIVERING) == VMDB_CTX_FREED) {
    // Freed while an outer delivery still runs: that one frees it.
    if (state->deliveryNesting != 0) return 0;
    VmdbCtx_Free(ctx);
    return 0;
  }
  // From here until the count drops back to zero, unregistering only marks registrations. The walk
  // below relies on this to read reg->next after a callback has run.
  VmdbCtxStateAddNesting(state, 1);

  bool freed = false;
  for (VmdbRegistration *reg = FirstRegistration(ctx); reg != nullptr && !freed;
       reg = NextRegistration(ctx, reg)) {
    VmdbCallback *cb = CallbackOf(ctx->db, reg);
    if (!cb->pending || cb->removed) continue;
    // Stays pending, so a delivery after the hold is released picks it up.
    if (state->holdCounter != 0 && (cb->flags & VMDB_CB_NOT_WHILE_HOLDING)) continue;
    if (cb->flags & VMDB_CB_KEEP_CHANGES) {
      freed = !DeliverBatches(ctx, reg, cb);
    } else {
      // Cleared before the call, so a change that arrives during the callback marks the
      // registration again.
      cb->pending = 0;
      if (ctx->updateCb != nullptr) {
        ctx->updateCb(ctx->clientData, reinterpret_cast<void *>(cb->cookie), nullptr);
      }
      freed = VmdbCtxStateBusy(state) == VMDB_CTX_FREED;
    }
  }
  if (!freed && ctx->doneCb != nullptr) ctx->doneCb(ctx->clientData);

  // Inner deliveries leave the sweep and the busy state to the outermost one, whose walk still
  // needs the list.
  if (VmdbCtxStateAddNesting(state, -1) != 0) return 1;
  SweepRemoved(ctx);
  // A free requested during the delivery shows up here as the freed mark and is carried out now
  // that the list is no longer in use.
  if (VmdbCtxStateSwapBusy(state, VMDB_CTX_DELIVERING, VMDB_CTX_IDLE) == VMDB_CTX_FREED) {
    VmdbCtx_Free(ctx);
    return 0;
  }
  return 1;
}

// Holds nest: two holds need two releases. The last release wakes the context, so that changes
// skipped during the hold get delivered.
void Vmdb_HoldUpdates(VmdbCtx *ctx, int hold) {
  VmdbCtxState *state = ctx->state;
  uint8_t held = VmdbCtxStateAddHold(state, hold ? 1 : -1);
  if (!hold && held == 0) VmdbDbWakeCtx(ctx->db, state);
}

const char *VmdbRegistrationPath(const VmdbAllocator *allocator, const VmdbRegistration *r) {
  return VmdbHeapPtr<const char>(allocator, r->path);
}

VmdbCallback *VmdbRegistrationCallback(const VmdbAllocator *allocator,
                                       const VmdbRegistration *r) {
  return VmdbHeapPtr<VmdbCallback>(allocator, r->callback);
}

VmdbRegistration *VmdbRegistrationNext(const VmdbAllocator *allocator, const VmdbRegistration *r) {
  return VmdbHeapPtr<VmdbRegistration>(allocator, r->next);
}

// Frees the records without touching the callback tree, so the registrations must have left it
// before.
void VmdbRegistrationFreeList(VmdbDb *db, VmdbOffset first) {
  const VmdbAllocator *a = &db->allocator;
  for (auto *r = VmdbDbPtr<VmdbRegistration>(db, first); r != nullptr;) {
    VmdbRegistration *next = VmdbRegistrationNext(a, r);
    VmdbHeapFreeOffset(a, r->path);
    VmdbCallbackFree(a, VmdbRegistrationCallback(a, r));
    a->free(a, r);
    r = next;
  }
}

// Takes the registrations of a context's list out of the callback tree; an empty list needs no
// call. This has to happen before VmdbRegistrationFreeList, or the tree would refer to freed
// records.
void VmdbRegistrationRemoveAll(VmdbDb *db, VmdbOffset first) {
  auto *r = VmdbDbPtr<VmdbRegistration>(db, first);
  if (r != nullptr) CbtreeRemoveContext(db->header->cbTree, &db->allocator, r);
}
