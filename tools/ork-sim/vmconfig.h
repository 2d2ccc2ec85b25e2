// The simulated virtual machine's configuration: the entries of one
// configuration file (name = "value" lines, a byte in a value written as '|'
// and two hexadecimal digits), names matched without regard to case, a
// generation counter that every applied change set raises, the decoding of
// the packed change set a user interface sends, and the file written back
// with its comments and line order kept. Written from the file and wire
// formats alone; ork-sim's configuration answers read and write it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class SimVmConfig {
 public:
  // One entry of a packed change set; no value unsets the entry.
  struct Change {
    std::string name;
    std::optional<std::string> value;
  };

  // Reads the file; false when it cannot be read or a line is longer than
  // a script's (the entries stay empty).
  bool Load(const std::string &path);
  // The file's lines, read already.
  void LoadLines(const std::vector<std::string> &lines);
  std::optional<std::string> Get(const std::string &name) const;
  void Set(const std::string &name, const std::optional<std::string> &value);

  // Typed reads the way the file's values are meant: integers in base 0,
  // booleans by the usual words (an empty text is true).
  std::optional<int32_t> GetInt(const std::string &name) const;
  std::optional<bool> GetBool(const std::string &name) const;

  // Splits a packed change set: per entry the name and a zero byte, then a
  // zero byte, the value and a zero byte, or the byte 1 for no value.
  // False (and out untouched) when the bytes do not have that form.
  static bool Unpack(const std::string &blob, std::vector<Change> *out);
  // Applies the changes and raises the generation.
  void Apply(const std::vector<Change> &changes);

  // Writes the entries to path: the lines read kept, changed entries
  // rewritten, unset ones dropped, new ones appended.
  bool Save(const std::string &path) const;

  int32_t generation() const { return generation_; }

 private:
  struct Line {
    std::string text;  // as read; rewritten when the entry changed
    std::string name;  // empty: not an entry line
  };
  struct Entry {
    std::string name;  // as first written
    std::optional<std::string> value;
    bool changed = false;
  };
  Entry *Find(const std::string &name);
  const Entry *Find(const std::string &name) const;

  std::vector<Line> lines_;
  std::vector<Entry> entries_;
  int32_t generation_ = 1;
};
