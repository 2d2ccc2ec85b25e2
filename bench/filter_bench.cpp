// The listing filter beside fnmatch(3) on the same names and patterns:
// typical listing patterns on file names, and "*a*a*a*a*b" on names of
// growing length. The x_fnmatch counter is the filter's time over
// fnmatch's; the Complexity line shows how the filter grows with the name.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <string>
#include <utility>
#include <vector>

#include "bench_ratio.h"
#include "tessel/filter.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs TypicalPairs() {
  const char *names[] = {"Windows XP Professional.cfg", "winXPPro.vmdk", "a.flp", "nvram",
                         "Linux-s001.vmdk",            "pellor.log",    "b.flp.bak",
                         "Red Hat Linux.cfg"};
  const char *patterns[] = {"*.cfg", "*.vmdk", "?.flp", "*.fl?", "Linux*", "*"};
  Pairs pairs;
  for (const char *p : patterns) {
    for (const char *n : names) pairs.emplace_back(n, p);
  }
  return pairs;
}

// Names of the given length for "*a*a*a*a*b": kind 0 all 'a' (no 'b' at
// all), 1 "abab...a" (a 'b' in every other place, yet no match, so the
// last star keeps moving), 2 all 'a' ending in 'b' (a match).
Pairs StarPairs(size_t length, int kind) {
  std::string name(length, 'a');
  if (kind == 1) {
    for (size_t i = 1; i + 1 < length; i += 2) name[i] = 'b';
  } else if (kind == 2) {
    name.back() = 'b';
  }
  return {{name, "*a*a*a*a*b"}};
}

int RunFilter(const Pairs &pairs) {
  int hits = 0;
  for (const auto &[name, pattern] : pairs) hits += TesselMatchFilter(name.c_str(), pattern.c_str());
  return hits;
}

int RunFnmatch(const Pairs &pairs) {
  int hits = 0;
  for (const auto &[name, pattern] : pairs) hits += fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
  return hits;
}

void Measure(benchmark::State &state, const Pairs &pairs, bool filter) {
  double baseline = BenchBaselineSeconds([&] { benchmark::DoNotOptimize(RunFnmatch(pairs)); });
  BenchRatio ratio;
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter ? RunFilter(pairs) : RunFnmatch(pairs));
  }
  if (filter) ratio.Finish(state, "x_fnmatch", baseline);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pairs.size()));
}

void BM_FilterTypical(benchmark::State &state) { Measure(state, TypicalPairs(), true); }
void BM_FnmatchTypical(benchmark::State &state) { Measure(state, TypicalPairs(), false); }

void BM_FilterStars(benchmark::State &state) {
  Measure(state, StarPairs(static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1))), true);
  state.SetComplexityN(state.range(0));
}
void BM_FnmatchStars(benchmark::State &state) {
  Measure(state, StarPairs(static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1))), false);
}

BENCHMARK(BM_FilterTypical);
BENCHMARK(BM_FnmatchTypical);
// One Complexity line per kind of name.
BENCHMARK(BM_FilterStars)->ArgsProduct({{50, 100, 200, 400, 800}, {0}})->Complexity(benchmark::oN);
BENCHMARK(BM_FilterStars)->ArgsProduct({{50, 100, 200, 400, 800}, {1}})->Complexity(benchmark::oN);
BENCHMARK(BM_FilterStars)->ArgsProduct({{50, 100, 200, 400, 800}, {2}})->Complexity(benchmark::oN);
BENCHMARK(BM_FnmatchStars)->ArgsProduct({{50, 100, 200, 400, 800}, {0, 1, 2}});

}  // namespace
