// Wiper throughput and the longest step (the window waits for each step),
// beside a plain loop writing 64 KiB zero blocks to the same file system;
// and Partition_Open of fixture tables of 10 to 10,000 entries beside
// std::vector::push_back of the same records. The free space is a fake that
// shrinks by what the wiper wrote, so a run writes 64 MiB and stops.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "benchmain.h"
#include "toolbox/partition.h"
#include "toolbox/wiper.h"

namespace {

// Measures two parts of the toolbox against simple loops: wiping free space against plain writes,
// and reading a mount table against filling a vector. Both real sides are steered through hooks, a
// space provider for the wiper and a mount table path with a device probe for the partition list,
// which are set before the timed loop and set back to null after it. The files of both pairs live
// in the one directory BenchDir makes.
constexpr uint64_t kToWrite = 64ull << 20;
constexpr uint64_t kReserve = 0x500000;

// The directory is made on the first call and the same name is returned from then on. mkdtemp
// overwrites the X characters in place, hence the writable copy with its own terminating zero.
std::string BenchDir() {
  static std::string dir = [] {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/wiperbench.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (mkdtemp(buf.data()) == nullptr) abort();
    return std::string(buf.data());
  }();
  return dir;
}

// Lets ShrinkingSpace find the files of the current run, since the provider is given no wiper
// state. It is null while Wiper_Start runs, and the space then counts as untouched.
Wiper_State *gState = nullptr;

bool ShrinkingSpace(const char *, WiperSpace *space) {
  uint64_t written = 0;
  for (WiperFile *f = gState != nullptr ? gState->files : nullptr; f != nullptr; f = f->next) {
    written += f->written;
  }
  // Unsigned subtraction would wrap to a huge free space once more than 69 MiB were written, so
  // the result stops at zero. In blocks of 4096 it starts at 17664 and is down to 1280 after 64
  // MiB.
  uint64_t left = kReserve + kToWrite > written ? kReserve + kToWrite - written : 0;
  space->blockSize = 4096;
  space->blocks = (1ull << 40) / 4096;
  space->freeBlocks = space->availBlocks = left / 4096;
  return true;
}

void BM_WiperSteps(benchmark::State &state) {
  WiperSetSpaceProvider(ShrinkingSpace);
  Partition partition{};
  snprintf(partition.mountPoint, sizeof partition.mountPoint, "%s", BenchDir().c_str());
  double longest = 0;
  for (auto _ : state) {
    gState = Wiper_Start(&partition);
    unsigned progress = 0;
    while (progress != 100) {
      // Each step is timed by itself, and the longest over all iterations is kept, because an
      // average would hide a single slow step.
      auto start = std::chrono::steady_clock::now();
      const char *error = Wiper_Step(gState, &progress);
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (ms > longest) longest = ms;
      if (*error != 0) {
        state.SkipWithError(error);
        break;
      }
    }
    // Cleared before the next Wiper_Start, so that the new run does not begin with the last run's
    // bytes counted as written.
    gState = nullptr;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kToWrite));
  state.counters["longest_step_ms"] = longest;
  WiperSetSpaceProvider(nullptr);
}

void BM_PlainWriteLoop(benchmark::State &state) {
  std::string path = BenchDir() + "/plain";
  std::vector<char> zeros(65536, 0);
  for (auto _ : state) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    // The open descriptor keeps the file usable until close, while the freed name lets the next
    // iteration's O_EXCL succeed.
    unlink(path.c_str());
    for (uint64_t done = 0; done < kToWrite; done += zeros.size()) {
      // Also catches a failed open, as a write to descriptor -1 returns -1.
      if (write(fd, zeros.data(), zeros.size()) != static_cast<ssize_t>(zeros.size())) abort();
    }
    close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kToWrite));
}

// Gives the same answer for whatever path it is asked about, so the fixture's devices need not
// exist.
bool DiskProbe(const char *, PartitionDeviceInfo *info) {
  info->isBlock = true;
  info->major = 8;
  return true;
}

void BM_PartitionOpen(benchmark::State &state) {
  std::string path = BenchDir() + "/mtab" + std::to_string(state.range(0));
  FILE *f = fopen(path.c_str(), "w");
  for (int64_t i = 0; i < state.range(0); i++) fprintf(f, "/dev/sda%ld /mnt/p%ld ext3 rw 0 0\n", i, i);
  // Closing flushes the buffered lines to disk before Partition_Open reads them.
  fclose(f);
  PartitionSetMountTable(path.c_str());
  PartitionSetDeviceProbe(DiskProbe);
  for (auto _ : state) {
    Partition_List *list = Partition_Open();
    benchmark::DoNotOptimize(list);
    Partition_FreeList(list);
  }
  PartitionSetMountTable(nullptr);
  PartitionSetDeviceProbe(nullptr);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_VectorPushBack(benchmark::State &state) {
  for (auto _ : state) {
    // Built without reserve and destroyed within the iteration, so regrowth and release are timed
    // here too, as Partition_FreeList is on the other side.
    std::vector<Partition> records;
    for (int64_t i = 0; i < state.range(0); i++) {
      Partition p{};
      snprintf(p.mountPoint, sizeof p.mountPoint, "/mnt/p%ld", i);
      p.comment = "";
      p.type = PARTITION_EXT3;
      records.push_back(p);
    }
    benchmark::DoNotOptimize(records.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_WiperSteps)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainWriteLoop)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PartitionOpen)->RangeMultiplier(10)->Range(10, 10000);
BENCHMARK(BM_VectorPushBack)->RangeMultiplier(10)->Range(10, 10000);

struct Cleanup {
  ~Cleanup() {
    std::string command = "rm -rf " + BenchDir();
    if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", BenchDir().c_str());
  }
} gCleanup;

}  // namespace

BENCH_RATIO("BM_WiperSteps", "BM_PlainWriteLoop");
BENCH_RATIO("BM_PartitionOpen", "BM_VectorPushBack");
