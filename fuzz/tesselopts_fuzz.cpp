// tessel's command line is outside input: any argument list (the input
// split at zero bytes) is refused or parsed into option values whose -H
// descriptor is open, and the arguments that are not options are kept in
// their order.
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "tessel/entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using fuzzutil::Check;
  std::vector<std::string> words = {"tessel"};
  std::string cur;
  for (size_t i = 0; i < size && words.size() < 64; ++i) {
    if (data[i] == 0) {
      words.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  if (!cur.empty()) words.push_back(cur);
  std::vector<std::string> original = words;
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(words.size());

  TesselOptions opt;
  if (TesselParseOptionList(&argc, argv.data(), &opt) != TesselOptionError::None) return 0;
  Check(argc >= 1 && argc <= static_cast<int>(original.size()), "the count shrinks");
  Check(argv[argc] == nullptr, "the list stays terminated");
  Check(opt.ipcFd == -1 || fcntl(opt.ipcFd, F_GETFL) != -1, "-H names an open descriptor");
  // The remaining arguments are a subsequence of the original list.
  size_t at = 1;
  for (int i = 1; i < argc; ++i) {
    while (at < original.size() && original[at] != argv[i]) at++;
    Check(at < original.size(), "a kept argument was given");
    at++;
  }
  return 0;
}
