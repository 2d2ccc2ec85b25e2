// Clock: the tick count of the event list (100 ticks a second, the process
// times reading widened to 64 bits across its wrap) and the time of day with
// its adjustment.
// Callers: EventManager, the debug log, native time synchronisation.
// Never: set the system time anywhere but Clock_AdjustTimeOfDay.
#pragma once

#include <cstdint>

// All ones when the clock cannot be read.
uint64_t Clock_GetTicks();
bool Clock_GetTimeOfDay(int64_t *seconds, int64_t *microseconds);
bool Clock_AdjustTimeOfDay(int64_t deltaSeconds, int64_t deltaMicroseconds);

// Test seams: the source of the 32-bit tick readings (none: times()), and
// the call that sets the time of day (none: settimeofday()). Installing a
// tick source also resets the wrap offset.
void Clock_SetTickSource(uint32_t (*source)(bool *ok));
void Clock_SetTimeSetter(bool (*setter)(int64_t seconds, int64_t microseconds));
