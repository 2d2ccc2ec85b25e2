/*
 * Checks how single values are set, read, compared, unset and waited for, and which rules apply on
 * the way: type checks, defaults, links, one-of branches, copied nodes and staging in
 * transactions. Writes go mainly through context a, while the fixture's Get reads from another
 * context and so sees committed values only. Results share one convention: 0 is plain success,
 * VMDB_S_FALSE (1) is a valid answer meaning no, different or not stored, and errors are negative.
 * The last two tests build their own databases, one for an allocator that can fail and one for
 * nested one-of nodes.
 */
#include "vmdb/vmdbvalue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/failing_alloc.h"
#include "support/log_capture.h"
#include "support/vmdb_fixture.h"

namespace {

class VmdbValueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(f_.setupResult, 0); }
  VmdbFixture f_;
};

// Sets a value through a in a fresh database and reads it back through c.
TEST(VmdbValueTableTest, SetAndGetByType) {
  // Get renders a missing value as "<unset>" and a failure as "<err N>", so readBack can describe
  // every outcome as text. After a refused set it holds the default, for example "7" for count, or
  // "<unset>" where there is none. An integer too long for 64 bits is refused at the set already.
  struct Row {
    const char *path;
    const char *value;
    VmdbResult setResult;
    const char *readBack;  // after the set
  } rows[] = {
      {"/t/name", "bob", 0, "bob"},
      {"/t/name", "", 0, ""},
      {"/t/name", nullptr, 0, "<unset>"},  // a string may be set to none
      {"/t/count", "42", 0, "42"},
      {"/t/count", "x", VMDB_E_TYPE_MISMATCH, "7"},
      {"/t/count", nullptr, VMDB_E_TYPE_MISMATCH, "7"},
      {"/t/count", "99999999999999999999", VMDB_E_TYPE_MISMATCH, "7"},
      {"/t/flag", "1", 0, "1"},
      {"/t/flag", "yes", VMDB_E_TYPE_MISMATCH, "0"},
      {"/t/color", "blue", 0, "blue"},
      {"/t/color", "pink", VMDB_E_TYPE_MISMATCH, "green"},
      {"/t/blob", "aGk=", 0, "aGk="},
      {"/t/blob", "not base64!", VMDB_E_TYPE_MISMATCH, "<unset>"},
      {"/t/items/#1/label", "one", 0, "one"},
      {"/t/items/#1/size", "3", 0, "3"},
      {"/t/items/#1/nosuch", "3", VMDB_E_NOT_FOUND, "<err -2>"},
      {"/t/nosuch", "3", VMDB_E_NOT_FOUND, "<err -2>"},
      {"/t/mode", "fancy", 0, "fancy"},
      {"/t/mode", "other", VMDB_E_TYPE_MISMATCH, "<unset>"},
      {"/t/mode", "..", VMDB_E_TYPE_MISMATCH, "<unset>"},  // not a child's name
      {"/t/mode", "simple/level", VMDB_E_TYPE_MISMATCH, "<unset>"},
      {"/t/state/val/power", "on", 0, "on"},
      {"/t/state/req/#1/val/power", "off", 0, "off"},
      {"/t/cmd/##1/op", "stop", 0, "stop"},
      {"/t/cmd/##2/op", "..", VMDB_E_TYPE_MISMATCH, "<unset>"},
  };
  for (const Row &r : rows) {
    // Each row gets its own database. Otherwise the row that sets count to "x" would read back the
    // 42 stored by an earlier row instead of the default 7.
    VmdbFixture g;
    ASSERT_EQ(g.setupResult, 0);
    EXPECT_EQ(Vmdb_Set(g.a, r.path, r.value), r.setResult) << r.path;
    EXPECT_EQ(g.Get(r.path), r.readBack) << r.path;
  }
}

TEST_F(VmdbValueTest, DefaultsReadAsFalseUntilSet) {
  char buf[64];
  EXPECT_EQ(Vmdb_Get(f_.a, "/t/count", buf, sizeof buf), VMDB_S_FALSE);
  EXPECT_STREQ(buf, "7");
  // Storing a value equal to the default still counts as storing: the text stays "7" while the
  // result goes from VMDB_S_FALSE to 0. Callers can thus tell a default from a deliberate setting.
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/count", "7"), 0);
  EXPECT_EQ(Vmdb_Get(f_.a, "/t/count", buf, sizeof buf), 0);
  // An interior node reads as none with 0; a string without default as none with 1.
  EXPECT_EQ(Vmdb_Get(f_.a, "/t/items", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(Vmdb_Get(f_.a, "/t/items/#1/label", buf, sizeof buf), VMDB_S_FALSE);
  // The dummy pointer shows that Vmdb_GetAlloc writes null when there is no value and does not
  // leave the output untouched.
  char *copy = reinterpret_cast<char *>(1);
  EXPECT_EQ(Vmdb_GetAlloc(f_.a, nullptr, "/t/items/#1/label", &copy), VMDB_S_FALSE);
  EXPECT_EQ(copy, nullptr);
  ASSERT_EQ(Vmdb_Unset(f_.a, "/t/count"), 0);
  EXPECT_EQ(Vmdb_Get(f_.a, "/t/count", buf, sizeof buf), VMDB_S_FALSE);
  EXPECT_STREQ(buf, "7");
}

TEST_F(VmdbValueTest, CopiedNodesReadTheirSourceUntilSet) {
  char buf[64];
  // Nothing was ever stored for request #5. Its val is declared as a copy of /t/state/val, so the
  // read falls through to that node, and VMDB_S_FALSE says the value is not its own.
  EXPECT_EQ(Vmdb_Get(f_.a, "/t/state/req/#5/val/power", buf, sizeof buf), VMDB_S_FALSE);
  EXPECT_STREQ(buf, "off");
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/state/val/power", "on"), 0);
  EXPECT_EQ(Vmdb_Get(f_.a, "/t/state/req/#5/val/power", buf, sizeof buf), VMDB_S_FALSE);
  EXPECT_STREQ(buf, "on");
  // The fall-through also covers array elements below the copied node, not just its fixed
  // children.
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/state/val/opts/#2/v", "x"), 0);
  EXPECT_EQ(Vmdb_Get(f_.a, "/t/state/req/#5/val/opts/#2/v", buf, sizeof buf), VMDB_S_FALSE);
  EXPECT_STREQ(buf, "x");
  // "off" is also the default, but as an own value it now hides the "on" of the source, and the
  // read returns 0.
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/state/req/#5/val/power", "off"), 0);
  EXPECT_EQ(Vmdb_Get(f_.a, "/t/state/req/#5/val/power", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "off");
}

TEST_F(VmdbValueTest, BufferSizes) {
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/name", "abcd"), 0);
  char buf[8];
  // "abcd" needs five bytes with its terminator, so 4 is one too few and 5 just fits. A size of 0
  // is accepted without a buffer error, while a negative size is an invalid argument.
  EXPECT_EQ(Vmdb_Get(f_.a, "/t/name", buf, 4), VMDB_E_BUFFER);
  EXPECT_EQ(Vmdb_Get(f_.a, "/t/name", buf, 5), 0);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(Vmdb_Get(f_.a, "/t/name", buf, 0), 0);
  EXPECT_EQ(Vmdb_Get(f_.a, "/t/name", buf, -1), VMDB_E_INVALID_ARG);
}

TEST_F(VmdbValueTest, IntegerReads) {
  // Vmdb_GetInt accepts texts from -2147483648 to 4294967295. Values above INT32_MAX keep their
  // 32-bit pattern, so 4294967295 (0xffffffff) reads as -1 and 2147483648 as INT32_MIN. One step
  // beyond either end is a type mismatch.
  struct Row {
    const char *text;
    VmdbResult result;
    int32_t value;
  } rows[] = {
      {"4294967296", VMDB_E_TYPE_MISMATCH, 0},
      {"4294967295", 0, -1},  // the deliberate wrap of unsigned values
      {"2147483648", 0, INT32_MIN},
      {"-5", 0, -5},
      {"-2147483648", 0, INT32_MIN},
      {"-2147483649", VMDB_E_TYPE_MISMATCH, 0},
      {"-4294967295", VMDB_E_TYPE_MISMATCH, 0},
  };
  for (const Row &r : rows) {
    // The set succeeds for every row because an integer node takes 64-bit numbers. The narrower
    // limit applies when the value is read as 32 bits.
    ASSERT_EQ(Vmdb_Set(f_.a, "/t/count", r.text), 0) << r.text;
    int32_t v = 12345;
    EXPECT_EQ(Vmdb_GetInt(f_.a, "/t/count", &v), r.result) << r.text;
    if (r.result == 0) {
      EXPECT_EQ(v, r.value) << r.text;
    } else {
      // A failed read must leave the caller's variable as it was.
      EXPECT_EQ(v, 12345) << r.text;
    }
  }
  int64_t big = 0;
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/count", "-9223372036854775808"), 0);
  EXPECT_EQ(Vmdb_GetInt64(f_.a, "/t/count", &big), 0);
  EXPECT_EQ(big, INT64_MIN);
  // Texts that are no number, or too big for 64 bits, in a string node.
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/name", "99999999999999999999"), 0);
  // A string node accepts whatever text it is given, so the number check happens at the read and
  // reports the mismatch there.
  EXPECT_EQ(Vmdb_GetInt64(f_.a, "/t/name", &big), VMDB_E_TYPE_MISMATCH);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/name", "abc"), 0);
  EXPECT_EQ(Vmdb_GetInt64(f_.a, "/t/name", &big), VMDB_E_TYPE_MISMATCH);
  uint8_t flag = 9;
  ASSERT_EQ(Vmdb_SetInt(f_.a, "/t/count", -3), 0);
  // Any non-zero integer reads as true, -3 included. flag starts at 9 so that a 1 must come from
  // the call.
  EXPECT_EQ(Vmdb_GetBool(f_.a, "/t/count", &flag), 0);
  EXPECT_EQ(flag, 1);
  // Vmdb_SetBool reduces a non-zero argument to 1 before storing it, so readers find "1" and not
  // "7".
  ASSERT_EQ(Vmdb_SetBool(f_.a, "/t/flag", 7), 0);
  EXPECT_EQ(f_.Get("/t/flag"), "1");
  ASSERT_EQ(Vmdb_SetInt64(f_.a, "/t/count", INT64_MAX), 0);
  EXPECT_EQ(f_.Get("/t/count"), "9223372036854775807");
}

TEST_F(VmdbValueTest, BinaryValues) {
  // The leading zero byte would end a C string at once, and 0xff and 0x80 are outside ASCII, so
  // the round trip shows that length and bytes both survive.
  const unsigned char data[] = {0, 1, 2, 0xff, 0x80};
  ASSERT_EQ(Vmdb_SetBinary(f_.a, "/t/blob", data, sizeof data), 0);
  unsigned char out[16];
  // size carries the capacity in and the data length out. With room for 2 the call fails but
  // reports 5, which lets a caller allocate and try again.
  int size = 2;
  EXPECT_EQ(Vmdb_GetBinary(f_.a, "/t/blob", out, &size), VMDB_E_BUFFER);
  EXPECT_EQ(size, 5);
  // The failed call changed size to 5, so the real capacity has to be set again before the next
  // one.
  size = sizeof out;
  EXPECT_EQ(Vmdb_GetBinary(f_.a, "/t/blob", out, &size), 0);
  ASSERT_EQ(size, 5);
  EXPECT_EQ(memcmp(out, data, 5), 0);
  ASSERT_EQ(Vmdb_Unset(f_.a, "/t/blob"), 0);
  size = sizeof out;
  // An unset binary value reads as success with length 0, unlike Vmdb_Get on an unset label, which
  // returns VMDB_S_FALSE.
  EXPECT_EQ(Vmdb_GetBinary(f_.a, "/t/blob", out, &size), 0);
  EXPECT_EQ(size, 0);
}

TEST_F(VmdbValueTest, OneOfSwitchClearsTheOtherBranch) {
  // The selector must name a branch before anything below that branch can be set.
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/mode", "simple"), 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/mode/simple/level", "5"), 0);
  EXPECT_EQ(f_.Get("/t/mode/simple/level"), "5");
  {
    LogCapture log;
    char buf[16];
    // The inactive branch answers -19 without a log line.
    EXPECT_EQ(Vmdb_Get(f_.a, "/t/mode/fancy/style", buf, sizeof buf), VMDB_E_ONEOF);
    EXPECT_FALSE(log.Contains("Failed to get"));
    // Writing into the unselected branch is refused as well. It does not switch the selector
    // implicitly.
    EXPECT_EQ(Vmdb_Set(f_.a, "/t/mode/fancy/style", "x"), VMDB_E_ONEOF);
  }
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/mode", "fancy"), 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/mode/fancy/style", "bold"), 0);
  EXPECT_EQ(f_.Get("/t/mode/simple/level"), "<err -19>");
  // Had the switch to fancy merely hidden the simple branch, level would read 5 again here. It
  // reads its default 1, so switching deletes what the abandoned branch held.
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/mode", "simple"), 0);
  EXPECT_EQ(f_.Get("/t/mode/simple/level"), "1");  // the old value is gone
  // Setting the same choice again unsets nothing.
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/mode/simple/level", "6"), 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/mode", "simple"), 0);
  EXPECT_EQ(f_.Get("/t/mode/simple/level"), "6");
}

TEST_F(VmdbValueTest, LinksAreFollowed) {
  // A variable link without a value.
  EXPECT_EQ(Vmdb_Set(f_.a, "/t/current/label", "x"), VMDB_E_NULL_XREF);
  // Element #3 holds nothing yet. A link may point to an element before it has any values.
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/current", "/t/items/#3"), 0);
  VmdbTuple *t = nullptr;
  {
    // Get returns the target as an absolute path, so the stored form can be seen only in the tuple
    // itself. The tree is keyed by full paths with a trailing slash, and its node values are
    // offsets that VmdbDbPtr turns into pointers.
    RbTree tuples = VmdbDbTupleTree(f_.db);
    RbTreeNode *n = RbTree_Find(&tuples, "/t/current/");
    ASSERT_NE(n, nullptr);
    t = VmdbDbPtr<VmdbTuple>(f_.db, n->value);
  }
  EXPECT_STREQ(VmdbDbStr(f_.db, t->value), "../items/#3");  // kept relative
  EXPECT_EQ(f_.Get("/t/current"), "/t/items/#3/");
  // A path that continues past the link node is applied to the target, so this creates the label
  // of #3.
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/current/label", "three"), 0);
  EXPECT_EQ(f_.Get("/t/items/#3/label"), "three");
  // The link was declared for elements of items, so a path to another kind of node is a type
  // mismatch.
  EXPECT_EQ(Vmdb_Set(f_.a, "/t/current", "/t/config"), VMDB_E_TYPE_MISMATCH);
  // A fixed link addresses its target.
  EXPECT_EQ(f_.Get("/t/settings/port"), "80");
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/settings/port", "81"), 0);
  EXPECT_EQ(f_.Get("/t/config/port"), "81");
  // A current path at a fixed link is its target; at a variable link it
  // stays on the link node, whose own value is what a get reads.
  ASSERT_EQ(Vmdb_SetCurrentPath(f_.b, "/t/settings"), 0);
  char cur[VMDB_PATH_BUF_SIZE];
  Vmdb_GetCurrentPath(f_.b, cur);
  EXPECT_STREQ(cur, "/t/config/");
  char buf[16];
  // The relative path starts at the resolved /t/config/, so it reads the 81 written through the
  // link above.
  EXPECT_EQ(Vmdb_Get(f_.b, "port", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "81");
  ASSERT_EQ(Vmdb_SetCurrentPath(f_.b, "/t/current"), 0);
  Vmdb_GetCurrentPath(f_.b, cur);
  EXPECT_STREQ(cur, "/t/current/");
  // The current path stays on the link, yet a name below it still follows the link, here to
  // /t/items/#3/label/.
  EXPECT_EQ(Vmdb_Get(f_.b, "label", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "three");
}

TEST_F(VmdbValueTest, LinkLoopsEndWithCircularReference) {
  VmdbSchemaNodeInfo none{};
  none.protection = VMDB_PROT_ALL;
  VmdbSchemaNodeInfo link = none;
  link.type = VMDB_TYPE_XREF;
  link.linkTarget = const_cast<char *>("/t/loop/b");
  // Parents are declared before their children, so /t/loop/ comes first.
  ASSERT_EQ(VmdbDb_DeclareNew(f_.db, "/t/loop/", &none), 0);
  // The target b does not exist at this point. Declaring a link does not require its target to be
  // declared, which is what lets the second link close the loop.
  ASSERT_EQ(VmdbDb_DeclareNew(f_.db, "/t/loop/a/", &link), 0);
  link.linkTarget = const_cast<char *>("/t/loop/a");
  ASSERT_EQ(VmdbDb_DeclareNew(f_.db, "/t/loop/b/", &link), 0);
  char buf[16];
  // The extra component x forces the links to be followed: a leads to b and b back to a. The error
  // shows that resolving gives up instead of going round forever.
  EXPECT_EQ(Vmdb_Get(f_.a, "/t/loop/a/x", buf, sizeof buf), VMDB_E_CIRCULAR_XREF);
}

TEST_F(VmdbValueTest, EqualityExistenceAndSetIfDifferent) {
  // An unset string equals both "" and null. The result 0 means equal and VMDB_S_FALSE different.
  EXPECT_EQ(Vmdb_TestEqual(f_.a, "/t/items/#1/label", ""), 0);
  EXPECT_EQ(Vmdb_TestEqual(f_.a, "/t/items/#1/label", nullptr), 0);
  EXPECT_EQ(Vmdb_TestEqual(f_.a, "/t/count", "7"), 0);  // the default counts
  EXPECT_EQ(Vmdb_TestEqual(f_.a, "/t/count", "8"), VMDB_S_FALSE);
  // Existence asks for a stored value, so the default that satisfied Vmdb_TestEqual does not count
  // here. An undeclared path is an error and not a plain no.
  EXPECT_EQ(Vmdb_TestExists(f_.a, "/t/count"), VMDB_S_FALSE);
  EXPECT_EQ(Vmdb_TestExists(f_.a, "/t/nosuch"), VMDB_E_NOT_FOUND);
  EXPECT_EQ(Vmdb_TestExists(f_.a, "/t/items/#1"), VMDB_S_FALSE);
  // changed starts at 9 so that both 0 and 1 must have been written by the calls.
  uint8_t changed = 9;
  // The comparison is with the value as read, and 7 is the default, so nothing is stored and count
  // still does not exist afterwards.
  EXPECT_EQ(Vmdb_SetIfDifferent(f_.a, "/t/count", "7", &changed), 0);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(Vmdb_TestExists(f_.a, "/t/count"), VMDB_S_FALSE);
  EXPECT_EQ(Vmdb_SetIntIfDifferent(f_.a, "/t/count", 8, &changed), 0);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(Vmdb_TestExists(f_.a, "/t/count"), 0);
  EXPECT_EQ(Vmdb_SetBoolIfDifferent(f_.a, "/t/flag", 0, &changed), 0);
  EXPECT_EQ(changed, 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/items/#1/label", "a"), 0);
  // An element exists as soon as something below it is stored. It was absent above, before its
  // label was set.
  EXPECT_EQ(Vmdb_TestExists(f_.a, "/t/items/#1"), 0);
}

TEST_F(VmdbValueTest, UnsetRemovesTheSubtreeAndElements) {
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/items/#1/label", "a"), 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/items/#2/size", "2"), 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/name", "n"), 0);
  // Unsetting the array node takes both elements with it, while its sibling /t/name is left alone.
  ASSERT_EQ(Vmdb_Unset(f_.a, "/t/items"), 0);
  EXPECT_EQ(f_.Get("/t/items/#1/label"), "<unset>");
  EXPECT_EQ(Vmdb_TestExists(f_.a, "/t/items/#2"), VMDB_S_FALSE);
  EXPECT_EQ(VmdbDb_CountBelow(f_.db, "/t/items/", 0), 0);  // elements leave no tombstones
  EXPECT_EQ(f_.Get("/t/name"), "n");
  // A plain value leaves a tombstone that keeps its version.
  ASSERT_EQ(Vmdb_Unset(f_.a, "/t/name"), 0);
  EXPECT_EQ(VmdbDb_CountBelow(f_.db, "/t/name/", 0), 1);
  // The tombstone is still counted as a tuple, but it reads like a value that was never set, so
  // the default returns.
  EXPECT_EQ(f_.Get("/t/name"), "anon");
}

TEST_F(VmdbValueTest, UnsetOfNothingCommitsNothing) {
  ASSERT_EQ(Vmdb_RegisterCallback(f_.b, "/t/", VMDB_CB_BELOW, nullptr), 0);
  // Pumping and clearing first drops whatever the registration itself may have delivered, so
  // anything recorded later must stem from the unset.
  f_.Pump();
  f_.recB.Clear();
  EXPECT_EQ(Vmdb_Unset(f_.a, "/t/config"), 0);
  f_.Pump();
  EXPECT_TRUE(f_.recB.deliveries.empty());
  // No tuples at all means that an unset on an empty subtree leaves no tombstones either.
  EXPECT_EQ(VmdbDb_CountBelow(f_.db, "/t/", 0), 0);
}

TEST_F(VmdbValueTest, LocalArrayUnset) {
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/cmd/##5/user", "u"), 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/cmd/##7_2/user", "v"), 0);
  // Without force only elements made for a connection ('_' in the index).
  EXPECT_EQ(Vmdb_LocalArrayUnset(f_.a, "/t/cmd/##5", 0), 0);
  // The call above returned 0 although it left ##5 alone, so the result does not tell whether
  // anything was removed. Only reading the element does.
  EXPECT_EQ(f_.Get("/t/cmd/##5/user"), "u");
  EXPECT_EQ(Vmdb_LocalArrayUnset(f_.a, "/t/cmd/##7_2", 0), 0);
  EXPECT_EQ(f_.Get("/t/cmd/##7_2/user"), "<unset>");
  EXPECT_EQ(Vmdb_LocalArrayUnset(f_.a, "/t/cmd/##5", 1), 0);
  EXPECT_EQ(f_.Get("/t/cmd/##5/user"), "<unset>");
  // Force lifts the condition on the index but not the one on the kind of array: a # element is
  // refused as an invalid path.
  EXPECT_EQ(Vmdb_LocalArrayUnset(f_.a, "/t/items/#1", 1), VMDB_E_INVALID_PATH);
}

TEST_F(VmdbValueTest, ReadsInsideATransactionSeeStagedValues) {
  ASSERT_EQ(Vmdb_TxBegin(f_.a), 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/name", "staged"), 0);
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/items/#4/label", "x"), 0);
  char buf[16];
  EXPECT_EQ(Vmdb_Get(f_.a, "/t/name", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "staged");
  // Get uses another context, so it keeps seeing the default until the transaction is committed.
  EXPECT_EQ(f_.Get("/t/name"), "anon");  // not visible elsewhere
  EXPECT_EQ(Vmdb_TestExists(f_.a, "/t/items/#4"), 0);
  // An unset inside the transaction also covers values staged earlier in it, so #4 disappears
  // again before anything reaches the store.
  ASSERT_EQ(Vmdb_Unset(f_.a, "/t/items/#4"), 0);
  EXPECT_EQ(Vmdb_TestExists(f_.a, "/t/items/#4"), VMDB_S_FALSE);
  EXPECT_EQ(Vmdb_Get(f_.a, "/t/items/#4/label", buf, sizeof buf), VMDB_S_FALSE);
  // The argument 1 commits and 0 discards. The label was set and unset within the same
  // transaction, so it is still unset after the commit.
  ASSERT_EQ(Vmdb_TxEnd(f_.a, 1), 0);
  EXPECT_EQ(f_.Get("/t/name"), "staged");
  EXPECT_EQ(f_.Get("/t/items/#4/label"), "<unset>");
}

// A wait function receives nothing but the budget, so the call count and the writing context have
// to be globals. Each use resets the count first.
uint32_t gWaitCalls;
VmdbCtx *gWriter;

// Each call takes one unit off the budget. The wait gives up when the budget reaches 0, so a
// budget of 3 means three calls.
void CountingWait(uint32_t *budget) {
  ++gWaitCalls;
  --*budget;
}

// Plays another writer whose value arrives during the wait. The commit happens in the second call,
// so the wait should end after two calls with 8 of its 10 units left.
void WritingWait(uint32_t *budget) {
  ++gWaitCalls;
  if (gWaitCalls == 2) Vmdb_Set(gWriter, "/t/name", "ready");
  --*budget;
}

TEST_F(VmdbValueTest, AwaitValue) {
  // Without an installed wait function the call fails at once. In the fourth argument, 1 waits
  // until the value equals the text and 0 until it differs.
  EXPECT_EQ(Vmdb_AwaitValue(f_.a, "/t/name", "x", 1, 5), VMDB_E_CALLBACK);
  Vmdb_SetCtxOption(f_.a, VMDB_CTXOPT_WAIT_FN, reinterpret_cast<uintptr_t>(&CountingWait));
  gWaitCalls = 0;
  EXPECT_EQ(Vmdb_AwaitValue(f_.a, "/t/name", "x", 1, 3), VMDB_S_FALSE);
  EXPECT_EQ(gWaitCalls, 3u);
  gWaitCalls = 0;
  // /t/name reads as its default "anon", which already differs from "x", so the wait function is
  // not called at all.
  EXPECT_EQ(Vmdb_AwaitValue(f_.a, "/t/name", "x", 0, 3), 0);  // already different
  EXPECT_EQ(gWaitCalls, 0u);
  Vmdb_SetCtxOption(f_.a, VMDB_CTXOPT_WAIT_FN, reinterpret_cast<uintptr_t>(&WritingWait));
  gWaitCalls = 0;
  gWriter = f_.b;
  // "../name" reaches /t/name only from /t/config/. The checks at the end make sure that waiting
  // resets the waiting flag and leaves this current path in place.
  ASSERT_EQ(Vmdb_SetCurrentPath(f_.a, "/t/config"), 0);
  EXPECT_EQ(Vmdb_AwaitValue(f_.a, "../name", "ready", 1, 10), 0);
  EXPECT_EQ(gWaitCalls, 2u);
  EXPECT_EQ(f_.a->state->waiting, 0);
  char cur[VMDB_PATH_BUF_SIZE];
  Vmdb_GetCurrentPath(f_.a, cur);
  EXPECT_STREQ(cur, "/t/config/");
}

TEST_F(VmdbValueTest, FailureLinesMaskSecrets) {
  VmdbSchemaNodeInfo pin{};
  pin.protection = VMDB_PROT_ALL;
  // The integer type makes a text value fail, which sends it down the path that logs the rejected
  // value.
  pin.type = VMDB_TYPE_INT;
  pin.defaultValue = const_cast<char *>("0");
  ASSERT_EQ(VmdbDb_DeclareNew(f_.db, "/t/config/pinKey/", &pin), 0);
  LogCapture log;
  EXPECT_EQ(Vmdb_Set(f_.a, "/t/config/pinKey", "hunter2"), VMDB_E_TYPE_MISMATCH);
  EXPECT_TRUE(log.Contains("Vmdb_Set: Failed to set /t/config/pinKey to ******** (Type mismatch)\n"));
  // The escape byte must appear in the log as the four characters \x1b, so a value cannot pass
  // terminal control codes into it.
  EXPECT_EQ(Vmdb_Set(f_.a, "/t/count", "bad\x1b[2J"), VMDB_E_TYPE_MISMATCH);
  EXPECT_TRUE(log.Contains("Vmdb_Set: Failed to set /t/count to bad\\x1b[2J (Type mismatch)\n"));
  // A null value is logged as (null). The path is undeclared, so the error is the missing node and
  // not the type.
  EXPECT_EQ(Vmdb_Set(f_.a, "/t/nosuch", nullptr), VMDB_E_NOT_FOUND);
  EXPECT_TRUE(log.Contains("Vmdb_Set: Failed to set /t/nosuch to (null) (Not found)\n"));
  EXPECT_FALSE(log.Contains("hunter2"));
  // An unset failing inside its own transaction is reported by both levels.
  log.Clear();
  EXPECT_EQ(Vmdb_Unset(f_.a, "/t/nosuch"), VMDB_E_NOT_FOUND);
  EXPECT_EQ(log.Count("Vmdb_Unset failed: /t/nosuch (Not found)\n"), 2u);
  log.Clear();
  // With a transaction already open, the unset joins it and opens none of its own, which leaves
  // one level to report the failure and hence one line.
  ASSERT_EQ(Vmdb_TxBegin(f_.a), 0);
  EXPECT_EQ(Vmdb_Unset(f_.a, "/t/nosuch"), VMDB_E_NOT_FOUND);
  EXPECT_EQ(log.Count("Vmdb_Unset failed: /t/nosuch (Not found)\n"), 1u);
  Vmdb_TxEnd(f_.a, 0);
}

}  // namespace

namespace {

// Staging and reading never leave a block behind when an allocation fails.
TEST(VmdbValueAllocTest, StagingUnderAllocationFailure) {
  FailingAllocator fa;
  VmdbDb *db = nullptr;
  ASSERT_EQ(VmdbDb_Alloc(fa.Get(), nullptr, &db), 0);
  VmdbSchemaNodeInfo none{};
  none.protection = VMDB_PROT_ALL;
  VmdbSchemaNodeInfo str = none;
  str.type = VMDB_TYPE_STRING;
  VmdbSchemaNodeInfo oneof = none;
  oneof.type = VMDB_TYPE_ONEOF;
  ASSERT_EQ(VmdbDb_DeclareNew(db, "/x/", &none), 0);
  ASSERT_EQ(VmdbDb_DeclareNew(db, "/x/a/", &str), 0);
  ASSERT_EQ(VmdbDb_DeclareNew(db, "/x/m/", &oneof), 0);
  ASSERT_EQ(VmdbDb_DeclareNew(db, "/x/m/p/", &none), 0);
  ASSERT_EQ(VmdbDb_DeclareNew(db, "/x/m/p/v/", &str), 0);
  ASSERT_EQ(VmdbDb_DeclareNew(db, "/x/m/q/", &none), 0);
  VmdbCtx *ctx = nullptr;
  ASSERT_EQ(VmdbCtx_AllocNoUser(db, &ctx), 0);
  // These values are committed before any allocation is made to fail. Each round starts from them,
  // and the final read compares against them.
  ASSERT_EQ(Vmdb_Set(ctx, "/x/a", "stored"), 0);
  ASSERT_EQ(Vmdb_Set(ctx, "/x/m", "p"), 0);
  ASSERT_EQ(Vmdb_Set(ctx, "/x/m/p/v", "v"), 0);

  // The round with n equal to 0 runs without a failure and must succeed. In the others allocation
  // n fails, and the first step it hits must return VMDB_E_MEMORY.
  ForEachAllocationFailure(fa, [ctx](const VmdbAllocator *, long n) {
    ASSERT_EQ(Vmdb_TxBegin(ctx), 0);
    VmdbResult rc = Vmdb_Set(ctx, "/x/a", "staged");
    // Changing the selector from p to q also has to stage the removal of /x/m/p/v, so this step
    // covers more allocations than a plain set.
    if (rc == 0) rc = Vmdb_Set(ctx, "/x/m", "q");
    char *copy = nullptr;
    if (rc == 0) rc = Vmdb_GetAlloc(ctx, ctx->db, "/x/a", &copy);
    if (n == 0) {
      EXPECT_EQ(rc, 0);
    } else {
      EXPECT_EQ(rc, VMDB_E_MEMORY) << "allocation " << n;
    }
    // The copy was made with the allocator of the database passed in, so it has to go back to the
    // same one. It is still null when an earlier step failed.
    VmdbHeapFree(&ctx->db->allocator, copy);
    // Discarding the transaction restores the starting state, so the next round meets the same
    // sequence of allocations.
    EXPECT_EQ(Vmdb_TxEnd(ctx, 0), 0);
  });
  char buf[16];
  EXPECT_EQ(Vmdb_Get(ctx, "/x/a", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "stored");
  VmdbCtx_Free(ctx);
  VmdbDb_Release(db);
}

// A selector below another is no reason to stop looking up: a path under
// the inner one's chosen branch is refused while the outer one chooses
// another branch (the inner value written as a peer would, unchecked).
TEST(VmdbValueOneOfTest, EverySelectorAboveIsChecked) {
  VmdbAllocator heap;
  VmdbAllocator_InitProcessHeap(&heap);
  VmdbDb *db = nullptr;
  ASSERT_EQ(VmdbDb_Alloc(&heap, nullptr, &db), 0);
  // Each parent stands before its children, because the loop below declares the nodes in this
  // order.
  const struct {
    const char *path;
    int type;
  } decls[] = {{"/o/", 0},
               {"/o/outer/", VMDB_TYPE_ONEOF},
               {"/o/outer/a/", 0},
               {"/o/outer/b/", 0},
               {"/o/outer/b/mid/", 0},
               {"/o/outer/b/mid/inner/", VMDB_TYPE_ONEOF},
               {"/o/outer/b/mid/inner/x/", 0},
               {"/o/outer/b/mid/inner/x/v/", VMDB_TYPE_STRING}};
  // A fatal failure inside the helper would end only the helper. The macro passes it on and stops
  // the test here.
  for (const auto &d : decls) ASSERT_NO_FATAL_FAILURE(VmdbFixture_DeclareNode(db, d.path, d.type));
  VmdbCtx *ctx = nullptr;
  ASSERT_EQ(VmdbCtx_AllocNoUser(db, &ctx), 0);
  ASSERT_EQ(Vmdb_Set(ctx, "/o/outer", "a"), 0);
  // Vmdb_Set would refuse this path while outer selects a. Committing a hand-made statement skips
  // that check and produces a state in which inner selects x below a branch that is not selected.
  VmdbStatement s{};
  s.op = VMDB_OP_SET;
  s.version = 1;
  s.path = const_cast<char *>("/o/outer/b/mid/inner/");
  s.value = const_cast<char *>("x");
  ASSERT_EQ(VmdbDb_Commit(db, &s, nullptr, nullptr), 0);

  char buf[16];
  // The nearest selector, inner, does select x. Only a check that goes on up to outer finds a
  // instead of b and refuses the path.
  EXPECT_EQ(Vmdb_Set(ctx, "/o/outer/b/mid/inner/x/v", "1"), VMDB_E_ONEOF);
  EXPECT_EQ(Vmdb_Get(ctx, "/o/outer/b/mid/inner/x/v", buf, sizeof buf), VMDB_E_ONEOF);
  ASSERT_EQ(Vmdb_Set(ctx, "/o/outer", "b"), 0);
  // With outer on b, the same inner value now goes through the normal checked path, and both
  // selectors agree with the path below.
  ASSERT_EQ(Vmdb_Set(ctx, "/o/outer/b/mid/inner", "x"), 0);
  EXPECT_EQ(Vmdb_Set(ctx, "/o/outer/b/mid/inner/x/v", "1"), 0);
  EXPECT_EQ(Vmdb_Get(ctx, "/o/outer/b/mid/inner/x/v", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "1");
  // The context works on the database, so it is freed before the database is released.
  VmdbCtx_Free(ctx);
  VmdbDb_Release(db);
}

}  // namespace
