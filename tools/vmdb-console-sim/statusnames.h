// The names of the database's result codes, as a console tells a person
// why tessel refused something: a STATUS section's code, a command's
// errCode and a request's error id are these numbers. The names are the
// protocol's table of codes, shared with the library as data.
#pragma once

#include <cstdlib>
#include <string>

#include "vmdb/vmdbresulttexts.h"

namespace consolesim {

// "CODE (NAME)", or "CODE (no code the console knows)"; text that is no
// number is given back as it is.
inline std::string StatusWithName(const std::string &code) {
  char *end = nullptr;
  long n = code.empty() ? 0 : strtol(code.c_str(), &end, 10);
  if (code.empty() || *end != '\0') return code.empty() ? "no code" : "\"" + code + "\"";
  const char *name = nullptr;
  constexpr long kErrors = sizeof kVmdbErrorTexts / sizeof *kVmdbErrorTexts;
  constexpr long kSuccesses = sizeof kVmdbSuccessTexts / sizeof *kVmdbSuccessTexts;
  if (n >= 0 && n < kSuccesses) name = kVmdbSuccessTexts[n];
  if (n < 0 && n > -kErrors) name = kVmdbErrorTexts[-n];
  return name != nullptr ? code + " (" + name + ")" : code + " (no code the console knows)";
}

inline std::string StatusWithName(int code) { return StatusWithName(std::to_string(code)); }

}  // namespace consolesim
