// A private temporary directory for one test, removed with everything in it
// when the test ends, and the small file helpers the suites share.
#pragma once

#include <cstddef>
#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string Path(const std::string &name) const { return path_ + "/" + name; }
  // Writes bytes to name inside the directory (creating parent folders) and returns its path.
  std::string Write(const std::string &name, const std::string &bytes) const;

 private:
  std::string path_;
};

std::string ReadFileBytes(const std::string &path);
// Replaces the file's contents (creating parent folders); false when it could not be written.
bool WriteFileBytes(const std::string &path, const std::string &bytes);
bool PathExists(const std::string &path);
size_t CountOccurrences(const std::string &text, const std::string &needle);

// Points every preference file into dir (the user's own file holding
// userLines) and loads them; false when the load fails.
bool LoadPreferencesIn(const TempDir &dir, const std::string &userLines);
