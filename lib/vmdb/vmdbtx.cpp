/*
 * Turns what a context has staged into one list of statements and commits that list as a whole.
 * Staged entries sit in a tree keyed by path in the context's state; the commit copies them into
 * an array, checks the whole list under the database lock, and then either applies it here and
 * notifies, or passes it to the connection serving the mount the paths fall under. Only after the
 * checks pass are tuples touched, so the apply step can treat a failure as fatal. Copies of
 * subtrees use the same machinery, either as a commit of their own or as entries added to another
 * context's transaction.
 */
#include "vmdb/vmdbtx.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "misc/fatal.h"
#include "runtime/log.h"
#include "vmdb/vmdbconnseam.h"
#include "vmdb/vmdbindex.h"
#include "vmdb/vmdbint.h"

namespace {

// Gets its allocator from the tree handle, so a tree can drop its entries without knowing the
// database. The value string is released first, because its offset is stored in the entry itself.
void TxEntryFreeCb(VmdbContainerHandle *handle, uintptr_t value) {
  const VmdbAllocator *a = &handle->allocator;
  auto *e = VmdbHeapPtr<VmdbTxEntry>(a, value);
  if (e == nullptr) return;
  VmdbHeapFreeOffset(a, e->value);
  a->free(a, e);
}

const char *StatementPath(const VmdbDb *db, const VmdbStatement *s) {
  return VmdbStatementPath(&db->allocator, s);
}

const char *StatementValue(const VmdbDb *db, const VmdbStatement *s) {
  return VmdbStatementValue(&db->allocator, s);
}

VmdbStatement *Next(const VmdbDb *db, const VmdbStatement *s) {
  return VmdbStatementNext(&db->allocator, s);
}

// Fills the plain pointers from the offsets along the list.
void FillPointers(const VmdbDb *db, VmdbStatement *first) {
  // The walk steps by Next and not by s->next, which is only being set here and may hold anything
  // beforehand.
  for (VmdbStatement *s = first; s != nullptr; s = Next(db, s)) {
    s->path = const_cast<char *>(StatementPath(db, s));
    s->value = const_cast<char *>(StatementValue(db, s));
    s->next = Next(db, s);
  }
}

// The group of a transaction entry in the statement list: unsets of
// values, unsets of array elements, the other changes and reads, then the
// local changes.
int GroupOf(const VmdbTxEntry *e, const char *path) {
  // Local wins over the operation: a local unset belongs to group 3, not to group 0 or 1.
  if (e->local) return 3;
  if (e->op == VMDB_OP_UNSET) return VmdbPathLeafIsIndex(path) ? 1 : 0;
  return 2;
}

// Chains statements in the given order through both links.
VmdbStatement *Chain(const VmdbDb *db, const std::vector<VmdbStatement *> &list) {
  for (size_t i = 0; i < list.size(); ++i) {
    // The last statement has both links written as well, so nothing left over from earlier use can
    // continue the list past its end.
    VmdbStatement *next = i + 1 < list.size() ? list[i + 1] : nullptr;
    list[i]->next = next;
    list[i]->nextOffset = VmdbDbOffset(db, next);
  }
  return list.empty() ? nullptr : list[0];
}

const char *OpName(int op) {
  switch (op) {
    case VMDB_OP_SET:
      return "Vmdb_Set";
    case VMDB_OP_UNSET:
      return "Vmdb_Unset";
    default:
      return "Vmdb_Get";
  }
}

}  // namespace

// Builds a handle by value over the tree header in the heap, so every handle made for the same
// state sees the same entries. The free callback has to be set on each one, since clearing the
// tree through a handle without it would not release the entries' value strings.
RbTree VmdbCtxStateTxTree(const VmdbDb *db, const VmdbCtxState *state) {
  VmdbContainerHandle h{};
  h.allocator = db->allocator;
  h.valueFreeWithHandle = TxEntryFreeCb;
  h.ownsHandle = 0;
  h.header = VmdbDbPtr(db, state->txEntries);
  return h;
}

RbTree VmdbCtxTxTree(const VmdbCtx *ctx) { return VmdbCtxStateTxTree(ctx->db, ctx->state); }

// The new entry belongs to the caller until it is inserted in a transaction tree. If the value
// cannot be copied the entry is freed again, so a null result leaves nothing allocated.
VmdbTxEntry *VmdbTxEntryAlloc(VmdbDb *db, int op, const char *value, uint64_t version,
                              uint8_t hasValue, uint8_t local) {
  const VmdbAllocator *a = &db->allocator;
  auto *e = static_cast<VmdbTxEntry *>(a->calloc(a, 1, sizeof(VmdbTxEntry)));
  if (e == nullptr) return nullptr;
  if (!VmdbDbStrdupOffset(db, value, &e->value)) {
    a->free(a, e);
    return nullptr;
  }
  e->op = op;
  e->version = version;
  e->hasValue = hasValue;
  e->local = local;
  return e;
}

bool VmdbTxEntryRewrite(VmdbDb *db, VmdbTxEntry *entry, int op, const char *value, uint8_t local) {
  // The copy is made before the old string is freed: running out of memory leaves the entry as it
  // was, and the value passed in may even be the entry's own string.
  VmdbOffset copy = 0;
  if (!VmdbDbStrdupOffset(db, value, &copy)) return false;
  VmdbHeapFreeOffset(&db->allocator, entry->value);
  entry->value = copy;
  // The version is left alone, so a rewritten entry still commits against the version it was first
  // staged with.
  entry->op = op;
  entry->hasValue = op == VMDB_OP_SET;
  entry->local = local;
  return true;
}

void VmdbTxEntryFree(VmdbDb *db, VmdbTxEntry *entry) {
  // Accepting null lets a caller use one cleanup path for both a failed allocation and a failed
  // insert.
  if (entry == nullptr) return;
  VmdbHeapFreeOffset(&db->allocator, entry->value);
  db->allocator.free(&db->allocator, entry);
}

VmdbResult Vmdb_TxBegin(VmdbCtx *ctx) {
  // Transactions do not nest: a second begin is refused and leaves the running one untouched.
  if (ctx->state->inTransaction) return VMDB_E_ALREADY_IN_TRANSACTION;
  VmdbCtxLock(ctx);
  VmdbCtxSetInTransaction(ctx, true);
  VmdbCtxUnlock(ctx);
  return VMDB_S_OK;
}

VmdbResult Vmdb_TxEnd(VmdbCtx *ctx, int commit) {
  // Without a transaction a commit is an error, while giving up is harmless and only reported as
  // having had nothing to do.
  if (!ctx->state->inTransaction) return commit ? VMDB_E_NOT_IN_TRANSACTION : VMDB_S_FALSE;
  VmdbResult rc = commit ? VmdbTxCommit(ctx) : VMDB_S_OK;
  // The entries are dropped whatever the commit returned. After a stale-data failure the caller
  // has to begin again and stage everything anew.
  VmdbTxAbort(ctx);
  return rc;
}

int Vmdb_TxIsClosed(VmdbCtx *ctx) { return ctx->state->inTransaction ? 0 : 1; }

void VmdbTxAbort(VmdbCtx *ctx) {
  VmdbCtxClearTransaction(ctx);
  RbTree tx = VmdbCtxTxTree(ctx);
  RbTree_Clear(&tx);
}

VmdbResult VmdbTxCommit(VmdbCtx *ctx) {
  // A transaction that only read ends here, so the versions of its reads are not compared with the
  // store.
  if (!ctx->state->changed) return VMDB_S_OK;
  VmdbDb *db = ctx->db;
  const VmdbAllocator *a = &db->allocator;
  RbTree tx = VmdbCtxTxTree(ctx);
  int count = RbTree_Count(&tx);
  // Marked changed but with no entries: the empty list passes the checks and still reaches the
  // notification step.
  if (count == 0) return VmdbDb_Commit(db, nullptr, ctx, nullptr);
  // The whole list in one block; a pass over the entries per group keeps
  // each group in path order without sorting.
  auto *block = static_cast<VmdbStatement *>(
      a->calloc(a, static_cast<size_t>(count), sizeof(VmdbStatement)));
  if (block == nullptr) return VMDB_E_MEMORY;
  int n = 0;
  // Each entry falls in exactly one of groups 0 to 3, so n ends at count and the block is filled
  // exactly. For example, a local set of /a/, a set of /b/ and an unset of the non-array value /c/
  // come out as /c/, /b/, /a/.
  for (int group = 0; group < 4; ++group) {
    for (RbTreeNode *node = RbTree_First(&tx); node != nullptr; node = RbTree_Next(&tx, node)) {
      auto *e = VmdbDbPtr<VmdbTxEntry>(db, node->value);
      const char *path = RbTree_Key(&tx, node);
      if (GroupOf(e, path) != group) continue;
      // The strings stay the entries'; the statements only point at them.
      VmdbStatement *s = &block[n];
      s->op = e->op;
      s->local = e->local;
      s->version = e->version;
      s->pathOffset = node->key;
      s->valueOffset = e->value;
      s->path = const_cast<char *>(path);
      s->value = const_cast<char *>(VmdbDbStr(db, e->value));
      // Links the previous statement to this one. The last statement keeps the zero links from
      // calloc, which end the list.
      if (n > 0) {
        block[n - 1].next = s;
        block[n - 1].nextOffset = VmdbDbOffset(db, s);
      }
      n++;
    }
  }
  VmdbResult rc = VmdbDb_Commit(db, block, ctx, nullptr);
  a->free(a, block);
  return rc;
}

/*
 * Commit.
 */

namespace {

// A null tuple means nothing is stored at the path and is logged as version 0. A tuple without a
// value is a tombstone, which has a version of its own but shows as _UNSET_.
void LogStale(VmdbDb *db, const VmdbStatement *s, const VmdbTuple *t) {
  const char *path = StatementPath(db, s);
  char lp[VMDB_LOG_TEXT_SIZE], cur[VMDB_LOG_TEXT_SIZE], nv[VMDB_LOG_TEXT_SIZE];
  VmdbLogPath(path, lp, sizeof lp);
  const char *newValue = VmdbLogValue(path, StatementValue(db, s), nv, sizeof nv);
  uint32_t newVersion = static_cast<uint32_t>(s->version);
  if (t != nullptr) {
    const char *curValue = t->hasValue && t->value != 0
                               ? VmdbLogValue(path, VmdbDbStr(db, t->value), cur, sizeof cur)
                               : "_UNSET_";
    uint32_t oldVersion = static_cast<uint32_t>(t->version);
    if (s->op == VMDB_OP_UNSET) {
      Log_Warn("[Vmdb_Unset] Stale data for path: %s (current value '%s') [%d->%d]\n", lp,
               curValue, oldVersion, newVersion);
    } else {
      Log_Warn("[%s] Stale data for path: %s (current value '%s' -> new value '%s') [%d->%d]\n",
               OpName(s->op), lp, curValue, newValue, oldVersion, newVersion);
    }
    return;
  }
  if (s->op == VMDB_OP_UNSET) {
    Log_Warn("[Vmdb_Unset] Stale data for path: %s (current value unset) [0->%d]\n", lp,
             newVersion);
  } else {
    Log_Warn("[%s] Stale data for path: %s (current value is unset -> new value '%s') [0->%d]\n",
             OpName(s->op), lp, newValue, newVersion);
  }
}

void LogUnknown(VmdbDb *db, const VmdbStatement *s) {
  const char *path = StatementPath(db, s);
  char lp[VMDB_LOG_TEXT_SIZE], lv[VMDB_LOG_TEXT_SIZE];
  VmdbLogPath(path, lp, sizeof lp);
  switch (s->op) {
    case VMDB_OP_SET:
      Log_Warn("[Vmdb_Set] Setting unknown path: %s to %s\n", lp,
               VmdbLogValue(path, StatementValue(db, s), lv, sizeof lv));
      break;
    case VMDB_OP_UNSET:
      Log_Warn("[Vmdb_Unset] Unsetting unknown path: %s\n", lp);
      break;
    default:
      Log_Warn("[Vmdb_Get] Reading unknown path: %s\n", lp);
      break;
  }
}

void LogStatements(VmdbDb *db, const VmdbStatement *first) {
  for (const VmdbStatement *s = first; s != nullptr; s = Next(db, s)) {
    const char *path = StatementPath(db, s);
    char lp[VMDB_LOG_TEXT_SIZE], lv[VMDB_LOG_TEXT_SIZE];
    Log_Warn("%d %s = %s [%d]\n", s->op, VmdbLogPath(path, lp, sizeof lp),
             VmdbLogValue(path, StatementValue(db, s), lv, sizeof lv),
             static_cast<uint32_t>(s->version));
  }
}

// A node path as the store keys it: a peer's malformed path must not make a
// second key for a declared node.
bool WellFormed(const char *path) {
  // Null counts as length 0 and fails. "/a/b/" passes, while "/a/b" and "a/b/" do not. The closing
  // slash also matters to the prefix scans below: "/a/" is a prefix of "/a/b/" but not of "/ab/".
  size_t n = path != nullptr ? strlen(path) : 0;
  return n > 0 && n <= VMDB_PATH_MAX && path[0] == '/' && path[n - 1] == '/';
}

// An unknown operation has no bit and so would be denied, but VmdbStatementListCheck has refused
// such a list before this is asked.
int ProtectionBit(int op) {
  switch (op) {
    case VMDB_OP_GET:
      return VMDB_PROT_GET;
    case VMDB_OP_SET:
      return VMDB_PROT_SET;
    case VMDB_OP_UNSET:
      return VMDB_PROT_UNSET;
    default:
      return 0;
  }
}

// The tuples a commit's checks found, by list position, for its apply to
// reuse under the same hold of the lock: one tree search per statement
// instead of two.
class FoundTuples {
 public:
  explicit FoundTuples(size_t count) {
    // Up to 16 statements use the inline array; with 17 the vector takes over. at() tells the two
    // apart by whether the vector is empty, so the vector must stay empty for short lists. Either
    // way the slots start null.
    if (count > kInline) heap_.assign(count, nullptr);
  }
  VmdbTuple **at() { return heap_.empty() ? inline_ : heap_.data(); }

 private:
  static constexpr size_t kInline = 16;
  VmdbTuple *inline_[kInline] = {};
  std::vector<VmdbTuple *> heap_;
};

size_t ListLength(const VmdbDb *db, const VmdbStatement *list) {
  size_t n = 0;
  for (const VmdbStatement *s = list; s != nullptr; s = Next(db, s)) n++;
  return n;
}

// An unset that removes or resets a range of tuples: it may free tuples
// that later statements of the list found.
bool RemovesRange(const VmdbStatement *s, const char *path) {
  // Mirrors the two range branches of VmdbDbApplyStatementNoting. Another branch there that frees
  // tuples has to be reflected here, or the apply could use a freed tuple.
  return s->op == VMDB_OP_UNSET && (s->version == 0 || VmdbPathLeafIsIndex(path));
}

// Every check of a commit, lock held; nothing is changed but skip flags.
// found receives the tuple at each statement's path; reusable is set when
// the apply may take them instead of searching again.
VmdbResult Validate(VmdbDb *db, VmdbStatement *list, VmdbCtx *ctx, VmdbCnx *cnx, VmdbCnx **remote,
                    std::string *mountPath, VmdbTuple **found, bool *reusable) {
  if (cnx != nullptr && VmdbConnSeamIsClosed(cnx)) return VMDB_E_PIPE;
  VmdbResult checked = VmdbStatementListCheck(db, list);
  if (checked != VMDB_S_OK) return checked;

  if (list != nullptr) {
    VmdbXrefTree mounts = VmdbDbMountTree(db);
    RbTreeNode *firstMount = VmdbXrefTree_FindCovering(&mounts, StatementPath(db, list));
    for (VmdbStatement *s = Next(db, list); s != nullptr; s = Next(db, s)) {
      RbTreeNode *m = VmdbXrefTree_FindCovering(&mounts, StatementPath(db, s));
      // All paths must be covered by the same mount node. Null, meaning no mount, is compared like
      // any other result, so a list mixing mounted and unmounted paths is refused too.
      if (m != firstMount) {
        char a[VMDB_LOG_TEXT_SIZE], b[VMDB_LOG_TEXT_SIZE];
        Log_Warn("Distributed commit between %s and %s\n",
                 VmdbLogPath(StatementPath(db, list), a, sizeof a),
                 VmdbLogPath(StatementPath(db, s), b, sizeof b));
        return VMDB_E_DISTRIBUTED_COMMIT;
      }
    }
    if (firstMount != nullptr) {
      auto *served = VmdbDbPtr<VmdbCnx>(db, firstMount->value);
      // When the list arrives from the very connection that serves the mount, it is applied here;
      // sending it on would return it to where it came from.
      if (served != cnx) {
        *remote = served;
        *mountPath = RbTree_Key(&mounts, firstMount);
      }
    }
  }

  bool versionsChecked = false;
  // One range removal anywhere turns off reuse of the found tuples for the whole list, wherever it
  // stands in the order.
  bool ranges = false;
  // The schema nodes of the first statements that make a tuple, found by
  // the declaration check and taken again by the checks below.
  constexpr size_t kNoted = 16;
  VmdbSchemaNode *noted[kNoted] = {};
  // Versions are compared only where this store decides: nothing is to be sent on, and the list
  // comes from a local context or a publisher connection. Lists from other connections keep the
  // versions they carry.
  if (*remote == nullptr && (cnx == nullptr || VmdbConnSeamIsPublisher(cnx))) {
    size_t i = 0;
    for (VmdbStatement *s = list; s != nullptr; s = Next(db, s), ++i) {
      const char *path = StatementPath(db, s);
      VmdbTuple *t = VmdbDbTupleAt(db, path);
      found[i] = t;
      ranges = ranges || RemovesRange(s, path);
      if (t != nullptr) {
        // The new version must be exactly one above the stored one. With 7 stored, two writers may
        // both send 8; the first is applied and the second then finds 8 where it needs 7, and is
        // stale. Reads in the list pass the same test, so a commit also fails when something it
        // merely read has moved on.
        if (s->version != t->version + 1) {
          LogStale(db, s, t);
          return VMDB_E_STALE_DATA;
        }
      } else if (s->version != 1) {
        // With no tuple at the path only version 1 fits; anything else means the sender knew a
        // tuple that is not here.
        LogStatements(db, list);
        LogStale(db, s, nullptr);
        return VMDB_E_STALE_DATA;
      } else {
        VmdbSchemaNode *node = nullptr;
        if (!WellFormed(path) || VmdbDbFindSchemaNode(db, path, &node) != VMDB_S_OK) {
          LogUnknown(db, s);
          return VMDB_E_NOT_FOUND;
        }
        // Statements past the first 16 are simply not noted, and the next loop searches for their
        // schema node again.
        if (i < kNoted) noted[i] = node;
      }
    }
    versionsChecked = true;
  }

  bool publisher = cnx != nullptr && VmdbConnSeamIsPublisher(cnx);
  size_t i = 0;
  for (VmdbStatement *s = list; s != nullptr; s = Next(db, s), ++i) {
    const char *path = StatementPath(db, s);
    VmdbTuple *t = versionsChecked ? found[i] : nullptr;
    // Takes the cheapest source of the schema node: the tuple, then the node noted above. If both
    // give null, the search below decides whether the path is declared.
    VmdbSchemaNode *node = t != nullptr                   ? VmdbDbTupleSchema(db, t, path)
                           : versionsChecked && i < kNoted ? noted[i]
                                                           : nullptr;
    VmdbResult rc = node != nullptr   ? VMDB_S_OK
                    : WellFormed(path) ? VmdbDbFindSchemaNode(db, path, &node)
                                       : VMDB_E_NOT_FOUND;
    if (rc != VMDB_S_OK) {
      if (cnx != nullptr && VmdbConnSeamIgnoresUnknownPaths(cnx)) {
        // The statement stays in the list, and the apply passes over it by this flag. The loop
        // header still advances i, which keeps the index in step with found and noted.
        s->skip = 1;
        continue;
      }
      LogUnknown(db, s);
      return VMDB_E_NOT_FOUND;
    }
    // Protection bits bind only lists that come in over a publisher connection; commits of local
    // contexts are held to the access checks further down instead.
    if (publisher && (node->protection & ProtectionBit(s->op)) == 0) {
      char lp[VMDB_LOG_TEXT_SIZE];
      Log_Warn("Attempt to violate field protection bit: %s\n", VmdbLogPath(path, lp, sizeof lp));
      return VMDB_E_PERMISSION_DENIED;
    }
    if (s->op == VMDB_OP_SET) {
      rc = VmdbDbCheckDataType(db, node, path, StatementValue(db, s));
      if (rc != VMDB_S_OK) return rc;
    }
  }

  if (ctx != nullptr) {
    VmdbResult rc = VmdbCtxCheckCommit(ctx, list);
    if (rc == VMDB_E_PERMISSION_DENIED) return rc;
    // VMDB_S_FALSE means the whole list was not judged at once, as when there is no checkCommit
    // hook, so each statement is checked on its own.
    if (rc == VMDB_S_FALSE) {
      for (VmdbStatement *s = list; s != nullptr; s = Next(db, s)) {
        const char *path = StatementPath(db, s);
        // The tuple is searched again, because found is filled only when versions were checked; a
        // null slot there would not prove that the path has no tuple.
        rc = VmdbCtxCheckAccess(ctx, VmdbDbTupleAt(db, path), path, s->op, StatementValue(db, s));
        if (rc < 0) return rc;
      }
    }
  }
  *reusable = versionsChecked && !ranges;
  return VMDB_S_OK;
}

// Applies a checked list and notifies, lock held. found, when given, holds
// the tuple at each statement's path (none where there was none).
void ApplyLocked(VmdbDb *db, VmdbStatement *list, VmdbOffset committingState,
                 VmdbTuple *const *found) {
  // What each change did, for the registrations that keep net changes
  // (without the room for it they are told less and keep more). Most
  // lists are short: their room is on the stack.
  VmdbStatementEffects few[16] = {};
  std::unique_ptr<VmdbStatementEffects[]> many;
  VmdbStatementEffects *effects = few;
  size_t length = ListLength(db, list);
  if (length > sizeof few / sizeof few[0]) {
    // If this allocation fails, effects becomes null: the loop then writes to a throwaway record,
    // and the notification is given null.
    many.reset(new (std::nothrow) VmdbStatementEffects[length]());
    effects = many.get();
  }
  size_t i = 0;
  for (VmdbStatement *s = list; s != nullptr; s = Next(db, s), ++i) {
    // Reads were in the list only for the checks. Their effects slot stays zero, and i still
    // advances, so effects lines up with the list.
    if (s->op == VMDB_OP_GET || s->skip) continue;
    const char *value = StatementValue(db, s);
    // Null means either that no lookup was handed over or that no tuple was there during the
    // checks. The other branch searches afresh, so it also finds a tuple that an earlier statement
    // of this list has just made.
    VmdbTuple *t = found != nullptr ? found[i] : nullptr;
    VmdbResult rc;
    if (t != nullptr) {
      // An unset updates the tuple to no value instead of removing it, so its version stays for
      // the next writer to build on. The effects slot is left zero, just as
      // VmdbDbApplyStatementNoting leaves it for an existing tuple.
      bool set = s->op == VMDB_OP_SET;
      rc = VmdbDbTupleUpdate(db, t, set ? value : nullptr, s->version, set) ? VMDB_S_OK
                                                                            : VMDB_E_MEMORY;
    } else {
      VmdbStatementEffects unused{};
      rc = VmdbDbApplyStatementNoting(db, s->op, StatementPath(db, s), s->version, value,
                                      effects != nullptr ? &effects[i] : &unused);
    }
    // Statements before this one are visible already: a commit is all or
    // nothing, so running out of memory here cannot be reported.
    if (rc < 0) VmdbOutOfMemory(sizeof(VmdbTuple) + (value != nullptr ? strlen(value) + 1 : 0));
  }
  // One notification covers the whole list, sent after the last change while the lock is still
  // held, so no half-applied state is announced.
  VmdbResult rc = VmdbDbNotify(db, list, committingState, effects);
  if (rc < 0) VmdbOutOfMemory(sizeof(VmdbPendingUpdate));
}

}  // namespace

VmdbResult VmdbDb_Commit(VmdbDb *db, VmdbStatement *list, VmdbCtx *ctx, VmdbCnx *cnx) {
  VmdbDb_Lock(db);
  // In a shared heap, contexts of processes that died would collect every
  // change for ever and keep the database alive: each commit drops them.
  if (db->allocator.lock != nullptr) VmdbCtxReclaimDead(db);
  VmdbCnx *remote = nullptr;
  // Holds a copy of the mount's key, because the remote commit runs with the lock released, when
  // the mount tree may change.
  std::string mountPath;
  FoundTuples found(ListLength(db, list));
  bool reusable = false;
  VmdbResult rc = Validate(db, list, ctx, cnx, &remote, &mountPath, found.at(), &reusable);
  // Taken under the lock, so the connection outlives the unlocked stretch below. It is done even
  // when a later check failed, since Validate may have set remote before that. One release matches
  // it: after the remote commit, or at the end on the other paths.
  if (remote != nullptr) VmdbConnSeamRetain(remote);
  VmdbOffset state = ctx != nullptr ? VmdbDbOffset(db, ctx->state) : 0;
  if (rc == VMDB_S_OK) {
    // A transaction puts its local statements last, so a local first statement means its whole
    // list is local and is applied here even under a mount. remote is set only for a non-empty
    // list, so list is not null when it is read.
    if (remote == nullptr || list->local) {
      ApplyLocked(db, list, state, reusable ? found.at() : nullptr);
    } else {
      // The peer answers while other operations may go on here.
      VmdbDb_Unlock(db);
      rc = VmdbConnSeamCommitRemote(remote, db, mountPath.c_str(), list, state);
      VmdbConnSeamRelease(db, remote);
      remote = nullptr;
      // Taken again so that the unlock below serves both routes. The release above and the one at
      // the end both run after this function has given up its hold.
      VmdbDb_Lock(db);
      // The caller then sees the same result for this as for a version conflict found here.
      if (rc == VMDB_E_SUB) rc = VMDB_E_STALE_DATA;
    }
  }
  VmdbDb_Unlock(db);
  if (remote != nullptr) VmdbConnSeamRelease(db, remote);
  return rc;
}

VmdbResult VmdbDbApplyStatement(VmdbDb *db, int op, const char *path, uint64_t version,
                                const char *value) {
  VmdbStatementEffects unused{};
  return VmdbDbApplyStatementNoting(db, op, path, version, value, &unused);
}

VmdbResult VmdbDbApplyStatementNoting(VmdbDb *db, int op, const char *path, uint64_t version,
                                      const char *value, VmdbStatementEffects *effects) {
  *effects = VmdbStatementEffects{};
  // The effects were cleared first, so each return below reports only what it sets itself.
  if (op == VMDB_OP_GET) return VMDB_S_OK;
  RbTree tree = VmdbDbTupleTree(db);
  // Version 0 on an unset is the reset marker. Everything at or below the path is visited: values
  // stay and have their versions reset, tombstones go. This test comes before the array one, so a
  // reset of an array element keeps its values.
  if (op == VMDB_OP_UNSET && version == 0) {
    size_t len = strlen(path);
    for (RbTreeNode *n = RbTree_LowerBound(&tree, path); n != nullptr;) {
      if (strncmp(RbTree_Key(&tree, n), path, len) != 0) break;
      // Fetched before the current node may be removed, since the walk could not continue from a
      // freed node.
      RbTreeNode *next = RbTree_Next(&tree, n);
      auto *t = VmdbDbPtr<VmdbTuple>(db, n->value);
      if (t->hasValue) {
        VmdbDbTupleResetVersion(t);
      } else {
        VmdbDbTupleRemove(db, n);
      }
      n = next;
    }
    return VMDB_S_OK;
  }
  if (op == VMDB_OP_UNSET && VmdbPathLeafIsIndex(path)) {
    // An array element is removed outright with all that lies below it, leaving no tombstones. The
    // number of tuples removed is passed on in the effects.
    effects->removed = VmdbDbRemoveTuplesBelow(db, path);
    effects->bits = VMDB_STMT_COUNTED;
    return VMDB_S_OK;
  }
  const char *newValue = op == VMDB_OP_SET ? value : nullptr;
  // The hash is computed once and serves both the lookup and, for a new path, the insert.
  uint32_t hash = VmdbDbKeyHash(db, path);
  RbTreeNode *n = VmdbDbTupleNode(db, path, hash);
  if (n == nullptr) {
    // An unset of a path with no tuple also makes one, as a tombstone. Unset at version 1, the
    // path then takes only version 2 from the next checked writer.
    VmdbTuple *t = VmdbDbTupleAlloc(db, newValue, version, op == VMDB_OP_SET);
    if (t == nullptr) return VMDB_E_MEMORY;
    if (VmdbDbTupleInsert(db, path, hash, t) == nullptr) {
      // The tuple never got into the tree, so it has to be freed here.
      VmdbDbTupleFree(db, t);
      return VMDB_E_MEMORY;
    }
    // A tombstone made by an unset is not reported as a creation.
    if (op == VMDB_OP_SET) effects->bits = VMDB_STMT_CREATED;
    return VMDB_S_OK;
  }
  auto *t = VmdbDbPtr<VmdbTuple>(db, n->value);
  if (!VmdbDbTupleUpdate(db, t, newValue, version, op == VMDB_OP_SET)) return VMDB_E_MEMORY;
  return VMDB_S_OK;
}

// Removes all tuples whose key begins with the path, itself included, and returns how many there
// were. Tombstones are counted too, as the value flag is not looked at.
uint64_t VmdbDbRemoveTuplesBelow(VmdbDb *db, const char *path) {
  RbTree tree = VmdbDbTupleTree(db);
  VmdbIndexHeader *index = VmdbDbTupleIndex(db);
  size_t len = strlen(path);
  RbTreeNode *first = RbTree_LowerBound(&tree, path);
  RbTreeNode *end = first;
  uint64_t count = 0;
  while (end != nullptr) {
    const char *key = RbTree_Key(&tree, end);
    if (strncmp(key, path, len) != 0) break;
    // The index entry has to go while the node and its key still exist, because the hash is
    // computed from the key. The nodes themselves are removed together after the loop; end is then
    // the first one outside the range, or null if the range reaches the last key.
    VmdbIndex_Drop(&db->allocator, index, VmdbDbKeyHash(db, key), end);
    end = RbTree_Next(&tree, end);
    count++;
  }
  RbTree_RemoveRange(&tree, first, end);
  return count;
}

// Runs ahead of the other list checks, so later steps can count on a path that is not null and on
// one of the three operations. An empty list passes.
VmdbResult VmdbStatementListCheck(const VmdbDb *db, const VmdbStatement *list) {
  for (const VmdbStatement *s = list; s != nullptr; s = Next(db, s)) {
    const char *path = StatementPath(db, s);
    const char *why = nullptr;
    if (path == nullptr) {
      why = "no path";
    } else if (s->op != VMDB_OP_GET && s->op != VMDB_OP_SET && s->op != VMDB_OP_UNSET) {
      why = "unknown op";
    } else if (s->version == UINT64_MAX) {
      // The next change would carry version 0, the reset marker.
      why = "version out of range";
    }
    if (why != nullptr) {
      char lp[VMDB_LOG_TEXT_SIZE];
      Log_Warn("Refusing statement list: %s (op %d, path %s)\n", why, s->op,
               path != nullptr ? VmdbLogPath(path, lp, sizeof lp) : "(null)");
      return VMDB_E_INVALID_ARG;
    }
  }
  return VMDB_S_OK;
}

VmdbResult VmdbDbApply(VmdbDb *db, VmdbStatement *list, VmdbOffset committingState) {
  // A list handed here directly gets the same range checks as a commit's.
  VmdbResult checked = VmdbStatementListCheck(db, list);
  if (checked != VMDB_S_OK) return checked;
  VmdbDb_Lock(db);
  // Beyond the list check nothing is compared: versions, schema and access rights are taken as
  // given. Without found tuples, each change is searched for by its path.
  ApplyLocked(db, list, committingState, nullptr);
  VmdbDb_Unlock(db);
  return VMDB_S_OK;
}

/*
 * Access checks.
 */

VmdbResult VmdbCtxCheckAccess(VmdbCtx *ctx, VmdbTuple *tuple, const char *path, int op,
                              const char *value) {
  VmdbAccessOps *ops = ctx->db->accessOps;
  // Access is granted without asking the hook for a context of the no-lock kind, for one set to
  // local only, or when no access operations are installed.
  if ((ctx->state->kind & VMDB_CTX_KIND_NOLOCK) ||
      (ctx->state->flags & VMDB_CTX_FLAG_LOCAL_ONLY) || ops == nullptr) {
    return VMDB_S_OK;
  }
  return ops->checkAccess(ops, VmdbDbStr(ctx->db, ctx->state->userIdentity), path, op, value,
                          ctx->state->subjectAccess, tuple != nullptr ? tuple->access : nullptr);
}

VmdbResult VmdbCtxCheckCommit(VmdbCtx *ctx, VmdbStatement *list) {
  VmdbAccessOps *ops = ctx->db->accessOps;
  if ((ctx->state->flags & VMDB_CTX_FLAG_LOCAL_ONLY) || ops == nullptr || list == nullptr) {
    return VMDB_S_OK;
  }
  if (ops->checkCommit == nullptr) return VMDB_S_FALSE;
  // The hook is handed the list without an allocator, so the plain pointers must be valid in this
  // process before the call.
  FillPointers(ctx->db, list);
  return ops->checkCommit(ops, VmdbDbStr(ctx->db, ctx->state->userIdentity),
                          ctx->state->subjectAccess, list);
}

VmdbResult Vmdb_CheckAccess(VmdbCtx *ctx, const char *path, int op) {
  VmdbCtx *tmp = nullptr;
  // The temporary context only fetches the current value. The question itself is put below with
  // the caller's own context, so its identity and access rights decide the answer.
  VmdbResult rc = VmdbCtx_AllocEx(ctx->db, ctx->state->kind, nullptr, &tmp);
  if (rc != VMDB_S_OK) return rc;
  char joined[VMDB_PATH_BUF_SIZE];
  char current[VMDB_PATH_BUF_SIZE];
  // A relative path is resolved against the caller's current path, and the temporary context is
  // then given the joined result.
  Vmdb_GetCurrentPath(ctx, current);
  const char *p = VmdbPathJoin(current, path, joined);
  char *value = nullptr;
  if (p == nullptr) {
    rc = VMDB_E_INVALID_PATH;
  } else {
    // The temporary context reads without this context's access rights.
    VmdbCtxSetLocalOnly(tmp, true);
    rc = Vmdb_GetAlloc(tmp, nullptr, p, &value);
  }
  if (rc >= 0) {
    VmdbCtxLock(ctx);
    rc = VmdbCtxCheckAccess(ctx, VmdbDbTupleAt(ctx->db, p), p, op, value);
    VmdbCtxUnlock(ctx);
  }
  free(value);
  VmdbCtx_Free(tmp);
  // A denial is a normal answer to this question and is returned without a log line.
  if (rc < 0 && rc != VMDB_E_PERMISSION_DENIED) {
    Log_Warn("Unexpected error while checking access: %d\n", rc);
  }
  return rc;
}

/*
 * Copies.
 */

namespace {

// Calls copy(target path, value) for every stored value at or below the
// source path, the target being the same relative path below destination,
// and stops at the first negative result, which it returns. Tombstones have
// nothing to copy.
template <typename Copy>
VmdbResult ForEachCopiedValue(VmdbDb *db, const char *source, const char *destination, Copy copy) {
  // Expects the lock to be held by the caller. The callback must not add or remove tuples during
  // the walk; both users only build statements or transaction entries.
  RbTree tree = VmdbDbTupleTree(db);
  size_t len = strlen(source);
  for (RbTreeNode *n = RbTree_LowerBound(&tree, source); n != nullptr; n = RbTree_Next(&tree, n)) {
    const char *key = RbTree_Key(&tree, n);
    if (strncmp(key, source, len) != 0) break;
    auto *t = VmdbDbPtr<VmdbTuple>(db, n->value);
    if (!t->hasValue) continue;
    char target[VMDB_PATH_BUF_SIZE];
    // What follows the source prefix is joined to the destination: copying "/a/" to "/b/" turns
    // the key "/a/x/y/" into "/b/x/y/". The result may lie in the stack buffer, so the callback
    // may use it only during the call.
    const char *p = VmdbPathJoin(destination, key + len, target);
    if (p == nullptr) return VMDB_E_INVALID_PATH;
    VmdbResult rc = copy(p, VmdbDbStr(db, t->value));
    if (rc < 0) return rc;
  }
  return VMDB_S_OK;
}

}  // namespace

VmdbResult Vmdb_CopyTuples(VmdbCtx *ctx, const char *source, const char *destination) {
  // The copy commits by itself, so it cannot be part of a running transaction; Vmdb_CopyIntoTx
  // stages into one instead.
  if (ctx->state->inTransaction) return VMDB_E_ALREADY_IN_TRANSACTION;
  VmdbDb *db = ctx->db;
  char current[VMDB_PATH_BUF_SIZE], src[VMDB_PATH_BUF_SIZE], dst[VMDB_PATH_BUF_SIZE];
  Vmdb_GetCurrentPath(ctx, current);
  const char *s = VmdbPathJoin(current, source, src);
  const char *d = VmdbPathJoin(current, destination, dst);
  if (s == nullptr || d == nullptr) return VMDB_E_INVALID_PATH;

  const VmdbAllocator *a = &db->allocator;
  std::vector<VmdbStatement *> list;
  // One hold of the context's lock spans reading the target versions and the commit that depends
  // on them.
  VmdbCtxLock(ctx);
  VmdbResult rc = ForEachCopiedValue(db, s, d, [&](const char *p, const char *value) -> VmdbResult {
    VmdbTuple *existing = VmdbDbTupleAt(db, p);
    // Gives each target the version the commit will demand: a tuple at 4 gets 5, a path without
    // one gets 1. A tombstone is a tuple too, so its version is continued.
    VmdbStatement *st = VmdbStatementNew(a, VMDB_OP_SET, p, value,
                                         existing != nullptr ? existing->version + 1 : 1);
    if (st == nullptr) return VMDB_E_MEMORY;
    // Each statement goes in at the front, so the list commits in reverse path order.
    list.insert(list.begin(), st);
    return VMDB_S_OK;
  });
  if (rc == VMDB_S_OK && !list.empty()) rc = VmdbDb_Commit(db, Chain(db, list), ctx, nullptr);
  VmdbCtxUnlock(ctx);
  // The statements remain this function's own, whether the commit went through, failed, or was
  // never reached because building the list stopped early.
  for (VmdbStatement *st : list) VmdbStatementFree(a, st);
  return rc;
}

VmdbResult Vmdb_CopyIntoTx(VmdbCtx *source, VmdbCtx *destination, const char *sourcePath,
                           const char *destinationPath) {
  VmdbDb *db = source->db;
  // Entries for the destination are allocated and addressed through the source's database handle,
  // which works only if both contexts use the same heap.
  ASSERT(db->header == destination->db->header);
  char current[VMDB_PATH_BUF_SIZE], src[VMDB_PATH_BUF_SIZE], dst[VMDB_PATH_BUF_SIZE];
  Vmdb_GetCurrentPath(source, current);
  const char *s = VmdbPathJoin(current, sourcePath, src);
  Vmdb_GetCurrentPath(destination, current);
  const char *d = VmdbPathJoin(current, destinationPath, dst);
  if (s == nullptr || d == nullptr) return VMDB_E_INVALID_PATH;

  bool staged = false;
  VmdbCtxLock(source);
  RbTree tx = VmdbCtxTxTree(destination);
  VmdbResult rc = ForEachCopiedValue(db, s, d, [&](const char *p, const char *value) -> VmdbResult {
    RbTreeNode *existing = RbTree_Find(&tx, p);
    if (existing != nullptr) {
      auto *e = VmdbDbPtr<VmdbTxEntry>(db, existing->value);
      // A path already staged, even as an unset or a read, becomes a set that is not local and
      // keeps its staged version.
      if (!VmdbTxEntryRewrite(db, e, VMDB_OP_SET, value, 0)) return VMDB_E_MEMORY;
    } else {
      VmdbTxEntry *e = VmdbTxEntryAlloc(db, VMDB_OP_SET, value, 1, 1, 0);
      if (e == nullptr || RbTree_Insert(&tx, p, VmdbDbOffset(db, e)) == nullptr) {
        VmdbTxEntryFree(db, e);
        return VMDB_E_MEMORY;
      }
    }
    staged = true;
    return VMDB_S_OK;
  });
  // Without the flag the commit would take the staged sets for reads only.
  if (staged) VmdbCtxMarkChanged(destination);
  VmdbCtxUnlock(source);
  return rc;
}
