// Reading and writing values through a context: path resolution (links and
// one-of branches), typed gets and sets, subtree unsets, existence and
// equality tests and waiting for a value, plus the masking of secrets in the
// engine's log lines. Owns the lookup scratch record. Called by every
// database user; writes outside a transaction commit at once, inside one
// they are only staged.
#pragma once

#include <cstddef>

#include "vmdb/vmdbctx.h"

// Scratch record so one operation searches each tree once for a path.
struct VmdbTxEntry;
struct VmdbLookup {
  VmdbTuple *tuple;
  VmdbTxEntry *entry;
  VmdbSchemaNode *node;
};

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
