// Lock and unlock of a file through lock files, beside flock() on the file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "benchmark/benchmark.h"
#include "benchmain.h"
#include "runtime/filelock.h"

namespace {

// Times an uncontended acquire and release through FileLock, exclusive and shared, and the same
// pair with flock(), once on a descriptor kept open and once with an open and close per pass. Each
// benchmark owns a TempFile, a fresh directory with one empty file, made before the loop and
// removed with all its contents when the function returns.
class TempFile {
 public:
  TempFile() {
    char tmpl[] = "/tmp/filelock_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    dir_ = tmpl;
    path_ = dir_ + "/data";
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT, 0644);
    close(fd);
  }
  ~TempFile() {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) abort();
  }
  const char *path() const { return path_.c_str(); }

 private:
  std::string dir_;
  std::string path_;
};

void BM_LockFileExclusive(benchmark::State &state) {
  TempFile file;
  for (auto _ : state) {
    // Only a result of 1 counts as success. The release passes the same flag as the acquire: false
    // here, true in the shared benchmark.
    if (FileLock_Acquire(file.path(), false) != 1) state.SkipWithError("acquire failed");
    if (FileLock_Release(file.path(), false) != 1) state.SkipWithError("release failed");
  }
}
BENCHMARK(BM_LockFileExclusive);

void BM_LockFileShared(benchmark::State &state) {
  TempFile file;
  for (auto _ : state) {
    if (FileLock_Acquire(file.path(), true) != 1) state.SkipWithError("acquire failed");
    if (FileLock_Release(file.path(), true) != 1) state.SkipWithError("release failed");
  }
}
BENCHMARK(BM_LockFileShared);

void BM_FlockExclusive(benchmark::State &state) {
  TempFile file;
  // Read-only is enough, as flock() does not depend on the open mode.
  int fd = open(file.path(), O_RDONLY);
  for (auto _ : state) {
    flock(fd, LOCK_EX | LOCK_NB);
    flock(fd, LOCK_UN);
  }
  close(fd);
}
BENCHMARK(BM_FlockExclusive);

// flock() with the open and close a lock of its own needs.
void BM_FlockWithOpen(benchmark::State &state) {
  TempFile file;
  for (auto _ : state) {
    int fd = open(file.path(), O_RDONLY);
    flock(fd, LOCK_EX | LOCK_NB);
    flock(fd, LOCK_UN);
    close(fd);
  }
}
BENCHMARK(BM_FlockWithOpen);

}  // namespace

BENCH_RATIO("BM_LockFileExclusive", "BM_FlockWithOpen");
BENCH_RATIO("BM_LockFileShared", "BM_FlockWithOpen");
BENCH_RATIO("BM_FlockExclusive", "BM_FlockWithOpen");
