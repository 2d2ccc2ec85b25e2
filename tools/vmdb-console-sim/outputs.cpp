// vmdb-console-sim's reading of a command's outputs, as a console shows
// what a utility command answered:
//   outputs ARRAY: prints every output value (op/OP/out/...) of the newest
//     command the console wrote into ARRAY ("$host/util/file/cmd/"), array
//     elements numbered #0, #1, ... in the order the bridge made them.
//   expect-output ARRAY REL VALUE: that command's output REL (numbered the
//     same way, e.g. item/#1/path) is VALUE.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "console.h"

namespace consolesim {
namespace {

// The newest command element the console made under array (##cN with the
// largest N) and its operation; false when there is none.
bool NewestCommand(const Console &c, const std::string &array, std::string *element,
                   std::string *op) {
  long best = -1;
  for (const auto &[path, value] : c.ValuesBelow(array + "##c")) {
    size_t slash = path.find('/', array.size());
    if (slash == std::string::npos || path.compare(slash, 5, "/op/") != 0 ||
        slash + 4 != path.size()) {
      continue;
    }
    long n = strtol(path.c_str() + array.size() + 3, nullptr, 10);
    if (n > best) {
      best = n;
      *element = path.substr(0, slash + 1);
      *op = value;
    }
  }
  return best >= 0;
}

// Array indexes are the database's counter in hexadecimal: shorter is
// older, then by text.
bool OlderIndex(const std::string &a, const std::string &b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The components of path after prefix ("item/#1a/path/" -> item, #1a, path).
std::vector<std::string> Components(const std::string &path, size_t from) {
  std::vector<std::string> out;
  while (from < path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  return out;
}

// The outputs below out/, relative to it, with each "#index" replaced by
// its rank among its siblings.
std::vector<std::pair<std::string, std::string>> Outputs(const Console &c, const std::string &out) {
  auto values = c.ValuesBelow(out);
  std::map<std::string, std::vector<std::string>> siblings;  // parent -> indexes
  for (const auto &[path, value] : values) {
    std::string parent;
    for (const std::string &part : Components(path, out.size())) {
      if (part[0] == '#') {
        auto &list = siblings[parent];
        if (std::find(list.begin(), list.end(), part) == list.end()) list.push_back(part);
      }
      parent += part + "/";
    }
  }
  for (auto &[parent, list] : siblings) std::sort(list.begin(), list.end(), OlderIndex);
  std::vector<std::pair<std::string, std::string>> result;
  for (const auto &[path, value] : values) {
    std::string parent, rel;
    for (const std::string &part : Components(path, out.size())) {
      if (part[0] == '#') {
        const auto &list = siblings[parent];
        rel += "#" + std::to_string(std::find(list.begin(), list.end(), part) - list.begin()) + "/";
      } else {
        rel += part + "/";
      }
      parent += part + "/";
    }
    result.emplace_back(rel, value);
  }
  std::sort(result.begin(), result.end());
  return result;
}

bool StepOutputs(Console &c, const std::vector<std::string> &args, const std::string &) {
  if (args.size() != 1) return false;
  std::string element, op;
  if (!NewestCommand(c, c.Expand(args[0]), &element, &op)) return false;
  for (const auto &[rel, value] : Outputs(c, element + "op/" + op + "/out/")) {
    printf("  console reads %s out/%s = \"%s\"\n", op.c_str(), rel.c_str(), value.c_str());
  }
  fflush(stdout);
  return true;
}

bool StepExpectOutput(Console &c, const std::vector<std::string> &args, const std::string &) {
  if (args.size() != 3) return false;
  std::string element, op;
  if (!NewestCommand(c, c.Expand(args[0]), &element, &op)) return false;
  std::string want = args[1];
  if (want.back() != '/') want += '/';
  for (const auto &[rel, value] : Outputs(c, element + "op/" + op + "/out/")) {
    if (rel == want) return value == args[2];
  }
  return false;
}

// The words of each step, checked before the script runs: exactly these,
// the first the command array's path.
template <size_t kCount>
std::string CheckCount(const std::vector<std::string> &args, size_t *word) {
  if (args.size() < kCount) return *word = args.size(), "missing words";
  if (args.size() > kCount) return *word = kCount, "one word too many";
  *word = 0;
  return WordPath(args[0]) ? "" : WantPath();
}

CONSOLESIM_STEP("outputs", "ARRAY",
                "print the outputs of the newest command written into ARRAY",
                CheckCount<1>, StepOutputs);
CONSOLESIM_STEP("expect-output", "ARRAY REL VALUE",
                "that command's output REL is VALUE",
                CheckCount<3>, StepExpectOutput);

}  // namespace
}  // namespace consolesim
