// The engine's internal records (database handle and header, tuples,
// transaction entries, context handles, access-policy table) and the
// internal operations the engine modules call on each other. Only the engine
// and the connection layer include it; nothing here takes a lock unless its
// comment says so.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vmdb/cbtree.h"
#include "vmdb/rbtree.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdballoc.h"
#include "vmdb/vmdbmutex.h"
#include "vmdb/vmdbwq.h"
#include "vmdb/vmdbxref.h"

// VmdbRegistration and VmdbCtxState are laid out in cbtree.h, which reads them.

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
  VmdbOffset ctxStates;   // first VmdbCtxState, newest first
  VmdbOffset wqPool;      // VmdbWQPoolHeader
  uint64_t newIndex;
  VmdbMutex lock;
  VmdbOffset directory;
  int32_t refCount;  // atomic only
  int32_t debugLevel;
  VmdbDebugHook debugHook;
};

// The handle: plain memory, one per user of the database.
struct VmdbDb {
  VmdbAllocator allocator;
  VmdbAccessOps *accessOps;
  uint8_t owns;
  VmdbDbHeader *header;
};

// One per path that has a value or had one.
struct VmdbTuple {
  VmdbOffset value;
  uint64_t version;
  uint8_t hasValue;  // 0: a tombstone left by an unset
  uint32_t access[2];
};

// A staged change of an open transaction, keyed by absolute path.
struct VmdbTxEntry {
  int32_t op;
  VmdbOffset value;
  uint64_t version;
  uint8_t hasValue;
  uint8_t local;
};

struct VmdbCtx {
  VmdbDb *db;
  VmdbUpdateCallback updateCb;
  void *clientData;
  VmdbWaitFunction waitFn;
  VmdbDoneCallback doneCb;
  uint8_t owns;
  VmdbCtxState *state;
};

// Scratch record so one operation searches each tree once for a path.
struct VmdbLookup {
  VmdbTuple *tuple;
  VmdbTxEntry *entry;
  VmdbSchemaNode *node;
};

// Kind bit: the context takes no lock and skips per-path access checks.
constexpr uint32_t VMDB_CTX_KIND_NOLOCK = 1;
// Flags bit: local only (option 6).
constexpr uint32_t VMDB_CTX_FLAG_LOCAL_ONLY = 1;
// Busy word values.
constexpr uint32_t VMDB_CTX_IDLE = 0;
constexpr uint32_t VMDB_CTX_DELIVERING = 1;
constexpr uint32_t VMDB_CTX_FREED = 2;

/*
 * Stack handles over the header's containers (the header keeps only
 * offsets). The tuple and schema trees free their values; the link tree
 * frees its target strings; the mount and connection trees free nothing.
 */
RbTree VmdbDbTupleTree(const VmdbDb *db);
RbTree VmdbDbSchemaTree(const VmdbDb *db);
VmdbXrefTree VmdbDbLinkTree(const VmdbDb *db);
VmdbXrefTree VmdbDbMountTree(const VmdbDb *db);
RbTree VmdbDbCnxTree(const VmdbDb *db);
VmdbWQPool VmdbDbWQPool(const VmdbDb *db);
RbTree VmdbCtxTxTree(const VmdbCtx *ctx);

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

/*
 * Database core.
 */
VmdbResult VmdbDbInit(VmdbDb *db, const char *directory);
void VmdbDbHandleInit(VmdbDb *db, const VmdbAllocator *allocator, VmdbAccessOps *ops,
                      VmdbOffset header, uint8_t owns);
void VmdbDbHandleRelease(VmdbDb *db);
VmdbDbHeader *VmdbDbHeaderAlloc(VmdbDb *db, const char *directory);
void VmdbDbHeaderFree(VmdbDb *db, VmdbDbHeader *header);
VmdbResult VmdbDbLockInit(VmdbDb *db, const char *directory);
VmdbResult VmdbDbDeclareRoot(VmdbDb *db);
void VmdbDbClearAccessOps(VmdbDb *db);
VmdbResult VmdbDbForEachBelow(VmdbDb *db, const char *path, int schema, VmdbForEachFn fn,
                              void *data);
VmdbTuple *VmdbDbTupleAlloc(VmdbDb *db, const char *value, uint64_t version, uint8_t hasValue);
void VmdbDbTupleFree(VmdbDb *db, VmdbTuple *tuple);
// Calls the debug hook when the level is above the threshold and one is set.
void VmdbDbDebugHook(VmdbDb *db, int threshold);

/*
 * Schema nodes (the find and check run with the lock held).
 */
VmdbResult VmdbDbFindSchemaNode(VmdbDb *db, const char *path, VmdbSchemaNode **node);
VmdbResult VmdbDbCheckDataType(VmdbDb *db, const VmdbSchemaNode *node, const char *path,
                               const char *value);
bool VmdbDbSchemaNodeEqual(VmdbDb *db, const VmdbSchemaNode *node, const VmdbSchemaNodeInfo *info,
                           const char *linkTarget);
VmdbSchemaNode *VmdbDbSchemaNodeAlloc(VmdbDb *db, const VmdbSchemaNodeInfo *info,
                                      const char *linkTarget);
void VmdbDbSchemaNodeFree(VmdbDb *db, VmdbSchemaNode *node);
// The schema tree's value-free rule.
void VmdbSchemaNodeFreeCb(VmdbContainerHandle *handle, uintptr_t value);
// A path's schema form with a final '/' in buf; null when too long.
const char *VmdbSchemaForm(const char *path, char *buf);
// Reads text as sscanf "%Ld" would (leading blanks, sign, digits, anything
// after ignored); false without a number or when it does not fit 64 bits.
bool VmdbParseInt64(const char *text, int64_t *out);

/*
 * Contexts.
 */
void VmdbCtxClearPollOps(VmdbCtx *ctx);
void VmdbCtxLock(VmdbCtx *ctx);
void VmdbCtxUnlock(VmdbCtx *ctx);

/*
 * Values (database lock held).
 */
void VmdbLookupInit(VmdbLookup *lookup);
bool VmdbLookupSchema(VmdbCtx *ctx, VmdbLookup *lookup, const char *path);
bool VmdbLookupTuple(VmdbCtx *ctx, VmdbLookup *lookup, const char *path);
bool VmdbLookupTxEntry(VmdbCtx *ctx, VmdbLookup *lookup, const char *path);
// size -1: out is a char ** that receives an allocated copy (heapDb's heap,
// or the process heap); size > 0: out is a buffer of size bytes; size 0: no copy.
VmdbResult VmdbCtxGet(VmdbCtx *ctx, VmdbDb *heapDb, const char *path, void *out, int size);
// value: in the set's value; out a get's value, which stays valid until the
// transaction changes or ends (or, outside one, until the lock is released);
// buf: 256 bytes for a link value made absolute.
VmdbResult VmdbCtxStatement(VmdbCtx *ctx, int op, int local, const char *path, VmdbLookup *lookup,
                            const char **value, char *buf);
// path: a 256-byte buffer holding an absolute path, rewritten in place with
// the resolved path; buf: 256 bytes of scratch.
VmdbResult VmdbCtxFollowLinks(VmdbCtx *ctx, char *path, char *buf);
VmdbResult VmdbCtxCheckOneOf(VmdbCtx *ctx, const char *path, VmdbLookup *lookup);
VmdbResult VmdbCtxExists(VmdbCtx *ctx, const char *path, VmdbLookup *lookup);
// 0 when the element exists (stored or staged), 1 when not.
VmdbResult VmdbCtxElementExists(VmdbCtx *ctx, const char *path);

/*
 * Transactions and commit.
 */
VmdbResult VmdbTxCommit(VmdbCtx *ctx);
void VmdbTxAbort(VmdbCtx *ctx);
VmdbTxEntry *VmdbTxEntryAlloc(VmdbDb *db, int op, const char *value, uint64_t version,
                              uint8_t hasValue, uint8_t local);
void VmdbTxEntryFree(VmdbDb *db, VmdbTxEntry *entry);
VmdbResult VmdbDbApply(VmdbDb *db, VmdbStatement *list, VmdbOffset committingState);
VmdbResult VmdbDbApplyStatement(VmdbDb *db, int op, const char *path, uint64_t version,
                                const char *value);
void VmdbDbRemoveTuplesBelow(VmdbDb *db, const char *path);
VmdbResult VmdbCtxCheckAccess(VmdbCtx *ctx, VmdbTuple *tuple, const char *path, int op,
                              const char *value);
VmdbResult VmdbCtxCheckCommit(VmdbCtx *ctx, VmdbStatement *list);

/*
 * Callbacks and update delivery.
 */
bool VmdbCtxAddRegistration(VmdbCtx *ctx, VmdbCallback *callback, const char *path);
bool VmdbCtxRemoveRegistration(VmdbCtx *ctx, VmdbRegistration *previous,
                               VmdbRegistration *registration, int defer);
// Records the applied statements in the registrations and wakes the
// contexts concerned. Database lock held; allocation failure is fatal, so a
// commit whose effects are visible never reports an error.
VmdbResult VmdbDbNotify(VmdbDb *db, VmdbStatement *list, VmdbOffset committingState);
VmdbResult VmdbDbWakeCtx(VmdbDb *db, VmdbCtxState *state);
// The wait-queue callback of a context (client data: the VmdbCtx).
void VmdbCtxWakeCb(void *ctx);

/*
 * Built-in schema.
 */
VmdbResult VmdbDbDeclareBuiltinSchema(VmdbDb *db);
void VmdbDbDeclareRequestPattern(VmdbSchemaCtx *sc);
void VmdbDbDeclareInfoPattern(VmdbSchemaCtx *sc);

/*
 * Debug dumps and debug log.
 */
void VmdbDebugLog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void VmdbDebugLogConnection(VmdbCnx *cnx, int outgoing, const char *text);
int VmdbCountCallbacks(VmdbDb *db);
void VmdbDumpCallbacks(VmdbDb *db);
void VmdbDumpXrefs(FILE *stream, VmdbDb *db);
void VmdbDumpTuples(FILE *stream, const char *path, VmdbDb *db);
VmdbResult VmdbDumpTuplesToLog(VmdbCtx *ctx, const char *path);
void VmdbDumpStatements(FILE *stream, VmdbStatement *first, VmdbDb *db);

/*
 * Secrets in logs: a leaf name containing password, passwd, secret or key
 * (any case) marks a secret value. Values of secret paths are masked, and
 * control characters of paths and values escaped, in every log line the
 * engine writes.
 */
bool VmdbPathIsSecret(const char *path);
// The text to log for a path's value, in buf (escaped, or a mask for a
// secret path; "(null)" for none).
const char *VmdbLogValue(const char *path, const char *value, char *buf, size_t size);
// The text to log for a path (control characters escaped).
const char *VmdbLogPath(const char *path, char *buf, size_t size);
constexpr size_t VMDB_LOG_TEXT_SIZE = 1024;
