// The index of built-in files: the bucket function, lookups through shared
// buckets and hidden names, the generated table against the script sources,
// and the build step that generates it.
#include "toolbox/builtinfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Binary mode keeps the bytes as stored. A path that cannot be opened yields an empty string and
// no error, so callers notice it only through a later comparison.
std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(BuiltinFile, HashBuckets) {
  struct {
    const char *name;
    int bucket;
  } const cases[] = {
      {"", 0},
      {"a", 12},
      {"ab", 47},
      {"\xff", 1},  // bytes count as signed chars: -1, whose magnitude is 1
      {"toolbox.tcl", 43},
      {"rpcTcl.tcl", 40},
      {"icon.gif", 69},
      {"lib/progress_bar.tcl", 62},
  };
  for (const auto &c : cases) EXPECT_EQ(Et_HashName(c.name), c.bucket) << c.name;
}

// The newest record for a name wins, and neither a bucket neighbour nor a mere prefix may match.
TEST(BuiltinFile, SharedBucketsAndHiddenNames) {
  // "wiper.tcl" and "wiperUtcl" differ in one byte and share bucket 1.
  ASSERT_EQ(Et_HashName("wiper.tcl"), Et_HashName("wiperUtcl"));
  // The index hands back the very pointers it was given, and the test never takes its entries out
  // again. The arrays are therefore static, so the pointers stay valid after the test returns.
  static const char kWiper[] = "wiper script";
  static const char kOther[] = "other";
  static const char kNewer[] = "newer";
  Et_AddBuiltinFile("wiperUtcl", kOther, 5);
  Et_AddBuiltinFile("wiper.tcl", kWiper, 12);
  int size = -1;
  // Compares addresses, not text: the lookup must return the registered array itself.
  EXPECT_EQ(Et_FindBuiltinFile("wiper.tcl", 0, &size), kWiper);
  EXPECT_EQ(size, 12);
  EXPECT_EQ(Et_FindBuiltinFile("wiperUtcl", 0, nullptr), kOther);
  // A full name comparison is needed here. One missing last byte, or a V in place of the U, must
  // give null.
  EXPECT_EQ(Et_FindBuiltinFile("wiper.tc", 0, &size), nullptr);
  EXPECT_EQ(Et_FindBuiltinFile("wiperVtcl", 0, &size), nullptr);

  // Registering a name again hides the older record and leaves the other name in the bucket
  // reachable.
  Et_AddBuiltinFile("wiper.tcl", kNewer, 5);
  EXPECT_EQ(Et_FindBuiltinFile("wiper.tcl", 0, &size), kNewer);
  EXPECT_EQ(Et_FindBuiltinFile("wiperUtcl", 0, nullptr), kOther);
}

TEST(BuiltinFile, GeneratedTableHoldsTheScriptSources) {
  Et_IndexBuiltinFiles();
  Et_IndexBuiltinFiles();  // a second call must not link records onto themselves
  int rows = 0;
  // The row with a null name ends the table, so the loop needs no count.
  for (const BuiltinFile *file = Et_BuiltinFileTable; file->name != nullptr; file++, rows++) {
    std::string disk = ReadAll(std::string(PELLOR_SOURCE_DIR) + "/toolbox/scripts/" + file->name);
    int size = -1;
    const char *data = Et_FindBuiltinFile(file->name, 0, &size);
    ASSERT_EQ(data, file->data) << file->name;
    ASSERT_EQ(size, static_cast<int>(disk.size())) << file->name;
    EXPECT_EQ(std::string(data, static_cast<size_t>(size)), disk) << file->name;
    // A zero byte follows the data without being counted in the size, so a script can also be read
    // as a C string.
    EXPECT_EQ(data[size], '\0');
    EXPECT_EQ(file->flag, 0u);
  }
  // This is an upper bound. A table with a fourteenth row needs the number raised.
  EXPECT_LE(rows, 13);
}

TEST(BuiltinFile, BuildStepWritesTheFilesInTableOrder) {
  char dirTemplate[] = "/tmp/builtintable.XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate;
  ASSERT_EQ(system(("mkdir -p " + dir + "/scripts/lib").c_str()), 0);
  {
    // The explicit length of 5 keeps the zero byte and the 0xff after it. A plain literal would
    // stop at "GIF".
    std::ofstream(dir + "/scripts/icon.gif", std::ios::binary) << std::string("GIF\0\xff", 5);
    std::ofstream(dir + "/scripts/toolbox.tcl", std::ios::binary) << "ab";
    std::ofstream(dir + "/scripts/lib/tabs.tcl", std::ios::binary) << "";
    // The build step must take names from its own list, not from whatever lies in the directory.
    std::ofstream(dir + "/scripts/stray.tcl", std::ios::binary) << "not built in";
  }
  std::string command = std::string("cmake -DSCRIPT_DIR=") + dir + "/scripts -DOUTPUT=" + dir +
                        "/table.cpp -P " + PELLOR_SOURCE_DIR + "/toolbox/builtintable.cmake";
  ASSERT_EQ(system(command.c_str()), 0);
  std::string table = ReadAll(dir + "/table.cpp");
  // The rows show the list's order, not the alphabet's, where icon.gif would come first. The empty
  // tabs.tcl still gets a row, with size 0.
  size_t toolbox = table.find("{\"toolbox.tcl\", reinterpret_cast<const char *>(kFile0), 2, 0, nullptr}");
  size_t tabs = table.find("{\"lib/tabs.tcl\", reinterpret_cast<const char *>(kFile1), 0, 0, nullptr}");
  size_t icon = table.find("{\"icon.gif\", reinterpret_cast<const char *>(kFile2), 5, 0, nullptr}");
  ASSERT_NE(toolbox, std::string::npos) << table;
  ASSERT_NE(tabs, std::string::npos) << table;
  ASSERT_NE(icon, std::string::npos) << table;
  EXPECT_LT(toolbox, tabs);
  EXPECT_LT(tabs, icon);
  // Five bytes of the file and then the added terminator, which the row's size of 5 leaves out.
  EXPECT_NE(table.find("0x47,0x49,0x46,0x00,0xff,0x00}"), std::string::npos);
  EXPECT_NE(table.find("{nullptr, nullptr, 0, 0, nullptr}"), std::string::npos);
  EXPECT_EQ(table.find("stray"), std::string::npos);
  ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
