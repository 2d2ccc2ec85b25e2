// The benchmarks' common runner: every benchmark program links this main
// instead of Google Benchmark's, so that each measured figure is printed as
// a ratio to its baseline from the same run (median of the repetitions)
// and the program exits non-zero when any benchmark reported an error.
#pragma once

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

// How a ratio is read against its goal.
enum BenchGoalKind {
  BENCH_AT_MOST,     // measured / baseline must not exceed the goal
  BENCH_FASTER_BY,   // baseline / measured must reach the goal
};

// Pairs measured with baseline. A name with arguments ("BM_Frames/4")
// names one run; a bare family name pairs every run of the family with the
// baseline run of the same arguments. A goal of 0 prints the ratio alone.
// Besides the time per iteration, the counters p50_ns and p99_ns are
// compared when both runs report them; the goal is then read on p50, since
// the mean of a latency is mostly the scheduler's outliers.
struct BenchBaseline {
  BenchBaseline(const std::string &measured, const std::string &baseline, double goal = 0,
                BenchGoalKind kind = BENCH_AT_MOST);
};

#define BENCH_RATIO_CAT2(a, b) a##b
#define BENCH_RATIO_CAT(a, b) BENCH_RATIO_CAT2(a, b)
#define BENCH_RATIO(...) \
  static const BenchBaseline BENCH_RATIO_CAT(benchBaseline_, __LINE__)(__VA_ARGS__)

// A run that measures its baseline in its own loop (samples of both taken
// in turn, or two processes watched over the same window) reports each
// figure as two counters, "<figure>" and "baseline_<figure>". The runner
// prints every such run's ratios by itself; this names the baseline in the
// printed line and sets a goal, read on the figure judged (the first
// figure reported when that one is missing).
struct BenchOwnBaseline {
  BenchOwnBaseline(const std::string &measured, const std::string &baselineLabel,
                   const std::string &judged = "p50_ns", double goal = 0,
                   BenchGoalKind kind = BENCH_AT_MOST);
};

#define BENCH_OWN_RATIO(...) \
  static const BenchOwnBaseline BENCH_RATIO_CAT(benchOwnBaseline_, __LINE__)(__VA_ARGS__)

// Latency percentiles of per-iteration samples in nanoseconds, set as the
// counters p50_ns and p99_ns of the run (prefix "baseline_" for a run's own
// baseline).
void Bench_SetPercentiles(benchmark::State &state, std::vector<double> *samplesNs,
                          const std::string &prefix = "");
