// Log_WriteLine against a plain write(2) of the same bytes to a file in a
// temporary directory: what the prefix, the throttle check and the hook cost.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "benchmain.h"
#include "runtime/log.h"
#include "runtime/vthread.h"

namespace {

const char kLine[] = "POLL adding device callback fd=17 flags=0x5 class set 0x80000003 ok\n";

std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "log_bench.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  return tmpl;
}

void BM_LogWriteLine(benchmark::State &state) {
  std::string dir = MakeTempDir();
  std::string path = dir + "/bench.log";
  VThread_DeclareSelf(VTHREAD_UI_ID, "ui");
  // Time stamps and thread names on (the defaults), throttling off.
  Log_Setup(path.c_str(), nullptr, "bench", true, false, 0, 1000000, 0, true, 0);
  for (auto _ : state) {
    Log_WriteLine(kLine);
  }
  state.SetItemsProcessed(state.iterations());
  LogResetForTest();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogWriteLine);

void BM_RawWrite(benchmark::State &state) {
  std::string dir = MakeTempDir();
  std::string path = dir + "/raw.log";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) abort();
  // The same bytes the log writes: a prefix of the same length, then the line.
  std::string bytes = std::string("Dec 17 01:02:03: ui| ") + kLine;
  for (auto _ : state) {
    benchmark::DoNotOptimize(write(fd, bytes.data(), bytes.size()));
  }
  state.SetItemsProcessed(state.iterations());
  close(fd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawWrite);

}  // namespace

BENCH_RATIO("BM_LogWriteLine", "BM_RawWrite");
