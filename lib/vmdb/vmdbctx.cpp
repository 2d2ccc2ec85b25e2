/*
 * Creates, clones, configures and frees a client's handle on a database. The handle keeps the
 * callbacks, while its state record sits in the database heap on a list that starts in the
 * database header. Each allocated context holds one database reference, given back by VmdbCtx_Free
 * or, once the owning process has died, by VmdbCtxReclaimDead. The busy word settles who frees a
 * context: a free that meets a running delivery only leaves its mark and returns. Replacing a
 * string such as the path, user or name makes the new copy before the old one goes.
 */
#include "vmdb/vmdbctx.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>

#include "misc/fatal.h"
#include "runtime/log.h"
#include "vmdb/vmdbint.h"

namespace {

// Frees the strings, the staged transaction entries, the registrations and the record. The state
// must be off the database's list by now, since nothing here unlinks it. VmdbCtx_AllocEx also
// calls this for a half-built state, whose unmade parts still have the zero offsets that calloc
// gave them.
void FreeState(VmdbDb *db, VmdbCtxState *state) {
  const VmdbAllocator *a = &db->allocator;
  VmdbHeapFreeOffset(a, state->name);
  VmdbHeapFreeOffset(a, state->currentPath);
  VmdbHeapFreeOffset(a, state->userIdentity);
  if (state->txEntries != 0) {
    RbTree tx = VmdbCtxStateTxTree(db, state);
    RbTree_Destroy(&tx);
  }
  VmdbRegistrationFreeList(db, state->registrations);
  a->free(a, state);
}

// Takes a state out of the database's list (lock held).
void UnlinkState(VmdbDb *db, VmdbCtxState *state) {
  VmdbOffset mine = VmdbDbOffset(db, state);
  // The pointer rests on the offset that leads to a record, first the list head and then some next
  // field, so the first state needs no special case. With A, B and C listed and B to go, it stops
  // at A's next field, which then takes the offset of C. A state that is not listed leaves the
  // list unchanged.
  VmdbOffset *link = &db->header->ctxStates;
  while (*link != 0 && *link != mine) link = &VmdbDbPtr<VmdbCtxState>(db, *link)->next;
  if (*link == mine) *link = state->next;
  state->next = 0;
}

}  // namespace

// The kind bit must not change between a lock and its unlock, because each tests it anew and one
// would then run without the other.
void VmdbCtxLock(VmdbCtx *ctx) {
  if (!(ctx->state->kind & VMDB_CTX_KIND_NOLOCK)) VmdbDb_Lock(ctx->db);
}

void VmdbCtxUnlock(VmdbCtx *ctx) {
  if (!(ctx->state->kind & VMDB_CTX_KIND_NOLOCK)) VmdbDb_Unlock(ctx->db);
}

// Builds the handle and the state completely before taking a reference or touching the shared
// list, so a failure only has memory to free. A non-null out is cleared first and stays null on
// failure.
VmdbResult VmdbCtx_AllocEx(VmdbDb *db, uint32_t kind, const char *user, VmdbCtx **out) {
  if (out != nullptr) *out = nullptr;
  if (db == nullptr || out == nullptr) return VMDB_E_INVALID_ARG;
  const VmdbAllocator *a = &db->allocator;
  auto *ctx = static_cast<VmdbCtx *>(a->calloc(a, 1, sizeof(VmdbCtx)));
  if (ctx == nullptr) return VMDB_E_MEMORY;
  ctx->db = db;
  ctx->owns = 1;

  auto *state = static_cast<VmdbCtxState *>(a->calloc(a, 1, sizeof(VmdbCtxState)));
  bool ok = state != nullptr;
  if (ok) {
    state->kind = kind;
    ok = VmdbDbStrdupOffset(db, "/", &state->currentPath) &&
         VmdbDbStrdupOffset(db, user, &state->userIdentity);
  }
  // Only the offset of the tree's header is kept in the state. The RbTree variable is a mere
  // handle and may go out of scope.
  if (ok) {
    RbTree tx{};
    tx.allocator = *a;
    ok = RbTree_InitHeader(&tx);
    if (ok) state->txEntries = VmdbDbOffset(db, tx.header);
  }
  if (!ok) {
    if (state != nullptr) FreeState(db, state);
    a->free(a, ctx);
    return VMDB_E_MEMORY;
  }
  // VmdbCtxReclaimDead goes by this process id to find states left behind by a dead process.
  state->ownerPid = VmdbCurrentPid();
  // VmdbCtxLock reads the kind through ctx->state, so the state has to be attached before the lock
  // call below.
  ctx->state = state;
  // The reference comes before the state is listed, because whoever reclaims a listed state drops
  // one reference for it.
  VmdbDb_Retain(db);
  VmdbCtxLock(ctx);
  state->next = db->header->ctxStates;
  db->header->ctxStates = VmdbDbOffset(db, state);
  VmdbCtxUnlock(ctx);
  *out = ctx;
  return VMDB_S_OK;
}

VmdbResult VmdbCtx_Alloc(VmdbDb *db, const char *user, VmdbCtx **out) {
  return VmdbCtx_AllocEx(db, 0, user, out);
}

VmdbResult VmdbCtx_AllocNoUser(VmdbDb *db, VmdbCtx **out) {
  return VmdbCtx_AllocEx(db, 0, nullptr, out);
}

// The clone takes the source's kind and starts at path "/"; the flags choose what else is copied.
// Once the allocation has succeeded, out holds the clone even if setting up polling then fails, so
// the caller has to free it in that case too.
VmdbResult VmdbCtx_Clone(VmdbCtx *src, int flags, VmdbCtx **out) {
  VmdbDb *db = src->db;
  const char *user =
      (flags & VMDB_CLONE_USER) ? VmdbDbStr(db, src->state->userIdentity) : nullptr;
  VmdbResult rc = VmdbCtx_AllocEx(db, src->state->kind, user, out);
  if (rc != VMDB_S_OK) return rc;
  VmdbCtx *clone = *out;
  if (flags & VMDB_CLONE_CALLBACKS) {
    clone->updateCb = src->updateCb;
    clone->clientData = src->clientData;
    clone->waitFn = src->waitFn;
    clone->state->ignoreOwnChanges = src->state->ignoreOwnChanges;
    clone->state->flags = src->state->flags;
  }
  if (flags & VMDB_CLONE_CURRENT_PATH) {
    Vmdb_SetCurrentPath(clone, VmdbDbStr(db, src->state->currentPath));
  }
  if (flags & VMDB_CLONE_POLL) {
    clone->waitFn = src->waitFn;
    auto *waiter = VmdbDbPtr<VmdbWQWaiter>(db, src->state->pollRegistration);
    if (waiter != nullptr) {
      VmdbPollOps *ops = nullptr;
      // The release below pairs with the reference obtained here, and comes only after the clone's
      // own waiter has been added with these ops.
      rc = VmdbWQPool_GetPollOps(&db->allocator, waiter, &ops);
      if (rc == VMDB_S_OK) {
        rc = Vmdb_SetPollOps(clone, ops);
        ops->release(ops);
      }
    }
  }
  return rc;
}

// Returns 0 for a null context and for a free left to a running delivery. Otherwise it returns the
// database references that remain, where 0 means that the database was torn down as well.
int VmdbCtx_Free(VmdbCtx *ctx) {
  if (ctx == nullptr) return 0;
  ASSERT(ctx->state != nullptr);
  VmdbCtxState *state = ctx->state;
  // A deferred call has cleared the waiter before it set the freed mark, so a second call that
  // finds the mark skips this step.
  if (__atomic_load_n(&state->busy, __ATOMIC_SEQ_CST) != VMDB_CTX_FREED) {
    VmdbCtxClearPollOps(ctx);
  }
  // Setting the mark and reading the old value must be one atomic step. If the word held 0, no
  // delivery runs and this call frees the context; if it held 1, the delivery is still using the
  // state, so nothing may be freed here.
  if (__atomic_exchange_n(&state->busy, VMDB_CTX_FREED, __ATOMIC_SEQ_CST) ==
      VMDB_CTX_DELIVERING) {
    return 0;  // the running delivery frees the context when it ends
  }
  VmdbDb *db = ctx->db;
  VmdbCtxLock(ctx);
  VmdbRegistrationRemoveAll(db, state->registrations);
  UnlinkState(db, state);
  VmdbCtxUnlock(ctx);

  // Once unlinked, the state cannot be reached by a walk of the list, so it is freed outside the
  // lock.
  FreeState(db, state);
  if (ctx->owns) {
    VmdbAllocator a = db->allocator;
    memset(static_cast<void *>(ctx), 0, sizeof *ctx);
    a.free(&a, ctx);
  }
  // The reference goes last: the steps above still use the database's allocator, and this call may
  // free the database.
  return VmdbDb_Release(db);
}

VmdbDb *VmdbCtx_GetDb(VmdbCtx *ctx) { return ctx->db; }

VmdbOffset VmdbCtx_StateOffset(VmdbCtx *ctx) { return VmdbDbOffset(ctx->db, ctx->state); }

// The copy comes from allocatorDb's heap, or from the process heap when that is null, and has to
// be freed through the same allocator. A context without a user gives success and leaves out
// untouched, so the caller should set it to null beforehand.
VmdbResult VmdbCtx_GetUser(VmdbCtx *ctx, VmdbDb *allocatorDb, char **out) {
  const char *user = VmdbDbStr(ctx->db, ctx->state->userIdentity);
  if (user == nullptr) return VMDB_S_OK;
  VmdbAllocator process;
  VmdbAllocator_InitProcessHeap(&process);
  const VmdbAllocator *a = allocatorDb != nullptr ? &allocatorDb->allocator : &process;
  char *copy = VmdbHeapStrdup(a, user);
  if (copy == nullptr) return VMDB_E_MEMORY;
  *out = copy;
  return VMDB_S_OK;
}

// The buffer needs room for VMDB_PATH_MAX characters and the terminator, as the copy stops at that
// length.
VmdbResult Vmdb_GetCurrentPath(VmdbCtx *ctx, char *buf) {
  const char *cur = VmdbDbStr(ctx->db, ctx->state->currentPath);
  size_t n = strnlen(cur, VMDB_PATH_MAX);
  memcpy(buf, cur, n);
  buf[n] = '\0';
  return VMDB_S_OK;
}

// Joins the path to the current one, resolves links and stores the result. The replacement is the
// last step, so the old path stays in force after any failure.
VmdbResult Vmdb_SetCurrentPath(VmdbCtx *ctx, const char *path) {
  VmdbDb *db = ctx->db;
  char joined[VMDB_PATH_BUF_SIZE], scratch[VMDB_PATH_BUF_SIZE];
  VmdbResult rc = VMDB_S_OK;
  const char *j = VmdbPathJoin(VmdbDbStr(db, ctx->state->currentPath), path, joined);
  if (j == nullptr) {
    rc = VMDB_E_INVALID_PATH;
  } else {
    // The join may return a pointer other than the buffer it was given, while the steps below work
    // on joined. The two may overlap, hence memmove.
    if (j != joined) memmove(joined, j, strlen(j) + 1);
    VmdbCtxLock(ctx);
    // A declared node with no link at or above it is where the path leads;
    // only a path under a link (or not declared) is followed.
    VmdbSchemaNode *node = nullptr;
    if (VmdbDbFindSchemaNode(db, joined, &node) != VMDB_S_OK ||
        (node->lineage & VMDB_LINEAGE_LINK) != 0) {
      rc = VmdbCtxFollowLinks(ctx, joined, scratch);
      // A link can lead to a path that nobody declared, and that is refused as a current path.
      if (rc == VMDB_S_OK && !VmdbDb_IsDeclared(db, joined)) rc = VMDB_E_NOT_FOUND;
    }
    if (rc == VMDB_S_OK && !VmdbCtxReplaceCurrentPath(ctx, joined)) rc = VMDB_E_MEMORY;
    VmdbCtxUnlock(ctx);
  }
  if (rc != VMDB_S_OK) {
    VmdbDbDebugHook(db, 0);
    char p[VMDB_LOG_TEXT_SIZE];
    Log_Warn("Vmdb_SetCurrentPath Failed: %s (%s)\n", VmdbLogPath(path, p, sizeof p),
             Vmdb_ErrorText(rc));
  }
  return rc;
}

// The value carries a function pointer, a data pointer, a string or a number depending on the
// option. The caller must pass the kind that fits, as nothing here can check it.
VmdbResult Vmdb_SetCtxOption(VmdbCtx *ctx, int option, uintptr_t value) {
  VmdbCtxState *state = ctx->state;
  switch (option) {
    case VMDB_CTXOPT_UPDATE_CB:
      ctx->updateCb = reinterpret_cast<VmdbUpdateCallback>(value);
      return VMDB_S_OK;
    case VMDB_CTXOPT_CLIENT_DATA:
      ctx->clientData = reinterpret_cast<void *>(value);
      return VMDB_S_OK;
    case VMDB_CTXOPT_IGNORE_OWN_CHANGES:
      VmdbCtxLock(ctx);
      state->ignoreOwnChanges = static_cast<uint8_t>(value & 0xff);
      VmdbCtxUnlock(ctx);
      return VMDB_S_OK;
    case VMDB_CTXOPT_WAIT_FN:
      ctx->waitFn = reinterpret_cast<VmdbWaitFunction>(value);
      return VMDB_S_OK;
    case VMDB_CTXOPT_NAME: {
      VmdbCtxLock(ctx);
      // The copy is made before the old name is freed, so running out of memory leaves the name as
      // it was.
      VmdbOffset copy = 0;
      bool ok = VmdbDbStrdupOffset(ctx->db, reinterpret_cast<const char *>(value), &copy);
      if (ok) {
        VmdbHeapFreeOffset(&ctx->db->allocator, state->name);
        state->name = copy;
      }
      VmdbCtxUnlock(ctx);
      return ok ? VMDB_S_OK : VMDB_E_MEMORY;
    }
    case VMDB_CTXOPT_LOCAL_ONLY:
      VmdbCtxSetLocalOnly(ctx, value != 0);
      return VMDB_S_OK;
    case VMDB_CTXOPT_DONE_CB:
      ctx->doneCb = reinterpret_cast<VmdbDoneCallback>(value);
      return VMDB_S_OK;
    default:
      return VMDB_E_INVALID_ARG;
  }
}

VmdbResult Vmdb_GetCtxOption(VmdbCtx *ctx, int option, uintptr_t *out) {
  VmdbCtxState *state = ctx->state;
  switch (option) {
    case VMDB_CTXOPT_UPDATE_CB:
      *out = reinterpret_cast<uintptr_t>(ctx->updateCb);
      return VMDB_S_OK;
    case VMDB_CTXOPT_CLIENT_DATA:
      *out = reinterpret_cast<uintptr_t>(ctx->clientData);
      return VMDB_S_OK;
    // The stored byte is read back as a signed number. A value of -1 is stored as 255 and comes
    // back as -1 at full pointer width, while 1 comes back as 1.
    case VMDB_CTXOPT_IGNORE_OWN_CHANGES:
      *out = static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<int8_t>(state->ignoreOwnChanges)));
      return VMDB_S_OK;
    case VMDB_CTXOPT_WAIT_FN:
      *out = reinterpret_cast<uintptr_t>(ctx->waitFn);
      return VMDB_S_OK;
    // The result points at the stored name and is no copy, so it must not be used after the name
    // is replaced or the context freed.
    case VMDB_CTXOPT_NAME:
      VmdbCtxLock(ctx);
      *out = reinterpret_cast<uintptr_t>(VmdbDbStr(ctx->db, state->name));
      VmdbCtxUnlock(ctx);
      return VMDB_S_OK;
    case VMDB_CTXOPT_LOCAL_ONLY:
      *out = (state->flags & VMDB_CTX_FLAG_LOCAL_ONLY) ? 1 : 0;
      return VMDB_S_OK;
    case VMDB_CTXOPT_DONE_CB:
      *out = reinterpret_cast<uintptr_t>(ctx->doneCb);
      return VMDB_S_OK;
    default:
      return VMDB_E_INVALID_ARG;
  }
}

// The old waiter goes first, so after a failure the context has no poll registration at all. The
// new waiter is given ctx as its callback data and therefore has to be removed before the handle
// is freed.
VmdbResult Vmdb_SetPollOps(VmdbCtx *ctx, VmdbPollOps *ops) {
  VmdbCtxClearPollOps(ctx);
  VmdbWQPool pool = VmdbDbWQPool(ctx->db);
  VmdbWQWaiter *waiter = nullptr;
  VmdbResult rc = VmdbWQPool_AddWaiter(&pool, ops, VmdbCtxWakeCb, ctx, &waiter);
  if (rc == VMDB_S_OK) ctx->state->pollRegistration = VmdbDbOffset(ctx->db, waiter);
  return rc;
}

void VmdbCtxClearPollOps(VmdbCtx *ctx) {
  auto *waiter = VmdbDbPtr<VmdbWQWaiter>(ctx->db, ctx->state->pollRegistration);
  if (waiter == nullptr) return;
  VmdbWQPool pool = VmdbDbWQPool(ctx->db);
  VmdbWQPool_RemoveWaiter(&pool, waiter);
  // Zero stands for no waiter, which makes a repeated call return early.
  ctx->state->pollRegistration = 0;
}

VmdbCtxState *VmdbCtxStateFirst(const VmdbDb *db) {
  return VmdbDbPtr<VmdbCtxState>(db, db->header->ctxStates);
}

VmdbCtxState *VmdbCtxStateNext(const VmdbDb *db, const VmdbCtxState *state) {
  return VmdbDbPtr<VmdbCtxState>(db, state->next);
}

void VmdbCtxSetInTransaction(VmdbCtx *ctx, bool open) { ctx->state->inTransaction = open ? 1 : 0; }

void VmdbCtxMarkChanged(VmdbCtx *ctx) { ctx->state->changed = 1; }

void VmdbCtxClearTransaction(VmdbCtx *ctx) {
  ctx->state->inTransaction = 0;
  ctx->state->changed = 0;
}

void VmdbCtxSetWaiting(VmdbCtx *ctx, bool waiting) { ctx->state->waiting = waiting ? 1 : 0; }

// The copy is made before the free, so path may even point into the current path that is being
// replaced.
bool VmdbCtxReplaceCurrentPath(VmdbCtx *ctx, const char *path) {
  VmdbOffset copy = 0;
  if (!VmdbDbStrdupOffset(ctx->db, path, &copy)) return false;
  VmdbHeapFreeOffset(&ctx->db->allocator, ctx->state->currentPath);
  ctx->state->currentPath = copy;
  return true;
}

bool VmdbCtxReplaceUser(VmdbCtx *ctx, const char *user) {
  VmdbOffset copy = 0;
  if (!VmdbDbStrdupOffset(ctx->db, user, &copy)) return false;
  VmdbHeapFreeOffset(&ctx->db->allocator, ctx->state->userIdentity);
  ctx->state->userIdentity = copy;
  return true;
}

void VmdbCtxSetLocalOnly(VmdbCtx *ctx, bool on) {
  if (on) {
    ctx->state->flags |= VMDB_CTX_FLAG_LOCAL_ONLY;
  } else {
    ctx->state->flags &= ~VMDB_CTX_FLAG_LOCAL_ONLY;
  }
}

void VmdbCtxSetPeerReads(VmdbCtx *ctx, bool on) {
  if (on) {
    ctx->state->flags |= VMDB_CTX_FLAG_PEER_READS;
  } else {
    ctx->state->flags &= ~VMDB_CTX_FLAG_PEER_READS;
  }
}

void VmdbCtxSetFirstRegistration(VmdbCtx *ctx, VmdbOffset registration) {
  ctx->state->registrations = registration;
}

void VmdbCtxStateSetPending(VmdbCtxState *state, bool pending) { state->pending = pending ? 1 : 0; }

bool VmdbCtxStateIgnoresOwnChanges(const VmdbCtxState *state) { return state->ignoreOwnChanges != 0; }

// When the exchange fails, the builtin writes the word's real value into expected. With the word
// at 1, a swap from 0 to 1 changes nothing and returns 1, so the swap took place only if the
// result equals the expected value passed in.
uint32_t VmdbCtxStateSwapBusy(VmdbCtxState *state, uint32_t expected, uint32_t desired) {
  __atomic_compare_exchange_n(&state->busy, &expected, desired, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return expected;  // the value the word held
}

uint32_t VmdbCtxStateBusy(const VmdbCtxState *state) {
  return __atomic_load_n(&state->busy, __ATOMIC_SEQ_CST);
}

// A negative delta works through unsigned wraparound: nesting 2 with delta -1 adds 4294967295 and
// gives 1. Going below 0 would leave a huge count, so the calls must balance.
uint32_t VmdbCtxStateAddNesting(VmdbCtxState *state, int delta) {
  state->deliveryNesting += static_cast<uint32_t>(delta);
  return state->deliveryNesting;
}

// Only the sign of delta is used, and the counter moves by one step within 0 to 255.
uint8_t VmdbCtxStateAddHold(VmdbCtxState *state, int delta) {
  // A counter that wrapped would hold updates for ever (or release them
  // early): unbalanced holds are a bug of the caller.
  if (delta > 0) {
    ASSERT(state->holdCounter != UINT8_MAX);
    state->holdCounter++;
  } else {
    ASSERT(state->holdCounter != 0);
    state->holdCounter--;
  }
  return state->holdCounter;
}

int VmdbCtxReclaimDead(VmdbDb *db) {
  int reclaimed = 0;
  for (VmdbCtxState *state = VmdbCtxStateFirst(db); state != nullptr;) {
    // Read before the state may be freed below, since its next field goes with it.
    VmdbCtxState *next = VmdbCtxStateNext(db, state);
    pid_t owner = state->ownerPid;
    // Skips states with no valid owner and those of the calling process, and asks about a process
    // only after that.
    if (owner > 0 && owner != VmdbCurrentPid() && VmdbProcessGone(owner)) {
      // Its waiter belongs to the dead process's queue, which goes with it.
      state->pollRegistration = 0;
      // Keeps the order of VmdbCtx_Free: registrations are removed first, then the state is
      // unlinked, and only then is its memory freed.
      VmdbRegistrationRemoveAll(db, state->registrations);
      UnlinkState(db, state);
      FreeState(db, state);
      // The caller's own reference keeps the database alive.
      VmdbDb_Release(db);
      reclaimed++;
    }
    state = next;
  }
  if (reclaimed > 0) {
    // One sweep after the loop covers all the dead waiters, whose offsets were merely zeroed
    // above.
    VmdbWQPool pool = VmdbDbWQPool(db);
    VmdbWQPool_ReclaimDead(&pool);
  }
  // The handles through which the dead processes joined hold references too.
  VmdbDbReclaimDeadJoins(db);
  return reclaimed;
}
