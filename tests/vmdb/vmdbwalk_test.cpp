/*
 * Checks movement through the tree: stepping over children and elements, counting and numbering
 * elements, walking subtrees, resolving links, and tracing a command path to its connection. The
 * stepping functions write paths relative to the context's current path into a caller's buffer, so
 * expected texts depend on the Vmdb_SetCurrentPath before them; from the root, "/t/items/#1/"
 * appears as "t/items/#1/". CmdIdentityTest adds a fake connection to the database's connection
 * tree and replaces the connection operations, and both must be undone before the fixture goes
 * away.
 */
#include "vmdb/vmdbwalk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/vmdb_fixture.h"
#include "vmdb/vmdbconnseam.h"

namespace {

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(f_.setupResult, 0); }
  // Runs any of the stepping functions, which share this signature, and returns the path it wrote.
  // buf starts empty, so a call that writes nothing gives "". The check is an EXPECT because an
  // ASSERT cannot be used in a function that returns a value.
  std::string Child(VmdbResult (*op)(VmdbCtx *, const char *, char *), const char *path,
                    VmdbResult expect = 0) {
    char buf[256] = "";
    EXPECT_EQ(op(f_.a, path, buf), expect) << path;
    return buf;
  }
  VmdbFixture f_;
};

TEST_F(WalkTest, ChildrenOfNodesAndArrays) {
  // #b is stored before #a, so the expectations below can hold only if elements come in key order
  // and not in the order of insertion.
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/items/#b/label/", "b"), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/items/#a/label/", "a"), 0);
  ASSERT_EQ(Vmdb_SetCurrentPath(f_.a, "/t/"), 0);
  // The first child of an array node is its pattern #, and stepping on from the pattern gives the
  // first real element. A loop over elements therefore starts with Vmdb_ChildNext on the pattern.
  EXPECT_EQ(Child(Vmdb_ChildFirst, "items"), "items/#/");
  EXPECT_EQ(Child(Vmdb_ChildNext, "items/#"), "items/#a/");
  EXPECT_EQ(Child(Vmdb_ChildNext, "items/#a/"), "items/#b/");
  Child(Vmdb_ChildNext, "items/#b/", VMDB_S_FALSE);
  EXPECT_EQ(Child(Vmdb_ChildFirst, "items/#a"), "items/#a/label/");
  EXPECT_EQ(Child(Vmdb_ChildNext, "items/#a/label"), "items/#a/size/");
  Child(Vmdb_ChildNext, "items/#a/size", VMDB_S_FALSE);
  // A node without children and the end of a list both answer VMDB_S_FALSE, not an error.
  Child(Vmdb_ChildFirst, "name", VMDB_S_FALSE);
  // Schema order of /t/'s children: blob, cmd, color, ...
  EXPECT_EQ(Child(Vmdb_ChildFirst, "/t"), "blob/");
  EXPECT_EQ(Child(Vmdb_ChildNext, "blob"), "cmd/");
  EXPECT_EQ(Child(Vmdb_ChildNext, "/t/cmd/"), "color/");
  EXPECT_EQ(Child(Vmdb_ParentPath, "items/#a/label"), "items/#a/");
  // The parent of the current path itself is written as "../". The root has no parent, so asking
  // for it is an invalid path.
  EXPECT_EQ(Child(Vmdb_ParentPath, "/t/"), "../");
  Child(Vmdb_ParentPath, "/", VMDB_E_INVALID_PATH);
  EXPECT_EQ(Child(Vmdb_RelativePath, "/t/config/port/"), "config/port/");
  EXPECT_EQ(Child(Vmdb_RelativePath, "/db/info/"), "../db/info/");

  int count = -1;
  // The count is asked of the pattern path items/#. The array node without the pattern is an
  // invalid argument.
  EXPECT_EQ(Vmdb_CountElements(f_.a, "items/#", &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(Vmdb_CountElements(f_.a, "items", &count), VMDB_E_INVALID_ARG);
  uint8_t last = 9;
  EXPECT_EQ(Vmdb_IsLastElement(f_.a, "items/#a", &last), 0);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(Vmdb_IsLastElement(f_.a, "items/#b", &last), 0);
  EXPECT_EQ(last, 1);
  EXPECT_EQ(Vmdb_IsLastElement(f_.a, "items", &last), VMDB_E_INVALID_ARG);
}

// A link child is a child like any other: stepping on from it goes to its
// own next sibling, not from the link's target (settings -> config, an
// earlier sibling, would cycle).
TEST_F(WalkTest, SteppingPastALinkChildReachesTheLaterChildren) {
  ASSERT_EQ(Vmdb_SetCurrentPath(f_.a, "/t/"), 0);
  std::vector<std::string> children;
  std::string child = Child(Vmdb_ChildFirst, "/t");
  char buf[256];
  // The guard turns an endless cycle into a failed check: twelve children are expected, far below
  // 64 steps.
  for (int guard = 0; guard < 64 && !child.empty(); ++guard) {
    children.push_back(child);
    VmdbResult rc = Vmdb_ChildNext(f_.a, child.c_str(), buf);
    ASSERT_GE(rc, 0) << child;
    // VMDB_S_FALSE marks the end and buf then holds no next child, so the loop is ended with an
    // empty string.
    child = rc == VMDB_S_FALSE ? "" : buf;
  }
  ASSERT_TRUE(child.empty()) << "the walk did not end";
  std::vector<std::string> expected = {"blob/",  "cmd/",  "color/", "config/",   "count/",
                                       "current/", "flag/", "items/", "mode/",    "name/",
                                       "settings/", "state/"};
  EXPECT_EQ(children, expected);
  // The link's own next sibling, also when named through a linked parent.
  EXPECT_EQ(Child(Vmdb_ChildNext, "settings"), "state/");
  // The last component is not followed as a link, but the parent part is: settings stands for
  // config, so the next sibling comes back under its real parent.
  EXPECT_EQ(Child(Vmdb_ChildNext, "settings/password"), "config/port/");
}

// Counting needs a declared array pattern; '#' under a plain node or a
// link is refused instead of counting (or cycling through) its children.
TEST_F(WalkTest, CountingElementsOfWhatIsNoArray) {
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/name", "n"), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/count", "1"), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/items/#x/label/", "x"), 0);
  int count = -1;
  for (const char *notAnArray : {"/t/#", "/t/##", "/t/config/#", "/t/settings/#", "/#"}) {
    // Resetting to -1 in each round lets the check below show that a refused call leaves the
    // output alone.
    count = -1;
    EXPECT_EQ(Vmdb_CountElements(f_.a, notAnArray, &count), VMDB_E_INVALID_ARG) << notAnArray;
    EXPECT_EQ(count, -1);
  }
  EXPECT_EQ(Vmdb_CountElements(f_.a, "/t/items/#", &count), 0);
  EXPECT_EQ(count, 1);
  // Through a link in the parent part.
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/config/port", "81"), 0);
  // This array is declared but empty, so the result is success with 0, which differs from the
  // refusals above.
  EXPECT_EQ(Vmdb_CountElements(f_.a, "/t/state/val/opts/#", &count), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(WalkTest, TransactionStagedElementsAreListed) {
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/items/#1/label/", "one"), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/items/#3/label/", "three"), 0);
  ASSERT_EQ(Vmdb_TxBegin(f_.a), 0);
  // The store holds #1 and #3. Staging adds #2 and removes #3, so the transaction must list 1 and
  // 2, and the rollback brings back 1 and 3.
  ASSERT_EQ(Vmdb_Set(f_.a, "/t/items/#2/label/", "two"), 0);
  ASSERT_EQ(Vmdb_Unset(f_.a, "/t/items/#3/"), 0);
  EXPECT_EQ(Child(Vmdb_ChildNext, "/t/items/#/"), "t/items/#1/");
  EXPECT_EQ(Child(Vmdb_ChildNext, "/t/items/#1/"), "t/items/#2/");
  Child(Vmdb_ChildNext, "/t/items/#2/", VMDB_S_FALSE);
  ASSERT_EQ(Vmdb_TxEnd(f_.a, 0), 0);
  // Outside the transaction the store decides again.
  EXPECT_EQ(Child(Vmdb_ChildNext, "/t/items/#1/"), "t/items/#3/");
}

TEST_F(WalkTest, CopiedArrayListsItsSourceElements) {
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/state/val/opts/#a/v/", "src"), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/state/req/#1/val/opts/#b/v/", "own"), 0);
  int count = 0;
  // The copied array lists its source's #a along with its own #b, so it counts 2, while the source
  // still counts 1.
  ASSERT_EQ(Vmdb_CountElements(f_.a, "/t/state/req/#1/val/opts/#", &count), 0);
  EXPECT_EQ(count, 2);
  // The inherited element is named under the copying request and not under the source, so a caller
  // can keep stepping from it.
  EXPECT_EQ(Child(Vmdb_ChildNext, "/t/state/req/#1/val/opts/#/"), "t/state/req/#1/val/opts/#a/");
  ASSERT_EQ(Vmdb_CountElements(f_.a, "/t/state/val/opts/#", &count), 0);
  EXPECT_EQ(count, 1);
}

TEST_F(WalkTest, NewArrayIndexes) {
  char buf[256];
  // Success is 1 here, not 0. The numbers run on across arrays: items gets 1, req then gets 2
  // although it is empty, and once #3 is taken in items the next is 4, after which cmd gets 5.
  EXPECT_EQ(Vmdb_NewArrayIndex(f_.a, "/t/items/#", buf), 1);
  EXPECT_STREQ(buf, "t/items/#1/");
  EXPECT_EQ(Vmdb_NewArrayIndex(f_.a, "/t/state/req/#/", buf), 1);
  EXPECT_STREQ(buf, "t/state/req/#2/");
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/items/#3/label/", "taken"), 0);
  EXPECT_EQ(Vmdb_NewArrayIndex(f_.a, "/t/items/#", buf), 1);
  EXPECT_STREQ(buf, "t/items/#4/");
  ASSERT_EQ(Vmdb_SetCurrentPath(f_.a, "/t/cmd/"), 0);
  EXPECT_EQ(Vmdb_NewArrayIndex(f_.a, "##", buf), 1);
  EXPECT_STREQ(buf, "##5/");
  // A staged element counts as taken too.
  ASSERT_EQ(Vmdb_TxBegin(f_.a), 0);
  // 6 would be next but is staged in this transaction, so the result skips to 7.
  ASSERT_EQ(Vmdb_Set(f_.a, "##6/user/", "x"), 0);
  EXPECT_EQ(Vmdb_NewArrayIndex(f_.a, "##", buf), 1);
  EXPECT_STREQ(buf, "##7/");
  ASSERT_EQ(Vmdb_TxEnd(f_.a, 0), 0);
  LogCapture log;
  EXPECT_EQ(Vmdb_NewArrayIndex(f_.a, "/", buf), VMDB_E_INVALID_PATH);
  EXPECT_TRUE(log.Contains("Vmdb_NewArrayIndex failed:"));
}

// Walk callback that copies each path into the vector passed as data. Returning 0 lets the walk go
// on.
int Collect(VmdbCtx *, const char *path, void *data) {
  static_cast<std::vector<std::string> *>(data)->push_back(path);
  return 0;
}

bool Has(const std::vector<std::string> &v, const std::string &s) {
  for (const std::string &x : v) {
    if (x == s) return true;
  }
  return false;
}

TEST_F(WalkTest, WalkFollowsTheSelectedBranchOnly) {
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/mode/", "fancy"), 0);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/items/#1/label/", "x"), 0);
  std::vector<std::string> seen;
  // The last argument 0 visits a node before its children, which is why the starting path comes
  // first.
  ASSERT_EQ(Vmdb_TreeWalk(f_.a, "/t/", Collect, &seen, 0), 0);
  EXPECT_EQ(seen.front(), "/t/");
  EXPECT_TRUE(Has(seen, "/t/mode/"));
  EXPECT_TRUE(Has(seen, "/t/mode/fancy/style/"));
  EXPECT_FALSE(Has(seen, "/t/mode/simple/"));
  EXPECT_FALSE(Has(seen, "/t/mode/simple/level/"));
  EXPECT_TRUE(Has(seen, "/t/items/#1/label/"));
  // The fixed link stands for its target.
  EXPECT_FALSE(Has(seen, "/t/settings/"));
  for (const std::string &p : seen) {
    // A walk visits real elements and skips the patterns they are declared by, so no visited path
    // may end in /#/ or /##/.
    EXPECT_FALSE(VmdbPathHasSuffix("/#/", p.c_str()) || VmdbPathHasSuffix("/##/", p.c_str()))
        << p;
  }

  // After children in order 1; an unset one-of selects nothing.
  ASSERT_EQ(Vmdb_Unset(f_.b, "/t/mode/"), 0);
  std::vector<std::string> post;
  ASSERT_EQ(Vmdb_TreeWalk(f_.a, "/t/items/", Collect, &post, 1), 0);
  // The four entries are label, size, the element #1 and the array itself. size is visited
  // although it was never set, because declared children of an existing element are walked too.
  ASSERT_EQ(post.size(), 4u);
  EXPECT_EQ(post[0], "/t/items/#1/label/");
  EXPECT_EQ(post[2], "/t/items/#1/");
  EXPECT_EQ(post[3], "/t/items/");
  std::vector<std::string> modes;
  ASSERT_EQ(Vmdb_TreeWalk(f_.a, "/t/mode/", Collect, &modes, 0), 0);
  // With no branch selected, the walk reports the mode node alone.
  EXPECT_EQ(modes.size(), 1u);
}

// Counts its calls in data and returns -42 on the second. The walk must stop there and hand back
// this exact value, which leaves the count at 2.
int StopAtSecond(VmdbCtx *, const char *, void *data) {
  return ++*static_cast<int *>(data) == 2 ? -42 : 0;
}

TEST_F(WalkTest, WalkErrors) {
  int calls = 0;
  EXPECT_EQ(Vmdb_TreeWalk(f_.a, "/t/", StopAtSecond, &calls, 0), -42);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Vmdb_TreeWalk(f_.a, "/t/", nullptr, nullptr, 0), VMDB_E_INVALID_ARG);
  EXPECT_EQ(Vmdb_TreeWalk(f_.a, nullptr, Collect, nullptr, 0), VMDB_E_INVALID_ARG);
  EXPECT_EQ(Vmdb_TreeWalk(nullptr, "/t/", Collect, nullptr, 0), VMDB_E_INVALID_ARG);
  std::vector<std::string> seen;
  EXPECT_EQ(Vmdb_TreeWalk(f_.a, "/t/nothere/", Collect, &seen, 0), VMDB_E_INVALID_ARG);
  EXPECT_EQ(Vmdb_TreeWalk(f_.a, "/t/", Collect, &seen, 5), 0);  // other orders never call
  EXPECT_TRUE(seen.empty());
}

TEST_F(WalkTest, ResolvingLinks) {
  char buf[256];
  EXPECT_EQ(Vmdb_ResolvePath(f_.a, "/t/settings/port", buf), 0);
  EXPECT_STREQ(buf, "/t/config/port/");
  // Without a value, the link has nowhere to lead, so the path cannot be resolved. Once b sets a
  // target, the same path works.
  EXPECT_EQ(Vmdb_ResolvePath(f_.a, "/t/current/label", buf), VMDB_E_NULL_XREF);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/current/", "/t/items/#3"), 0);
  EXPECT_EQ(Vmdb_ResolvePath(f_.a, "/t/current/label", buf), 0);
  EXPECT_STREQ(buf, "/t/items/#3/label/");
  // This asks the schema and not the stored values: port counts as declared without being set, and
  // an unknown name gives VMDB_S_FALSE instead of an error.
  EXPECT_EQ(Vmdb_TestDeclared(f_.a, "/t/config/port"), 0);
  EXPECT_EQ(Vmdb_TestDeclared(f_.a, "/t/config/nope"), VMDB_S_FALSE);
  ASSERT_EQ(Vmdb_SetCurrentPath(f_.a, "/t/"), 0);
  EXPECT_EQ(Vmdb_TestDeclared(f_.a, "settings/port"), 0);
}

TEST_F(WalkTest, IndexTests) {
  // ##5 has no connection prefix and is local. In ##c1_5 the part before the underscore names
  // connection c1, so it is not. A # element does not have this distinction and is refused.
  EXPECT_EQ(Vmdb_IsLocalIndex(f_.a, "/t/cmd/##5/"), 1);
  EXPECT_EQ(Vmdb_IsLocalIndex(f_.a, "/t/cmd/##c1_5/op/"), 0);
  EXPECT_EQ(Vmdb_IsLocalIndex(f_.a, "/t/items/#5/"), VMDB_E_INVALID_ARG);
  EXPECT_EQ(Vmdb_HoldsOnlyNewIndexTuples(f_.a, "/t/"), 0);  // no '#' component
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/cmd/##1/user/", "u"), 0);
  // A ## element satisfies this test, whereas data below a # element does not.
  EXPECT_EQ(Vmdb_HoldsOnlyNewIndexTuples(f_.a, "/t/cmd/##1/"), 1);
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/items/#1/label/", "l"), 0);
  EXPECT_EQ(Vmdb_HoldsOnlyNewIndexTuples(f_.a, "/t/items/#1/"), 0);
}

// A connection stand-in behind the connection seam.
std::string gCnxUser = "alice";
std::string gSetUser;
// The returned pointer refers to the global string, so it stays valid only while that string is
// unchanged. An empty name is passed on as null, meaning no user.
const char *FakeGetUser(const VmdbCnx *) { return gCnxUser.empty() ? nullptr : gCnxUser.c_str(); }
VmdbResult FakeSetUser(VmdbDb *, VmdbCnx *, const char *user) {
  gSetUser = user != nullptr ? user : "";
  return 0;
}

// Adds a connection c1 that exists only as a tree entry, so that command indexes such as ##c1_5
// can be traced to it without a real connection.
class CmdIdentityTest : public WalkTest {
 protected:
  void SetUp() override {
    WalkTest::SetUp();
    ops_.getUser = FakeGetUser;
    ops_.setUser = FakeSetUser;
    // The installed table is a member of this object, so the previous one is kept and put back in
    // TearDown before the object is destroyed.
    previous_ = VmdbConnSeam_Install(&ops_);
    VmdbDb_Lock(f_.db);
    RbTree cnxs = VmdbDbCnxTree(f_.db);
    // The key ties the index part c1 to this entry. Tree values are offsets, so the address of the
    // dummy is converted first. The fake operations ignore the connection they receive, so a plain
    // int is enough.
    node_ = RbTree_Insert(&cnxs, "/db/connection/#c1/", VmdbDbOffset(f_.db, &fakeCnx_));
    VmdbDb_Unlock(f_.db);
    // Checked after unlocking, because a failing ASSERT returns at once and would otherwise leave
    // the database locked.
    ASSERT_NE(node_, nullptr);
  }
  void TearDown() override {
    // The entry refers to a member of this object, so it is removed while both the object and the
    // database still exist.
    VmdbDb_Lock(f_.db);
    RbTree cnxs = VmdbDbCnxTree(f_.db);
    RbTree_Remove(&cnxs, node_);
    VmdbDb_Unlock(f_.db);
    VmdbConnSeam_Install(previous_);
  }
  VmdbConnSeamOps ops_{};
  const VmdbConnSeamOps *previous_ = nullptr;
  RbTreeNode *node_ = nullptr;
  int fakeCnx_ = 0;
};

TEST_F(CmdIdentityTest, AuthInfoOfACommand) {
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/cmd/##c1_5/user/", "bob"), 0);
  VmdbCmdAuthInfo info{};
  // A path below the command works as well: the index ##c1_5 supplies the connection, and the
  // command's own user value is read separately. The two names may differ, and both strings belong
  // to the caller.
  ASSERT_EQ(Vmdb_GetCmdAuthInfo(f_.a, nullptr, "/t/cmd/##c1_5/op/", &info), 0);
  EXPECT_STREQ(info.connectionUser, "alice");
  EXPECT_STREQ(info.userValue, "bob");
  free(info.connectionUser);
  free(info.userValue);

  ASSERT_EQ(Vmdb_Set(f_.b, "/t/cmd/##9/user/", "carol"), 0);
  LogCapture log;
  // ##9 names no connection, so that half of the answer is missing. The user value is still filled
  // in and must be freed, although the result is not 0.
  ASSERT_EQ(Vmdb_GetCmdAuthInfo(f_.a, nullptr, "/t/cmd/##9/", &info), VMDB_S_NOT_FOUND);
  EXPECT_TRUE(log.Contains("[Vmdb_GetCmdAuthInfo] No connection\n"));
  EXPECT_EQ(info.connectionUser, nullptr);
  EXPECT_STREQ(info.userValue, "carol");
  free(info.userValue);
  EXPECT_EQ(Vmdb_GetCmdAuthInfo(f_.a, nullptr, "/t/items/#1/", &info), VMDB_E_INVALID_ARG);

  // Nothing is stored under ##c1_7. The connection part of the index is enough to find c1 and set
  // its user, whereas c2 has no entry in the tree.
  EXPECT_EQ(Vmdb_SetCmdAuthInfo(f_.a, "/t/cmd/##c1_7/", "dave"), 0);
  EXPECT_EQ(gSetUser, "dave");
  EXPECT_EQ(Vmdb_SetCmdAuthInfo(f_.a, "/t/cmd/##c2_7/", "eve"), VMDB_E_NOT_FOUND);
  EXPECT_TRUE(log.Contains("[Vmdb_SetCmdAuthInfo] No connection\n"));
}

TEST_F(CmdIdentityTest, CommandTagLivesWithTheConnection) {
  EXPECT_EQ(Vmdb_SetCmdTag(f_.a, "/t/cmd/##c1_5/", "tag-1"), 0);
  EXPECT_EQ(f_.Get("/db/connection/#c1/tag/"), "tag-1");
  char *tag = nullptr;
  // The tag was set through ##c1_5 and is read through ##c1_9. Both indexes lead to c1, where the
  // single tag is kept.
  EXPECT_EQ(Vmdb_GetCmdTag(f_.a, "/t/cmd/##c1_9/", &tag), 0);
  EXPECT_STREQ(tag, "tag-1");
  free(tag);
}

TEST_F(WalkTest, StatisticsDump) {
  ASSERT_EQ(Vmdb_SetCtxOption(f_.a, VMDB_CTXOPT_NAME, reinterpret_cast<uintptr_t>("alpha")), 0);
  ASSERT_EQ(Vmdb_RegisterCallback(f_.a, "/t/", 3, nullptr), 0);
  ASSERT_EQ(Vmdb_RegisterCallback(f_.a, "/t/name/", 0, nullptr), 0);
  // This one commit falls under the callback on /t/ but not under the one on /t/name/, giving them
  // 1 and 0 updates.
  ASSERT_EQ(Vmdb_Set(f_.b, "/t/count/", "3"), 0);
  LogCapture log;
  // With 0 the dump leaves out callbacks that have had no updates, and with 1 it lists them too.
  // Contexts without a name appear as (null).
  VmdbDb_DumpStats(f_.db, 0);
  EXPECT_TRUE(log.Contains("*********************************************************\n"));
  EXPECT_TRUE(log.Contains("Vmdb tuples=1 schema="));
  EXPECT_TRUE(log.Contains("name=alpha\n"));
  EXPECT_TRUE(log.Contains("name=(null)\n"));
  EXPECT_TRUE(log.Contains("   updates=1        path=/t/\n"));
  EXPECT_FALSE(log.Contains("path=/t/name/"));
  log.Clear();
  VmdbDb_DumpStats(f_.db, 1);
  EXPECT_TRUE(log.Contains("   updates=0        path=/t/name/\n"));
}

}  // namespace
