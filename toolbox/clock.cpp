/*
 * Widens 32-bit tick readings to 64 bits and reads or shifts the system's time of day. The last
 * reading and the offset gathered from wraps persist between calls.
 */
#include "toolbox/clock.h"

#include <sys/time.h>
#include <sys/times.h>

namespace {

uint32_t (*gTickSource)(bool *ok) = nullptr;
bool (*gTimeSetter)(int64_t, int64_t) = nullptr;
uint64_t gTickOffset = 0;
uint32_t gLastReading = 0;

uint32_t SystemTicks(bool *ok) {
  struct tms t;
  clock_t c = times(&t);
  *ok = c != static_cast<clock_t>(-1);
  return static_cast<uint32_t>(c);
}

}  // namespace

uint64_t Clock_GetTicks() {
  bool ok = true;
  uint32_t reading = gTickSource ? gTickSource(&ok) : SystemTicks(&ok);
  if (!ok) {
    return ~0ull;
  }
  // A reading below the last one is taken as a wrap: 5 after 0xFFFFFFFF adds 2^32 and returns
  // 4294967301. Two wraps between calls would count as one.
  if (reading < gLastReading) {
    gTickOffset += 1ull << 32;
  }
  gLastReading = reading;
  return gTickOffset + reading;
}

bool Clock_GetTimeOfDay(int64_t *seconds, int64_t *microseconds) {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) {
    return false;
  }
  *seconds = tv.tv_sec;
  *microseconds = tv.tv_usec;
  return true;
}

bool Clock_AdjustTimeOfDay(int64_t deltaSeconds, int64_t deltaMicroseconds) {
  int64_t sec, usec;
  if (!Clock_GetTimeOfDay(&sec, &usec)) {
    return false;
  }
  // Summing in microseconds settles the carry: 10 s 900000 us plus 200000 us is 11100000, so 11 s
  // 100000 us.
  int64_t total = sec * 1000000 + usec + deltaSeconds * 1000000 + deltaMicroseconds;
  int64_t newSec = total / 1000000;
  int64_t newUsec = total % 1000000;
  if (gTimeSetter) {
    return gTimeSetter(newSec, newUsec);
  }
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(newSec);
  tv.tv_usec = static_cast<suseconds_t>(newUsec);
  return settimeofday(&tv, nullptr) == 0;
}

void Clock_SetTickSource(uint32_t (*source)(bool *ok)) {
  gTickSource = source;
  gTickOffset = 0;
  gLastReading = 0;
}

void Clock_SetTimeSetter(bool (*setter)(int64_t, int64_t)) { gTimeSetter = setter; }
