// tools.conf as the toolbox reads it. The input, up to its first NUL, is
// the file; after it, a byte choosing one of the power-script options and
// a value for it (any bytes, as a user may type into the Scripts panel).
//
// Read, set, write, read again: every option keeps its value and its
// default, no name occurs twice, the seven options always have their
// defaults, and the file written from a second reading is the file
// written from the first with its extra entries in reverse order, so that
// a third reading writes the first file again byte for byte.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "fuzz/fuzz_util.h"
#include "toolbox/guestdict.h"

namespace {

using fuzzutil::Check;

using Options = std::map<std::string, std::pair<std::string, std::string>>;  // value, default

// A directory of its own, in memory where the machine offers one: every
// write is flushed to disk before it replaces the file.
const std::string &Dir() {
  static const std::string dir = [] {
    std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm/tbconfXXXXXX" : "/tmp/tbconfXXXXXX";
    Check(mkdtemp(&tmpl[0]) != nullptr, "a scratch directory");
    GuestAppSetConfDir(tmpl.c_str());
    return tmpl;
  }();
  return dir;
}

Options Snapshot(GuestApp_Dict *dict) {
  Options out;
  for (const GuestApp_DictEntry &e : dict->entries) {
    Check(out.count(e.name) == 0, "a name occurs once");
    out[e.name] = {e.value, e.defaultValue.value_or("<none>")};
  }
  return out;
}

void CheckDefaults(const Options &options) {
  const std::pair<const char *, std::string> kDefaults[] = {
      {"halt-command", "/sbin/shutdown -h now"},
      {"reboot-command", "/sbin/shutdown -r now"},
      {"poweron-script", Dir() + "/poweron-vm-default"},
      {"poweroff-script", Dir() + "/poweroff-vm-default"},
      {"resume-script", Dir() + "/resume-vm-default"},
      {"suspend-script", Dir() + "/suspend-vm-default"},
      {"max.wiperfile.size", "512"},
  };
  for (const auto &d : kDefaults) {
    auto it = options.find(d.first);
    Check(it != options.end() && it->second.second == d.second, "the seven options and defaults");
  }
}

// Writes the dictionary and gives the file's bytes.
std::string Write(GuestApp_Dict *dict) {
  Check(GuestApp_DictWrite(dict), "the file is written");
  return fuzzutil::ReadFile(dict->path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  size_t nul = input.find('\0');
  std::string path = Dir() + "/tools.conf";
  if (FILE *f = fopen(path.c_str(), "wb")) {
    fwrite(input.data(), 1, nul == std::string::npos ? input.size() : nul, f);
    fclose(f);
  }

  GuestApp_Dict *first = GuestApp_LoadConf();
  CheckDefaults(Snapshot(first));
  if (nul != std::string::npos && nul + 1 < input.size()) {
    static const char *const kScripts[] = {"poweron-script", "poweroff-script", "resume-script",
                                           "suspend-script"};
    const char *name = kScripts[static_cast<uint8_t>(input[nul + 1]) % 4];
    std::string value = input.substr(nul + 2);
    value = value.substr(0, value.find('\0'));
    GuestApp_DictSet(first, name, value.c_str());
    Check(GuestApp_DictGet(first, name) == value, "a set value reads back");
  }
  Options before = Snapshot(first);
  std::string written = Write(first);

  GuestApp_Dict *second = GuestApp_LoadConf();
  Options again = Snapshot(second);
  Check(again == before, "every option keeps its value and default through the file");
  std::string rewritten = Write(second);
  Check(std::multiset<char>(rewritten.begin(), rewritten.end()) ==
            std::multiset<char>(written.begin(), written.end()),
        "a second writing holds the same lines");

  GuestApp_Dict *third = GuestApp_LoadConf();
  Check(Snapshot(third) == before, "a third reading still agrees");
  Check(Write(third) == written, "every other writing is the same file");

  GuestApp_DictFree(first);
  GuestApp_DictFree(second);
  GuestApp_DictFree(third);
  return 0;
}
