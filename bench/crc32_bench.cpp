// CRC-32 throughput beside zlib's crc32 over the same bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

#include "benchmain.h"
#include "misc/util.h"

namespace {

// Times Util_Crc32 and zlib's crc32 over identical buffers, so the two rates can be compared size
// by size. Both benchmarks build their buffer before the timed loop, and DoNotOptimize keeps the
// otherwise unused checksums from being dropped.
std::vector<unsigned char> Input(size_t n) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; i++) {
    // The cast keeps the low byte: i = 2 gives 269, stored as 13.
    v[i] = static_cast<unsigned char>(i * 131 + 7);
  }
  return v;
}

void BM_UtilCrc32(benchmark::State &state) {
  auto data = Input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Util_Crc32(data.data(), data.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ZlibCrc32(benchmark::State &state) {
  auto data = Input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc32(0, data.data(), static_cast<uInt>(data.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_UtilCrc32)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_ZlibCrc32)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCH_RATIO("BM_UtilCrc32", "BM_ZlibCrc32");
