// An MX lock taken and given, uncontended and between two threads, beside
// std::mutex doing the same: the cost of the pipe-backed lock that threads
// of several processes can share.
#include <benchmark/benchmark.h>

#include <mutex>

#include "benchmain.h"
#include "runtime/groupareaseam.h"
#include "runtime/mx.h"

namespace {

MXLock *SharedLock() {
  static MXLock *lock = [] {
    MX_Start();
    auto *l = static_cast<MXLock *>(GroupArea_Alloc("benchlock", sizeof(MXLock)));
    MX_LockCreate(l, 0);
    return l;
  }();
  return lock;
}

uint64_t counter = 0;

void BM_MXLockTakeGive(benchmark::State &state) {
  MXLock *lock = SharedLock();
  for (auto _ : state) {
    MX_LockTake(lock);
    benchmark::DoNotOptimize(++counter);
    MX_LockGive(lock);
  }
}
BENCHMARK(BM_MXLockTakeGive)->Threads(1)->Threads(2);

std::mutex mutex;

void BM_StdMutexLockUnlock(benchmark::State &state) {
  for (auto _ : state) {
    mutex.lock();
    benchmark::DoNotOptimize(++counter);
    mutex.unlock();
  }
}
BENCHMARK(BM_StdMutexLockUnlock)->Threads(1)->Threads(2);

}  // namespace

BENCH_RATIO("BM_MXLockTakeGive", "BM_StdMutexLockUnlock");
