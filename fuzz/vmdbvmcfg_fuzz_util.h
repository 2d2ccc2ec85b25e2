// What the configuration mapping's fuzz targets share: splitting an input
// into configuration entries and tree changes, and the views of a
// configuration and of a database tree that their invariants compare.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_util.h"
#include "runtime/dictionary.h"
#include "vmdb/vmdb.h"

namespace vmcfgfuzz {

// One change a console might make to a tree read from the configuration:
// a line "@path = value" sets the node (relative to the tree's root) and
// "@-path = ..." unsets it; '%' in the path stands for '#', which a line's
// name cannot hold.
struct TreeChange {
  bool unset;
  std::string path;
  std::string value;
};

// Splits the bytes into the entries of a new dictionary (every line the
// reader takes, up to the first it refuses) and the tree changes.
inline Dictionary *Split(const uint8_t *data, size_t size, std::vector<TreeChange> *changes) {
  return fuzzutil::DictFromBytes(data, size, [changes](const char *name, const char *value) {
    if (name[0] != '@') return false;
    TreeChange c{name[1] == '-', name + (name[1] == '-' ? 2 : 1), value};
    for (char &ch : c.path) {
      if (ch == '%') ch = '#';
    }
    changes->push_back(c);
    return true;
  });
}

inline void Apply(VmdbCtx *ctx, const std::vector<TreeChange> &changes) {
  for (const TreeChange &c : changes) {
    if (c.unset) {
      Vmdb_Unset(ctx, c.path.c_str());
    } else {
      Vmdb_Set(ctx, c.path.c_str(), c.value.c_str());
    }
  }
}

// Every entry a configuration file would hold (defaulted entries left
// out), name and text, in order.
inline std::vector<std::pair<std::string, std::string>> Entries(Dictionary *dict) {
  std::vector<std::pair<std::string, std::string>> out;
  Dictionary_ForEach(
      dict,
      [](const char *name, const char *text, int, void *data) {
        static_cast<std::vector<std::pair<std::string, std::string>> *>(data)->emplace_back(
            name, text != nullptr ? text : "<null>");
      },
      &out, false);
  return out;
}

// The tree below path as "node=value" lines (branches of a one-of that its
// value does not select left out).
inline std::string Dump(VmdbCtx *ctx, const char *path) {
  std::string out;
  Vmdb_TreeWalk(
      ctx, path,
      [](VmdbCtx *c, const char *node, void *data) {
        char *value = nullptr;
        VmdbResult ret = Vmdb_GetAlloc(c, nullptr, node, &value);
        std::string *s = static_cast<std::string *>(data);
        *s += node;
        *s += ret < 0 ? "=<error>" : value != nullptr ? "=" + std::string(value) : "=<unset>";
        *s += '\n';
        free(value);
        return 0;
      },
      &out, 0);
  return out;
}

}  // namespace vmcfgfuzz
