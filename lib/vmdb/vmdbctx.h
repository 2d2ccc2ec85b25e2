// Contexts: a client's handle on a database (VmdbCtx) and the context state
// it keeps in the database heap (VmdbCtxState), with the database's list of
// those states. This module owns both records: the transaction, value,
// callback and walking modules change a state only through the operations
// below. Called by every database user; it never delivers updates itself,
// and a context freed during its own delivery is freed by that delivery.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "vmdb/vmdbdb.h"

// A context's record in the database heap, in this order.
struct VmdbCtxState {
  VmdbOffset name;
  VmdbOffset currentPath;
  uint8_t holdCounter;
  uint32_t deliveryNesting;
  uint32_t busy;  // 0 idle, 1 delivering, 2 freed
  VmdbOffset next;
  uint8_t inTransaction;
  uint8_t changed;
  VmdbOffset txEntries;
  VmdbOffset registrations;  // first VmdbRegistration
  uint8_t ignoreOwnChanges;
  uint8_t waiting;
  VmdbOffset pollRegistration;
  uint32_t kind;
  uint32_t flags;
  uint8_t pending;  // a change has queued updates for the context
  uint32_t subjectAccess[2];
  VmdbOffset userIdentity;
  pid_t ownerPid;  // the process that made the context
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

// Kind bit: the context takes no lock and skips per-path access checks.
constexpr uint32_t VMDB_CTX_KIND_NOLOCK = 1;
// Flags bit: local only (option 6).
constexpr uint32_t VMDB_CTX_FLAG_LOCAL_ONLY = 1;
// Flags bit: the context reads on behalf of a peer, with a peer's rights:
// a node without the get bit is refused (-37), as it is never published.
constexpr uint32_t VMDB_CTX_FLAG_PEER_READS = 2;
// Busy word values.
constexpr uint32_t VMDB_CTX_IDLE = 0;
constexpr uint32_t VMDB_CTX_DELIVERING = 1;
constexpr uint32_t VMDB_CTX_FREED = 2;

void VmdbCtxClearPollOps(VmdbCtx *ctx);
void VmdbCtxLock(VmdbCtx *ctx);
void VmdbCtxUnlock(VmdbCtx *ctx);

// The database's context states, newest first (lock held).
VmdbCtxState *VmdbCtxStateFirst(const VmdbDb *db);
VmdbCtxState *VmdbCtxStateNext(const VmdbDb *db, const VmdbCtxState *state);

// The transaction flags (the transaction module's state).
void VmdbCtxSetInTransaction(VmdbCtx *ctx, bool open);
void VmdbCtxMarkChanged(VmdbCtx *ctx);
// Clears both flags.
void VmdbCtxClearTransaction(VmdbCtx *ctx);

// The waiting flag of Vmdb_AwaitValue.
void VmdbCtxSetWaiting(VmdbCtx *ctx, bool waiting);
// Replaces the current path by a copy of an absolute path, unchecked;
// false when out of memory (the old path kept).
bool VmdbCtxReplaceCurrentPath(VmdbCtx *ctx, const char *path);
void VmdbCtxSetLocalOnly(VmdbCtx *ctx, bool on);
void VmdbCtxSetPeerReads(VmdbCtx *ctx, bool on);
// Replaces the user identity by a copy of user (none for null); false when
// out of memory (the old identity kept).
bool VmdbCtxReplaceUser(VmdbCtx *ctx, const char *user);

// The head of the context's registration list (the callback module keeps
// the list's links).
void VmdbCtxSetFirstRegistration(VmdbCtx *ctx, VmdbOffset registration);

// Delivery state (the callback module's): the pending mark a commit sets,
// the busy word, the nesting of deliveries and the hold counter.
void VmdbCtxStateSetPending(VmdbCtxState *state, bool pending);
bool VmdbCtxStateIgnoresOwnChanges(const VmdbCtxState *state);
// Compare-and-swap of the busy word; the value it held.
uint32_t VmdbCtxStateSwapBusy(VmdbCtxState *state, uint32_t expected, uint32_t desired);
uint32_t VmdbCtxStateBusy(const VmdbCtxState *state);
// Adds delta to the delivery nesting; the new nesting.
uint32_t VmdbCtxStateAddNesting(VmdbCtxState *state, int delta);
// Adds delta (+1 or -1) to the hold counter, which must neither wrap nor go
// below 0 (a fatal check); the new count.
uint8_t VmdbCtxStateAddHold(VmdbCtxState *state, int delta);

// Frees the states of contexts whose process is gone, with their
// registrations and staged entries, and drops the references of those
// processes' handles (lock held); the number of states reclaimed.
int VmdbCtxReclaimDead(VmdbDb *db);
