// The database core: the VmdbDb handle and the VmdbDbHeader of trees in the
// heap, the database lock, references and teardown, value tuples and the
// debug settings. It owns those records (and the optional access-policy
// table's shape); the other engine modules reach them through the
// operations below. Called by every engine module, the connection layer and
// the public operations in vmdb.h; it never delivers updates and reaches
// connections only through the connection seam.
#pragma once

#include <cstdint>

#include "vmdb/rbtree.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdballoc.h"
#include "vmdb/vmdbindex.h"
#include "vmdb/vmdbmutex.h"
#include "vmdb/vmdbwq.h"
#include "vmdb/vmdbxref.h"

// An optional access-policy table a host may install; nothing in this
// system installs one.
struct VmdbAccessOps {
  void (*retain)(VmdbAccessOps *ops);
  void (*release)(VmdbAccessOps *ops);
  void (*lock)(VmdbAccessOps *ops, int on);
  VmdbResult (*checkAccess)(VmdbAccessOps *ops, const char *user, const char *path, int op,
                            const char *value, uint32_t *subjectAccess, uint32_t *objectAccess);
  // May be null.
  VmdbResult (*checkCommit)(VmdbAccessOps *ops, const char *user, uint32_t *subjectAccess,
                            VmdbStatement *list);
};

// One per database, in its heap, in this order.
struct VmdbDbHeader {
  VmdbOffset tupleTree;   // RbTreeHeader: concrete path -> VmdbTuple
  VmdbOffset schemaTree;  // RbTreeHeader: schema path -> VmdbSchemaNode
  VmdbOffset linkTree;    // xref tree: link schema path -> fixed target string or 0
  VmdbOffset mountTree;   // xref tree: mounted path -> VmdbCnx (not freed by the tree)
  VmdbOffset cnxTree;     // RbTreeHeader: connection node path -> VmdbCnx (not freed)
  VmdbOffset cbTree;      // callback tree
  VmdbOffset ctxStates;   // first VmdbCtxState, newest first (the context module's list)
  VmdbOffset wqPool;      // VmdbWQPoolHeader
  uint64_t newIndex;
  VmdbMutex lock;
  VmdbOffset directory;
  int32_t refCount;  // atomic only
  int32_t debugLevel;
  VmdbDebugHook debugHook;
  VmdbOffset joins;  // first VmdbDbJoin, newest first
  // Hash indexes of the schema tree's and the tuple tree's keys.
  VmdbOffset schemaIndex;
  VmdbOffset tupleIndex;
  // Their hash's key, drawn at random when the database is made; here, so
  // that every process sharing the heap hashes alike.
  VmdbIndexSeed indexSeed;
};

// The reference of a handle made on an existing header (by another
// process, typically): recorded with its process so that the reference of
// a process that died can be dropped for it.
struct VmdbDbJoin {
  VmdbOffset next;
  int32_t owner;
};

// The handle: plain memory, one per user of the database.
struct VmdbDb {
  VmdbAllocator allocator;
  VmdbAccessOps *accessOps;
  uint8_t owns;
  VmdbDbHeader *header;
  VmdbOffset join;  // this handle's VmdbDbJoin, or 0
};

// One per path that has a value or had one.
struct VmdbTuple {
  VmdbOffset value;
  uint64_t version;
  uint8_t hasValue;  // 0: a tombstone left by an unset
  uint32_t access[2];
  // The path's schema node, found once (schema nodes are never removed),
  // or 0 until then.
  VmdbOffset schema;
};

/*
 * Stack handles over the header's containers (the header keeps only
 * offsets). The tuple and schema trees free their values; the link tree
 * frees its target strings; the mount and connection trees free nothing.
 */
RbTree VmdbDbTupleTree(const VmdbDb *db);
RbTree VmdbDbSchemaTree(const VmdbDb *db);
VmdbIndexHeader *VmdbDbSchemaIndex(const VmdbDb *db);
VmdbIndexHeader *VmdbDbTupleIndex(const VmdbDb *db);
// The hash under which both indexes keep a key, with this database's seed.
uint32_t VmdbDbKeyHash(const VmdbDb *db, const char *key);
uint32_t VmdbDbKeyHashBytes(const VmdbDb *db, const char *key, size_t length);
// The full check of both indexes against their trees (VmdbIndex_Disagreement),
// for tests and fuzz targets; takes the lock. Null when both agree.
const char *VmdbDbIndexDisagreement(VmdbDb *db);
VmdbXrefTree VmdbDbLinkTree(const VmdbDb *db);
VmdbXrefTree VmdbDbMountTree(const VmdbDb *db);
RbTree VmdbDbCnxTree(const VmdbDb *db);
VmdbWQPool VmdbDbWQPool(const VmdbDb *db);

template <typename T = void>
inline T *VmdbDbPtr(const VmdbDb *db, VmdbOffset offset) {
  return VmdbHeapPtr<T>(&db->allocator, offset);
}
inline VmdbOffset VmdbDbOffset(const VmdbDb *db, const void *address) {
  return VmdbHeapOffset(&db->allocator, address);
}
// Heap string at an offset (null for 0).
inline const char *VmdbDbStr(const VmdbDb *db, VmdbOffset offset) {
  return VmdbHeapPtr<const char>(&db->allocator, offset);
}
// A heap copy of a string, as an offset; false when a present string could
// not be copied.
bool VmdbDbStrdupOffset(const VmdbDb *db, const char *str, VmdbOffset *out);

VmdbResult VmdbDbInit(VmdbDb *db, const char *directory);
// A handle on an existing header takes a reference recorded with this
// process; it is given back by VmdbDbHandleRelease (not VmdbDb_Release), or
// by whoever commits after this process died.
void VmdbDbHandleInit(VmdbDb *db, const VmdbAllocator *allocator, VmdbAccessOps *ops,
                      VmdbOffset header, uint8_t owns);
void VmdbDbHandleRelease(VmdbDb *db);
// Null when the header cannot be made, the reason in *rc when given: -7 out
// of memory, -1 when no random seed can be drawn, or the wait-queue pool's
// failure (-1: no descriptor for its lock).
VmdbDbHeader *VmdbDbHeaderAlloc(VmdbDb *db, const char *directory, VmdbResult *rc = nullptr);
void VmdbDbHeaderFree(VmdbDb *db, VmdbDbHeader *header);
VmdbResult VmdbDbLockInit(VmdbDb *db, const char *directory);
VmdbResult VmdbDbDeclareRoot(VmdbDb *db);
void VmdbDbClearAccessOps(VmdbDb *db);
VmdbResult VmdbDbForEachBelow(VmdbDb *db, const char *path, int schema, VmdbForEachFn fn,
                              void *data);
VmdbTuple *VmdbDbTupleAlloc(VmdbDb *db, const char *value, uint64_t version, uint8_t hasValue);
void VmdbDbTupleFree(VmdbDb *db, VmdbTuple *tuple);
// A change applied to a tuple: a copy of the value (none for an unset), the
// version and the has-value flag. False when out of memory (unchanged).
bool VmdbDbTupleUpdate(VmdbDb *db, VmdbTuple *tuple, const char *value, uint64_t version,
                       uint8_t hasValue);
// The reset marker of a mounted subtree: the value stays, the version is 0.
void VmdbDbTupleResetVersion(VmdbTuple *tuple);
// The tuple at a concrete path, or null (lock held).
VmdbTuple *VmdbDbTupleAt(VmdbDb *db, const char *path);
// The tuple tree's changes go through these, which keep its index (lock
// held): the node at a path whose index hash is given, or null; a new node
// for a tuple (null when out of memory, the tuple then still the caller's);
// the removal of a node with its tuple.
RbTreeNode *VmdbDbTupleNode(VmdbDb *db, const char *path, uint32_t hash);
RbTreeNode *VmdbDbTupleInsert(VmdbDb *db, const char *path, uint32_t hash, VmdbTuple *tuple);
void VmdbDbTupleRemove(VmdbDb *db, RbTreeNode *node);
// Calls the debug hook when the level is above the threshold and one is set.
void VmdbDbDebugHook(VmdbDb *db, int threshold);

// Drops the references of the handles whose process is gone (lock held,
// by a caller that holds a reference of its own); the number dropped.
int VmdbDbReclaimDeadJoins(VmdbDb *db);

// Draws the next new-index number (lock held).
uint64_t VmdbDbNextIndex(VmdbDb *db);
