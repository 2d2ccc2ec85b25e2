// The change set the bridge sends in ORK_SetConfigChanges, packed by the
// library's Dictionary and unpacked by the simulator's own decoder: what
// goes in comes out, in order, with texts of any bytes; malformed packings
// are refused whole; and the simulator's file written back keeps comments,
// order and escapes as the library's reader reads them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/dictionary.h"
#include "support/tempdir.h"
#include "vmconfig.h"

namespace {

using Change = SimVmConfig::Change;

// Checks that the library's Dictionary and SimVmConfig agree on the packed bytes and on the text
// file. Packed turns a Dictionary into a byte string for Unpack, while the malformed cases give
// Unpack strings built by hand. The last test goes through files instead: SimVmConfig loads,
// applies changes and saves, then a new Dictionary reads the result. Packed bytes travel with
// their size, because the zero bytes inside them would cut a C string short.
std::string Packed(Dictionary *dict, bool changedOnly) {
  char *bytes = nullptr;
  size_t size = 0;
  if (changedOnly) {
    Dictionary_PackChanged(dict, &bytes, &size);
  } else {
    Dictionary_PackAll(dict, &bytes, &size);
  }
  // A null buffer must not reach the std::string constructor, so "" stands in for it.
  std::string out(bytes != nullptr ? bytes : "", size);
  free(bytes);
  return out;
}

TEST(CfgPacking, AChangeSetRoundTripsThroughTheSimulatorsDecoder) {
  Dictionary *dict = Dictionary_Create();
  const std::string odd = "say \"hi\" | #not a comment\n\ttab \xc3\xa9";
  Dictionary_SetIntF(dict, 256, "%s", "memsize");
  Dictionary_SetStringF(dict, odd.c_str(), "%s", "displayName");
  Dictionary_SetBoolF(dict, false, "%s", "ide1:0.startConnected");
  Dictionary_SetStringF(dict, "", "%s", "annotation");
  // A null text is an entry with no value and must come out as nullopt, while the empty annotation
  // above must stay an empty string.
  Dictionary_SetStringF(dict, nullptr, "%s", "nvram");

  std::vector<Change> got;
  ASSERT_TRUE(SimVmConfig::Unpack(Packed(dict, true), &got));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].name, "memsize");
  EXPECT_EQ(got[0].value, "256");
  EXPECT_EQ(got[1].name, "displayName");
  EXPECT_EQ(got[1].value, odd);
  EXPECT_EQ(got[2].name, "ide1:0.startConnected");
  EXPECT_EQ(got[2].value, "false");
  EXPECT_EQ(got[3].value, "");
  EXPECT_EQ(got[4].name, "nvram");
  EXPECT_FALSE(got[4].value.has_value());
  // Each entry was set after creation, so each counts as changed and both packings give the same
  // bytes.
  EXPECT_EQ(Packed(dict, false), Packed(dict, true));
  Dictionary_Destroy(dict);

  // The vector starts with an entry, so this shows that an empty packing succeeds and clears old
  // contents.
  std::vector<Change> none = {{"x", "y"}};
  ASSERT_TRUE(SimVmConfig::Unpack("", &none));
  EXPECT_TRUE(none.empty());
}

TEST(CfgPacking, MalformedPackingsAreRefusedWhole) {
  const std::string nul(1, '\0');
  // A name ends in a zero byte and a marker byte follows; a zero marker introduces a value that
  // ends in a zero byte of its own. "\x01" and "b" stay separate literals because "\x01b" would be
  // read as one hex escape.
  const std::string cases[] = {
      "memsize",                                             // no terminator
      "memsize" + nul,                                       // no value marker
      "memsize" + nul + nul + "256",                         // value without terminator
      "memsize" + nul + "\x02",                              // unknown marker
      nul + nul + "256" + nul,                               // empty name
      "a" + nul + "\x01" + "b" + nul + nul + "x" + nul + "c",  // a good entry, then a cut one
  };
  for (const std::string &blob : cases) {
    SCOPED_TRACE(testing::PrintToString(blob));
    // The entry already there must survive, even in the last case, where good data comes before
    // the cut.
    std::vector<Change> out = {{"kept", "yes"}};
    EXPECT_FALSE(SimVmConfig::Unpack(blob, &out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, "kept");
  }
}

TEST(CfgPacking, TheSimulatorsSavedFileReadsBackThroughTheLibrary) {
  TempDir dir;
  std::string in = dir.Write("vm.cfg",
                             "# the machine\n"
                             "config.version = \"7\"\n"
                             "memsize = \"128\"   # megabytes\n"
                             "\n"
                             "   # indented note\n"
                             "displayName = plain\n"
                             "nvram = \"old.nvram\"\n");
  SimVmConfig cfg;
  ASSERT_TRUE(cfg.Load(in));
  EXPECT_EQ(cfg.Get("MEMSIZE"), "128");
  EXPECT_EQ(cfg.GetInt("memsize"), 128);
  EXPECT_EQ(cfg.Get("displayName"), "plain");
  int32_t before = cfg.generation();
  // memSize must update the existing memsize line despite its different case, nullopt removes
  // nvram, and ethernet0.present is new. The four changes together raise the generation by one.
  cfg.Apply({{"memSize", "256"}, {"displayName", "a \"quoted\" | name"}, {"nvram", std::nullopt},
             {"ethernet0.present", "true"}});
  EXPECT_EQ(cfg.generation(), before + 1);
  EXPECT_EQ(cfg.GetBool("ethernet0.present"), true);

  std::string out = dir.Path("saved.cfg");
  ASSERT_TRUE(cfg.Save(out));
  std::string text = ReadFileBytes(out);
  EXPECT_EQ(text.find("# the machine\nconfig.version = \"7\"\n"), 0u) << text;
  EXPECT_NE(text.find("\n"
                             "   # indented note\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("nvram"), std::string::npos) << text;

  Dictionary *dict = Dictionary_Create();
  ASSERT_TRUE(Dictionary_ReadFile(dict, out.c_str(), 0)) << text;
  EXPECT_STREQ(Dictionary_GetText(dict, "memsize"), "256");
  EXPECT_STREQ(Dictionary_GetText(dict, "displayName"), "a \"quoted\" | name");
  EXPECT_STREQ(Dictionary_GetText(dict, "config.version"), "7");
  EXPECT_STREQ(Dictionary_GetText(dict, "ethernet0.present"), "true");
  EXPECT_EQ(Dictionary_GetText(dict, "nvram"), nullptr);
  Dictionary_Destroy(dict);
}

}  // namespace
