// The bridge's clock: the monotonic time that its waits measure (the
// command wait's 40-second window, a database wait's budget). The real
// clock by default; a test installs its own to step time instead of
// sleeping through it. Read by the busy-operation module only.
#pragma once

#include <cstdint>

// Microseconds that never run backwards.
int64_t TesselClock_NowUs();
// Installs a clock; null restores the real one.
void TesselClock_Install(int64_t (*nowUs)());
