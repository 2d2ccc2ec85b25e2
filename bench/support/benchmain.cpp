#include "benchmain.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct Pair {
  std::string measured;
  std::string baseline;
  double goal;
  BenchGoalKind kind;
};

std::vector<Pair> &Pairs() {
  static std::vector<Pair> pairs;
  return pairs;
}

// What one run measured: seconds per iteration and its percentile counters.
struct Sample {
  double seconds = 0;
  double p50 = -1;
  double p99 = -1;
};

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The console table as usual; besides, every run's figures by name and a
// note of any error.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.error_occurred) errors_++;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.error_occurred || run.iterations == 0) continue;
      if (run.run_type != Run::RT_Iteration && !median) continue;
      Sample s;
      s.seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      auto p50 = run.counters.find("p50_ns");
      auto p99 = run.counters.find("p99_ns");
      if (p50 != run.counters.end()) s.p50 = p50->second.value;
      if (p99 != run.counters.end()) s.p99 = p99->second.value;
      std::string key = run.run_name.function_name;
      if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
      if (!run.run_name.threads.empty()) key += "/" + run.run_name.threads;
      (median ? medians_ : byName_)[key].push_back(s);
      order_.push_back(key);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  int errors() const { return errors_; }

  // measured/baseline for each declared pair whose both sides ran.
  void PrintRatios() const {
    std::vector<std::string> seen;
    for (const std::string &key : order_) {
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(key);
      for (const Pair &p : Pairs()) {
        std::string base = BaselineOf(p, key);
        if (base.empty() || (byName_.count(base) == 0 && medians_.count(base) == 0)) continue;
        Print(p, key, base);
      }
    }
  }

 private:
  // The baseline run that key is compared with under pair p, or "".
  static std::string BaselineOf(const Pair &p, const std::string &key) {
    if (key == p.measured) return p.baseline;
    if (p.measured.find('/') != std::string::npos) return "";
    if (key.compare(0, p.measured.size() + 1, p.measured + "/") != 0) return "";
    return p.baseline + key.substr(p.measured.size());
  }

  // Google Benchmark's own median when the repetitions were aggregated,
  // else the median of the runs seen.
  double MedianOf(const std::string &key, double Sample::*field) const {
    auto aggregate = medians_.find(key);
    if (aggregate != medians_.end()) return aggregate->second.back().*field;
    std::vector<double> v;
    auto runs = byName_.find(key);
    if (runs == byName_.end()) return -1;
    for (const Sample &s : runs->second) {
      if (s.*field >= 0) v.push_back(s.*field);
    }
    return Median(v);
  }

  void Print(const Pair &p, const std::string &key, const std::string &base) const {
    std::string text;
    char buf[256];
    const struct {
      const char *label;
      double Sample::*field;
    } figures[] = {{"time", &Sample::seconds}, {"p50", &Sample::p50}, {"p99", &Sample::p99}};
    for (const auto &f : figures) {
      double m = MedianOf(key, f.field);
      double b = MedianOf(base, f.field);
      if (m <= 0 || b <= 0) continue;
      double ratio = p.kind == BENCH_AT_MOST ? m / b : b / m;
      snprintf(buf, sizeof buf, "%s%s %.2fx", text.empty() ? "" : ", ", f.label, ratio);
      text += buf;
      double Sample::*judged = MedianOf(key, &Sample::p50) > 0 && MedianOf(base, &Sample::p50) > 0
                                   ? &Sample::p50
                                   : &Sample::seconds;
      if (f.field == judged && p.goal > 0) {
        bool met = p.kind == BENCH_AT_MOST ? ratio <= p.goal : ratio >= p.goal;
        snprintf(buf, sizeof buf, " (goal %s %.2gx: %s)", p.kind == BENCH_AT_MOST ? "<=" : ">=",
                 p.goal, met ? "met" : "NOT MET");
        text += buf;
      }
    }
    if (text.empty()) return;
    const char *relation = p.kind == BENCH_AT_MOST ? "of" : "faster than";
    printf("%-44s %s %-36s %s\n", key.c_str(), relation, base.c_str(), text.c_str());
  }

  int errors_ = 0;
  std::map<std::string, std::vector<Sample>> byName_;
  std::map<std::string, std::vector<Sample>> medians_;
  std::vector<std::string> order_;
};

}  // namespace

BenchBaseline::BenchBaseline(const std::string &measured, const std::string &baseline, double goal,
                       BenchGoalKind kind) {
  Pairs().push_back({measured, baseline, goal, kind});
}

void Bench_SetPercentiles(benchmark::State &state, std::vector<double> *samplesNs) {
  if (samplesNs->empty()) return;
  std::sort(samplesNs->begin(), samplesNs->end());
  auto at = [&](double q) {
    size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(samplesNs->size()))) - 1;
    return (*samplesNs)[std::min(i, samplesNs->size() - 1)];
  };
  state.counters["p50_ns"] = at(0.50);
  state.counters["p99_ns"] = at(0.99);
}

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nRatios to the baselines (median of the repetitions):\n");
  reporter.PrintRatios();
  benchmark::Shutdown();
  if (reporter.errors() != 0) {
    fprintf(stderr, "%d benchmark run(s) reported an error\n", reporter.errors());
    return 1;
  }
  return 0;
}
