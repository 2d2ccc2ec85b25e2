/*
 * Checks the ids that name hosts and virtual machines in the tree: sixteen hexadecimal digits made
 * from two strings. The tests build on each other: known vectors fix the hash itself, and the path
 * and configuration file tests then use that hash to work out what they expect. A configuration
 * file goes into the hash by its canonical path, or by the given one when it cannot be resolved.
 */
#include "vmcfg/vmdbvmcfgid.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/log_capture.h"
#include "support/tempdir.h"

namespace {

// Takes over the allocated id and frees it, so tests can compare plain strings. A null result
// becomes a visible marker.
std::string Hash(const char *first, const char *second) {
  char *id = VmdbVmCfg_HashStrings(first, second);
  std::string s = id != nullptr ? id : "<null>";
  free(id);
  return s;
}

TEST(VmdbVmCfgIdTest, Vectors) {
  // Expected ids computed independently (SHA-1 of the concatenation, first
  // eight digest bytes read little-endian).
  struct Case {
    // A null string counts as empty, and no separator goes between the two: "ab" with "c" and "a"
    // with "bc" share one id.
    const char *first;
    const char *second;
    const char *id;
  } cases[] = {
      {nullptr, nullptr, "0d4b6b5eeea339da"},
      {"", "", "0d4b6b5eeea339da"},
      {"abc", nullptr, "6a810647363e99a9"},
      {nullptr, "abc", "6a810647363e99a9"},
      {"ab", "c", "6a810647363e99a9"},
      {"a", "bc", "6a810647363e99a9"},
      {"/home/u/vms/win.cfg", "44 45 4c 4c 39 00 10 4e-80 31 b4 c0 4f 4b 4a 31",
       "4417cb29e0f4a451"},
      // A small number keeps its leading zeros.
      {"121881", nullptr, "000057ea2b3cbe34"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Hash(c.first, c.second), c.id) << (c.first ? c.first : "(null)");
    char buf[VMDBVMCFG_HASH_BUF_SIZE];
    // Filled with a non-zero byte first, so the loop below proves that the call itself cleared
    // everything after the sixteen digits.
    memset(buf, 'x', sizeof buf);
    VmdbVmCfgHashToBuffer(c.first, c.second, buf);
    EXPECT_STREQ(buf, c.id);
    for (size_t i = 16; i < sizeof buf; ++i) EXPECT_EQ(buf[i], '\0') << i;
  }
  EXPECT_NE(Hash("ab", "c"), Hash("c", "ab"));  // order matters
}

TEST(VmdbVmCfgIdTest, HostAndVmPaths) {
  char buf[VMDB_PATH_BUF_SIZE];
  const char *uuid = "44 45 4c 4c 39 00 10 4e-80 31 b4 c0 4f 4b 4a 31";
  EXPECT_EQ(VmdbVmCfg_HostPath(uuid, buf), 0);
  EXPECT_EQ(std::string(buf), "/host2/#" + Hash(uuid, nullptr) + "/");
  EXPECT_EQ(VmdbVmCfg_HostPath("", buf), 0);
  EXPECT_STREQ(buf, "/host2/#0d4b6b5eeea339da/");

  EXPECT_EQ(VmdbVmCfg_VmPath(nullptr, uuid, buf), VMDB_E_INVALID_ARG);
  TempDir dir;
  std::string cfg = dir.Write("vms/win.cfg", "config.version = \"8\"\n");
  char real[4096];
  // The temporary directory may itself lie behind a symbolic link, so the expected path is
  // resolved too.
  ASSERT_NE(realpath(cfg.c_str(), real), nullptr);
  EXPECT_EQ(VmdbVmCfg_VmPath(cfg.c_str(), uuid, buf), 0);
  EXPECT_EQ(std::string(buf), "/vm/#" + Hash(real, uuid) + "/");
}

TEST(VmdbVmCfgIdTest, ConfigFileIsHashedByItsCanonicalPath) {
  TempDir dir;
  std::string cfg = dir.Write("vms/win.cfg", "x\n");
  char real[4096];
  ASSERT_NE(realpath(cfg.c_str(), real), nullptr);
  std::string roundabout = dir.path() + "/vms/../vms/./win.cfg";
  ASSERT_EQ(symlink(cfg.c_str(), dir.Path("link.cfg").c_str()), 0);
  // The plain path, one with dot components and a symbolic link all lead to one file and must give
  // one id.
  for (const std::string &p : {cfg, roundabout, dir.Path("link.cfg")}) {
    char *id = VmdbVmCfg_HashConfigFile(p.c_str(), "u");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(std::string(id), Hash(real, "u")) << p;
    free(id);
  }
  EXPECT_EQ(VmdbVmCfg_HashConfigFile(nullptr, "u"), nullptr);
}

TEST(VmdbVmCfgIdTest, MissingFileIsHashedAsGiven) {
  TempDir dir;
  // "gone" does not exist, so the path cannot be resolved, and its ".." must reach the hash as
  // typed.
  std::string missing = dir.Path("gone/../x.cfg");
  LogCapture log;
  char *id = VmdbVmCfg_HashConfigFile(missing.c_str(), "u");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(std::string(id), Hash(missing.c_str(), "u"));
  free(id);
  EXPECT_TRUE(
      log.Contains("VmdbVmCfg_HashConfigFile: using input path in place of canonical path\n"))
      << log.Text();
}

}  // namespace
