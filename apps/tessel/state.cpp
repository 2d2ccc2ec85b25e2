#include "tessel/state.h"

namespace {
// Reachable for the whole run, so the database the process exits with is
// not reported as lost.
TesselState gState;
}  // namespace

TesselState &TesselStateGet() { return gState; }

void TesselStateReset() { gState = TesselState(); }
