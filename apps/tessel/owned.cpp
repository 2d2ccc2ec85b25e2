#include "tessel/owned.h"

#include "tessel/db.h"

TesselOwnedCtx TesselStepNewCtx(TesselSteps *s) {
  VmdbCtx *ctx = nullptr;
  s->Run([&] { return TesselNewCtx(nullptr, nullptr, &ctx); });
  return TesselOwnedCtx(ctx);
}
