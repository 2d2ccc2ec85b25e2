/*
 * Checks the helpers that compare, copy, classify and print whole subtrees, using the schema and
 * the contexts that VmdbFixture supplies. Outside the copy test, values are written through
 * context b and then examined from a, so a passing check also shows that the write was committed.
 * gtest builds a new fixture object for each test, so stored values and current paths do not carry
 * over. DeclareQuestion extends the schema for the choice texts, and Dump turns printed output
 * into a string that can be searched.
 */
#include "vmdb/vmdbutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <string>

#include "support/tempdir.h"
#include "support/vmdb_fixture.h"
#include "vmdb/vmdbschemactx.h"

namespace {

class UtilTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use contexts
  // that were not set up.
  void SetUp() override { ASSERT_EQ(f_.setupResult, 0); }
  VmdbFixture f_;
};

TEST_F(UtilTest, CompareSubtrees) {
  EXPECT_EQ(Vmdb_CompareSubtree(f_.a, f_.b, "/t/", "/t/"), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/items/#1/label/", ""), 0);
  // Empty equals unset, and defaults read alike on both sides.
  EXPECT_EQ(Vmdb_CompareSubtree(f_.a, f_.b, "/t/items/#1/", "/t/items/#2/"), 0);
  // Now the label is "x" on the first side and unset on the second. The result 1 reports a
  // difference and is not an error code.
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/items/#1/label/", "x"), 0);
  EXPECT_EQ(Vmdb_CompareSubtree(f_.a, f_.b, "/t/items/#1/", "/t/items/#2/"), 1);
  // Only the first subtree's nodes are visited: an element only the
  // second holds is no difference.
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/state/req/#2/val/opts/#z/v/", "only"), 0);
  EXPECT_EQ(Vmdb_CompareSubtree(f_.a, f_.b, "/t/state/req/#1/val/", "/t/state/req/#2/val/"), 0);
  // With the arguments swapped, #z lies in the first subtree, so it is visited and finds no "only"
  // on the other side. The same data gives 0 one way and 1 the other.
  EXPECT_EQ(Vmdb_CompareSubtree(f_.a, f_.b, "/t/state/req/#2/val/", "/t/state/req/#1/val/"), 1);
  // An undeclared path and a path that runs through a link without a value fail with different
  // codes. Neither is reported as a mere difference.
  EXPECT_EQ(Vmdb_CompareSubtree(f_.a, f_.b, "/t/nothere/", "/t/"), VMDB_E_INVALID_ARG);
  EXPECT_EQ(Vmdb_CompareSubtree(f_.a, f_.b, "/t/current/label/", "/t/"), VMDB_E_NULL_XREF);
}

TEST_F(UtilTest, CopySubtreeBetweenContexts) {
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/state/val/power/", "on"), 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/state/val/opts/#a/v/", "va"), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/state/req/#1/val/opts/#z/v/", "keep"), 0);
  // The source is read through a and the destination written through b. The copy sets what the
  // source holds on top of what is there, which is why #z survives.
  ASSERT_EQ(Vmdb_CopySubtree(f_.a, f_.b, "/t/state/val/", "/t/state/req/#1/val/"), 0);
  EXPECT_EQ(f_.Get("/t/state/req/#1/val/power/"), "on");
  EXPECT_EQ(f_.Get("/t/state/req/#1/val/opts/#a/v/"), "va");
  EXPECT_EQ(f_.Get("/t/state/req/#1/val/opts/#z/v/"), "keep");  // not removed
  // This is 0 although the destination still holds the extra #z, because the source is the first
  // argument.
  EXPECT_EQ(Vmdb_CompareSubtree(f_.a, f_.b, "/t/state/val/", "/t/state/req/#1/val/"), 0);
  // Copying again changes nothing: no commit, so no version moves.
  ASSERT_EQ(Vmdb_RegisterCallback(f_.a, "/t/state/req/", 3, nullptr), 0);
  ASSERT_EQ(Vmdb_CopySubtree(f_.a, f_.b, "/t/state/val/", "/t/state/req/#1/val/"), 0);
  // The callback was registered after the first copy, so a delivery seen after pumping could come
  // only from the second one.
  f_.Pump();
  EXPECT_TRUE(f_.recA.deliveries.empty());
}

// A question node: /q/ with input/choice and the one-of choiceType.
void DeclareQuestion(VmdbDb *db) {
  using K = VmdbSchemaStepKind;
  // The default "-1" means that a choice nobody has made reads as -1, a number that has no text.
  auto node = [](int line, const char *name, int type) {
    // Integer nodes need a default.
    return VmdbSchemaStep{K::Node, line, name, type, type == VMDB_TYPE_INT ? "-1" : nullptr,
                          nullptr, nullptr};
  };
  auto down = [](int line) { return VmdbSchemaStep{K::Down, line, nullptr, 0, nullptr, nullptr, nullptr}; };
  auto up = [](int line) { return VmdbSchemaStep{K::Up, line, nullptr, 0, nullptr, nullptr, nullptr}; };
  // The steps list the tree depth first: Down enters the node declared just before it and Up
  // leaves it again. The five closing Ups leave #, choice, custom, choiceType and q in that order,
  // so adding a level needs one more of each.
  const VmdbSchemaStep steps[] = {
      node(1, "q", VMDB_TYPE_NONE), down(1),
      node(2, "input", VMDB_TYPE_NONE), down(2), node(3, "choice", VMDB_TYPE_INT), up(4),
      node(5, "choiceType", VMDB_TYPE_ONEOF), down(5),
      node(6, "ok", VMDB_TYPE_NONE), node(7, "yesNo", VMDB_TYPE_NONE),
      node(8, "okCancel", VMDB_TYPE_NONE), node(9, "maybe", VMDB_TYPE_NONE),
      node(10, "custom", VMDB_TYPE_NONE), down(10),
      node(11, "choice", VMDB_TYPE_NONE), down(11),
      node(12, "#", VMDB_TYPE_NONE), down(12),
      node(13, "id", VMDB_TYPE_INT), node(14, "text", VMDB_TYPE_STRING),
      up(15), up(16), up(17), up(18), up(19),
  };
  VmdbSchemaCtx sc;
  VmdbSchemaCtx_Start(&sc, db);
  VmdbSchema_RunSteps(&sc, "test/question", steps, std::size(steps));
  // ASSERT_EQ returns from the enclosing function without a value, so this helper has to be void.
  ASSERT_EQ(VmdbSchemaCtx_Finish(&sc, "test/question", 20), 0);
}

TEST_F(UtilTest, ChoiceTexts) {
  DeclareQuestion(f_.db);
  // Vmdb_GetChoiceText takes no path. It finds choiceType and input/choice from the context's
  // current path, which therefore must be the question node.
  ASSERT_EQ(Vmdb_SetCurrentPath(f_.a, "/q/"), 0);
  // The built-in types number their answers from 0, so yesNo gives "Yes" for 0, "No" for 1 and no
  // text for 2 or -1. The type maybe is a valid branch in the schema but has no texts.
  struct Case {
    const char *type;
    int choice;
    const char *text;
  } cases[] = {
      {"yesNo", 1, "No"}, {"yesNo", 0, "Yes"}, {"ok", 1, nullptr},
      {"okCancel", 1, "Cancel"}, {"maybe", 0, nullptr}, {"yesNo", 2, nullptr},
      {"yesNo", -1, nullptr},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(Vmdb_Set(f_.b, "/q/choiceType/", c.type), 0);
    ASSERT_EQ(Vmdb_SetInt(f_.b, "/q/input/choice/", c.choice), 0);
    // The pointer starts as a non-null dummy, so a null afterwards must have been stored by the
    // call. If the call fails, ASSERT_EQ leaves the test before the dummy could reach free.
    char *text = reinterpret_cast<char *>(1);
    ASSERT_EQ(Vmdb_GetChoiceText(f_.a, &text), 0) << c.type << c.choice;
    if (c.text == nullptr) {
      EXPECT_EQ(text, nullptr) << c.type << c.choice;
    } else {
      EXPECT_STREQ(text, c.text) << c.type << c.choice;
    }
    // The caller owns the text. free accepts null, so both outcomes can share this line.
    free(text);
  }

  ASSERT_EQ(Vmdb_Set(f_.b, "/q/choiceType/", "custom"), 0);
  ASSERT_EQ(Vmdb_SetInt(f_.b, "/q/choiceType/custom/choice/#1/id/", 10), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/q/choiceType/custom/choice/#1/text/", "Ten"), 0);
  ASSERT_EQ(Vmdb_SetInt(f_.b, "/q/choiceType/custom/choice/#2/id/", 20), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/q/choiceType/custom/choice/#2/text/", "Twenty"), 0);
  // A custom choice is matched by its id and not by its element index: 20 is the id of #2, hence
  // "Twenty".
  ASSERT_EQ(Vmdb_SetInt(f_.b, "/q/input/choice/", 20), 0);
  char *text = nullptr;
  ASSERT_EQ(Vmdb_GetChoiceText(f_.a, &text), 0);
  EXPECT_STREQ(text, "Twenty");
  free(text);
  // No custom element has the id 30. The answer is then "Cancel", whereas an unknown number of a
  // built-in type gives null.
  ASSERT_EQ(Vmdb_SetInt(f_.b, "/q/input/choice/", 30), 0);
  ASSERT_EQ(Vmdb_GetChoiceText(f_.a, &text), 0);
  EXPECT_STREQ(text, "Cancel");
  free(text);
  // Without a choice type there is no text.
  ASSERT_EQ(Vmdb_Unset(f_.b, "/q/choiceType/"), 0);
  // text still holds the pointer freed above, so the null check shows that the call overwrites its
  // output here too.
  ASSERT_EQ(Vmdb_GetChoiceText(f_.a, &text), 0);
  EXPECT_EQ(text, nullptr);
}

TEST_F(UtilTest, PathTests) {
  // Absolute paths can be compared without a context. The index #5 fits the pattern #, but both
  // sides must end in a slash.
  EXPECT_TRUE(Vmdb_PathIsOfSchemaPath(nullptr, "/t/items/#5/label/", "/t/items/#/label/"));
  EXPECT_FALSE(Vmdb_PathIsOfSchemaPath(nullptr, "/t/items/#5/label", "/t/items/#/label/"));
  EXPECT_FALSE(Vmdb_PathIsOfSchemaPath(nullptr, "/t/items/#5/label/", "/t/items/#/label"));
  EXPECT_FALSE(Vmdb_PathIsOfSchemaPath(nullptr, "", "/t/"));
  EXPECT_FALSE(Vmdb_PathIsOfSchemaPath(nullptr, nullptr, "/t/"));
  ASSERT_EQ(Vmdb_SetCurrentPath(f_.a, "/t/config/"), 0);
  // With a context the empty path means the current path, and links are followed: settings leads
  // to config, so its port matches.
  EXPECT_TRUE(Vmdb_PathIsOfSchemaPath(f_.a, "", "/t/config/"));
  EXPECT_TRUE(Vmdb_PathIsOfSchemaPath(f_.a, "/t/settings/port/", "/t/config/port/"));

  EXPECT_TRUE(Vmdb_PathIsUsable(f_.a, "/t/name/"));
  EXPECT_FALSE(Vmdb_PathIsUsable(f_.a, "/t/name"));
  EXPECT_FALSE(Vmdb_PathIsUsable(f_.a, "/t/nothere/"));
  // The link node is declared but has no value yet, which makes it unusable until the set below
  // gives it a target.
  EXPECT_FALSE(Vmdb_PathIsUsable(f_.a, "/t/current/"));
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/current/", "/t/items/#1"), 0);
  EXPECT_TRUE(Vmdb_PathIsUsable(f_.a, "/t/current/"));
  EXPECT_FALSE(Vmdb_PathIsUsable(f_.a, nullptr));
}

// Vmdb_PrintTree writes to stdout, so the output is caught there. gtest allows one stdout capture
// at a time, which is why it starts and ends within one call.
std::string Dump(VmdbCtx *ctx, const char *path, int schema) {
  ::testing::internal::CaptureStdout();
  Vmdb_PrintTree(ctx, path, schema);
  return ::testing::internal::GetCapturedStdout();
}

TEST_F(UtilTest, PrintValuesAndSchema) {
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/name/", "Zed"), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/config/password/", "hunter2"), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/mode/", "simple"), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/items/#4/label/", "four"), 0);
  ASSERT_EQ(Vmdb_SetCurrentPath(f_.a, "/t/config/"), 0);
  std::string values = Dump(f_.a, "/t/", 0);
  // rfind with position 0 can match only at the start, so this tests that the output begins with
  // the banner.
  EXPECT_EQ(values.rfind("=======================VMDB=BEGIN==========================\n", 0), 0u);
  EXPECT_NE(values.find("(00/00)(t) {\n"), std::string::npos) << values;
  EXPECT_NE(values.find("(name, STR, \"Zed\");\n"), std::string::npos) << values;
  // count and flag were not set, so the dump shows schema defaults as well as stored values.
  EXPECT_NE(values.find("(count, INT, 7);\n"), std::string::npos);
  EXPECT_NE(values.find("(flag, BOOL, false);\n"), std::string::npos);
  EXPECT_NE(values.find("(blob, <Unknown>"), std::string::npos);
  EXPECT_NE(values.find("(items/#) {\n"), std::string::npos);
  EXPECT_EQ(CountOccurrences(values, "(#4) {\n"), 1u);
  EXPECT_NE(values.find("(level, INT, 1)"), std::string::npos);
  EXPECT_EQ(values.find("style"), std::string::npos);  // the other branch is not shown
  EXPECT_EQ(values.find("hunter2"), std::string::npos);  // secrets never printed
  EXPECT_NE(values.find("========================VMDB=END===========================\n"),
            std::string::npos);
  // The current path was /t/config/ before the dump, so "/" here shows that printing moves the
  // context to the root and leaves it there.
  char cur[256];
  Vmdb_GetCurrentPath(f_.a, cur);
  EXPECT_STREQ(cur, "/");

  std::string schema = Dump(f_.a, "/t/", 1);
  EXPECT_EQ(schema.rfind("====================VMDB=SCHEMA=BEGIN======================\n", 0), 0u);
  EXPECT_NE(schema.find("(color, ENUM:{red, green, blue}, green);\n"), std::string::npos)
      << schema;
  EXPECT_NE(schema.find("(name, STR, \"anon\");\n"), std::string::npos);
  EXPECT_NE(schema.find("(size, INT);\n"), std::string::npos);  // a default of 0 is left out
  EXPECT_NE(schema.find("[cmd/##] {\n"), std::string::npos);
  EXPECT_NE(schema.find("[op, ONEOF] {\n"), std::string::npos);
  EXPECT_NE(schema.find("(current, XREF:"), std::string::npos);
  EXPECT_EQ(schema.find("(#)"), std::string::npos);  // patterns have no line of their own
}

}  // namespace
