// Callback registrations of contexts and the delivery of the changes a
// commit recorded for them: registering and unregistering, notification
// under the database lock, and delivery from the event loop through each
// context's wait-queue registration. This module owns the registration
// record and the links of a context's registration list. The committing
// code calls only the notification; update callbacks run from delivery,
// never from a commit.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "vmdb/vmdbctx.h"

// A context's callback registration, linked newest first from its context
// state.
struct VmdbRegistration {
  VmdbOffset callback;  // VmdbCallback
  VmdbOffset path;      // heap copy of the registered absolute path
  uint32_t pathLength;
  VmdbOffset next;
};

bool VmdbCtxAddRegistration(VmdbCtx *ctx, VmdbCallback *callback, const char *path);
bool VmdbCtxRemoveRegistration(VmdbCtx *ctx, VmdbRegistration *previous,
                               VmdbRegistration *registration, int defer);
// Removes, in one walk of the context's list, every registration whose
// cookie is one of these (deferred while a delivery runs on the context, as
// Vmdb_UnregisterCallback does); the number removed. One removal at a time
// would walk the list once each.
int VmdbCtxRemoveRegistrationsByCookie(VmdbCtx *ctx, const std::unordered_set<uintptr_t> &cookies);
// Frees a whole registration list with its callbacks (the callback tree's
// entries must be gone already).
void VmdbRegistrationFreeList(VmdbDb *db, VmdbOffset first);
// Takes a whole registration list out of the callback tree (lock held).
void VmdbRegistrationRemoveAll(VmdbDb *db, VmdbOffset first);
// The registered path and callback of a registration.
const char *VmdbRegistrationPath(const VmdbAllocator *allocator, const VmdbRegistration *r);
VmdbCallback *VmdbRegistrationCallback(const VmdbAllocator *allocator,
                                       const VmdbRegistration *r);
VmdbRegistration *VmdbRegistrationNext(const VmdbAllocator *allocator, const VmdbRegistration *r);
// Records the applied statements in the registrations and wakes the
// contexts concerned. Database lock held; allocation failure is fatal, so a
// commit whose effects are visible never reports an error.
// effects, when given, holds what applying each statement of the list did,
// in list order.
VmdbResult VmdbDbNotify(VmdbDb *db, VmdbStatement *list, VmdbOffset committingState,
                        const VmdbStatementEffects *effects = nullptr);
VmdbResult VmdbDbWakeCtx(VmdbDb *db, VmdbCtxState *state);
// The wait-queue callback of a context (client data: the VmdbCtx).
void VmdbCtxWakeCb(void *ctx);
