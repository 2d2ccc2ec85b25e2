// The VM database engine's public interface: databases, schema declaration,
// contexts, values, transactions, callbacks, walking, utilities and schema
// declaration helpers. Every user of the database (the bridge, the
// configuration mapping, the connection layer) includes this one header; it
// declares operations and the records handed across it (statements, schema
// descriptors, the schema declaration context) and never the heap records
// behind them, which live in the module headers (vmdbint.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "vmdb/vmdbpath.h"
#include "vmdb/vmdbpollops.h"
#include "vmdb/vmdbresult.h"

struct VmdbDb;
struct VmdbCtx;
struct VmdbAccessOps;
struct VmdbAllocator;

// Links stored inside a heap are offsets from the heap's base, 0 meaning
// none. They are pointer-wide: the process heap has base 0, so its offsets
// are addresses, which do not fit 32 bits on this platform.
typedef uintptr_t VmdbOffset;

// A schema node's descriptor as handed in and out of the heap.
struct VmdbSchemaNodeInfo {
  int protection;
  int type;
  char *defaultValue;
  char *linkTarget;
  char **enumValues;
  int enumCount;
  char *copySourceRoot;
  char *copyRoot;
};

// One change or access of a statement list: the element of the change
// lists handed to update callbacks and of the lists a commit takes. How its
// fields are read is said at VmdbStatementPath (vmdballoc.h).
struct VmdbStatement {
  VmdbStatement *next;
  int op;     // 0 get, 1 set, 2 unset
  int local;  // a local array unset, not passed on to peers
  char *path;
  char *value;
  VmdbOffset nextOffset;
  VmdbOffset pathOffset;
  VmdbOffset valueOffset;
  uint64_t version;
  uint8_t skip;
};

// Schema data types.
constexpr int VMDB_TYPE_NONE = 0;
constexpr int VMDB_TYPE_STRING = 1;
constexpr int VMDB_TYPE_INT = 2;
constexpr int VMDB_TYPE_BOOL = 3;
constexpr int VMDB_TYPE_ENUM = 4;
constexpr int VMDB_TYPE_XREF = 5;
constexpr int VMDB_TYPE_ONEOF = 6;
constexpr int VMDB_TYPE_BINARY = 7;

// Schema protection bits.
constexpr int VMDB_PROT_GET = 1;
constexpr int VMDB_PROT_SET = 2;
constexpr int VMDB_PROT_UNSET = 4;
constexpr int VMDB_PROT_ALL = 7;

// Statement ops.
constexpr int VMDB_OP_GET = 0;
constexpr int VMDB_OP_SET = 1;
constexpr int VMDB_OP_UNSET = 2;

// Callback registration flags.
constexpr int VMDB_CB_BELOW = 1;
constexpr int VMDB_CB_KEEP_CHANGES = 2;
constexpr int VMDB_CB_NOT_WHILE_HOLDING = 4;

// Context option ids.
constexpr int VMDB_CTXOPT_UPDATE_CB = 1;
constexpr int VMDB_CTXOPT_CLIENT_DATA = 2;
constexpr int VMDB_CTXOPT_IGNORE_OWN_CHANGES = 3;
constexpr int VMDB_CTXOPT_WAIT_FN = 4;
constexpr int VMDB_CTXOPT_NAME = 5;
constexpr int VMDB_CTXOPT_LOCAL_ONLY = 6;
constexpr int VMDB_CTXOPT_DONE_CB = 7;

// Clone flags.
constexpr int VMDB_CLONE_USER = 1;
constexpr int VMDB_CLONE_CALLBACKS = 2;
constexpr int VMDB_CLONE_CURRENT_PATH = 4;
constexpr int VMDB_CLONE_POLL = 8;

// Update callback: (client data, registration cookie, change list or null).
// The list belongs to the library and is freed when the callback returns.
typedef void (*VmdbUpdateCallback)(void *clientData, void *cookie, VmdbStatement *updates);
typedef void (*VmdbDoneCallback)(void *clientData);
// Called between the tries of Vmdb_AwaitValue with the address of the wait
// budget; the wait ends (given up) once the function sets it to 0.
typedef void (*VmdbWaitFunction)(uint32_t *budget);
typedef void (*VmdbDebugHook)();
typedef int (*VmdbTreeWalkFn)(VmdbCtx *ctx, const char *path, void *data);
// Called per tree node by VmdbDbForEachBelow: (data, path below which, key,
// value word); a negative result stops the walk.
typedef int (*VmdbForEachFn)(void *data, const char *path, const char *key, uintptr_t value);

// The answer of Vmdb_GetCmdAuthInfo: both strings are allocated copies (or
// null) that the caller frees with the allocator it named.
struct VmdbCmdAuthInfo {
  char *connectionUser;
  char *userValue;
};

/*
 * Database core.
 */
VmdbResult VmdbDb_AllocOnHeap(VmdbDb **out);
VmdbResult VmdbDb_Alloc(const VmdbAllocator *allocator, const char *directory, VmdbDb **out);
// Why this thread's last VmdbDb_Alloc failed when the system refused it
// something (the index seed, the lock), in one phrase with the system's
// words, as the log has it; empty when it did not fail so. For a caller
// that tells a user why its database could not be made.
const char *VmdbDb_AllocFailure();
VmdbOffset VmdbDb_HeaderOffset(const VmdbDb *db);
int VmdbDb_Retain(VmdbDb *db);
int VmdbDb_Release(VmdbDb *db);
void VmdbDb_Lock(VmdbDb *db);
void VmdbDb_Unlock(VmdbDb *db);
VmdbAccessOps *VmdbDb_GetAccessOps(VmdbDb *db);
VmdbResult VmdbDb_SetAccessOps(VmdbDb *db, VmdbAccessOps *ops);
VmdbResult VmdbDb_SetDebugLevel(VmdbDb *db, int level);
VmdbDebugHook VmdbDb_SetDebugHook(VmdbDb *db, VmdbDebugHook hook);
VmdbResult Vmdb_SetDebugLevel(VmdbCtx *ctx, int level);
VmdbDebugHook Vmdb_SetDebugHook(VmdbCtx *ctx, VmdbDebugHook hook);
int VmdbDb_CountBelow(VmdbDb *db, const char *path, int schema);

/*
 * Schema nodes.
 */
VmdbResult VmdbDb_DeclareNode(VmdbDb *db, const char *path, const VmdbSchemaNodeInfo *info,
                              int mustExist);
VmdbResult VmdbDb_DeclareNew(VmdbDb *db, const char *path, const VmdbSchemaNodeInfo *info);
VmdbResult VmdbDb_DeclareExisting(VmdbDb *db, const char *path, const VmdbSchemaNodeInfo *info);
VmdbResult VmdbDb_CopySchema(VmdbDb *db, const char *destination, const char *source);
VmdbResult VmdbDb_SetProtection(VmdbDb *db, const char *path, int protection);
VmdbResult VmdbDb_GetSchemaInfo(VmdbDb *db, const char *path, VmdbSchemaNodeInfo *info);
void VmdbDb_FreeSchemaInfo(VmdbDb *db, VmdbSchemaNodeInfo *info);
bool VmdbDb_IsDeclared(VmdbDb *db, const char *path);
VmdbResult VmdbDb_CheckProtection(VmdbDb *db, const char *path, int bits);

/*
 * Contexts.
 */
VmdbResult VmdbCtx_AllocEx(VmdbDb *db, uint32_t kind, const char *user, VmdbCtx **out);
VmdbResult VmdbCtx_Alloc(VmdbDb *db, const char *user, VmdbCtx **out);
VmdbResult VmdbCtx_AllocNoUser(VmdbDb *db, VmdbCtx **out);
VmdbResult VmdbCtx_Clone(VmdbCtx *ctx, int flags, VmdbCtx **out);
int VmdbCtx_Free(VmdbCtx *ctx);
VmdbDb *VmdbCtx_GetDb(VmdbCtx *ctx);
VmdbOffset VmdbCtx_StateOffset(VmdbCtx *ctx);
// allocatorDb: the database from whose heap the copy is made, or null for
// the process heap.
VmdbResult VmdbCtx_GetUser(VmdbCtx *ctx, VmdbDb *allocatorDb, char **out);
VmdbResult Vmdb_GetCurrentPath(VmdbCtx *ctx, char *buf);
VmdbResult Vmdb_SetCurrentPath(VmdbCtx *ctx, const char *path);
VmdbResult Vmdb_SetCtxOption(VmdbCtx *ctx, int option, uintptr_t value);
VmdbResult Vmdb_GetCtxOption(VmdbCtx *ctx, int option, uintptr_t *out);
VmdbResult Vmdb_SetPollOps(VmdbCtx *ctx, VmdbPollOps *ops);

/*
 * Values. Paths are relative to the context's current path.
 */
VmdbResult Vmdb_Get(VmdbCtx *ctx, const char *path, char *buf, int size);
// heapDb: the database whose heap makes the copy, or null for the process
// heap (free with free()).
VmdbResult Vmdb_GetAlloc(VmdbCtx *ctx, VmdbDb *heapDb, const char *path, char **out);
VmdbResult Vmdb_GetInt64(VmdbCtx *ctx, const char *path, int64_t *out);
VmdbResult Vmdb_GetInt(VmdbCtx *ctx, const char *path, int32_t *out);
VmdbResult Vmdb_GetBool(VmdbCtx *ctx, const char *path, uint8_t *out);
VmdbResult Vmdb_GetBinary(VmdbCtx *ctx, const char *path, void *buf, int *size);
VmdbResult Vmdb_Set(VmdbCtx *ctx, const char *path, const char *value);
VmdbResult Vmdb_SetInt64(VmdbCtx *ctx, const char *path, int64_t value);
VmdbResult Vmdb_SetInt(VmdbCtx *ctx, const char *path, int32_t value);
VmdbResult Vmdb_SetBool(VmdbCtx *ctx, const char *path, uint8_t value);
VmdbResult Vmdb_SetBinary(VmdbCtx *ctx, const char *path, const void *data, int length);
VmdbResult Vmdb_SetIfDifferent(VmdbCtx *ctx, const char *path, const char *value,
                               uint8_t *changed);
VmdbResult Vmdb_SetIntIfDifferent(VmdbCtx *ctx, const char *path, int32_t value,
                                  uint8_t *changed);
VmdbResult Vmdb_SetBoolIfDifferent(VmdbCtx *ctx, const char *path, uint8_t value,
                                   uint8_t *changed);
// Inside a transaction: reads path and, unless same(current, present, data)
// answers 1, sets it to value, the path resolved once for both. current is
// the value read (null for none); present whether the node holds a value of
// its own, not only its default. same answers 1 to keep the node, 0 to set
// it as Vmdb_Set would, -1 to leave both to the caller. False, with nothing
// set, outside a transaction, when the read fails or same answers -1:
// the caller then reads and sets on its own (what the read staged reads the
// same again). Else the set's result (0 when kept) in *rc.
typedef int (*VmdbSameFn)(const char *current, bool present, void *data);
bool Vmdb_TrySetUnlessSame(VmdbCtx *ctx, const char *path, const char *value, VmdbSameFn same,
                           void *data, VmdbResult *rc);
VmdbResult Vmdb_Unset(VmdbCtx *ctx, const char *path);
VmdbResult Vmdb_LocalArrayUnset(VmdbCtx *ctx, const char *path, int force);
VmdbResult Vmdb_TestExists(VmdbCtx *ctx, const char *path);
VmdbResult Vmdb_TestEqual(VmdbCtx *ctx, const char *path, const char *value);
VmdbResult Vmdb_AwaitValue(VmdbCtx *ctx, const char *path, const char *value, int untilEqual,
                           uint32_t budget);

/*
 * Transactions.
 */
VmdbResult Vmdb_TxBegin(VmdbCtx *ctx);
VmdbResult Vmdb_TxEnd(VmdbCtx *ctx, int commit);
int Vmdb_TxIsClosed(VmdbCtx *ctx);
struct VmdbCnx;
VmdbResult VmdbDb_Commit(VmdbDb *db, VmdbStatement *list, VmdbCtx *ctx, VmdbCnx *cnx);
VmdbResult Vmdb_CheckAccess(VmdbCtx *ctx, const char *path, int op);
VmdbResult Vmdb_CopyTuples(VmdbCtx *ctx, const char *source, const char *destination);
VmdbResult Vmdb_CopyIntoTx(VmdbCtx *source, VmdbCtx *destination, const char *sourcePath,
                           const char *destinationPath);

/*
 * Callbacks and update delivery.
 */
VmdbResult Vmdb_RegisterCallback(VmdbCtx *ctx, const char *path, int flags, void *cookie);
VmdbResult Vmdb_UnregisterCallback(VmdbCtx *ctx, const char *path, void *cookie);
int Vmdb_DeliverUpdates(VmdbCtx *ctx);
void Vmdb_HoldUpdates(VmdbCtx *ctx, int hold);

/*
 * Walking, array indexes and command identity.
 */
VmdbResult Vmdb_ChildFirst(VmdbCtx *ctx, const char *path, char *buf);
VmdbResult Vmdb_ChildNext(VmdbCtx *ctx, const char *path, char *buf);
VmdbResult Vmdb_ParentPath(VmdbCtx *ctx, const char *path, char *buf);
VmdbResult Vmdb_ResolvePath(VmdbCtx *ctx, const char *path, char *buf);
VmdbResult Vmdb_RelativePath(VmdbCtx *ctx, const char *path, char *buf);
VmdbResult Vmdb_TestDeclared(VmdbCtx *ctx, const char *path);
VmdbResult Vmdb_IsLastElement(VmdbCtx *ctx, const char *path, uint8_t *last);
VmdbResult Vmdb_CountElements(VmdbCtx *ctx, const char *path, int *count);
VmdbResult Vmdb_TreeWalk(VmdbCtx *ctx, const char *path, VmdbTreeWalkFn fn, void *data,
                         int order);
VmdbResult Vmdb_NewArrayIndex(VmdbCtx *ctx, const char *path, char *buf);
VmdbResult Vmdb_HoldsOnlyNewIndexTuples(VmdbCtx *ctx, const char *path);
VmdbResult Vmdb_GetCmdAuthInfo(VmdbCtx *ctx, VmdbDb *heapDb, const char *path,
                               VmdbCmdAuthInfo *info);
VmdbResult Vmdb_SetCmdAuthInfo(VmdbCtx *ctx, const char *path, const char *user);
VmdbResult Vmdb_SetCmdTag(VmdbCtx *ctx, const char *path, const char *tag);
VmdbResult Vmdb_GetCmdTag(VmdbCtx *ctx, const char *path, char **tag);
VmdbResult Vmdb_IsLocalIndex(VmdbCtx *ctx, const char *path);
void VmdbDb_DumpStats(VmdbDb *db, int all);

/*
 * Subtree utilities.
 */
VmdbResult Vmdb_CompareSubtree(VmdbCtx *first, VmdbCtx *second, const char *firstPath,
                               const char *secondPath);
VmdbResult Vmdb_CopySubtree(VmdbCtx *source, VmdbCtx *target, const char *sourcePath,
                            const char *targetPath);
VmdbResult Vmdb_GetChoiceText(VmdbCtx *ctx, char **text);
void Vmdb_PrintTree(VmdbCtx *ctx, const char *path, int schema);
bool Vmdb_PathIsOfSchemaPath(VmdbCtx *ctx, const char *path, const char *schemaPath);
bool Vmdb_PathIsUsable(VmdbCtx *ctx, const char *path);

/*
 * Schema declaration context and helpers.
 */
constexpr int VMDB_SCHEMA_SLOTS = 256;
constexpr int VMDB_SCHEMA_DEPTHS = 256;

struct VmdbSchemaCtx {
  const char *slots[VMDB_SCHEMA_SLOTS];  // 0: the node's name; 1..: enum values
  int protection[VMDB_SCHEMA_DEPTHS];
  char path[VMDB_PATH_BUF_SIZE];
  VmdbDb *db;
  VmdbResult error;
  int depth;
};

VmdbResult VmdbPath_JoinInPlace(char *pathBuf, const char *path);
VmdbResult VmdbSchema_Cd(char *pathBuf, const char *name);
VmdbResult VmdbSchema_Up(char *pathBuf);
VmdbResult VmdbSchema_ReportError(const char *source, int line, VmdbResult code);
// typeOrEnum: a type code when its upper 16 bits are zero, else the address
// of a null-terminated list of enumeration values.
VmdbResult VmdbSchema_DeclareNode(VmdbDb *db, const char *pathBuf, const char *name,
                                  int protection, uintptr_t typeOrEnum,
                                  const char *defaultValue);
VmdbResult VmdbSchema_DeclareLink(VmdbDb *db, const char *pathBuf, const char *name,
                                  int protection, const char *target);
VmdbResult VmdbSchema_CopySubtree(VmdbDb *db, const char *pathBuf, const char *name,
                                  const char *source);
VmdbResult VmdbSchema_SetProtection(VmdbDb *db, const char *pathBuf, const char *name,
                                    int protection);
