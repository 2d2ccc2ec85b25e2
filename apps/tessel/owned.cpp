#include "tessel/owned.h"

#include "tessel/busy.h"
#include "tessel/db.h"

TesselOwnedCtx TesselStepNewCtx(TesselSteps *s) {
  VmdbCtx *ctx = nullptr;
  s->Run([&] { return TesselNewCtx(nullptr, nullptr, &ctx); });
  return TesselOwnedCtx(ctx);
}

TesselOwnedCtx TesselBeginRequest(VmdbStatement *one, char *reqPath) {
  VmdbCtx *ctx = nullptr;
  int begun = TesselBeginBusyOpFromVmdbUpdate(TESSEL_BUSY_STATE_REQUEST, one, reqPath, &ctx);
  TesselOwnedCtx owned(ctx);
  if (begun != 0) owned.reset();
  return owned;
}
