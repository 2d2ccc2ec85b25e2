// The listing filter against the plain recursive reading of its rules on
// random names and patterns: both must agree wherever the recursion is
// affordable. The first byte picks the split between name and pattern and
// whether the bytes are taken as they are or mapped onto a small alphabet
// of letters, '.', '?' and '*' (so that matches are common).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "tessel/filter.h"

namespace {

// The rules read literally: a star tries every place where a character
// remains, and an empty rest of pattern then accepts.
bool Reference(const char *name, const char *pattern) {
  if (*pattern == '\0') return *name == '\0';
  if (*pattern == '*') {
    for (const char *n = name; *n != '\0'; n++) {
      if (pattern[1] == '\0' || Reference(n, pattern + 1)) return true;
    }
    return false;
  }
  if (*name == '\0') return false;
  if (*pattern != '?' && *pattern != *name) return false;
  return Reference(name + 1, pattern + 1);
}

// Beyond these the recursion's splits get too many to try per input.
constexpr size_t kMaxName = 14;
constexpr size_t kMaxPattern = 8;

std::string Text(const uint8_t *data, size_t size, bool mapped) {
  static const char kAlphabet[] = "ab.?*";
  std::string s;
  for (size_t i = 0; i < size; i++) {
    char c = mapped ? kAlphabet[data[i] % 5] : static_cast<char>(data[i]);
    if (c == '\0') break;
    s += c;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  bool mapped = (data[0] & 0x80) == 0;
  size_t split = (data[0] & 0x7f) % size;
  std::string name = Text(data + 1, split, mapped);
  std::string pattern = Text(data + 1 + split, size - 1 - split, mapped);

  bool got = TesselMatchFilter(name.c_str(), pattern.c_str());
  if (pattern.empty()) {
    fuzzutil::Check(got, "an empty pattern takes every name");
  } else if (name.size() <= kMaxName && pattern.size() <= kMaxPattern) {
    fuzzutil::Check(got == Reference(name.c_str(), pattern.c_str()),
                    "matcher and reference disagree");
  }
  // Every name without wildcards of its own passes itself as a pattern.
  if (name.find_first_of("*?") == std::string::npos && !name.empty()) {
    fuzzutil::Check(TesselMatchFilter(name.c_str(), name.c_str()), "a name passes itself");
  }
  return 0;
}
