/*
 * Backs the partition and wiper tests with fakes held in one process-wide state, gFake.
 * FakeFileSystem resets that state, then routes file writes through CountingWrite and space
 * queries through FakeSpace. Each write really lands in its file and raises the count, and the
 * next query subtracts that count from the configured free bytes, so a filling loop sees space run
 * out. Because the state is shared, only one FakeFileSystem can be live at a time.
 */
#include "partition_fixture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "runtime/fileio.h"
#include "toolbox/partition.h"
#include "toolbox/wiper.h"

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "tbpart.XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  // mkdtemp rewrites the X characters in place and needs a terminating zero, hence the writable
  // copy.
  buf.push_back(0);
  if (mkdtemp(buf.data()) == nullptr) abort();
  path_ = buf.data();
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string ScratchDir::Write(const std::string &name, const std::string &bytes) const {
  std::string path = path_ + "/" + name;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string ReadFileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> ScratchDir::List() const {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename());
  return names;
}

namespace {

bool FakeProbe(const char *device, PartitionDeviceInfo *info) {
  struct Row {
    const char *prefix;
    bool isBlock;
    uint32_t major;
  };
  static const Row kRows[] = {
      {"/dev/hdc", true, 22}, {"/dev/hda", true, 3},    {"/dev/sd", true, 8},
      {"/dev/loop", true, 7}, {"/dev/nvme", true, 259}, {"/dev/tty", false, 4},
  };
  // The first matching prefix wins, so "/dev/sdb1" matches "/dev/sd" and reports major 8. An
  // unknown name returns false and leaves *info untouched.
  for (const Row &row : kRows) {
    if (strncmp(device, row.prefix, strlen(row.prefix)) == 0) {
      info->isBlock = row.isBlock;
      info->major = row.major;
      return true;
    }
  }
  return false;
}

struct FakeState {
  uint64_t total = 0;
  uint64_t free = 0;
  uint64_t written = 0;
  bool failWrites = false;
  bool failStat = false;
  bool zeroBlocks = false;
} gFake;

ssize_t CountingWrite(int fd, const void *buf, size_t size) {
  if (gFake.failWrites) {
    errno = ENOSPC;
    return -1;
  }
  ssize_t n = ::write(fd, buf, size);
  // Counts the bytes the kernel accepted, so a short write shrinks the free space by just that
  // much.
  if (n > 0) gFake.written += static_cast<uint64_t>(n);
  return n;
}

bool FakeSpace(const char *, WiperSpace *space) {
  if (gFake.failStat) return false;
  constexpr uint64_t kBlock = 4096;
  // Clamped at zero because the subtraction is unsigned. With 10000 bytes free and 3000 written,
  // 7000 are left, which rounds down to one block of 4096.
  uint64_t left = gFake.free > gFake.written ? gFake.free - gFake.written : 0;
  space->blockSize = kBlock;
  space->blocks = gFake.zeroBlocks ? 0 : gFake.total / kBlock;
  space->freeBlocks = left / kBlock;
  space->availBlocks = left / kBlock;
  return true;
}

}  // namespace

FakeDevices::FakeDevices() { PartitionSetDeviceProbe(FakeProbe); }
FakeDevices::~FakeDevices() { PartitionSetDeviceProbe(nullptr); }

FakeFileSystem::FakeFileSystem(uint64_t totalBytes, uint64_t freeBytes) {
  gFake = FakeState{};
  gFake.total = totalBytes;
  gFake.free = freeBytes;
  FileIOPlatform platform{};
  platform.write = CountingWrite;
  FileIOSetPlatform(&platform);
  WiperSetSpaceProvider(FakeSpace);
}

FakeFileSystem::~FakeFileSystem() {
  FileIOSetPlatform(nullptr);
  WiperSetSpaceProvider(nullptr);
  WiperSetFileLimits(0, 0);
  gFake = FakeState{};
}

uint64_t FakeFileSystem::written() { return gFake.written; }
void FakeFileSystem::FailWrites(bool fail) { gFake.failWrites = fail; }
void FakeFileSystem::FailStat(bool fail) { gFake.failStat = fail; }
void FakeFileSystem::ZeroBlocks(bool zero) { gFake.zeroBlocks = zero; }

std::vector<std::string> OpenWiperFiles(const std::string &dir) {
  std::vector<std::string> targets;
  for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(entry.path(), ec);
    if (ec) continue;
    std::string text = target.string();
    // rfind with position 0 is a prefix test, so a trailing " (deleted)" in the link text does not
    // matter. The second form covers a path joined with a doubled slash.
    if (text.rfind(dir + "/wiper", 0) == 0 || text.rfind(dir + "//wiper", 0) == 0) {
      targets.push_back(text);
    }
  }
  return targets;
}
