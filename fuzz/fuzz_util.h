// Small helpers the fuzz targets share: breaking an invariant ends the run
// with a message, reading a scratch file back whole, and loading the lines
// of a configuration text into a dictionary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "runtime/dictionary.h"

namespace fuzzutil {

inline void Check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
  }
}

// The whole file, or "" when it cannot be opened.
inline std::string ReadFile(const std::string &path) {
  std::string text;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
  }
  return text;
}

// A line a target takes for itself instead of the dictionary: true when
// it did.
typedef std::function<bool(const char *name, const char *value)> DictLineTaker;

// Sets every "name = value" line read from in into dict, up to the end or
// the first line the reader refuses; a line that take (when given) takes is
// left out.
inline void LoadDictLines(FILE *in, Dictionary *dict, const DictLineTaker &take = nullptr) {
  for (;;) {
    char *line = nullptr;
    char *name = nullptr;
    char *value = nullptr;
    int r = DictLine_Read(in, &line, &name, &value);
    if (r == DICTLINE_LINE && name != nullptr && !(take && take(name, value))) {
      Dictionary_SetAnyF(dict, value, "%s", name);
    }
    free(line);
    free(name);
    free(value);
    if (r != DICTLINE_LINE) break;
  }
}

// A new dictionary holding the lines of the bytes, or null when they
// cannot be read as a stream.
inline Dictionary *DictFromBytes(const uint8_t *data, size_t size,
                                 const DictLineTaker &take = nullptr) {
  FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "r");
  if (in == nullptr) return nullptr;
  Dictionary *dict = Dictionary_Create();
  LoadDictLines(in, dict, take);
  fclose(in);
  return dict;
}

}  // namespace fuzzutil
