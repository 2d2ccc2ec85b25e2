#include "tessel/clock.h"

#include "runtime/hostinfo.h"

namespace {
// The clock a test installed; none by default.
int64_t (*gNowUs)() = nullptr;
}  // namespace

int64_t TesselClock_NowUs() { return gNowUs != nullptr ? gNowUs() : Hostinfo_MonotonicUs(); }

void TesselClock_Install(int64_t (*nowUs)()) { gNowUs = nowUs; }
