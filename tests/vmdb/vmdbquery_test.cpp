// Queries over a small /vm/ tree: filters, connectives, nesting and EXISTS
// as one table of texts and the elements they select; parse errors with
// their codes and positions; the nesting and length limits; execution
// failures and the match cursor.
#include "vmdb/vmdbquery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/vmdb_fixture.h"

namespace {

// One database, context and query per test, over four elements: 1 is on/9/alpha with a cdrom, 2 is
// off/abc/beta with an hdd, 3 has no power, a 20, gamma and both disks, 4 is on/10/delta without
// disks. The expected lists below all follow from these values, so a change here moves many of
// them.
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(VmdbDb_AllocOnHeap(&db_), 0);
    for (const char *p : {"/vm/", "/vm/#/", "/vm/#/runtime/", "/vm/#/disk/", "/vm/#/disk/#/"}) {
      VmdbFixture_DeclareNode(db_, p, VMDB_TYPE_NONE);
    }
    // The values of a are strings too, so "abc" can sit beside "9" and the tests can show how an
    // ordering comparison reads text that is no number.
    for (const char *p : {"/vm/#/runtime/power/", "/vm/#/a/", "/vm/#/name/", "/vm/#/disk/#/type/"}) {
      VmdbFixture_DeclareNode(db_, p, VMDB_TYPE_STRING);
    }
    ASSERT_EQ(VmdbCtx_AllocNoUser(db_, &ctx_), 0);
    ASSERT_EQ(Vmdb_TxBegin(ctx_), 0);
    // #3 has no power value: it reads as the empty string.
    Set("/vm/#1/runtime/power", "on");
    Set("/vm/#1/a", "9");
    Set("/vm/#1/name", "alpha");
    Set("/vm/#1/disk/#1/type", "cdrom");
    Set("/vm/#2/runtime/power", "off");
    Set("/vm/#2/a", "abc");
    Set("/vm/#2/name", "beta");
    Set("/vm/#2/disk/#1/type", "hdd");
    Set("/vm/#3/a", "20");
    Set("/vm/#3/name", "gamma");
    Set("/vm/#3/disk/#1/type", "hdd");
    Set("/vm/#3/disk/#2/type", "cdrom");
    Set("/vm/#4/runtime/power", "on");
    Set("/vm/#4/a", "10");
    Set("/vm/#4/name", "delta");
    ASSERT_EQ(Vmdb_TxEnd(ctx_, 1), 0);
  }
  void TearDown() override {
    // Released in the reverse order of creation. A failed assertion in SetUp still leads here, so
    // the context and database may be null; VmdbQuery_Free takes null by itself.
    VmdbQuery_Free(query_);
    if (ctx_ != nullptr) VmdbCtx_Free(ctx_);
    if (db_ != nullptr) VmdbDb_Release(db_);
  }
  // ASSERT leaves only this helper: after a failed write the calling test goes on, already marked
  // as failed.
  void Set(const char *path, const char *value) { ASSERT_EQ(Vmdb_Set(ctx_, path, value), 0); }

  // The matches of a parsed and executed query, in order.
  std::vector<std::string> Matches() {
    std::vector<std::string> out;
    // Not initialised on purpose of the last check: the cursor has to write an empty string at its
    // end even when there was no match at all.
    char buf[VMDB_PATH_BUF_SIZE];
    while (VmdbQuery_NextMatch(query_, buf) == 0) out.emplace_back(buf);
    EXPECT_STREQ(buf, "");
    return out;
  }

  // Starts from a fresh query object each time and leaves it in query_ for Exec and Matches.
  // Callers often pass a temporary string that is gone before Exec runs, so the query must not
  // depend on the text after parsing.
  int Parse(const std::string &text) {
    VmdbQuery_Free(query_);
    query_ = VmdbQuery_New();
    // Neither value is an expected code or position, so a field that the parser leaves unwritten
    // shows up in the comparison.
    err_ = {-1, -1};
    return VmdbQuery_Parse(query_, text.c_str(), &err_);
  }

  VmdbDb *db_ = nullptr;
  VmdbCtx *ctx_ = nullptr;
  VmdbQuery *query_ = nullptr;
  VmdbQueryParseError err_{};
};

// Builds the form the cursor reports, with the final slash: 3 becomes "/vm/#3/". The order of the
// ids matters, as the vectors are compared element by element.
std::vector<std::string> Elements(std::initializer_list<int> ids) {
  std::vector<std::string> out;
  for (int id : ids) out.push_back("/vm/#" + std::to_string(id) + "/");
  return out;
}

struct FilterCase {
  const char *filter;
  std::vector<std::string> expected;
};

TEST_F(QueryTest, FiltersSelectTheElementsThatSatisfyThem) {
  // The grouping rows traced: beta and (9 or 20) fails for element 2, whose a is "abc"; with
  // parentheses, a = 20 alone admits element 3. "Not alpha OR a < 10" negates the whole OR, which
  // holds for 1 and 2, and so leaves 3 and 4. In the nested EXISTS the inner search has an
  // absolute path and finds gamma for every outer element, so only the hdd test decides: 2 and 3.
  const FilterCase cases[] = {
      // The server's filter when none is given: every element, in order.
      {"$/ = $/", Elements({1, 2, 3, 4})},
      {"$runtime/power = on", Elements({1, 4})},
      {"$runtime/power != on", Elements({2, 3})},
      {"$runtime/power = \"\"", Elements({3})},
      // Numeric: "abc" reads as 0.
      {"$a < 10", Elements({1, 2})},
      {"$a > 9", Elements({3, 4})},
      {"$name = $name", Elements({1, 2, 3, 4})},
      // Quoting does not make a literal of a '$' path: both sides are read.
      {"$name = \"$name\"", Elements({1, 2, 3, 4})},
      {"$name = \"$/vm/#3/name\"", Elements({3})},
      {"$name = \"\\$name\"", Elements({})},  // an unknown escape: the empty text
      {"$name = \"gam\\ma\"", Elements({})},  // unknown escape ends the text: "gam"
      {"$runtime/power = on and $a < 10", Elements({1})},
      {"$runtime/power = on or $a > 15", Elements({1, 3, 4})},
      {"not $runtime/power = on", Elements({2, 3})},
      // No precedence: the right side takes the rest, and NOT the whole rest.
      {"$name = beta and $a = 9 or $a = 20", Elements({})},
      {"($name = beta and $a = 9) or $a = 20", Elements({3})},
      {"Not $name = alpha OR $a < 10", Elements({3, 4})},
      {"(not $name = alpha) or $a < 10", Elements({1, 2, 3, 4})},
      {"EXISTS $disk/# WHERE $type = cdrom", Elements({1, 3})},
      {"not exists $disk/# where $type = hdd", Elements({1, 4})},
      {"exists $disk/# where ($type = hdd and exists $/vm/# where $name = gamma)",
       Elements({2, 3})},
      {"$runtime/power=on and($a>9)", Elements({4})},
      // A second comparison without a connective replaces the first.
      {"$a = 9 $name = beta", Elements({2})},
  };
  for (const FilterCase &c : cases) {
    // Lower-case keywords here, upper-case ones in the other tests and mixed ones in the table:
    // together they hold the parser to ignoring case in keywords.
    std::string text = std::string("select from $/vm/# where ") + c.filter;
    ASSERT_EQ(Parse(text), 0) << text << " code " << err_.code << " at " << err_.position;
    ASSERT_EQ(VmdbQuery_Exec(query_, ctx_, nullptr), 0) << text;
    EXPECT_EQ(Matches(), c.expected) << text;
  }
}

struct ErrorCase {
  const char *text;
  int code;
  // Counted from 0. In the second row "SELECT FROM " takes 12 characters and the path 6, the blank
  // is at 18 and the unexpected "$a" at 19.
  int position;  // -1: the text's length
};

TEST_F(QueryTest, MalformedQueriesReportCodeAndPosition) {
  // Positions name the start of the token that did not fit: "SELECT FROM $/vm/# WHERE " is 25
  // characters, so a bad first word of the condition is at 25 and the ")" of an empty pair at 26.
  // Input that ends too early is reported at its end.
  const ErrorCase cases[] = {
      {"SELECT FROM $/vm/#", 4, -1},
      {"SELECT FROM $/vm/# $a = 1", 4, 19},
      {"SELECT WHERE", 8, 7},
      {"SELECT FROM $/vm/# WHERE ($a = 9", 2, -1},
      {"SELECT FROM $/vm/# WHERE ($a = 9 $b = 1", 2, -1},
      {"SELECT FROM $/vm/# WHERE and $a = 9", 11, 25},
      {"SELECT FROM $/vm/# WHERE $a = 1 not $a = 2", 11, 32},
      {"SELECT FROM $/vm/# WHERE $name = \"abc", 0, -1},
      {"SELECT FROM $/vm/# WHERE", 9, -1},
      {"SELECT FROM $/vm/# WHERE ()", 9, 26},
      {"SELECT FROM $/vm/# WHERE name = 9", 9, 25},
      {"SELECT FROM $/vm/# WHERE $name ~ 9", 4, 31},
      {"SELECT FROM $/vm/# WHERE $name =", 9, -1},
      {"SELECT FROM $/vm/# WHERE EXISTS disk/# WHERE $type = x", 6, 32},
      {"SELECT FROM $/vm/# WHERE EXISTS $disk/# $type = x", 4, 40},
      {"SELECT FROM $/vm/# WHERE FROM", 8, 25},
  };
  for (const ErrorCase &c : cases) {
    std::string text = c.text;
    EXPECT_EQ(Parse(text), -1) << text;
    EXPECT_EQ(err_.code, c.code) << text;
    // The text's length is the offset just past the last character, where a parser that ran out of
    // input stands.
    EXPECT_EQ(err_.position, c.position < 0 ? static_cast<int>(text.size()) : c.position) << text;
  }
}

TEST_F(QueryTest, FromPathWithoutDollarIsReportedButRuns) {
  ASSERT_EQ(Parse("SELECT FROM /vm/# WHERE $a = 9"), 0);
  // The error is filled in although Parse returned 0, so a caller that looks only at the result
  // misses it. Position 12 is the start of "/vm/#". The same omission after EXISTS fails the
  // parse, as the table above shows.
  EXPECT_EQ(err_.code, 6);
  EXPECT_EQ(err_.position, 12);
  ASSERT_EQ(VmdbQuery_Exec(query_, ctx_, nullptr), 0);
  EXPECT_EQ(Matches(), Elements({1}));
}

TEST_F(QueryTest, NestingAndLengthLimitsFailTheParse) {
  auto nested = [](int depth) {
    return "SELECT FROM $/vm/# WHERE " + std::string(depth, '(') + "$a = 9" +
           std::string(depth, ')');
  };
  // One level below the limit must still parse and run. The limit itself is not tried; the next
  // failing depth is one above it.
  ASSERT_EQ(Parse(nested(VMDB_QUERY_MAX_DEPTH - 1)), 0);
  ASSERT_EQ(VmdbQuery_Exec(query_, ctx_, nullptr), 0);
  EXPECT_EQ(Matches(), Elements({1}));

  // Depth and length share one error code, so this very long text shows only that a limit stopped
  // it; the short text after it is the test of the depth just past the limit.
  EXPECT_EQ(Parse(nested(100000)), -1);
  EXPECT_EQ(err_.code, VMDB_QUERY_ERR_LIMIT);
  EXPECT_EQ(Parse(nested(VMDB_QUERY_MAX_DEPTH + 1)), -1);
  EXPECT_EQ(err_.code, VMDB_QUERY_ERR_LIMIT);

  // Connectives nest too: a long chain of "not" and of "and".
  std::string nots = "SELECT FROM $/vm/# WHERE ";
  for (int i = 0; i < 1000; i++) nots += "not ";
  EXPECT_EQ(Parse(nots + "$a = 9"), -1);
  EXPECT_EQ(err_.code, VMDB_QUERY_ERR_LIMIT);
  // As the right side of a connective takes the rest, each further "and" sits inside the one
  // before: 201 comparisons make a chain 200 connectives deep without a single parenthesis.
  std::string ands = "SELECT FROM $/vm/# WHERE $a = 9";
  for (int i = 0; i < 200; i++) ands += " and $a = 9";
  EXPECT_EQ(Parse(ands), -1);
  EXPECT_EQ(err_.code, VMDB_QUERY_ERR_LIMIT);

  // One plain comparison, so nesting plays no part: the literal alone has the maximum length and
  // the 30 characters before it push the text over.
  std::string longText = "SELECT FROM $/vm/# WHERE $a = " + std::string(VMDB_QUERY_MAX_LENGTH, 'x');
  EXPECT_EQ(Parse(longText), -1);
  EXPECT_EQ(err_.code, VMDB_QUERY_ERR_LIMIT);
}

// EXISTS inside EXISTS multiplies the work by the array's size at each
// level: the parser stops the nesting, and every execution stops at its
// visit budget with a clear result instead of holding its caller's loop.
TEST_F(QueryTest, NestedExistsStopAtTheirLimit) {
  // The innermost comparison matches no element, so no EXISTS at any level can become true and the
  // search has to go through everything.
  auto nested = [](int levels) {
    std::string text = "SELECT FROM $/vm/# WHERE ";
    for (int i = 0; i < levels; i++) text += "exists $/vm/# where ";
    return text + "$name = nobody";
  };
  // The deepest nesting allowed must finish within the visit budget on this small tree; the next
  // test grows the tree until it no longer does.
  ASSERT_EQ(Parse(nested(VMDB_QUERY_MAX_EXISTS_DEPTH)), 0);
  ASSERT_EQ(VmdbQuery_Exec(query_, ctx_, nullptr), 0);
  EXPECT_EQ(Matches(), Elements({}));

  std::string tooDeep = nested(VMDB_QUERY_MAX_EXISTS_DEPTH + 1);
  EXPECT_EQ(Parse(tooDeep), -1);
  EXPECT_EQ(err_.code, VMDB_QUERY_ERR_LIMIT);
  // The last "exists" is the first one beyond the limit, and the error points at it and not at the
  // end of the text.
  EXPECT_EQ(err_.position, static_cast<int>(tooDeep.rfind("exists")));
  // EXISTS side by side do not nest.
  EXPECT_EQ(Parse("SELECT FROM $/vm/# WHERE (exists $disk/# where $type = hdd) and "
                  "(exists $disk/# where $type = cdrom) and (exists $disk/# where $type = x) "
                  "and (exists $disk/# where $type = y) and (exists $disk/# where $type = z)"),
            0);
}

TEST_F(QueryTest, ExecutionStopsAtTheVisitBudget) {
  // 12 elements: four nested EXISTS over them visit about 12^5 elements.
  ASSERT_EQ(Vmdb_TxBegin(ctx_), 0);
  // Setting a name creates the element, so 8 more join the 4 of the fixture.
  for (int i = 5; i <= 12; i++) Set(("/vm/#" + std::to_string(i) + "/name").c_str(), "more");
  ASSERT_EQ(Vmdb_TxEnd(ctx_, 1), 0);
  std::string text = "SELECT FROM $/vm/# WHERE ";
  for (int i = 0; i < VMDB_QUERY_MAX_EXISTS_DEPTH; i++) text += "exists $/vm/# where ";
  ASSERT_EQ(Parse(text + "$name = nobody"), 0);
  // A path other than the root, so that the check below can tell whether the stopped execution put
  // the current path back.
  ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, "/vm/"), 0);
  VmdbQueryExecError xerr{};
  EXPECT_EQ(VmdbQuery_Exec(query_, ctx_, &xerr), VMDB_E_TIMEOUT);
  EXPECT_EQ(xerr.kind, VMDB_QUERY_EXEC_BUDGET);
  EXPECT_STREQ(xerr.path, "/vm/#");
  // The visit that goes over the budget is counted before execution stops, hence the one extra.
  EXPECT_LE(VmdbQuery_Visits(query_), VMDB_QUERY_MAX_VISITS + 1);
  EXPECT_EQ(Matches(), Elements({}));
  char cur[VMDB_PATH_BUF_SIZE];
  ASSERT_EQ(Vmdb_GetCurrentPath(ctx_, cur), 0);
  EXPECT_STREQ(cur, "/vm/");

  // A wide search costs one visit per element and per value read: an array
  // of a thousand elements is listed within the budget.
  ASSERT_EQ(Vmdb_TxBegin(ctx_), 0);
  // Elements 1 to 12 exist already, so these bring the array to exactly 1000.
  for (int i = 13; i <= 1000; i++) Set(("/vm/#" + std::to_string(i) + "/a").c_str(), "1");
  ASSERT_EQ(Vmdb_TxEnd(ctx_, 1), 0);
  ASSERT_EQ(Parse("SELECT FROM $/vm/# WHERE $/ = $/"), 0);
  ASSERT_EQ(VmdbQuery_Exec(query_, ctx_, nullptr), 0);
  EXPECT_EQ(Matches().size(), 1000u);
  EXPECT_LE(VmdbQuery_Visits(query_), VMDB_QUERY_MAX_VISITS);
}

TEST_F(QueryTest, RelativeFromPathStartsAtTheCurrentPathWhichIsKept) {
  // The search path has no leading slash after its "$", so it is taken from here: only the disks
  // of element 3 are searched, and the cdrom of element 1 stays out.
  ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, "/vm/#3/"), 0);
  ASSERT_EQ(Parse("SELECT FROM $disk/# WHERE $type = cdrom"), 0);
  ASSERT_EQ(VmdbQuery_Exec(query_, ctx_, nullptr), 0);
  EXPECT_EQ(Matches(), std::vector<std::string>{"/vm/#3/disk/#2/"});
  char cur[VMDB_PATH_BUF_SIZE];
  ASSERT_EQ(Vmdb_GetCurrentPath(ctx_, cur), 0);
  EXPECT_STREQ(cur, "/vm/#3/");
}

TEST_F(QueryTest, ExecutionFailuresAreReported) {
  VmdbQueryExecError xerr{};
  // This path is not declared, so reading it fails. That differs from the power of element 3,
  // which is declared but has no value and reads as empty. The path in the error is the one in the
  // query, without its "$".
  ASSERT_EQ(Parse("SELECT FROM $/vm/# WHERE $nothere/x = 1"), 0);
  EXPECT_LT(VmdbQuery_Exec(query_, ctx_, &xerr), 0);
  EXPECT_EQ(xerr.kind, VMDB_QUERY_EXEC_READ);
  EXPECT_STREQ(xerr.path, "nothere/x");
  char cur[VMDB_PATH_BUF_SIZE];
  ASSERT_EQ(Vmdb_GetCurrentPath(ctx_, cur), 0);
  EXPECT_STREQ(cur, "/");

  // 40 parts of 9 characters make a path of 360. The parser accepts it; the failure comes only in
  // execution, and its kind tells a bad search path from a value that could not be read.
  std::string deep = "SELECT FROM $";
  for (int i = 0; i < 40; i++) deep += "/abcdefgh";
  ASSERT_EQ(Parse(deep + "/# WHERE $a = 1"), 0);
  // Cleared so that the kind left by the first failure cannot pass for the second.
  xerr = {};
  EXPECT_LT(VmdbQuery_Exec(query_, ctx_, &xerr), 0);
  EXPECT_EQ(xerr.kind, VMDB_QUERY_EXEC_SEARCH_PATH);
}

TEST_F(QueryTest, CursorAndReexecution) {
  // Filled beforehand to show that the cursor empties the buffer, also for a query that never ran
  // and for a null one.
  char buf[VMDB_PATH_BUF_SIZE] = "junk";
  // Nothing leaks: query_ is still null here, and the next Parse frees this object.
  query_ = VmdbQuery_New();
  EXPECT_EQ(VmdbQuery_NextMatch(query_, buf), 1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(VmdbQuery_NextMatch(nullptr, buf), 1);
  EXPECT_LT(VmdbQuery_Exec(query_, ctx_, nullptr), 0);

  ASSERT_EQ(Parse("SELECT FROM $/vm/# WHERE $runtime/power = on"), 0);
  ASSERT_EQ(VmdbQuery_Exec(query_, ctx_, nullptr), 0);
  EXPECT_EQ(Matches(), Elements({1, 4}));
  // The parsed query is run again without a new Parse. The list must be built anew: appending to
  // the first result would give 1 and 4 twice.
  Set("/vm/#2/runtime/power", "on");
  ASSERT_EQ(VmdbQuery_Exec(query_, ctx_, nullptr), 0);
  EXPECT_EQ(Matches(), Elements({1, 2, 4}));
  VmdbQuery_Free(nullptr);
}

TEST_F(QueryTest, PrintLogsTheConditionTree) {
  ASSERT_EQ(Parse("SELECT FROM $/vm/# WHERE not $a < 3 or exists $d/# where $t != x"), 0);
  // Created after Parse, so that the captured text holds only what Print writes.
  LogCapture capture;
  VmdbQuery_Print(VmdbQuery_Condition(query_));
  // The tree shows the grouping: NOT encloses the OR with both its sides. Paths are printed
  // without their "$".
  EXPECT_EQ(capture.Text(), "NOT ( ( a  < 3 ) OR ( EXISTS d/#  WHERE ( t  != x ) ) ) ");
}

}  // namespace
