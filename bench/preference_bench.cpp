// Preference lookups through the five layers, beside one hash-map lookup.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unordered_map>

#include "benchmark/benchmark.h"
#include "benchmain.h"
#include "runtime/preference.h"

namespace {

// Layers loaded from a temporary directory, once for all benchmarks.
class Layers {
 public:
  Layers() {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array rather than
    // a pointer to a literal.
    char tmpl[] = "/tmp/preference_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    dir_ = tmpl;
    mkdir((dir_ + "/lib").c_str(), 0755);
    Write(dir_ + "/host.config", "libdir = \"" + dir_ + "/lib\"\n");
    Write(dir_ + "/lib/settings", "first.layer.key = \"1\"\n" + Filler("settings"));
    Write(dir_ + "/user.config", Filler("userconfig"));
    Write(dir_ + "/preferences", Filler("user"));
    Write(dir_ + "/lib/config", "last.layer.key = \"5\"\n" + Filler("site"));
    PreferencePaths paths;
    paths.hostConfig = dir_ + "/host.config";
    paths.consoleHostConfig = paths.hostConfig;
    paths.userConfig = dir_ + "/user.config";
    paths.userPreferences = dir_ + "/preferences";
    PreferenceSetPaths(paths);
    Preference_LoadAll();
  }
  // Runs at normal program exit, since the object is a function-local static. Preferences are
  // saved and freed while the directory still exists; only then is it deleted.
  ~Layers() {
    Preference_SaveAndFree();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) abort();
  }

 private:
  static void Write(const std::string &path, const std::string &text) {
    // The temporary stream is closed at the end of this statement, so the text is flushed before
    // Preference_LoadAll runs.
    std::ofstream(path) << text;
  }
  // Fifty entries per layer, so that lookups are not in near-empty tables.
  static std::string Filler(const std::string &layer) {
    std::string s;
    // The layer name leads the key, so fillers of different layers do not collide:
    // settings.filler0 beside site.filler0.
    for (int i = 0; i < 50; ++i) s += layer + ".filler" + std::to_string(i) + " = \"x\"\n";
    return s;
  }
  std::string dir_;
};

// Builds the layers on the first call and hands out the same object afterwards. The preference
// benchmarks call it ahead of their loops, which keeps the setup out of the timing, and a run that
// selects only the hash-map benchmark creates no directory.
Layers &TheLayers() {
  static Layers layers;
  return layers;
}

void BM_PreferenceKeyInFirstLayer(benchmark::State &state) {
  TheLayers();
  for (auto _ : state) benchmark::DoNotOptimize(Preference_GetLong(0, "first.layer.key"));
}
BENCHMARK(BM_PreferenceKeyInFirstLayer);

void BM_PreferenceKeyInLastLayer(benchmark::State &state) {
  TheLayers();
  for (auto _ : state) benchmark::DoNotOptimize(Preference_GetLong(0, "last.layer.key"));
}
BENCHMARK(BM_PreferenceKeyInLastLayer);

// After the first read the default is recorded in the user layer.
void BM_PreferenceKeyAbsent(benchmark::State &state) {
  TheLayers();
  for (auto _ : state) benchmark::DoNotOptimize(Preference_GetLong(7, "absent.key"));
}
BENCHMARK(BM_PreferenceKeyAbsent);

void BM_UnorderedMapLookup(benchmark::State &state) {
  std::unordered_map<std::string, long> map;
  for (int i = 0; i < 250; ++i) map["filler" + std::to_string(i)] = i;
  map["first.layer.key"] = 1;
  // The map's find takes a std::string, so building a temporary key from the literal is part of
  // each timed iteration.
  for (auto _ : state) benchmark::DoNotOptimize(map.find("first.layer.key"));
}
BENCHMARK(BM_UnorderedMapLookup);

}  // namespace

BENCH_RATIO("BM_PreferenceKeyInFirstLayer", "BM_UnorderedMapLookup");
BENCH_RATIO("BM_PreferenceKeyInLastLayer", "BM_UnorderedMapLookup");
BENCH_RATIO("BM_PreferenceKeyAbsent", "BM_UnorderedMapLookup");
