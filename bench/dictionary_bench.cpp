// Dictionary store speed: loading and rewriting configuration files of 100
// to 100,000 entries beside a minimal getline + unordered_map loader, the
// escape helpers beside memcpy, and name lookups as the entries outgrow the
// index's 512 buckets.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "benchmain.h"
#include "misc/escape.h"
#include "runtime/dictionary.h"

namespace {

// The benchmark's files live in one temporary directory removed at exit.
struct BenchFiles {
  std::string dir;
  BenchFiles() {
    char tmpl[] = "/tmp/dictbench.XXXXXX";
    // mkdtemp overwrites the X's in place, so tmpl must be a writable array. On failure dir stays
    // empty, and the destructor then removes nothing.
    if (mkdtemp(tmpl) != nullptr) dir = tmpl;
  }
  ~BenchFiles() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

std::string BenchDir() {
  // Constructed on the first call and destroyed at normal process exit, so all files of one run
  // share a directory.
  static BenchFiles files;
  return files.dir;
}

// The trailing number keeps names unique while the sections repeat: 40 gives section3.key40.
std::string EntryName(int i) { return "section" + std::to_string(i % 37) + ".key" + std::to_string(i); }

// A configuration file of n entries with a comment every 50 lines.
const std::string &ConfigFile(int n) {
  // Each size is written once per process. A reference into a std::map stays valid when other
  // sizes are added, so callers may hold on to it.
  static std::map<int, std::string> files;
  auto it = files.find(n);
  if (it != files.end()) return it->second;
  std::string path = BenchDir() + "/config" + std::to_string(n) + ".cfg";
  std::ofstream out(path);
  for (int i = 0; i < n; i++) {
    if (i % 50 == 0) out << "# group " << i / 50 << "\n";
    // The |23 stands for '#' (hex 23) behind the '|' escape character, which puts one escape
    // sequence into every value.
    out << EntryName(i) << " = \"value " << i << " with|23hash\"\n";
  }
  // The stream's destructor flushes and closes the file on the way out, so the caller finds it
  // complete.
  return files[n] = path;
}

void BM_DictionaryLoad(benchmark::State &state) {
  // Fetched before the loop, so writing the file is not timed.
  const std::string &path = ConfigFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A new dictionary per pass makes every load start from empty; creating and destroying it are
    // part of the measured time.
    Dictionary *dict = Dictionary_Create();
    if (!Dictionary_ReadFile(dict, path.c_str(), 0)) state.SkipWithError("load failed");
    Dictionary_Destroy(dict);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DictionaryLoad)->RangeMultiplier(10)->Range(100, 100000)->Unit(benchmark::kMicrosecond);

// The baseline: the least a loader can do (no escapes, no line records, no
// duplicate checks, no case folding).
void BM_GetlineMapLoad(benchmark::State &state) {
  const std::string &path = ConfigFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::unordered_map<std::string, std::string> map;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      // Trims the blanks before '='. For section0.key0 the '=' is at index 14, the search back
      // from 13 stops at 12, and the name is the first 13 characters.
      size_t nameEnd = line.find_last_not_of(" \t", eq - 1);
      size_t v = line.find_first_not_of(" \t", eq + 1);
      // With nothing but blanks after '=', v is npos, and substr(npos) would throw; such a value
      // becomes empty.
      std::string value = v == std::string::npos ? "" : line.substr(v);
      // Only the opening quote is tested and the last character is dropped as the closing one,
      // which fits the lines ConfigFile writes. The |23 stays as it is.
      if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
      map.emplace(line.substr(0, nameEnd + 1), std::move(value));
    }
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetlineMapLoad)->RangeMultiplier(10)->Range(100, 100000)->Unit(benchmark::kMicrosecond);

// One changed entry, then the whole file rewritten (new file, fsync, rename).
void BM_DictionaryRewrite(benchmark::State &state) {
  int n = static_cast<int>(state.range(0));
  const std::string &path = ConfigFile(n);
  // A separate output file leaves the cached input of ConfigFile unchanged for the other
  // benchmarks.
  std::string out = BenchDir() + "/rewrite" + std::to_string(n) + ".cfg";
  Dictionary *dict = Dictionary_Create();
  Dictionary_ReadFile(dict, path.c_str(), 0);
  int i = 0;
  for (auto _ : state) {
    // The counter runs on across passes, so each value differs from the one set before it.
    std::string value = "changed " + std::to_string(i++);
    // Changes an entry from the middle of the file: for n = 100 that is entry 50, section13.key50.
    // The name goes in as the argument of "%s", not as the format itself.
    Dictionary_SetStringF(dict, value.c_str(), "%s", EntryName(n / 2).c_str());
    if (!Dictionary_WriteFile(dict, out.c_str())) state.SkipWithError("write failed");
  }
  Dictionary_Destroy(dict);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DictionaryRewrite)->RangeMultiplier(10)->Range(100, 100000)->Unit(benchmark::kMicrosecond);

// The baseline: the map written straight over the file (no fsync, no rename).
void BM_MapRewrite(benchmark::State &state) {
  int n = static_cast<int>(state.range(0));
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < n; i++) entries.emplace_back(EntryName(i), "value " + std::to_string(i));
  std::string out = BenchDir() + "/maprewrite" + std::to_string(n) + ".cfg";
  for (auto _ : state) {
    // The stream lives for one pass, so truncating, flushing and closing the file are all timed.
    std::ofstream f(out, std::ios::trunc);
    for (const auto &e : entries) f << e.first << " = \"" << e.second << "\"\n";
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MapRewrite)->RangeMultiplier(10)->Range(100, 100000)->Unit(benchmark::kMicrosecond);

// Text with about one byte in 32 to escape, as configuration values have.
std::string EscapeInput(size_t size) {
  // The fixed seed yields the same text for a given size on every call, so the escape benchmarks
  // and their baseline work on equal input.
  std::mt19937 rng(1);
  std::string s(size, 'a');
  for (char &c : s) {
    // Two of the 64 values of r give a byte to escape; the rest give a letter, such as 28 for 'c'.
    // The escape character '|' itself does not occur.
    unsigned r = rng() % 64;
    c = r == 0 ? '"' : r == 1 ? '#' : static_cast<char>('a' + r % 26);
  }
  return s;
}

struct ConfigSet {
  int bytes[256] = {};
  ConfigSet() {
    // A nonzero entry marks a byte to escape. The control characters are marked except tab, and
    // the loop starts at 1, so byte 0 stays unmarked.
    for (int c = 1; c < 0x20; c++) bytes[c] = c != '\t';
    bytes['"'] = bytes['#'] = bytes['|'] = bytes[0x7F] = 1;
  }
};

void BM_EscapeDo(benchmark::State &state) {
  static const ConfigSet set;
  std::string in = EscapeInput(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    size_t n = 0;
    // The result is a malloc'd buffer the caller must free; n receives its length.
    char *out = Escape_Do('|', set.bytes, in.data(), in.size(), &n);
    benchmark::DoNotOptimize(out);
    free(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EscapeDo)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_EscapeUndo(benchmark::State &state) {
  static const ConfigSet set;
  std::string plain = EscapeInput(static_cast<size_t>(state.range(0)));
  size_t n = 0;
  char *escaped = Escape_Do('|', set.bytes, plain.data(), plain.size(), &n);
  // Takes the length from n, so the escaped text is copied whole and its buffer can be freed
  // before timing starts.
  std::string in(escaped, n);
  free(escaped);
  for (auto _ : state) {
    char *out = Escape_Undo('|', in.data(), in.size(), &n);
    benchmark::DoNotOptimize(out);
    free(out);
  }
  // Counts the escaped text actually read, which is longer than state.range(0) once something was
  // escaped.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_EscapeUndo)->Arg(64)->Arg(4096)->Arg(1 << 20);

// The baseline: a copy into a new buffer of the same size.
void BM_MemcpyAlloc(benchmark::State &state) {
  std::string in = EscapeInput(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // One byte more than the text, for the terminator written below.
    char *out = static_cast<char *>(malloc(in.size() + 1));
    memcpy(out, in.data(), in.size());
    out[in.size()] = '\0';
    benchmark::DoNotOptimize(out);
    free(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MemcpyAlloc)->Arg(64)->Arg(4096)->Arg(1 << 20);

// Lookups of existing names: the index has 512 buckets, so past a few
// thousand entries each lookup walks ever longer chains.
void BM_DictionaryLookup(benchmark::State &state) {
  int n = static_cast<int>(state.range(0));
  Dictionary *dict = Dictionary_Create();
  for (int i = 0; i < n; i++) Dictionary_SetIntF(dict, i, "%s", EntryName(i).c_str());
  std::vector<std::string> names;
  // BM_UnorderedMapLookup uses the same seed and draw, so for equal n both look up the same names
  // in the same order.
  std::mt19937 rng(3);
  for (int i = 0; i < 1024; i++) names.push_back(EntryName(static_cast<int>(rng() % n)));
  size_t k = 0;
  for (auto _ : state) {
    // The names were built beforehand, so no string building is timed. The mask wraps k because
    // 1024 is a power of two: k = 1024 reads names[0] again.
    benchmark::DoNotOptimize(Dictionary_IsDefined(dict, names[k++ & 1023].c_str()));
  }
  Dictionary_Destroy(dict);
}
// Runs 64, 512, 4096, 32768 and 131072 entries; over 512 buckets the last averages 256 entries per
// bucket.
BENCHMARK(BM_DictionaryLookup)->RangeMultiplier(8)->Range(64, 131072);

void BM_UnorderedMapLookup(benchmark::State &state) {
  int n = static_cast<int>(state.range(0));
  std::unordered_map<std::string, int> map;
  for (int i = 0; i < n; i++) map.emplace(EntryName(i), i);
  std::vector<std::string> names;
  std::mt19937 rng(3);
  for (int i = 0; i < 1024; i++) names.push_back(EntryName(static_cast<int>(rng() % n)));
  size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(names[k++ & 1023]));
  }
}
BENCHMARK(BM_UnorderedMapLookup)->RangeMultiplier(8)->Range(64, 131072);

}  // namespace

BENCH_RATIO("BM_DictionaryLoad", "BM_GetlineMapLoad");
BENCH_RATIO("BM_DictionaryRewrite", "BM_MapRewrite");
// Both escape directions stand beside the one copy benchmark, which is registered with the same
// three sizes.
BENCH_RATIO("BM_EscapeDo", "BM_MemcpyAlloc");
BENCH_RATIO("BM_EscapeUndo", "BM_MemcpyAlloc");
BENCH_RATIO("BM_DictionaryLookup", "BM_UnorderedMapLookup");
