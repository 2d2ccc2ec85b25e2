/*
 * Runs tables of schema steps through one VmdbSchemaCtx and checks what is left behind: declared
 * nodes, the kept error, the log lines, and the path and protection of the context. Small builders
 * make the steps, and Run() plays a table against a database created anew for the test.
 * VmdbSchemaCtx_Finish then closes the run under a line number of its own, so its errors can be
 * told from those of a step. The later tests call the path, report, node and link functions
 * directly, and the last one reads back the fixture's schema.
 */
#include "vmdb/vmdbschemactx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

#include "support/log_capture.h"
#include "support/vmdb_fixture.h"
#include "vmdb/vmdb.h"

namespace {

using K = VmdbSchemaStepKind;

VmdbSchemaStep Node(int line, const char *name, int type, const char *def = nullptr) {
  return {K::Node, line, name, type, def, nullptr, nullptr};
}
// Down carries no name: it enters the node declared just before it, so Node "a", Down, Node "b"
// gives /a/b/.
VmdbSchemaStep Down(int line) { return {K::Down, line, nullptr, 0, nullptr, nullptr, nullptr}; }
VmdbSchemaStep Up(int line) { return {K::Up, line, nullptr, 0, nullptr, nullptr, nullptr}; }
// The path travels in the slot that Node uses for the default value.
VmdbSchemaStep Join(int line, const char *path) {
  return {K::Join, line, nullptr, 0, path, nullptr, nullptr};
}
// The protection bits travel in the integer slot that Node uses for the type.
VmdbSchemaStep Protect(int line, int prot) {
  return {K::Protect, line, nullptr, prot, nullptr, nullptr, nullptr};
}
VmdbSchemaStep Include(int line, VmdbSchemaFn fn) {
  return {K::Include, line, nullptr, 0, nullptr, nullptr, fn};
}

constexpr const char *kSrc = "test/schema";

class SchemaCtxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(VmdbDb_AllocOnHeap(&db_), 0);
    VmdbSchemaCtx_Start(&sc_, db_);
  }
  void TearDown() override { VmdbDb_Release(db_); }

  // Taking the array by reference lets N be deduced, so the step count cannot drift from the
  // table.
  template <size_t N>
  void Run(const VmdbSchemaStep (&steps)[N]) {
    VmdbSchema_RunSteps(&sc_, kSrc, steps, N);
  }
  bool Declared(const char *path) { return VmdbDb_IsDeclared(db_, path); }
  // Uses EXPECT because ASSERT cannot return from a function with a result. The protection is
  // copied out before the info is freed.
  int Protection(const char *path) {
    VmdbSchemaNodeInfo info{};
    EXPECT_EQ(VmdbDb_GetSchemaInfo(db_, path, &info), 0) << path;
    int prot = info.protection;
    VmdbDb_FreeSchemaInfo(db_, &info);
    return prot;
  }

  VmdbDb *db_ = nullptr;
  VmdbSchemaCtx sc_{};
};

// Include target. It joins "/" first, so a run of it would declare /q/ wherever the including
// table stood; a missing /q/ therefore proves that the include was skipped.
void DeclareQ(VmdbSchemaCtx *sc) {
  static const VmdbSchemaStep steps[] = {Join(100, "/"), Node(101, "q", VMDB_TYPE_STRING)};
  VmdbSchema_RunSteps(sc, kSrc, steps, std::size(steps));
}

TEST_F(SchemaCtxTest, MissingParentStopsTheRunWithOneLine) {
  LogCapture log;
  const VmdbSchemaStep steps[] = {
      Join(1, "missing"), Node(2, "x", VMDB_TYPE_STRING), Include(3, DeclareQ),
      Join(4, "/"),       Node(5, "after", VMDB_TYPE_STRING),
  };
  Run(steps);
  EXPECT_EQ(sc_.error, VMDB_E_NOT_FOUND);
  EXPECT_EQ(log.Count("Schema declaration error"), 1u);
  EXPECT_TRUE(log.Contains("test/schema:2: Schema declaration error: -2, Not found\n"));
  EXPECT_FALSE(Declared("/q/"));
  EXPECT_FALSE(Declared("/after/"));
  EXPECT_EQ(VmdbSchemaCtx_Finish(&sc_, kSrc, 9), VMDB_E_NOT_FOUND);
  EXPECT_EQ(log.Count("Schema declaration error"), 1u);
}

TEST_F(SchemaCtxTest, RedeclarationSameGivesOneOtherTypeStops) {
  LogCapture log;
  const VmdbSchemaStep steps[] = {
      Node(1, "a", VMDB_TYPE_INT, "5"),
      Protect(2, VMDB_PROT_ALL),
      Node(3, "a", VMDB_TYPE_INT, "5"),  // another protection is no difference
      Node(4, "b", VMDB_TYPE_STRING),
      Node(5, "a", VMDB_TYPE_STRING, "5"),
      Node(6, "c", VMDB_TYPE_STRING),
  };
  Run(steps);
  EXPECT_EQ(sc_.error, VMDB_E_SCHEMA_MISMATCH);
  EXPECT_TRUE(log.Contains("test/schema:5: Schema declaration error: -13, Schema mismatch\n"));
  EXPECT_TRUE(Declared("/b/"));
  EXPECT_FALSE(Declared("/c/"));
  EXPECT_EQ(Protection("/a/"), VMDB_PROT_GET);  // the first protection stays
  EXPECT_EQ(Protection("/b/"), VMDB_PROT_ALL);
}

// One failing Up logs two lines with the same line number: first the path error -16, then the -1
// that the context keeps.
TEST_F(SchemaCtxTest, UpAtRootLogsInvalidPathThenFail) {
  LogCapture log;
  const VmdbSchemaStep steps[] = {Up(7), Node(8, "x", VMDB_TYPE_STRING)};
  Run(steps);
  EXPECT_EQ(sc_.error, VMDB_E_FAIL);
  EXPECT_TRUE(log.Contains("test/schema:7: Schema declaration error: -16, Invalid Path\n"));
  EXPECT_TRUE(log.Contains("test/schema:7: Schema declaration error: -1, Fail\n"));
  EXPECT_FALSE(Declared("/x/"));
}

TEST_F(SchemaCtxTest, ProtectStepRunsAfterFailureButDeclaresNothing) {
  const VmdbSchemaStep steps[] = {Join(1, "nowhere"), Node(2, "x", VMDB_TYPE_NONE),
                                  Protect(3, VMDB_PROT_ALL), Node(4, "y", VMDB_TYPE_NONE)};
  Run(steps);
  EXPECT_EQ(sc_.protection[0], VMDB_PROT_ALL);
  EXPECT_FALSE(Declared("/y/"));
}

TEST_F(SchemaCtxTest, DownCopiesParentProtectionAndIncludeKeepsPlace) {
  const VmdbSchemaStep steps[] = {
      Protect(1, VMDB_PROT_ALL), Node(2, "a", VMDB_TYPE_NONE), Down(2),
      Node(3, "b", VMDB_TYPE_STRING), Protect(4, VMDB_PROT_GET), Node(5, "c", VMDB_TYPE_STRING),
      Up(6), Node(7, "d", VMDB_TYPE_STRING),
  };
  Run(steps);
  ASSERT_EQ(sc_.error, 0);
  EXPECT_EQ(sc_.depth, 0);
  EXPECT_STREQ(sc_.path, "/");
  EXPECT_EQ(Protection("/a/b/"), VMDB_PROT_ALL);
  EXPECT_EQ(Protection("/a/c/"), VMDB_PROT_GET);
  EXPECT_EQ(Protection("/d/"), VMDB_PROT_ALL);  // the level above kept its word
  EXPECT_EQ(VmdbSchemaCtx_Finish(&sc_, kSrc, 99), 0);
}

// A Down without its Up is found only by Finish, which reports it at the line it was given, 42.
TEST_F(SchemaCtxTest, UnbalancedRunFailsAtTheEnd) {
  LogCapture log;
  const VmdbSchemaStep steps[] = {Node(1, "a", VMDB_TYPE_NONE), Down(1)};
  Run(steps);
  EXPECT_EQ(VmdbSchemaCtx_Finish(&sc_, kSrc, 42), VMDB_E_FAIL);
  EXPECT_TRUE(log.Contains("test/schema:42: Schema declaration error: -1, Fail\n"));
}

TEST(SchemaPathTest, JoinInPlaceAndUp) {
  // "after" is checked for failing joins too: ".." at the root must leave the buffer as it was.
  struct Case {
    const char *start;
    const char *join;
    VmdbResult result;
    const char *after;
  } cases[] = {
      {"/x/", "req/#", 0, "/x/req/#/"},
      {"/x/req/#/", "../..", 0, "/x/"},
      {"/x/", "/abs", 0, "/abs/"},
      {"/", "..", VMDB_E_INVALID_PATH, "/"},
  };
  for (const Case &c : cases) {
    // The join is not told the buffer's size, so the buffer must hold the longest path accepted:
    // 254 characters and the terminator.
    char buf[256];
    strcpy(buf, c.start);
    EXPECT_EQ(VmdbPath_JoinInPlace(buf, c.join), c.result) << c.start << " + " << c.join;
    EXPECT_STREQ(buf, c.after);
  }
  char buf[256];
  strcpy(buf, "/a/b/");
  EXPECT_EQ(VmdbSchema_Up(buf), 0);
  EXPECT_STREQ(buf, "/a/");
  EXPECT_EQ(VmdbSchema_Cd(buf, "c"), 0);
  EXPECT_STREQ(buf, "/a/c/");
  strcpy(buf, "/");
  EXPECT_EQ(VmdbSchema_Up(buf), VMDB_E_INVALID_PATH);

  // 254 characters fit, 255 do not.
  std::string longName(250, 'n');
  strcpy(buf, "/a/");
  EXPECT_EQ(VmdbPath_JoinInPlace(buf, longName.c_str()), 0);  // 3 + 250 + 1
  EXPECT_EQ(strlen(buf), 254u);
  // Without a trailing slash a separator is added: 3 + 1 + 250 + 1 = 255, one too many, and the
  // buffer stays unchanged.
  strcpy(buf, "/ab");
  EXPECT_EQ(VmdbPath_JoinInPlace(buf, longName.c_str()), VMDB_E_INVALID_PATH);
  EXPECT_STREQ(buf, "/ab");
}

// The result is passed through whatever its sign, so a caller can report and return in one
// expression.
TEST_F(SchemaCtxTest, ReportErrorLogsOnlyNegative) {
  LogCapture log;
  EXPECT_EQ(VmdbSchema_ReportError("s", 3, 1), 1);
  EXPECT_EQ(VmdbSchema_ReportError("s", 3, 0), 0);
  EXPECT_FALSE(log.Contains("Schema declaration error"));
  EXPECT_EQ(VmdbSchema_ReportError("s", 3, -7), -7);
  EXPECT_TRUE(log.Contains("s:3: Schema declaration error: -7, Memory\n"));
}

TEST_F(SchemaCtxTest, DeclareNodeWordAndLink) {
  // The null pointer ends the list and is not counted, hence an enumCount of 2 below.
  static const char *const values[] = {"x", "y", nullptr};
  EXPECT_EQ(VmdbSchema_DeclareNode(db_, "/", "e", 1, VmdbSchemaEnumWord(values), "y"), 0);
  VmdbSchemaNodeInfo info{};
  ASSERT_EQ(VmdbDb_GetSchemaInfo(db_, "/e/", &info), 0);
  EXPECT_EQ(info.type, VMDB_TYPE_ENUM);
  ASSERT_EQ(info.enumCount, 2);
  EXPECT_STREQ(info.enumValues[1], "y");
  EXPECT_STREQ(info.defaultValue, "y");
  VmdbDb_FreeSchemaInfo(db_, &info);
  // An enumeration default outside the list is a type mismatch and leaves nothing.
  EXPECT_EQ(VmdbSchema_DeclareNode(db_, "/", "f", 1, VmdbSchemaEnumWord(values), "z"),
            VMDB_E_TYPE_MISMATCH);
  EXPECT_FALSE(VmdbDb_IsDeclared(db_, "/f/"));
  EXPECT_EQ(VmdbSchema_DeclareLink(db_, "/", "l", 1, "/e/"), 0);
  ASSERT_EQ(VmdbDb_GetSchemaInfo(db_, "/l/", &info), 0);
  EXPECT_EQ(info.type, VMDB_TYPE_XREF);
  VmdbDb_FreeSchemaInfo(db_, &info);
}

// The copy step of the fixture's state pattern: X/req/#/val/ mirrors X/val/
// and the following set-protection step makes the copy writable, and only it.
TEST(SchemaCopyTest, CopiedSubtreeAndItsProtection) {
  VmdbDb *db = nullptr;
  ASSERT_EQ(VmdbDb_AllocOnHeap(&db), 0);
  ASSERT_EQ(VmdbFixture_DeclareSchema(db), 0);
  // A null def means that the node must have no default. The power node shows the copy at work:
  // protection 1 under val/, 7 under req/#/val/, while req/#/status/ beside the copy stays at 1.
  struct Case {
    const char *path;
    int type;
    int protection;
    const char *def;
  } cases[] = {
      {"/t/state/val/power/", VMDB_TYPE_ENUM, 1, "off"},
      {"/t/state/req/#/val/", VMDB_TYPE_NONE, 7, nullptr},
      {"/t/state/req/#/val/power/", VMDB_TYPE_ENUM, 7, "off"},
      {"/t/state/req/#/val/opts/#/v/", VMDB_TYPE_STRING, 7, nullptr},
      {"/t/state/req/#/status/", VMDB_TYPE_ONEOF, 1, nullptr},
      {"/t/state/req/#/status/error/", VMDB_TYPE_INT, 1, "0"},
      {"/t/state/val/opts/#/v/", VMDB_TYPE_STRING, 1, nullptr},
      {"/t/cmd/##/op/start/speed/", VMDB_TYPE_INT, 7, "1"},
      {"/t/cmd/", VMDB_TYPE_NONE, 1, nullptr},
  };
  for (const Case &c : cases) {
    VmdbSchemaNodeInfo info{};
    ASSERT_EQ(VmdbDb_GetSchemaInfo(db, c.path, &info), 0) << c.path;
    EXPECT_EQ(info.type, c.type) << c.path;
    EXPECT_EQ(info.protection, c.protection) << c.path;
    if (c.def == nullptr) {
      EXPECT_EQ(info.defaultValue, nullptr) << c.path;
    } else {
      EXPECT_STREQ(info.defaultValue, c.def) << c.path;
    }
    VmdbDb_FreeSchemaInfo(db, &info);
  }
  // The copied node brings its enumeration values along, and copySourceRoot is set on it.
  VmdbSchemaNodeInfo power{};
  ASSERT_EQ(VmdbDb_GetSchemaInfo(db, "/t/state/req/#/val/power/", &power), 0);
  ASSERT_EQ(power.enumCount, 2);
  EXPECT_STREQ(power.enumValues[0], "on");
  EXPECT_NE(power.copySourceRoot, nullptr);
  VmdbDb_FreeSchemaInfo(db, &power);
  VmdbDb_Release(db);
}

}  // namespace
