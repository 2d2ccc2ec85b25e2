// SHA-1 throughput beside libcrypto's one-shot SHA1 over the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <vector>

#include "benchmain.h"
#include "misc/sha1.h"

namespace {

std::vector<unsigned char> Input(size_t n) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; i++) {
    // The cast keeps the low eight bits, so the data starts 7, 138, 13. As 131 is odd, all 256
    // byte values occur before the pattern repeats.
    v[i] = static_cast<unsigned char>(i * 131 + 7);
  }
  return v;
}

void BM_Sha1(benchmark::State &state) {
  auto data = Input(static_cast<size_t>(state.range(0)));
  uint8_t digest[SHA1_HASH_LEN];
  for (auto _ : state) {
    // The context is made anew in each iteration because a digest must start from a fresh state;
    // its setup is therefore timed too.
    Sha1Context ctx;
    Sha1_Start(&ctx);
    Sha1_Feed(&ctx, data.data(), static_cast<uint32_t>(data.size()));
    Sha1_Finish(digest, &ctx);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_LibcryptoSha1(benchmark::State &state) {
  auto data = Input(static_cast<size_t>(state.range(0)));
  unsigned char digest[SHA_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA1(data.data(), data.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Both families need the same sizes, because the runner pairs runs by suffix: BM_Sha1/4096 goes
// with BM_LibcryptoSha1/4096.
BENCHMARK(BM_Sha1)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_LibcryptoSha1)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCH_RATIO("BM_Sha1", "BM_LibcryptoSha1");
