#include "tessel/clock.h"

#include "runtime/hostinfo.h"
#include "tessel/state.h"

int64_t TesselClock_NowUs() {
  int64_t (*now)() = TesselStateGet().seams.nowUs;
  return now != nullptr ? now() : Hostinfo_MonotonicUs();
}

void TesselClock_Install(int64_t (*nowUs)()) { TesselStateGet().seams.nowUs = nowUs; }
