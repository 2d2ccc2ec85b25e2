// The configuration file front ends on a 1,000-key virtual machine file:
// read, map into both trees and a write that changes nothing (which must
// write no byte), beside reading the same bytes and copying them; and the
// front ends' lock (acquire and release, uncontended) beside creating and
// removing a file exclusively.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "benchmark/benchmark.h"
#include "benchmain.h"
#include "runtime/msg.h"
#include "vmcfg/vmdbvmcfgfile.h"
#include "vmdb/vmdb.h"
#include "vmdbschema/vmdbschema.h"
#include "vmdbschema/vmschema.h"

namespace {

class TempDirectory {
 public:
  TempDirectory() {
    char tmpl[] = "/tmp/vmdbvmcfgfile_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    dir_ = tmpl;
  }
  ~TempDirectory() {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) abort();
  }
  std::string Path(const char *name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// A machine with a disk, a network card and a few settings, filled up to
// 1,000 keys with keys of its own.
std::string ThousandKeyFile() {
  std::string text =
      "config.version = \"7\"\nvirtualHW.version = \"3\"\ndisplayName = \"Bench\"\n"
      "guestOS = \"linux\"\nmemsize = \"256\"\nide0:0.present = \"TRUE\"\n"
      "ide0:0.fileName = \"disk.vmdk\"\nethernet0.present = \"TRUE\"\n"
      "ethernet0.connectionType = \"bridged\"\n";
  int keys = 9;
  for (int i = 0; keys < 1000; ++i, ++keys) {
    text +=
        "custom.setting" + std::to_string(i) + " = \"value number " + std::to_string(i) + "\"\n";
  }
  return text;
}

VmdbCtx *NewContext() {
  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;
  VmdbSchemaFn roots[] = {VmSchema_DeclareRoot};
  if (VmdbDb_AllocOnHeap(&db) < 0 || VmdbSchema_DeclareRoots(db, roots, 1) < 0 ||
      VmdbCtx_AllocNoUser(db, &ctx) < 0) {
    abort();
  }
  return ctx;
}

void BM_VmFileReadMapAndUnchangedWrite(benchmark::State &state) {
  TempDirectory dir;
  std::string path = dir.Path("bench.vmx");
  std::ofstream(path) << ThousandKeyFile();
  VmdbCtx *ctx = NewContext();
  struct stat before;
  stat(path.c_str(), &before);
  for (auto _ : state) {
    if (VmdbVmCfg_ReadVmFile(ctx, "/vm/#b/", path.c_str(), nullptr) < 0) {
      state.SkipWithError("read failed");
      break;
    }
    if (VmdbVmCfgUpdateVmFile(ctx, path.c_str(), "/vm/#b/ork/cfgState/val/", nullptr, 7, 3,
                              nullptr) < 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  struct stat after;
  stat(path.c_str(), &after);
  // Nothing changed: the file must be the same one, never rewritten.
  if (after.st_ino != before.st_ino || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
      after.st_mtim.tv_sec != before.st_mtim.tv_sec) {
    state.SkipWithError("an unchanged tree rewrote the file");
  }
  state.counters["bytesWritten"] = 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * before.st_size);
}
BENCHMARK(BM_VmFileReadMapAndUnchangedWrite)->Unit(benchmark::kMicrosecond);

// Baseline: read the same bytes and copy them.
void BM_ReadAndCopyBytes(benchmark::State &state) {
  TempDirectory dir;
  std::string path = dir.Path("bench.vmx");
  std::ofstream(path) << ThousandKeyFile();
  size_t size = 0;
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string bytes = ss.str();
    std::string copy(bytes);
    size = copy.size();
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReadAndCopyBytes)->Unit(benchmark::kMicrosecond);

void BM_FrontEndLockAndUnlock(benchmark::State &state) {
  TempDirectory dir;
  std::string path = dir.Path("locked.vmx");
  std::ofstream(path) << "x = \"1\"\n";
  for (auto _ : state) {
    if (VmdbVmCfgLockFile(path.c_str(), false) != 1) state.SkipWithError("lock failed");
    if (!VmdbVmCfgUnlockFile(path.c_str(), false)) state.SkipWithError("unlock failed");
  }
}
BENCHMARK(BM_FrontEndLockAndUnlock);

// Baseline: create a file exclusively and remove it.
void BM_CreateExclusiveAndUnlink(benchmark::State &state) {
  TempDirectory dir;
  std::string path = dir.Path("excl");
  for (auto _ : state) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) state.SkipWithError("create failed");
    close(fd);
    unlink(path.c_str());
  }
}
BENCHMARK(BM_CreateExclusiveAndUnlink);

}  // namespace

BENCH_RATIO("BM_VmFileReadMapAndUnchangedWrite", "BM_ReadAndCopyBytes");
BENCH_RATIO("BM_FrontEndLockAndUnlock", "BM_CreateExclusiveAndUnlink");
