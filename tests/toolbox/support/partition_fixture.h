// Fixtures of the partition and wiper tests: a private directory, mount
// tables written into it, a device probe answering from a fixed table, and
// a fake file system whose free space shrinks by the bytes the wiper writes
// (counted at the file-I/O seam) and which can be made to fail. Nothing here
// looks at or writes to the machine's real file systems beyond the
// directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &path() const { return path_; }
  // Writes a file inside the directory and returns its path.
  std::string Write(const std::string &name, const std::string &bytes) const;
  // The names the directory lists.
  std::vector<std::string> List() const;

 private:
  std::string path_;
};

// Devices the fake probe knows: /dev/hda* (major 3), /dev/sd* (8),
// /dev/hdc* (22), /dev/loop* (7), /dev/nvme* (259), /dev/tty* (not a block
// device); any other name cannot be examined. Installs on construction and
// restores stat on destruction.
class FakeDevices {
 public:
  FakeDevices();
  ~FakeDevices();
};

// The free-space provider and write counter; restores both on destruction.
class FakeFileSystem {
 public:
  FakeFileSystem(uint64_t totalBytes, uint64_t freeBytes);
  ~FakeFileSystem();
  static uint64_t written();       // bytes the wiper wrote since construction
  static void FailWrites(bool fail);  // writes fail with ENOSPC
  static void FailStat(bool fail);    // the provider cannot examine the mount point
  static void ZeroBlocks(bool zero);  // the provider reports a file system of no blocks
};

// The bytes of a file ("" when it cannot be read).
std::string ReadFileBytes(const std::string &path);

// The targets of this process's open descriptors that are wiper files of
// the directory, e.g. "<dir>/wiper0 (deleted)".
std::vector<std::string> OpenWiperFiles(const std::string &dir);

constexpr uint64_t kMiB = 1024 * 1024;
