// The "beside a baseline" figure of a benchmark: the baseline's time per
// iteration is measured in the same run, in thread CPU time as the
// benchmark's own, and the benchmark then shows its time per iteration
// divided by the baseline's as a counter (2.0 = twice the baseline's time),
// besides both times as the counters cpu_ns and baseline_cpu_ns, which the
// runner prints as the run's ratio to its own baseline.
#pragma once

#include <benchmark/benchmark.h>
#include <ctime>

inline double BenchThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Seconds of thread CPU time that one call of fn takes, over at least 20 ms.
template <typename Fn>
double BenchBaselineSeconds(Fn &&fn) {
  double start = BenchThreadSeconds();
  long calls = 0;
  for (long batch = 1;; batch *= 2) {
    for (long i = 0; i < batch; i++) fn();
    calls += batch;
    double spent = BenchThreadSeconds() - start;
    if (spent >= 0.02) return spent / static_cast<double>(calls);
  }
}

// Made right before the timed loop; Finish sets counter name to the loop's
// time per iteration over baselineSeconds.
class BenchRatio {
 public:
  BenchRatio() : start_(BenchThreadSeconds()) {}
  void Finish(benchmark::State &state, const char *name, double baselineSeconds) const {
    double perIteration =
        (BenchThreadSeconds() - start_) / static_cast<double>(state.iterations());
    state.counters[name] = perIteration / baselineSeconds;
    state.counters["cpu_ns"] = perIteration * 1e9;
    state.counters["baseline_cpu_ns"] = baselineSeconds * 1e9;
  }

 private:
  double start_;
};
