// Checking the command-line values of the test programs under tools/: a
// number is a number and nothing after it, a descriptor is open, a file can
// be read. Each program says what it refused and exits non-zero instead of
// taking a typo for 0 or for an empty file. Process plumbing only, like
// peerspawn.h: no wire format and nothing of lib/.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

// The value of the option at argv[*i]: the next word, *i moved onto it.
// With no word left, "" and *missing set, for the caller to refuse once it
// has recognised the option.
inline std::string ToolArgs_Next(int argc, char **argv, int *i, bool *missing) {
  if (*i + 1 >= argc) {
    *missing = true;
    return "";
  }
  return argv[++*i];
}

// A whole decimal integer in [lo, hi] (an optional sign, digits, nothing
// else).
inline bool ToolArgs_Int(const std::string &text, long lo, long hi, long *out) {
  if (text.empty()) return false;
  char *end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

inline bool ToolArgs_Int(const std::string &text, long lo, long hi, int *out) {
  long v = 0;
  if (!ToolArgs_Int(text, lo, hi, &v)) return false;
  *out = static_cast<int>(v);
  return true;
}

// A whole number in [lo, hi], decimal or 0x hexadecimal (an optional sign,
// nothing before or after it): a script's values and a control line's.
inline bool ToolArgs_Number(const std::string &text, long long lo, long long hi, long long *out) {
  if (text.empty() || isspace(static_cast<unsigned char>(text[0]))) return false;
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A descriptor number that this process holds open.
inline bool ToolArgs_Fd(const std::string &text, int *fd) {
  return ToolArgs_Int(text, 0, INT_MAX, fd) && fcntl(*fd, F_GETFL) != -1;
}

// "MAJOR.MINOR", both whole numbers.
inline bool ToolArgs_Version(const std::string &text, int *major, int *minor) {
  size_t dot = text.find('.');
  return dot != std::string::npos && ToolArgs_Int(text.substr(0, dot), 0, 32767, major) &&
         ToolArgs_Int(text.substr(dot + 1), 0, 32767, minor);
}

// A file this process can open for reading.
inline bool ToolArgs_Readable(const std::string &path) {
  std::ifstream in(path);
  return static_cast<bool>(in);
}
