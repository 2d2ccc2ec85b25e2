/*
 * Opens or clones a context into its holder, freeing the previous one first.
 */
#include "tessel/owned.h"

#include "tessel/db.h"

VmdbResult TesselOwnedCtx::Open() {
  reset();
  return TesselNewCtx(nullptr, nullptr, &ctx_);
}

VmdbResult TesselOwnedCtx::CloneOf(VmdbCtx *from) {
  reset();
  return VmdbCtx_Clone(from, VMDB_CLONE_USER, &ctx_);
}
