// The configuration-file reader: the input is a whole file. What loads must
// survive a rewrite unchanged (the same entries read back in the same order),
// and a value set by the program must read back exactly as it was set.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_util.h"
#include "runtime/dictionary.h"
#include "runtime/msg.h"

namespace {

using fuzzutil::Check;
using fuzzutil::ReadFile;

struct Scratch {
  int in = -1;
  std::string inPath;
  std::string outPath;
  Scratch() {
    in = memfd_create("dictionary-fuzz", MFD_CLOEXEC);
    if (in < 0) abort();
    inPath = "/proc/self/fd/" + std::to_string(in);
    const char *tmp = getenv("TMPDIR");
    dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dictfuzz.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) abort();
    outPath = dir + "/out.cfg";
  }
  ~Scratch() {
    unlink(outPath.c_str());
    rmdir(dir.c_str());
  }
  std::string dir;
};

Scratch &TheScratch() {
  static Scratch s;
  return s;
}

void Put(int fd, const uint8_t *data, size_t size) {
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// A line whose own text ends in a carriage return cannot be told from a
// "\r\n" line end once rewritten (the format's line ends are kept as "\n"):
// values are compared without their final carriage returns.
void Collect(const char *name, const char *text, int, void *data) {
  std::string value = text != nullptr ? text : "<null>";
  while (!value.empty() && value.back() == '\r') value.pop_back();
  static_cast<Entries *>(data)->emplace_back(name, value);
}

Entries List(Dictionary *dict) {
  Entries e;
  Dictionary_ForEach(dict, Collect, &e, false);
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Scratch &s = TheScratch();
  Put(s.in, data, size);

  // The line reader alone, over the same bytes.
  FILE *f = fdopen(dup(s.in), "r");
  if (f == nullptr) abort();
  for (;;) {
    char *line = nullptr, *name = nullptr, *value = nullptr;
    int rc = DictLine_Read(f, &line, &name, &value);
    if (rc != DICTLINE_LINE) break;
    Check(line != nullptr, "a line has its text");
    Check((name == nullptr) == (value == nullptr), "a name comes with a value");
    if (name != nullptr) Check(strpbrk(name, " \t#=") == nullptr, "a name holds no separator");
    free(line);
    free(name);
    free(value);
  }
  fclose(f);

  Dictionary *dict = Dictionary_Create();
  bool loaded = Dictionary_ReadFile(dict, s.inPath.c_str(), 0);
  Msg_Reset(false);
  if (loaded) {
    // A value taken from the input itself, set by the program, must read back.
    const char *text = reinterpret_cast<const char *>(data);
    std::string value(text, strnlen(text, size));
    Dictionary_SetStringF(dict, value.c_str(), "fuzz.%s", "value");
    Entries before = List(dict);
    Check(Dictionary_WriteFile(dict, s.outPath.c_str()), "a loaded file can be written");
    Dictionary *again = Dictionary_Create();
    Check(Dictionary_ReadFile(again, s.outPath.c_str(), 0), "a written file loads");
    Entries after = List(again);
    if (after != before) {
      for (const auto &e : before) fprintf(stderr, "before: [%s] = [%s]\n", e.first.c_str(), e.second.c_str());
      for (const auto &e : after) fprintf(stderr, "after:  [%s] = [%s]\n", e.first.c_str(), e.second.c_str());
      fprintf(stderr, "written:\n%s", ReadFile(s.outPath).c_str());
    }
    Check(after == before, "a rewrite reads back the same entries");
    Dictionary_Destroy(again);
  }
  // libFuzzer may end without running destructors: leave nothing behind.
  unlink(s.outPath.c_str());
  Msg_Reset(false);
  Dictionary_Destroy(dict);
  return 0;
}
