/*
 * Gives each test a uniquely named directory that is deleted with its contents, plus helpers to
 * read, write and probe files and to load preferences from such a directory. Failures to create
 * the directory throw, while cleanup ignores errors, as it runs in a destructor.
 */
#include "support/tempdir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "runtime/preference.h"

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pellortest.XXXXXX";
  // mkdtemp replaces the X's in place, so templ holds the real name afterwards. An empty TMPDIR
  // counts as unset.
  if (mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = templ;
}

TempDir::~TempDir() {
  // Tests may leave read-only folders behind; give the owner access back first.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The chmod comes before the increment that descends into the folder. Links are skipped
    // because chmod follows them and would change a target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      chmod(it->path().c_str(), 0700);
    }
  }
  chmod(path_.c_str(), 0700);
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string &name, const std::string &bytes) const {
  std::string p = Path(name);
  WriteFileBytes(p, bytes);
  return p;
}

std::string ReadFileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, just like an empty file.
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteFileBytes(const std::string &path, const std::string &bytes) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing flushes the last bytes, so an error there still shows in fail().
  out.close();
  return !out.fail();
}

bool PathExists(const std::string &path) {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

bool LoadPreferencesIn(const TempDir &dir, const std::string &userLines) {
  PreferencePaths paths;
  paths.hostConfig = dir.Path("host-config");
  paths.consoleHostConfig = dir.Path("console-host-config");
  paths.userConfig = dir.Path("user-config");
  paths.userPreferences = dir.Path("preferences");
  paths.defaultLibdir = dir.Path("lib");
  WriteFileBytes(paths.userPreferences, userLines);
  PreferenceSetPaths(paths);
  Preference_AllocStateNoTimer();
  return Preference_LoadAll();
}

size_t CountOccurrences(const std::string &text, const std::string &needle) {
  size_t n = 0;
  // Moving on by one character counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}
