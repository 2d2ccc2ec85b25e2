/*
 * Builds, shares, locks and tears down a database kept in an allocator's heap, and stores its
 * tuples. Trees, lists and strings there refer to each other by offset, and small accessors turn
 * the offsets into short-lived handles. The header's reference count decides the lifetime: the
 * release that brings it to zero disconnects the connections and frees the heap records. Tuples
 * sit both in an ordered tree, used for walks, and in a hash index, used for lookups, so the two
 * have to change together under the lock. That lock is a mutex in the header, preceded by an
 * optional table of access callbacks.
 */
#include "vmdb/vmdbdb.h"

#include <cerrno>
#include <cstring>

#include "misc/fatal.h"
#include "misc/random.h"
#include "misc/str.h"
#include "misc/util.h"
#include "runtime/log.h"
#include "vmdb/vmdbconnseam.h"
#include "vmdb/vmdbindex.h"
#include "vmdb/vmdbint.h"

namespace {

// Runs when the tuple tree drops a node and frees the tuple with its string. A value of 0 frees
// nothing, which VmdbDbTupleInsert uses to leave the tuple with its caller.
void TupleFreeCb(VmdbContainerHandle *handle, uintptr_t value) {
  const VmdbAllocator *a = &handle->allocator;
  auto *t = VmdbHeapPtr<VmdbTuple>(a, value);
  if (t == nullptr) return;
  VmdbHeapFreeOffset(a, t->value);
  a->free(a, t);
}

void HeapStringFreeCb(VmdbContainerHandle *handle, uintptr_t value) {
  VmdbHeapFreeOffset(&handle->allocator, value);
}

// The handle is a value on the caller's stack, so it is marked as not owning itself. The free
// function has to fit the tree, because values removed through the handle go to it; null, as for
// mounts and connections, means that the tree does not free its values.
VmdbContainerHandle Handle(const VmdbDb *db, VmdbOffset header, VmdbValueFreeWithHandleFn fn) {
  VmdbContainerHandle h{};
  h.allocator = db->allocator;
  h.valueFreeWithHandle = fn;
  h.ownsHandle = 0;
  h.header = VmdbHeapPtr(&db->allocator, header);
  return h;
}

// Makes an empty tree header; its offset, or 0 when out of memory.
VmdbOffset NewRbTree(const VmdbDb *db) {
  RbTree h{};
  h.allocator = db->allocator;
  return RbTree_InitHeader(&h) ? VmdbDbOffset(db, h.header) : 0;
}

// Why the last database of this thread could not be made (VmdbDb_AllocFailure).
thread_local char gAllocFailure[160];

// Logs why the system refused the database something, and keeps it; errno
// stays the system's reason.
void NoteAllocFailure(const char *what) {
  int why = errno;
  Str_TryFormat(gAllocFailure, sizeof gAllocFailure, "%s: %s", what, strerror(why));
  Log_Printf("VmdbDb_Alloc: %s\n", gAllocFailure);
  errno = why;
}

VmdbOffset NewXrefTree(const VmdbDb *db) {
  VmdbXrefTree h{};
  h.allocator = db->allocator;
  return VmdbXrefTree_InitHeader(&h) ? VmdbDbOffset(db, h.header) : 0;
}

}  // namespace

RbTree VmdbDbTupleTree(const VmdbDb *db) {
  return Handle(db, db->header->tupleTree, TupleFreeCb);
}

VmdbIndexHeader *VmdbDbSchemaIndex(const VmdbDb *db) {
  return VmdbDbPtr<VmdbIndexHeader>(db, db->header->schemaIndex);
}

VmdbIndexHeader *VmdbDbTupleIndex(const VmdbDb *db) {
  return VmdbDbPtr<VmdbIndexHeader>(db, db->header->tupleIndex);
}

// The seed is drawn for each new database, so a hash is of use only with the indexes of the
// database that made it.
uint32_t VmdbDbKeyHash(const VmdbDb *db, const char *key) {
  return VmdbIndex_Hash(&db->header->indexSeed, key);
}

// Taking a length lets the leading part of a longer path be hashed in place, without a terminated
// copy.
uint32_t VmdbDbKeyHashBytes(const VmdbDb *db, const char *key, size_t length) {
  return VmdbIndex_HashBytes(&db->header->indexSeed, key, length);
}

// Both comparisons run under one hold of the lock, so no change can slip in between them. The
// tuple pair is examined only if the schema pair agrees, and null means that both agree.
const char *VmdbDbIndexDisagreement(VmdbDb *db) {
  VmdbDb_Lock(db);
  RbTree schema = VmdbDbSchemaTree(db);
  RbTree tuples = VmdbDbTupleTree(db);
  const VmdbIndexSeed *seed = &db->header->indexSeed;
  const char *what =
      VmdbIndex_Disagreement(&db->allocator, VmdbDbSchemaIndex(db), &schema, seed);
  if (what == nullptr) {
    what = VmdbIndex_Disagreement(&db->allocator, VmdbDbTupleIndex(db), &tuples, seed);
  }
  VmdbDb_Unlock(db);
  return what;
}

RbTree VmdbDbSchemaTree(const VmdbDb *db) {
  return Handle(db, db->header->schemaTree, VmdbSchemaNodeFreeCb);
}

VmdbXrefTree VmdbDbLinkTree(const VmdbDb *db) {
  return Handle(db, db->header->linkTree, HeapStringFreeCb);
}

VmdbXrefTree VmdbDbMountTree(const VmdbDb *db) {
  return Handle(db, db->header->mountTree, nullptr);
}

RbTree VmdbDbCnxTree(const VmdbDb *db) { return Handle(db, db->header->cnxTree, nullptr); }

VmdbWQPool VmdbDbWQPool(const VmdbDb *db) {
  VmdbWQPool pool{};
  pool.allocator = db->allocator;
  pool.ownsHandle = 0;
  pool.header = VmdbDbPtr<VmdbWQPoolHeader>(db, db->header->wqPool);
  return pool;
}

// A null string counts as success, so callers can pass an absent value, user or directory. On
// failure out is left alone.
bool VmdbDbStrdupOffset(const VmdbDb *db, const char *str, VmdbOffset *out) {
  char *copy = VmdbHeapStrdup(&db->allocator, str);
  if (str != nullptr && copy == nullptr) return false;
  *out = VmdbDbOffset(db, copy);
  return true;
}

/*
 * Header.
 */

VmdbDbHeader *VmdbDbHeaderAlloc(VmdbDb *db, const char *directory, VmdbResult *rc) {
  const VmdbAllocator *a = &db->allocator;
  VmdbResult ignored;
  if (rc == nullptr) rc = &ignored;
  *rc = VMDB_E_MEMORY;
  auto *h = static_cast<VmdbDbHeader *>(a->calloc(a, 1, sizeof(VmdbDbHeader)));
  if (h == nullptr) return nullptr;
  db->header = h;
  if (!Random_Crypto(sizeof h->indexSeed, &h->indexSeed)) {
    // Reading the system's generator takes a descriptor: running out of
    // them must read as that.
    NoteAllocFailure("cannot draw the index seed");
    // Nothing hangs off the header at this point, so freeing the block alone is enough.
    a->free(a, h);
    db->header = nullptr;
    *rc = VMDB_E_FAIL;
    return nullptr;
  }
  // The chain stops at the first part that cannot be made, and the offsets after it stay zero. The
  // result still holds the memory error set at the top, which is the right answer for these steps.
  bool ok = (h->tupleTree = NewRbTree(db)) != 0 && (h->schemaTree = NewRbTree(db)) != 0 &&
            (h->linkTree = NewXrefTree(db)) != 0 && (h->mountTree = NewXrefTree(db)) != 0 &&
            (h->cnxTree = NewRbTree(db)) != 0 && CbtreeInit(a, &h->cbTree) &&
            (h->schemaIndex = VmdbDbOffset(db, VmdbIndex_New(a))) != 0 &&
            (h->tupleIndex = VmdbDbOffset(db, VmdbIndex_New(a))) != 0;
  if (ok) {
    VmdbWQPool pool{};
    pool.allocator = *a;
    // The pool can fail for reasons other than memory, so its own code replaces the preset one.
    VmdbResult made = VmdbWQPool_Init(&pool, directory);
    ok = made == VMDB_S_OK;
    if (ok) h->wqPool = VmdbDbOffset(db, pool.header);
    else *rc = made;
  }
  if (ok) ok = VmdbDbStrdupOffset(db, directory, &h->directory);
  if (!ok) {
    VmdbDbHeaderFree(db, h);
    db->header = nullptr;
    return nullptr;
  }
  *rc = VMDB_S_OK;
  return h;
}

// Frees whatever the header holds; a half-made header has zero offsets for
// what was never made.
void VmdbDbHeaderFree(VmdbDb *db, VmdbDbHeader *h) {
  if (h == nullptr) return;
  const VmdbAllocator *a = &db->allocator;
  // The tree accessors used below read db->header, so h has to be in place while its parts are
  // freed. The earlier pointer is put back at the end, unless it was h itself, which no longer
  // exists.
  VmdbDbHeader *saved = db->header;
  db->header = h;
  CbtreeFree(a, &h->cbTree);
  if (h->tupleTree != 0) {
    RbTree t = VmdbDbTupleTree(db);
    RbTree_Destroy(&t);
  }
  if (h->schemaTree != 0) {
    RbTree t = VmdbDbSchemaTree(db);
    RbTree_Destroy(&t);
  }
  if (h->linkTree != 0) {
    VmdbXrefTree t = VmdbDbLinkTree(db);
    VmdbXrefTree_Destroy(&t);
  }
  if (h->mountTree != 0) {
    VmdbXrefTree t = VmdbDbMountTree(db);
    VmdbXrefTree_Destroy(&t);
  }
  if (h->cnxTree != 0) {
    RbTree t = VmdbDbCnxTree(db);
    RbTree_Destroy(&t);
  }
  if (h->wqPool != 0) {
    VmdbWQPool pool = VmdbDbWQPool(db);
    VmdbWQPool_Destroy(&pool);
  }
  VmdbIndex_Destroy(a, VmdbDbPtr<VmdbIndexHeader>(db, h->schemaIndex));
  VmdbIndex_Destroy(a, VmdbDbPtr<VmdbIndexHeader>(db, h->tupleIndex));
  VmdbHeapFreeOffset(a, h->directory);
  VmdbMutex_Destroy(&h->lock);  // nothing to do for a lock never made
  a->free(a, h);
  db->header = saved == h ? nullptr : saved;
}

// With a directory the lock gets a name made of the thread id and the mutex's address, which keeps
// the locks of several databases in one directory apart. For directory /run/db and thread 42 the
// name is /run/db/dbMx42. followed by the address. A name that does not fit the buffer is a
// failure, since a shortened one could clash with another. Without a directory the lock has no
// name.
VmdbResult VmdbDbLockInit(VmdbDb *db, const char *directory) {
  VmdbMutex *mx = &db->header->lock;
  char name[256];
  if (directory != nullptr) {
    if (Str_TryFormat(name, sizeof name, "%s/dbMx%d.%p", directory,
                      static_cast<int>(Util_CurrentTid()), static_cast<void *>(mx)) < 0) {
      return VMDB_E_FAIL;
    }
  }
  if (!VmdbMutex_Init(mx, directory != nullptr ? name : nullptr)) {
    // The lock holds descriptors: running out of them must read as that.
    NoteAllocFailure("cannot make the database lock");
    return VMDB_E_FAIL;
  }
  return VMDB_S_OK;
}

// Positive results are successes as well and are turned into VMDB_S_OK, because VmdbDbInit goes on
// only for exactly that value.
VmdbResult VmdbDbDeclareRoot(VmdbDb *db) {
  VmdbSchemaNodeInfo info{};
  info.protection = VMDB_PROT_GET;
  info.type = VMDB_TYPE_NONE;
  VmdbResult rc = VmdbDb_DeclareNew(db, "/", &info);
  return rc < 0 ? rc : VMDB_S_OK;
}

// The order matters: the lock lives in the header, and the declarations need the trees and the
// lock. After a failure db->header is null, which tells VmdbDbHandleRelease that there is no
// reference to give back.
VmdbResult VmdbDbInit(VmdbDb *db, const char *directory) {
  VmdbResult rc = VMDB_S_OK;
  if (VmdbDbHeaderAlloc(db, directory, &rc) == nullptr) return rc;
  rc = VmdbDbLockInit(db, directory);
  if (rc == VMDB_S_OK) rc = VmdbDbDeclareRoot(db);
  if (rc == VMDB_S_OK) {
    rc = VmdbDbDeclareBuiltinSchema(db);
    if (rc > 0) rc = VMDB_S_OK;
  }
  if (rc != VMDB_S_OK) {
    VmdbDbHeaderFree(db, db->header);
    db->header = nullptr;
  }
  return rc;
}

namespace {

// Takes a join record out of the header's list (lock held); false when it
// is not there.
bool UnlinkJoin(VmdbDb *db, VmdbOffset join) {
  // Only takes the record off the list; freeing it is left to the caller.
  VmdbOffset *link = &db->header->joins;
  while (*link != 0 && *link != join) link = &VmdbDbPtr<VmdbDbJoin>(db, *link)->next;
  if (*link != join) return false;
  *link = VmdbDbPtr<VmdbDbJoin>(db, join)->next;
  return true;
}

}  // namespace

// Binds a handle to the header at the given offset and takes a reference for it. Offset 0 means
// that there is no database yet, as in VmdbDb_Alloc, and then neither a reference nor a join
// record is made. The join record names this process, so that VmdbDbReclaimDeadJoins can drop the
// reference if the process dies without releasing it.
void VmdbDbHandleInit(VmdbDb *db, const VmdbAllocator *allocator, VmdbAccessOps *ops,
                      VmdbOffset header, uint8_t owns) {
  db->allocator = *allocator;
  db->owns = owns;
  db->header = VmdbHeapPtr<VmdbDbHeader>(allocator, header);
  db->accessOps = ops;
  db->join = 0;
  if (ops != nullptr) ops->retain(ops);
  if (db->header == nullptr) return;
  VmdbDb_Retain(db);
  // Without a record (out of heap) the reference is only ever dropped by
  // this handle's own release.
  auto *join = static_cast<VmdbDbJoin *>(allocator->calloc(allocator, 1, sizeof(VmdbDbJoin)));
  if (join == nullptr) return;
  join->owner = VmdbCurrentPid();
  db->join = VmdbDbOffset(db, join);
  VmdbDb_Lock(db);
  join->next = db->header->joins;
  db->header->joins = db->join;
  VmdbDb_Unlock(db);
}

void VmdbDbHandleRelease(VmdbDb *db) {
  // The pointer is cleared here, so the lock calls further down take the mutex alone and do not
  // call a table that was just released.
  if (db->accessOps != nullptr) {
    db->accessOps->release(db->accessOps);
    db->accessOps = nullptr;
  }
  if (db->header == nullptr) return;
  if (db->join != 0) {
    VmdbDb_Lock(db);
    // The record is freed only if this call took it off the list; one that is no longer listed has
    // been freed by whoever removed it.
    if (UnlinkJoin(db, db->join)) VmdbHeapFreeOffset(&db->allocator, db->join);
    VmdbDb_Unlock(db);
    db->join = 0;
  }
  // The last reference tears the database down, whoever holds it; a handle
  // that owns itself is then gone.
  uint8_t owns = db->owns;
  // If the handle owns itself and the count reached zero, the release has freed db, so nothing may
  // be written to it. In the other cases db still exists and is cut off from the header.
  if (VmdbDb_Release(db) != 0 || !owns) db->header = nullptr;
}

// Each record stands for one reference, so each one removed releases one. The caller must hold the
// lock and a reference of its own, or the last release would free the list during the walk.
int VmdbDbReclaimDeadJoins(VmdbDb *db) {
  int reclaimed = 0;
  VmdbOffset *link = &db->header->joins;
  while (*link != 0) {
    VmdbOffset offset = *link;
    auto *join = VmdbDbPtr<VmdbDbJoin>(db, offset);
    if (join->owner != VmdbCurrentPid() && VmdbProcessGone(join->owner)) {
      *link = join->next;
      VmdbHeapFreeOffset(&db->allocator, offset);
      VmdbDb_Release(db);
      reclaimed++;
    } else {
      link = &join->next;
    }
  }
  return reclaimed;
}

// This is the offset that VmdbDbHandleInit takes to join the same database; 0 means that the
// handle has none.
VmdbOffset VmdbDb_HeaderOffset(const VmdbDb *db) {
  return db->header == nullptr ? 0 : VmdbDbOffset(db, db->header);
}

VmdbResult VmdbDb_AllocOnHeap(VmdbDb **out) {
  VmdbAllocator a;
  VmdbAllocator_InitProcessHeap(&a);
  return VmdbDb_Alloc(&a, nullptr, out);
}

// The text belongs to the calling thread, and that thread's next VmdbDb_Alloc empties it. It stays
// empty when the failure had a cause that was not noted, such as a missing directory.
const char *VmdbDb_AllocFailure() { return gAllocFailure; }

VmdbResult VmdbDb_Alloc(const VmdbAllocator *allocator, const char *directory, VmdbDb **out) {
  *out = nullptr;
  gAllocFailure[0] = '\0';
  if (allocator->lock != nullptr && (directory == nullptr || directory[0] == '\0')) {
    // Without a directory the lock and the wait queues would keep this
    // process's pipe descriptors in the shared heap, where another process
    // would signal into whatever its own descriptor of that number is.
    Log_Warn("VmdbDb_Alloc: a database in a shared heap needs a directory for its lock and "
             "wait-queue names\n");
    return VMDB_E_INVALID_ARG;
  }
  auto *db = static_cast<VmdbDb *>(allocator->calloc(allocator, 1, sizeof(VmdbDb)));
  if (db == nullptr) return VMDB_E_MEMORY;
  // Offset 0 sets up a bare handle with no header, which VmdbDbInit then builds.
  VmdbDbHandleInit(db, allocator, nullptr, 0, 1);
  VmdbResult rc = VmdbDbInit(db, directory);
  if (rc != VMDB_S_OK) {
    // VmdbDbInit has already freed the header, so this call returns without touching the handle's
    // own memory. That is freed here, through a copy of the allocator because the original lies
    // inside the block.
    VmdbDbHandleRelease(db);
    VmdbAllocator copy = db->allocator;
    copy.free(&copy, db);
    return rc;
  }
  // The new header counts 0 references, so this one is the creator's and is given back through
  // VmdbDb_Release.
  VmdbDb_Retain(db);
  *out = db;
  return VMDB_S_OK;
}

int VmdbDb_Retain(VmdbDb *db) { return __atomic_add_fetch(&db->header->refCount, 1, __ATOMIC_SEQ_CST); }

// Returns the references left, so a count of 3 gives 2 and nothing else happens. Only the call
// that reaches 0 goes on to the teardown, after which the caller must not use the header, nor a
// handle that owns itself.
int VmdbDb_Release(VmdbDb *db) {
  int left = __atomic_sub_fetch(&db->header->refCount, 1, __ATOMIC_SEQ_CST);
  if (left != 0) return left;
  // Releases made while tearing down must not start a second teardown.
  __atomic_add_fetch(&db->header->refCount, 1, __ATOMIC_SEQ_CST);

  // Each connection is disconnected once; the database drops only its own
  // reference. Should a connection stay in the tree, the database takes its
  // node out itself, so that the loop ends.
  VmdbDb_Lock(db);
  for (;;) {
    RbTree tree = VmdbDbCnxTree(db);
    RbTreeNode *first = RbTree_First(&tree);
    if (first == nullptr) break;
    int before = RbTree_Count(&tree);
    VmdbCnx *cnx = VmdbDbPtr<VmdbCnx>(db, first->value);
    VmdbConnSeamReleaseAtTeardown(db, cnx);
    tree = VmdbDbCnxTree(db);
    // With 2 connections before the call, a count of 1 shows that the node is gone. If it is still
    // 2, the first node is removed here, so each round shortens the tree.
    if (RbTree_Count(&tree) >= before) {
      RbTreeNode *same = RbTree_First(&tree);
      if (same != nullptr) RbTree_Remove(&tree, same);
    }
  }
  VmdbDb_Unlock(db);

  // Has to come before the header is freed, because it takes the mutex that lives there.
  VmdbDbClearAccessOps(db);
  VmdbDbHeaderFree(db, db->header);
  db->header = nullptr;
  if (db->owns) {
    // The allocator is part of the handle that is wiped and freed next, so a copy does the
    // freeing.
    VmdbAllocator copy = db->allocator;
    if (db->accessOps != nullptr) db->accessOps->release(db->accessOps);
    memset(static_cast<void *>(db), 0, sizeof *db);
    copy.free(&copy, db);
  }
  return 0;
}

/*
 * Lock.
 */

void VmdbDb_Lock(VmdbDb *db) {
  // The table's callback comes first and the mutex second. The table is read again once the mutex
  // is held, because VmdbDb_SetAccessOps may have installed one meanwhile. A thread that first saw
  // none then gives the mutex back and starts over, so that it enters through the callback like
  // the others. Any other change during the wait, from one table to another or to none, ends in
  // the assertion.
  for (;;) {
    VmdbAccessOps *before = __atomic_load_n(&db->accessOps, __ATOMIC_SEQ_CST);
    if (before != nullptr) before->lock(before, 1);
    // A lock that cannot be taken must not let the caller go on as if it
    // held it.
    bool locked = VmdbMutex_Lock(&db->header->lock);
    ASSERT(locked);
    VmdbAccessOps *after = __atomic_load_n(&db->accessOps, __ATOMIC_SEQ_CST);
    if (after == before) return;
    ASSERT(before == nullptr);
    // A table was installed while this thread waited: start again with it.
    VmdbMutex_Unlock(&db->header->lock);
  }
}

// Undoes VmdbDb_Lock in reverse: the mutex is let go first and the table's callback is told
// afterwards.
void VmdbDb_Unlock(VmdbDb *db) {
  bool unlocked = VmdbMutex_Unlock(&db->header->lock);
  ASSERT(unlocked);
  VmdbAccessOps *ops = db->accessOps;
  if (ops != nullptr) ops->lock(ops, 0);
}

VmdbAccessOps *VmdbDb_GetAccessOps(VmdbDb *db) { return db->accessOps; }

// A table can be installed only while there is none, and the database then holds a reference to
// it. The two locks are taken by hand in the order of VmdbDb_Lock, which cannot see the new table
// yet. VmdbDb_Unlock does see it and so gives back both.
VmdbResult VmdbDb_SetAccessOps(VmdbDb *db, VmdbAccessOps *ops) {
  ASSERT(ops != nullptr);
  ops->lock(ops, 1);
  bool locked = VmdbMutex_Lock(&db->header->lock);
  ASSERT(locked);
  ASSERT(db->accessOps == nullptr);
  ops->retain(ops);
  __atomic_store_n(&db->accessOps, ops, __ATOMIC_SEQ_CST);
  VmdbDb_Unlock(db);
  return VMDB_S_OK;
}

void VmdbDbClearAccessOps(VmdbDb *db) {
  VmdbDb_Lock(db);
  VmdbAccessOps *ops = db->accessOps;
  if (ops == nullptr) {
    VmdbDb_Unlock(db);
    return;
  }
  // From here on VmdbDb_Unlock would find no table and leave out its callback, so both halves of
  // the lock are undone by hand through the saved pointer.
  __atomic_store_n(&db->accessOps, static_cast<VmdbAccessOps *>(nullptr), __ATOMIC_SEQ_CST);
  bool unlocked = VmdbMutex_Unlock(&db->header->lock);
  ASSERT(unlocked);
  // The lock was taken with the table's lock(1); pair it before letting go.
  ops->lock(ops, 0);
  ops->release(ops);
}

/*
 * Debug settings.
 */

VmdbResult VmdbDb_SetDebugLevel(VmdbDb *db, int level) {
  Log_Printf("Debug level changing: Old: %d : New: %d\n", db->header->debugLevel, level);
  db->header->debugLevel = level;
  return VMDB_S_OK;
}

// Returns the hook just installed, not the one it replaced.
VmdbDebugHook VmdbDb_SetDebugHook(VmdbDb *db, VmdbDebugHook hook) {
  db->header->debugHook = hook;
  return hook;
}

VmdbResult Vmdb_SetDebugLevel(VmdbCtx *ctx, int level) {
  return VmdbDb_SetDebugLevel(ctx->db, level);
}

VmdbDebugHook Vmdb_SetDebugHook(VmdbCtx *ctx, VmdbDebugHook hook) {
  return VmdbDb_SetDebugHook(ctx->db, hook);
}

void VmdbDbDebugHook(VmdbDb *db, int threshold) {
  // The level must be above the threshold: with threshold 0, level 0 is silent and level 1 runs
  // the hook.
  if (db->header->debugLevel > threshold && db->header->debugHook != nullptr) {
    db->header->debugHook();
  }
}

/*
 * Walking the trees.
 */

VmdbResult VmdbDbForEachBelow(VmdbDb *db, const char *path, int schema, VmdbForEachFn fn,
                              void *data) {
  char buf[VMDB_PATH_BUF_SIZE];
  const char *prefix = VmdbPathJoin("/", path, buf);
  if (prefix == nullptr) return VMDB_S_OK;
  size_t len = strlen(prefix);
  VmdbDb_Lock(db);
  RbTree tree = schema ? VmdbDbSchemaTree(db) : VmdbDbTupleTree(db);
  // This relies on keys with a common beginning lying next to each other, so the walk starts at
  // the first possible one and ends at the first mismatch. The comparison goes by characters, so
  // the prefix /a/b also lets /a/bc through; the callback gets both the prefix and the key and can
  // tell them apart.
  for (RbTreeNode *n = RbTree_LowerBound(&tree, prefix); n != nullptr;
       n = RbTree_Next(&tree, n)) {
    const char *key = RbTree_Key(&tree, n);
    if (strncmp(key, prefix, len) != 0) break;
    // A negative answer ends the walk early, yet the result is still VMDB_S_OK. The callback runs
    // with the lock held and must not remove the node it is given, since the walk continues from
    // it.
    if (fn(data, prefix, key, n->value) < 0) break;
  }
  VmdbDb_Unlock(db);
  return VMDB_S_OK;
}

// A node at the path itself is counted too: with /a, /a/b and /c in the tree, /a gives 2. A path
// that cannot be joined gives 0.
int VmdbDb_CountBelow(VmdbDb *db, const char *path, int schema) {
  char buf[VMDB_PATH_BUF_SIZE];
  const char *prefix = VmdbPathJoin("/", path, buf);
  if (prefix == nullptr) return 0;
  VmdbDb_Lock(db);
  RbTree tree = schema ? VmdbDbSchemaTree(db) : VmdbDbTupleTree(db);
  int count = 0;
  // The whole tree lies under the root, so its own count answers without a walk.
  if (strcmp(prefix, "/") == 0) {
    count = RbTree_Count(&tree);
  } else {
    size_t len = strlen(prefix);
    for (RbTreeNode *n = RbTree_LowerBound(&tree, prefix); n != nullptr;
         n = RbTree_Next(&tree, n)) {
      if (strncmp(RbTree_Key(&tree, n), prefix, len) != 0) break;
      ++count;
    }
  }
  VmdbDb_Unlock(db);
  return count;
}

/*
 * Tuples.
 */

VmdbTuple *VmdbDbTupleAlloc(VmdbDb *db, const char *value, uint64_t version, uint8_t hasValue) {
  const VmdbAllocator *a = &db->allocator;
  auto *t = static_cast<VmdbTuple *>(a->calloc(a, 1, sizeof(VmdbTuple)));
  if (t == nullptr) return nullptr;
  // A null value makes a tuple without a string. Whether it counts as having a value is kept apart
  // in hasValue, which the caller decides.
  if (!VmdbDbStrdupOffset(db, value, &t->value)) {
    a->free(a, t);
    return nullptr;
  }
  t->version = version;
  t->hasValue = hasValue;
  return t;
}

// The tuple's fields change only after the memory for the new string has been obtained, so false
// means that the old value, version and flag still stand.
bool VmdbDbTupleUpdate(VmdbDb *db, VmdbTuple *tuple, const char *value, uint64_t version,
                       uint8_t hasValue) {
  const VmdbAllocator *a = &db->allocator;
  VmdbOffset copy = 0;
  if (value != nullptr && tuple->value != 0) {
    // A value replacing a value mostly fits the old block: no new one.
    size_t len = strlen(value) + 1;
    // The value must not point into the tuple's own string, because this call may move that block
    // before the bytes are copied.
    void *block = a->realloc(a, VmdbDbPtr(db, tuple->value), len);
    if (block == nullptr) return false;
    memcpy(block, value, len);
    copy = VmdbDbOffset(db, block);
  } else if (!VmdbDbStrdupOffset(db, value, &copy)) {
    return false;
  } else {
    // Reached when the tuple had no string or gets none now; the new copy, if there is one,
    // already exists.
    VmdbHeapFreeOffset(a, tuple->value);
  }
  tuple->value = copy;
  tuple->version = version;
  tuple->hasValue = hasValue;
  return true;
}

void VmdbDbTupleResetVersion(VmdbTuple *tuple) { tuple->version = 0; }

VmdbTuple *VmdbDbTupleAt(VmdbDb *db, const char *path) {
  RbTreeNode *n = VmdbDbTupleNode(db, path, VmdbDbKeyHash(db, path));
  return n != nullptr ? VmdbDbPtr<VmdbTuple>(db, n->value) : nullptr;
}

// The hash must be the one VmdbDbKeyHash gives for this same path. Passing it in lets a caller
// that looks up and then inserts compute it once.
RbTreeNode *VmdbDbTupleNode(VmdbDb *db, const char *path, uint32_t hash) {
  return VmdbIndex_Find(&db->allocator, VmdbDbTupleIndex(db), path, hash);
}

// The tree comes first because the index refers to the tree's node. On success the tree owns the
// tuple and frees it with the node; on null the tuple remains the caller's, and neither structure
// keeps an entry for it.
RbTreeNode *VmdbDbTupleInsert(VmdbDb *db, const char *path, uint32_t hash, VmdbTuple *tuple) {
  RbTree tree = VmdbDbTupleTree(db);
  RbTreeNode *n = RbTree_Insert(&tree, path, VmdbDbOffset(db, tuple));
  if (n == nullptr) return nullptr;
  if (!VmdbIndex_Add(&db->allocator, VmdbDbTupleIndex(db), hash, n)) {
    // The tree frees the tuple with its node; the caller still owns it.
    n->value = 0;
    RbTree_Remove(&tree, n);
    return nullptr;
  }
  return n;
}

void VmdbDbTupleRemove(VmdbDb *db, RbTreeNode *node) {
  RbTree tree = VmdbDbTupleTree(db);
  const char *key = RbTree_Key(&tree, node);
  // The index entry has to go while the node and its key still exist. Removing the node afterwards
  // also frees the tuple and its string through TupleFreeCb.
  VmdbIndex_Drop(&db->allocator, VmdbDbTupleIndex(db), VmdbDbKeyHash(db, key), node);
  RbTree_Remove(&tree, node);
}

// Counts up before returning, so a new database hands out 1 first. The increment is not atomic, so
// callers need the database lock to get distinct numbers.
uint64_t VmdbDbNextIndex(VmdbDb *db) { return ++db->header->newIndex; }

// Meant for a tuple that is not in the tree. One that was inserted has to go through
// VmdbDbTupleRemove, or its node would keep an offset to freed memory.
void VmdbDbTupleFree(VmdbDb *db, VmdbTuple *tuple) {
  if (tuple == nullptr) return;
  VmdbHeapFreeOffset(&db->allocator, tuple->value);
  db->allocator.free(&db->allocator, tuple);
}
