// Transactions and commit: staging entries of a context, turning them into
// statement lists, validating a list against the store (statement ranges,
// versions, schema, protection, types, access policy, mounts) and applying
// it all or nothing. This module owns the transaction entry record and the
// entry tree of a context state. Called by the value operations, the
// connection layer and database users; it records changes for callbacks but
// never delivers them.
#pragma once

#include <cstdint>

#include "vmdb/vmdbctx.h"

// A staged change of an open transaction, keyed by absolute path.
struct VmdbTxEntry {
  int32_t op;
  VmdbOffset value;
  uint64_t version;
  uint8_t hasValue;
  uint8_t local;
};

RbTree VmdbCtxTxTree(const VmdbCtx *ctx);
// The entry tree of a state, for freeing it with the state.
RbTree VmdbCtxStateTxTree(const VmdbDb *db, const VmdbCtxState *state);
VmdbResult VmdbTxCommit(VmdbCtx *ctx);
void VmdbTxAbort(VmdbCtx *ctx);
VmdbTxEntry *VmdbTxEntryAlloc(VmdbDb *db, int op, const char *value, uint64_t version,
                              uint8_t hasValue, uint8_t local);
void VmdbTxEntryFree(VmdbDb *db, VmdbTxEntry *entry);
// A later set or unset of the entry's path: its op, value (a copy; none
// unless a set) and local flag change, its version stays. False when out of
// memory (the entry unchanged).
bool VmdbTxEntryRewrite(VmdbDb *db, VmdbTxEntry *entry, int op, const char *value, uint8_t local);
// Every statement of a list from anywhere (a context's commit, a peer's
// change list) must pass before anything is applied: an op of the table
// (get, set, unset) and a version that a later change cannot wrap to the
// reset marker 0. VMDB_E_INVALID_ARG otherwise, logged once per list.
VmdbResult VmdbStatementListCheck(const VmdbDb *db, const VmdbStatement *list);
VmdbResult VmdbDbApply(VmdbDb *db, VmdbStatement *list, VmdbOffset committingState);
VmdbResult VmdbDbApplyStatement(VmdbDb *db, int op, const char *path, uint64_t version,
                                const char *value);
// VmdbDbApplyStatement, noting in *effects what the change did.
VmdbResult VmdbDbApplyStatementNoting(VmdbDb *db, int op, const char *path, uint64_t version,
                                      const char *value, VmdbStatementEffects *effects);
// The number of tuples removed.
uint64_t VmdbDbRemoveTuplesBelow(VmdbDb *db, const char *path);
VmdbResult VmdbCtxCheckAccess(VmdbCtx *ctx, VmdbTuple *tuple, const char *path, int op,
                              const char *value);
VmdbResult VmdbCtxCheckCommit(VmdbCtx *ctx, VmdbStatement *list);
