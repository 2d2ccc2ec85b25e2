// Lock files: their lines are written by other processes and hosts. The
// first input byte picks the lock file the rest becomes (the write lock or
// the reader list); then a shared and an exclusive lock are taken and given
// back. A lock taken must be held by this process's line and be given back.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "runtime/filelock.h"
#include "runtime/msg.h"

namespace {

using fuzzutil::Check;

struct Scratch {
  std::string dir, path;
  Scratch() {
    const char *tmp = getenv("TMPDIR");
    dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/lockfuzz.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) abort();
    path = dir + "/data";
    Put(path, "payload");
  }
  ~Scratch() {
    Clean();
    rmdir(dir.c_str());
  }
  void Clean() const {
    for (const char *ext : {"", ".WRITELOCK", ".READLOCK", ".MULTILOCK", ".TMP"}) {
      unlink((path + ext).c_str());
    }
  }
  static void Put(const std::string &name, const std::string &bytes) {
    unlink(name.c_str());
    FILE *f = fopen(name.c_str(), "wb");
    if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
    fclose(f);
  }
  static std::string Get(const std::string &name) { return fuzzutil::ReadFile(name); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Scratch s;
  if (size == 0) return 0;
  s.Clean();
  Scratch::Put(s.path, "payload");
  std::string content(reinterpret_cast<const char *>(data) + 1, size - 1);
  Scratch::Put(s.path + ((data[0] & 1) != 0 ? ".READLOCK" : ".WRITELOCK"), content);

  char mine[32];
  snprintf(mine, sizeof mine, "%10d\n", static_cast<int>(getpid()));
  int shared = FileLock_Acquire(s.path.c_str(), true);
  Check(shared >= -1 && shared <= 1, "a result of -1, 0 or 1");
  if (shared == 1) {
    // Either listed as a reader, or the input named this very process as the
    // writer (a writer may read its own file without registering).
    if (Scratch::Get(s.path + ".READLOCK").find(mine) != std::string::npos) {
      Check(FileLock_Release(s.path.c_str(), true) == 1, "a shared lock is given back");
    } else {
      const std::string w = Scratch::Get(s.path + ".WRITELOCK");
      char *end = nullptr;
      long pid = strtol(w.c_str(), &end, 10);
      Check(pid == getpid() && (*end == '\0' || isspace(static_cast<unsigned char>(*end))),
            "a reader is listed, or is the writer");
    }
  }
  int exclusive = FileLock_Acquire(s.path.c_str(), false);
  Check(exclusive >= -1 && exclusive <= 1, "a result of -1, 0 or 1");
  if (exclusive == 1) {
    Check(Scratch::Get(s.path + ".WRITELOCK") == mine, "the write lock holds our line");
    Check(FileLock_Release(s.path.c_str(), false) == 1, "an exclusive lock is given back");
    struct stat gone;
    Check(stat((s.path + ".WRITELOCK").c_str(), &gone) != 0, "the write lock is gone");
  }
  struct stat st;
  Check(stat((s.path + ".MULTILOCK").c_str(), &st) != 0, "the guard lock is always given back");
  // libFuzzer may end without running destructors: leave nothing behind.
  s.Clean();
  Msg_Reset(false);
  return 0;
}
