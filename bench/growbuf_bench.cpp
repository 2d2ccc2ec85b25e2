// GrowBuf_Append beside std::string::append, appending pieces of one size
// until 64 KiB have been gathered, from an empty buffer each time.
#include <benchmark/benchmark.h>

#include <string>

#include "benchmain.h"
#include "misc/growbuf.h"

namespace {

// Times filling a buffer from empty by repeated appends, with the buffer's set-up, growth and
// release all inside the timed pass. The piece size shifts the cost from call overhead to copying:
// 65,536 calls at 1 byte, 16 at 4096.
constexpr size_t kTotal = 64 * 1024;

void BM_GrowBufAppend(benchmark::State &state) {
  std::string piece(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    GrowBuf buf;
    GrowBuf_Init(&buf);
    // The registered sizes all divide 65,536, so the loop ends exactly at kTotal and the byte
    // count below is exact. A size of 100 would append 65,600 bytes.
    for (size_t n = 0; n < kTotal; n += piece.size()) {
      GrowBuf_Append(&buf, piece.data(), static_cast<ptrdiff_t>(piece.size()));
    }
    benchmark::DoNotOptimize(GrowBuf_Data(&buf));
    GrowBuf_Destroy(&buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_StringAppend(benchmark::State &state) {
  std::string piece(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    std::string buf;
    for (size_t n = 0; n < kTotal; n += piece.size()) {
      buf.append(piece);
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

BENCHMARK(BM_GrowBufAppend)->Arg(1)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_StringAppend)->Arg(1)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace

BENCH_RATIO("BM_GrowBufAppend", "BM_StringAppend");
