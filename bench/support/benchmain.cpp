/*
 * Runs the registered benchmarks and prints how each measured run compares with its baseline.
 * Static declarations in the benchmark programs fill two lists of pairs before main starts. During
 * the run the reporter files every usable result under a key of function name, arguments and
 * threads, then lets the console table print as usual. Once all runs are done, it walks the keys
 * in the order first seen, looks up medians for both sides and prints the ratios, with a verdict
 * where a goal was set. Errors are counted along the way and decide the exit status.
 */
#include "benchmain.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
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

// The list is a function-local static so that it exists when a BenchBaseline in another source
// file registers itself, whatever order the files' static objects are built in.
std::vector<Pair> &Pairs() {
  static std::vector<Pair> pairs;
  return pairs;
}

struct OwnPair {
  std::string measured;
  std::string label;
  std::string judged;
  double goal;
  BenchGoalKind kind;
};

std::vector<OwnPair> &OwnPairs() {
  static std::vector<OwnPair> pairs;
  return pairs;
}

const char kBaselinePrefix[] = "baseline_";

// What one run measured: seconds per iteration and its counters.
struct Sample {
  double seconds = 0;
  std::map<std::string, double> counters;
};

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// 4, 1, 3, 2 gives 2.5. Empty input gives -1, which callers treat as a missing figure.
double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Whether key is the run named by a pair's measured name: that run itself,
// or with a bare family name any run of the family.
bool Names(const std::string &measured, const std::string &key) {
  if (key == measured) return true;
  // A name with arguments stands for one run only, and the exact comparison above has already
  // failed.
  if (measured.find('/') != std::string::npos) return false;
  // The slash is part of the comparison, so BM_Sha1 matches BM_Sha1/64 but would not match a
  // family called BM_Sha1Long.
  return key.compare(0, measured.size() + 1, measured + "/") == 0;
}

// The console table as usual; besides, every run's figures by name and a
// note of any error.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.error_occurred) errors_++;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      // Failed runs are counted above but give no sample; skipping zero iterations also protects
      // the division below.
      if (run.error_occurred || run.iterations == 0) continue;
      // Of the aggregates only the median is kept, so means and deviations never mix with the
      // single runs.
      if (run.run_type != Run::RT_Iteration && !median) continue;
      Sample s;
      s.seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      for (const auto &c : run.counters) s.counters[c.first] = c.second.value;
      // The key is put together from parts instead of the full printed name, so a median shares
      // the key of its repetitions and the rest after the family name can be carried over to the
      // baseline.
      std::string key = run.run_name.function_name;
      if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
      if (!run.run_name.threads.empty()) key += "/" + run.run_name.threads;
      (median ? medians_ : byName_)[key].push_back(s);
      order_.push_back(key);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  int errors() const { return errors_; }

  // measured/baseline for each declared pair whose both sides ran, and for
  // each run that reported its own baseline.
  void PrintRatios() const {
    std::vector<std::string> seen;
    for (const std::string &key : order_) {
      // Repetitions and their median add the same key several times; each is printed once.
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(key);
      for (const Pair &p : Pairs()) {
        std::string base = BaselineOf(p, key);
        // The baseline may be absent, for example when a filter left it out; then there is no
        // ratio to print.
        if (base.empty() || (byName_.count(base) == 0 && medians_.count(base) == 0)) continue;
        Print(p, key, base);
      }
      PrintOwn(key);
    }
  }

 private:
  // The baseline run that key is compared with under pair p, or "".
  static std::string BaselineOf(const Pair &p, const std::string &key) {
    if (!Names(p.measured, key)) return "";
    // Moves the arguments over to the baseline: BM_Sha1/4096 keeps "/4096" and becomes
    // BM_LibcryptoSha1/4096. When the pair names a full run, the rest is empty and the baseline
    // name is used as it stands.
    return p.baseline + key.substr(p.measured.size());
  }

  // Google Benchmark's own median when the repetitions were aggregated,
  // else the median of the runs seen; -1 when no run has the figure.
  // "time" is the time per iteration, anything else a counter.
  double MedianOf(const std::string &key, const std::string &figure) const {
    auto pick = [&](const Sample &s, double *out) {
      if (figure == "time") {
        *out = s.seconds;
        return true;
      }
      auto c = s.counters.find(figure);
      if (c == s.counters.end()) return false;
      *out = c->second;
      return true;
    };
    double value = -1;
    auto aggregate = medians_.find(key);
    // Once a median exists it is final: if it lacks the counter the answer is -1, without falling
    // back to the single runs.
    if (aggregate != medians_.end()) return pick(aggregate->second.back(), &value) ? value : -1;
    std::vector<double> v;
    auto runs = byName_.find(key);
    if (runs == byName_.end()) return -1;
    for (const Sample &s : runs->second) {
      if (pick(s, &value) && value >= 0) v.push_back(value);
    }
    return Median(v);
  }

  // Appends "<label> <ratio>x", with both figures when told (so that a
  // ratio can be set beside another machine's) and, when judged, the goal's
  // verdict.
  static void AddRatio(std::string *text, const char *label, double m, double b, double goal,
                       BenchGoalKind kind, bool judged, bool figures = false) {
    char buf[256];
    // Callers pass only positive figures, so neither division meets a zero. With m = 200 and b =
    // 100 this gives 2.00 for BENCH_AT_MOST and 0.50 for BENCH_FASTER_BY.
    double ratio = kind == BENCH_AT_MOST ? m / b : b / m;
    snprintf(buf, sizeof buf, "%s%s %.2fx", text->empty() ? "" : ", ", label, ratio);
    *text += buf;
    if (figures) {
      size_t n = strlen(label);
      if (n > 3 && strcmp(label + n - 3, "_ns") == 0) {
        snprintf(buf, sizeof buf, " (%.1f vs %.1f us)", m / 1e3, b / 1e3);
      } else {
        snprintf(buf, sizeof buf, " (%.4g vs %.4g)", m, b);
      }
      *text += buf;
    }
    if (judged && goal > 0) {
      // The unrounded ratio is judged, so 1.504 against a goal of 1.5 prints as 1.50x and still
      // counts as not met.
      bool met = kind == BENCH_AT_MOST ? ratio <= goal : ratio >= goal;
      snprintf(buf, sizeof buf, " (goal %s %.2gx: %s)", kind == BENCH_AT_MOST ? "<=" : ">=", goal,
               met ? "met" : "NOT MET");
      *text += buf;
    }
  }

  void Print(const Pair &p, const std::string &key, const std::string &base) const {
    std::string text;
    // The goal moves to p50 only if both sides have it; otherwise the time is judged.
    bool byP50 = MedianOf(key, "p50_ns") > 0 && MedianOf(base, "p50_ns") > 0;
    const struct {
      const char *label;
      const char *figure;
    } figures[] = {{"time", "time"}, {"p50", "p50_ns"}, {"p99", "p99_ns"}};
    for (const auto &f : figures) {
      double m = MedianOf(key, f.figure);
      double b = MedianOf(base, f.figure);
      if (m <= 0 || b <= 0) continue;
      bool judged = std::string(f.figure) == (byP50 ? "p50_ns" : "time");
      AddRatio(&text, f.label, m, b, p.goal, p.kind, judged);
    }
    if (text.empty()) return;
    const char *relation = p.kind == BENCH_AT_MOST ? "of" : "faster than";
    printf("%-44s %s %-36s %s\n", key.c_str(), relation, base.c_str(), text.c_str());
  }

  // The figures of a run that reported its own baseline beside them.
  void PrintOwn(const std::string &key) const {
    // These defaults serve a run nobody declared: its ratios are printed, but the goal of 0 means
    // no verdict.
    OwnPair own{"", "its own baseline", "p50_ns", 0, BENCH_AT_MOST};
    for (const OwnPair &p : OwnPairs()) {
      // When several declarations match, the last one registered wins.
      if (Names(p.measured, key)) own = p;
    }
    auto runs = byName_.find(key);
    auto aggregate = medians_.find(key);
    const Sample *any = aggregate != medians_.end()  ? &aggregate->second.back()
                        : runs != byName_.end()      ? &runs->second.back()
                                                     : nullptr;
    if (any == nullptr) return;
    std::vector<std::string> figures;
    for (const auto &c : any->counters) {
      if (c.first.compare(0, sizeof kBaselinePrefix - 1, kBaselinePrefix) != 0) continue;
      std::string figure = c.first.substr(sizeof kBaselinePrefix - 1);
      // A baseline counter without its measured twin is ignored.
      if (any->counters.count(figure) != 0) figures.push_back(figure);
    }
    if (figures.empty()) return;
    std::string judged = own.judged;
    // Counters are kept sorted by name, so the fallback is the alphabetically first figure.
    if (std::find(figures.begin(), figures.end(), judged) == figures.end()) judged = figures[0];
    std::string text;
    for (const std::string &figure : figures) {
      double m = MedianOf(key, figure);
      double b = MedianOf(key, kBaselinePrefix + figure);
      if (m <= 0 || b <= 0) continue;
      AddRatio(&text, figure.c_str(), m, b, own.goal, own.kind, figure == judged, true);
    }
    if (text.empty()) return;
    const char *relation = own.kind == BENCH_AT_MOST ? "of" : "faster than";
    printf("%-44s %s %-36s %s\n", key.c_str(), relation, own.label.c_str(), text.c_str());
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

BenchOwnBaseline::BenchOwnBaseline(const std::string &measured, const std::string &baselineLabel,
                                   const std::string &judged, double goal, BenchGoalKind kind) {
  OwnPairs().push_back({measured, baselineLabel, judged, goal, kind});
}

// Sorts the caller's samples in place. Without samples no counters are set, so the run simply has
// no percentiles to compare.
void Bench_SetPercentiles(benchmark::State &state, std::vector<double> *samplesNs,
                          const std::string &prefix) {
  if (samplesNs->empty()) return;
  std::sort(samplesNs->begin(), samplesNs->end());
  auto at = [&](double q) {
    // Nearest rank, counted from zero: with 10 samples p50 is index 4 and p99 is index 9; a single
    // sample serves as both.
    size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(samplesNs->size()))) - 1;
    return (*samplesNs)[std::min(i, samplesNs->size() - 1)];
  };
  state.counters[prefix + "p50_ns"] = at(0.50);
  state.counters[prefix + "p99_ns"] = at(0.99);
}

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nRatios to the baselines (median of the repetitions):\n");
  // Ratios wait until every benchmark has finished, since a baseline may run after the one
  // measured against it.
  reporter.PrintRatios();
  benchmark::Shutdown();
  if (reporter.errors() != 0) {
    fprintf(stderr, "%d benchmark run(s) reported an error\n", reporter.errors());
    return 1;
  }
  return 0;
}
