// Checking the command-line values and scripts of the test programs under
// tools/: a number is a number and nothing after it, a descriptor is open,
// a file can be read, a script has lines of a bounded length. Each program
// says what it refused (shown fit for a terminal) and exits non-zero
// instead of taking a typo for 0 or a directory for an empty file.
// Process plumbing only, like peerspawn.h: no wire format and nothing of
// lib/.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
// else: the word's whole length, so that a NUL inside it ends no number).
inline bool ToolArgs_Int(const std::string &text, long lo, long hi, long *out) {
  if (text.empty()) return false;
  char *end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size() || v < lo || v > hi) return false;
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
// nothing before or after it): a script's values and a control line's. A
// leading zero is only a zero: "010" is ten, as a person writing it means.
inline bool ToolArgs_Number(const std::string &text, long long lo, long long hi, long long *out) {
  bool negative = !text.empty() && text[0] == '-';
  size_t at = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  int base = 10;
  if (text.compare(at, 2, "0x") == 0 || text.compare(at, 2, "0X") == 0) {
    base = 16;
    at += 2;
  }
  // Digits only: strtoull itself would take blanks, a sign or a "0x" here.
  if (at == text.size()) return false;
  for (size_t k = at; k < text.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(text[k]);
    if (base == 16 ? !isxdigit(c) : !isdigit(c)) return false;
  }
  errno = 0;
  unsigned long long magnitude = strtoull(text.c_str() + at, nullptr, base);
  if (errno != 0) return false;
  constexpr unsigned long long kMax = LLONG_MAX;
  if (magnitude > kMax + (negative ? 1 : 0)) return false;
  long long v = !negative ? static_cast<long long>(magnitude)
                : magnitude == 0 ? 0
                                 : -static_cast<long long>(magnitude - 1) - 1;
  if (v < lo || v > hi) return false;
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

// A file this process can open for reading: not a directory, which opens
// but reads as nothing. False with errno saying why.
inline bool ToolArgs_Readable(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  close(fd);
  if (dir) errno = EISDIR;
  return !dir;
}

// A real number (strtod's forms, no blank before it), the word's whole
// length.
inline bool ToolArgs_Real(const std::string &text, double *out) {
  if (text.empty() || isspace(static_cast<unsigned char>(text[0]))) return false;
  char *end = nullptr;
  errno = 0;
  double v = strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  *out = v;
  return true;
}

// The longest script line the programs take: anything longer is no script
// (a device such as /dev/zero, a binary file), and reading it on would
// grow without end.
constexpr size_t kToolArgsMaxLine = 65536;

// Reads fd to its end, handing each chunk to take, which returns false,
// having said why, to stop. False when take stopped or a read failed.
template <typename Take>
bool ToolArgsReadEach(int fd, std::string *why, Take take) {
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return *why = std::string("cannot read it: ") + strerror(errno), false;
    if (n == 0) return true;
    if (!take(buf, static_cast<size_t>(n))) return false;
  }
}

// The lines of a script, from path or, when path is null, standard input.
// False, with *why ("cannot read it: Is a directory", "line 3 is longer than
// 65536 bytes"), when it cannot be read to its end or a line is too long.
inline bool ToolArgs_ReadLines(const char *path, std::vector<std::string> *lines,
                               std::string *why) {
  int fd = path == nullptr ? 0 : open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return *why = std::string("cannot read it: ") + strerror(errno), false;
  std::string line;
  bool ok = ToolArgsReadEach(fd, why, [&](const char *buf, size_t n) {
    for (size_t k = 0; k < n; ++k) {
      if (buf[k] == '\n') {
        lines->push_back(line);
        line.clear();
        continue;
      }
      if (line.size() == kToolArgsMaxLine) {
        *why = "line " + std::to_string(lines->size() + 1) + " is longer than " +
               std::to_string(kToolArgsMaxLine) + " bytes";
        return false;
      }
      line += buf[k];
    }
    return true;
  });
  if (ok && !line.empty()) lines->push_back(line);
  if (path != nullptr) close(fd);
  return ok;
}

// The longest file compared or read whole (a golden transcript): a device
// or a runaway file is refused at this bound instead of filling memory.
constexpr size_t kToolArgsMaxFile = 16u << 20;

// The bytes of a file, at most max of them. False, with *why ("cannot
// read it: No such file or directory", "it is longer than 16777216
// bytes"), when it cannot be read to its end or holds more.
inline bool ToolArgs_ReadFile(const std::string &path, size_t max, std::string *bytes,
                              std::string *why) {
  if (!ToolArgs_Readable(path)) return *why = std::string("cannot read it: ") + strerror(errno), false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return *why = std::string("cannot read it: ") + strerror(errno), false;
  bytes->clear();
  bool ok = ToolArgsReadEach(fd, why, [&](const char *buf, size_t n) {
    if (bytes->size() + n > max) {
      *why = "it is longer than " + std::to_string(max) + " bytes";
      return false;
    }
    bytes->append(buf, n);
    return true;
  });
  close(fd);
  return ok;
}

// How much of a script line a message shows.
constexpr size_t kShownLine = 400;

// Text from a script or a command line, fit to be shown on a terminal:
// what is not printable written as \xNN, and a long text cut after max
// bytes with its length told, so that binary junk or a huge word in a
// mistake is neither sent raw to the terminal nor printed whole.
inline std::string ToolArgs_Shown(const std::string &text, size_t max = 80) {
  std::string out;
  size_t n = std::min(text.size(), max);
  for (size_t k = 0; k < n; ++k) {
    unsigned char c = static_cast<unsigned char>(text[k]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (n < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}
