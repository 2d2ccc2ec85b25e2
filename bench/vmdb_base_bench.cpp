// Speed of the database's base pieces beside their everyday baselines:
// the cross-process mutex against std::mutex, base64 against memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "benchmain.h"
#include "vmdb/vmdbbase64.h"
#include "vmdb/vmdbmutex.h"

namespace {

// One thread takes and frees the mutex in turn, so this times the uncontended path; init and
// destroy stay outside the timed loop.
void BM_VmdbMutexLockUnlock(benchmark::State &state) {
  VmdbMutex m;
  VmdbMutex_Init(&m, nullptr);
  for (auto _ : state) {
    VmdbMutex_Lock(&m);
    VmdbMutex_Unlock(&m);
  }
  VmdbMutex_Destroy(&m);
}
BENCHMARK(BM_VmdbMutexLockUnlock);

void BM_VmdbLockAcquireRelease(benchmark::State &state) {
  VmdbLock l;
  VmdbLock_Init(&l, nullptr);
  for (auto _ : state) {
    VmdbLock_Acquire(&l);
    VmdbLock_Release(&l);
  }
  VmdbLock_Destroy(&l);
}
BENCHMARK(BM_VmdbLockAcquireRelease);

void BM_StdMutexLockUnlock(benchmark::State &state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
}
BENCHMARK(BM_StdMutexLockUnlock);

// The fixed seed gives the same bytes for the same n on every call, so encode, decode and memcpy
// work on identical input. The cast keeps the low 8 bits of each draw.
std::vector<char> RandomBytes(size_t n) {
  std::vector<char> v(n);
  std::mt19937 rng(1);
  for (auto &c : v) c = static_cast<char>(rng());
  return v;
}

void BM_Base64Encode(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  auto in = RandomBytes(n);
  // Sized before the loop, so no iteration pays for an allocation.
  std::vector<char> out(VmdbBase64_EncodedSize(in.data(), n));
  for (auto _ : state) {
    benchmark::DoNotOptimize(VmdbBase64_Encode(in.data(), n, out.data(), out.size()));
  }
  // Counts raw input bytes, not the longer base64 text: 1,024 per iteration for the smaller size,
  // which keeps the rate comparable with memcpy's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Base64Encode)->Arg(1 << 10)->Arg(1 << 20);

void BM_Base64Decode(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  auto in = RandomBytes(n);
  std::vector<char> text(VmdbBase64_EncodedSize(in.data(), n));
  // Runs once, untimed, to make the text that every iteration decodes.
  VmdbBase64_Encode(in.data(), n, text.data(), text.size());
  std::vector<char> out(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(VmdbBase64_Decode(text.data(), out.data(), out.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Base64Decode)->Arg(1 << 10)->Arg(1 << 20);

void BM_Memcpy(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  auto in = RandomBytes(n);
  std::vector<char> out(n);
  for (auto _ : state) {
    memcpy(out.data(), in.data(), n);
    // Nothing reads out, so this barrier makes the compiler treat the copied bytes as observed
    // rather than as dead stores.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Memcpy)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace

// Benchmarks are paired by name string, so renaming a function above means changing it here too.
BENCH_RATIO("BM_VmdbMutexLockUnlock", "BM_StdMutexLockUnlock");
BENCH_RATIO("BM_VmdbLockAcquireRelease", "BM_StdMutexLockUnlock");
BENCH_RATIO("BM_Base64Encode", "BM_Memcpy");
BENCH_RATIO("BM_Base64Decode", "BM_Memcpy");
