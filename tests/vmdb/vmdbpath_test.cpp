/*
 * Checks the text operations on database paths: joining, making relative, splitting, index
 * handling, comparing and hexadecimal numbers. Most tests walk a table of inputs and expected
 * results, with output going to a buffer of VMDB_PATH_BUF_SIZE. Where a function exists in two
 * forms, the VmdbPath_ form reports a VmdbResult and fills the buffer, while the other returns a
 * pointer that is null on refusal and may be the input itself. The tests share no state, but some
 * rules build on each other, as rebasing behaves like making a path relative and joining it again.
 */
#include "vmdb/vmdbpath.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Null stands for an absent argument or a failed result.
struct JoinCase {
  const char *base;
  const char *path;
  const char *want;
};

// Only leading ".." steps are resolved, each taking one component off the base: "/a/b/c/" with
// "../.." loses c, then b, and gives "/a/". Later "..", "." and doubled slashes are kept as text,
// and "..x" is an ordinary name. A step with nothing left to remove is an error, so "/a/" allows
// one ".." but not two. Non-empty results end in '/'.
TEST(VmdbPathTest, JoinTable) {
  const JoinCase cases[] = {
      {"/a/b/c/", "../..", "/a/"},
      {"/a/b/c/", "../../", "/a/"},
      {"/a/b/", "../x", "/a/x/"},
      {"/a/b", "../x", "/a/x/"},
      {"/", "..", nullptr},
      {nullptr, "..", nullptr},
      {"", "..", nullptr},
      {"/a/", "../..", nullptr},
      {"/a/", "..", "/"},
      {"/r/", "a/../b", "/r/a/../b/"},
      {"/r/", "./a//b", "/r/./a//b/"},
      {"/r/", "..x/", "/r/..x/"},
      {"/anything/", "/abs", "/abs/"},
      {nullptr, "/abs/", "/abs/"},
      {"/a/b", "", "/a/b/"},
      {"/a/b", nullptr, "/a/b/"},
      {nullptr, "x", "x/"},
      {"", "a/b", "a/b/"},
      {nullptr, nullptr, ""},
      {"a", "../x", "x/"},
  };
  for (const auto &c : cases) {
    char out[VMDB_PATH_BUF_SIZE];
    VmdbResult rc = VmdbPath_Join(c.base, c.path, out);
    // Null is spelled out because building a std::string from a null pointer is undefined.
    std::string label = std::string(c.base ? c.base : "(null)") + " + " + (c.path ? c.path : "(null)");
    if (c.want == nullptr) {
      EXPECT_EQ(VMDB_E_INVALID_PATH, rc) << label;
    } else {
      ASSERT_EQ(VMDB_S_OK, rc) << label;
      EXPECT_STREQ(c.want, out) << label;
    }
  }
}

TEST(VmdbPathTest, JoinReturnsAbsoluteSecondPathItself) {
  char buf[VMDB_PATH_BUF_SIZE];
  const char *p = "/abs/";
  // This compares addresses, not text: the result is the argument itself, so a caller must use the
  // returned pointer and not expect the path in buf.
  EXPECT_EQ(p, VmdbPathJoin("/x/", p, buf));
}

TEST(VmdbPathTest, JoinLengthLimit) {
  // "/" + 252 characters + "/" = 254 characters fits; one more does not.
  std::string leaf(252, 'a');
  char out[VMDB_PATH_BUF_SIZE];
  ASSERT_EQ(VMDB_S_OK, VmdbPath_Join("/", leaf.c_str(), out));
  EXPECT_EQ(254u, strlen(out));
  std::string longer(253, 'a');
  memset(out, 'Z', sizeof out);
  EXPECT_EQ(VMDB_E_INVALID_PATH, VmdbPath_Join("/", longer.c_str(), out));
  // An absolute path of 254 characters without its final '/' cannot take one.
  std::string abs = "/" + std::string(253, 'b');
  EXPECT_EQ(VMDB_E_INVALID_PATH, VmdbPath_Join(nullptr, abs.c_str(), out));
  // An over-long base is refused even when the result would fit.
  std::string hugeBase = "/" + std::string(300, 'c') + "/";
  EXPECT_EQ(VMDB_E_INVALID_PATH, VmdbPath_Join(hugeBase.c_str(), "x", out));
  // A base of 254 characters without its final '/' cannot take one either,
  // with or without a second path.
  std::string fullBase = "/" + std::string(253, 'd');
  EXPECT_EQ(VMDB_E_INVALID_PATH, VmdbPath_Join(fullBase.c_str(), nullptr, out));
  EXPECT_EQ(VMDB_E_INVALID_PATH, VmdbPath_Join(fullBase.c_str(), "", out));
  EXPECT_EQ(VMDB_E_INVALID_PATH, VmdbPath_Join(fullBase.c_str(), "x", out));
  std::string fitting = "/" + std::string(252, 'd');
  // 253 characters gain the final '/' and land exactly on the limit of 254.
  ASSERT_EQ(VMDB_S_OK, VmdbPath_Join(fitting.c_str(), nullptr, out));
  EXPECT_EQ(254u, strlen(out));
}

// The output may overlap either input. Writing "/base/" into the buffer before "rel/x" had been
// read would destroy the second path, so the inputs have to be taken in first.
TEST(VmdbPathTest, JoinIntoAnInputBuffer) {
  char buf[VMDB_PATH_BUF_SIZE] = "rel/x";
  ASSERT_EQ(VMDB_S_OK, VmdbPath_Join("/base/", buf, buf));
  EXPECT_STREQ("/base/rel/x/", buf);
  char base[VMDB_PATH_BUF_SIZE] = "/a/b/c/";
  ASSERT_EQ(VMDB_S_OK, VmdbPath_Join(base, "../d", base));
  EXPECT_STREQ("/a/b/d/", base);
  char abs[VMDB_PATH_BUF_SIZE] = "/q";
  ASSERT_EQ(VMDB_S_OK, VmdbPath_Join("/z/", abs, abs));
  EXPECT_STREQ("/q/", abs);
}

// The two expected results differ only when path and base are the same: the plain form is then
// empty, while the leaf-keeping form climbs one level and names the leaf again, as in "../b/".
struct RelCase {
  const char *path;
  const char *base;
  const char *plain;
  const char *keepLeaf;
};

// A path handed back as it is keeps to the relative form's bound of 253
// characters like any other result.
TEST(VmdbPathTest, MakeRelativeNeverHandsBackAnOverlongPath) {
  char out[VMDB_PATH_BUF_SIZE];
  for (size_t len : {254, 255}) {
    std::string rel(len, 'r');
    EXPECT_EQ(nullptr, VmdbPathMakeRelative(rel.c_str(), "/a/", out)) << len;
    EXPECT_EQ(nullptr, VmdbPathMakeRelativeKeepLeaf(rel.c_str(), nullptr, out)) << len;
    EXPECT_EQ(VMDB_E_INVALID_PATH, VmdbPath_MakeRelative(rel.c_str(), "/a/", out)) << len;
    // With no base an absolute path would come back unchanged, so it meets the same bound. At 254
    // characters it would still be a valid join result, but is one too long here.
    std::string abs = "/" + std::string(len - 1, 'a');
    EXPECT_EQ(VMDB_E_INVALID_PATH, VmdbPath_MakeRelative(abs.c_str(), nullptr, out)) << len;
  }
  std::string fits(253, 'r');
  // The address is compared: a path that needs no change is returned itself, not copied to out.
  // The result-code form below does fill out.
  EXPECT_EQ(fits.c_str(), VmdbPathMakeRelative(fits.c_str(), "/a/", out));
  ASSERT_EQ(VMDB_S_OK, VmdbPath_MakeRelative(fits.c_str(), nullptr, out));
  EXPECT_EQ(fits, out);
}

// From "/a/b/c/" to "/a/x/" the common part is "/a/"; c and b each cost one "../", then "x/"
// follows. Components are compared whole, so "/ab/" is not below "/a/". A base without a final '/'
// counts only up to its last '/': "/a/b" acts as "/a/", which is why "b/c/" keeps the b.
TEST(VmdbPathTest, MakeRelativeTable) {
  const RelCase cases[] = {
      {"/a/b/", "/a/b/", "", "../b/"},
      {"/a/x/", "/a/b/c/", "../../x/", "../../x/"},
      {"/a/b/c/", "/a/", "b/c/", "b/c/"},
      {"/a/b/c/", "/a/b", "b/c/", "b/c/"},
      {"/x/", "/", "x/", "x/"},
      {"/ab/", "/a/", "../ab/", "../ab/"},
      {"rel/", "/a/b/", "rel/", "rel/"},
      {"/a/", nullptr, "/a/", "/a/"},
  };
  for (const auto &c : cases) {
    char out[VMDB_PATH_BUF_SIZE];
    const char *r = VmdbPathMakeRelative(c.path, c.base, out);
    ASSERT_NE(nullptr, r) << c.path;
    EXPECT_STREQ(c.plain, r) << c.path << " to " << (c.base ? c.base : "(null)");
    r = VmdbPathMakeRelativeKeepLeaf(c.path, c.base, out);
    ASSERT_NE(nullptr, r) << c.path;
    EXPECT_STREQ(c.keepLeaf, r) << c.path << " to " << (c.base ? c.base : "(null)");
  }
  char out[VMDB_PATH_BUF_SIZE];
  EXPECT_EQ(nullptr, VmdbPathMakeRelative(nullptr, "/a/", out));
}

TEST(VmdbPathTest, MakeRelativeLimitIs253) {
  // 84 levels of base give 252 characters of "../"; the leaf makes it longer.
  std::string base = "/";
  for (int i = 0; i < 84; ++i) base += "d/";
  char out[VMDB_PATH_BUF_SIZE];
  ASSERT_EQ(VMDB_S_OK, VmdbPath_MakeRelative("/", base.c_str(), out));
  EXPECT_EQ(252u, strlen(out));
  // The path has no final '/' and none is added, so 252 + 1 = 253 just fits; "/ee" would need 254.
  ASSERT_EQ(VMDB_S_OK, VmdbPath_MakeRelative("/e", base.c_str(), out));
  EXPECT_EQ(253u, strlen(out));
  EXPECT_EQ(VMDB_E_INVALID_PATH, VmdbPath_MakeRelative("/ee", base.c_str(), out));
  // Output may be the base buffer.
  char shared[VMDB_PATH_BUF_SIZE] = "/a/b/c/";
  ASSERT_EQ(VMDB_S_OK, VmdbPath_MakeRelative("/a/x/", shared, shared));
  EXPECT_STREQ("../../x/", shared);
}

// The parent keeps its final '/' and the leaf has none, whether or not the input ended in one. A
// single relative component has an empty parent, which is a success; the root, empty text and null
// have no leaf and are refused.
TEST(VmdbPathTest, SplitParentLeaf) {
  struct {
    const char *path;
    const char *parent;
    const char *leaf;
  } cases[] = {
      {"/a/b/", "/a/", "b"}, {"/a/", "/", "a"},     {"/a/#3/", "/a/", "#3"},
      {"a/", "", "a"},       {"/a/b", "/a/", "b"}, {"a", "", "a"},
  };
  for (const auto &c : cases) {
    char parent[VMDB_PATH_BUF_SIZE];
    char leaf[VMDB_PATH_BUF_SIZE];
    ASSERT_EQ(VMDB_S_OK, VmdbPath_Parent(c.path, parent)) << c.path;
    ASSERT_EQ(VMDB_S_OK, VmdbPath_Leaf(c.path, leaf)) << c.path;
    EXPECT_STREQ(c.parent, parent);
    EXPECT_STREQ(c.leaf, leaf);
  }
  char buf[VMDB_PATH_BUF_SIZE];
  // The cast gives the three list elements one type; a bare nullptr would stop the loop's list
  // type from being deduced.
  for (const char *bad : {"/", "", static_cast<const char *>(nullptr)}) {
    EXPECT_EQ(VMDB_E_INVALID_PATH, VmdbPath_Parent(bad, buf));
    EXPECT_EQ(VMDB_E_INVALID_PATH, VmdbPath_Leaf(bad, buf));
    EXPECT_FALSE(VmdbPathSplit(bad, buf, buf));
  }
  // In place.
  char inPlace[VMDB_PATH_BUF_SIZE] = "/x/y/z/";
  ASSERT_NE(nullptr, VmdbPathParent(inPlace, inPlace));
  EXPECT_STREQ("/x/y/", inPlace);
}

// The '#' marks stay and the text after them is dropped up to the next '/', so "##1f" becomes
// "##". This applies inside a name as well: "x#1" becomes "x#", although the index tests below do
// not count it as an index.
TEST(VmdbPathTest, StripIndices) {
  struct {
    const char *path;
    const char *want;
  } cases[] = {
      {"/vm/#4d2a/ork/cmd/##1f/op/", "/vm/#/ork/cmd/##/op/"},
      {"/vm/#4d2a", "/vm/#"},
      {"/a/x#1/", "/a/x#/"},
      {"/plain/", "/plain/"},
  };
  for (const auto &c : cases) {
    char out[VMDB_PATH_BUF_SIZE];
    ASSERT_EQ(VMDB_S_OK, VmdbPath_StripIndices(c.path, out)) << c.path;
    EXPECT_STREQ(c.want, out);
  }
  const char *plain = "/no/index/";
  char buf[VMDB_PATH_BUF_SIZE];
  // With nothing to strip the input pointer itself comes back.
  EXPECT_EQ(plain, VmdbPathStripIndices(plain, buf));
  std::string tooLong = "/" + std::string(255, '#');
  EXPECT_EQ(VMDB_E_INVALID_PATH, VmdbPath_StripIndices(tooLong.c_str(), buf));
}

// A "#" or "##" in the pattern stands for an index in the path, and "#" also accepts a "##" one.
// The result is the path cut to the pattern's depth with its real index kept:
// "/vm/#4d2a/ork/cfgState/" against "/vm/#/" gives "/vm/#4d2a/". A missing final '/' in the path
// is tolerated and not added.
TEST(VmdbPathTest, MatchPrefix) {
  struct {
    const char *path;
    const char *pattern;
    VmdbResult rc;
    const char *want;
  } cases[] = {
      {"/vm/#4d2a/ork/cfgState/", "/vm/#/", VMDB_S_OK, "/vm/#4d2a/"},
      {"/host2/#01/", "/vm/#/", VMDB_E_INVALID_ARG, nullptr},
      {"/vm/#4d2a", "/vm/#/", VMDB_S_OK, "/vm/#4d2a"},
      {"/a/##5_2/b/", "/a/##/", VMDB_S_OK, "/a/##5_2/"},
      {"/a/##5_2/b/", "/a/#/b/", VMDB_S_OK, "/a/##5_2/b/"},
      {"/a/x/", "/a/#/", VMDB_E_INVALID_ARG, nullptr},
      {"/a/#1/", "/a/b/", VMDB_E_INVALID_ARG, nullptr},
  };
  for (const auto &c : cases) {
    // The preset text shows that a failed match leaves the output alone.
    char out[VMDB_PATH_BUF_SIZE] = "untouched";
    EXPECT_EQ(c.rc, VmdbPath_MatchPrefix(c.path, c.pattern, out)) << c.path;
    EXPECT_STREQ(c.want ? c.want : "untouched", out) << c.path;
  }
}

// A component is an index if it begins with '#', and a new index if it begins with "##". A path is
// concrete when no component is a bare "#" or "##", so "/a/#1/b/" is concrete although it holds an
// index.
TEST(VmdbPathTest, IndexTests) {
  struct {
    const char *path;
    bool leafIndex;
    bool leafNewIndex;
    bool noIndex;
    bool concrete;
  } cases[] = {
      {"/a/#/b/", false, false, false, false},
      {"/a/#1/b/", false, false, false, true},
      {"/a/x#1/", false, false, true, true},
      {"/a/#1/", true, false, false, true},
      {"/a/##1f", true, true, false, true},
      {"/a/##/", true, true, false, false},
      {"/", false, false, true, true},
      {"", false, false, true, true},
      {"#x/", true, false, false, true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.leafIndex, VmdbPath_LeafIsIndex(c.path)) << c.path;
    EXPECT_EQ(c.leafNewIndex, VmdbPath_LeafIsNewIndex(c.path)) << c.path;
    EXPECT_EQ(c.noIndex, VmdbPathHasNoIndex(c.path)) << c.path;
    EXPECT_EQ(c.concrete, VmdbPathIsConcrete(c.path)) << c.path;
  }
  EXPECT_FALSE(VmdbPath_LeafIsIndex(nullptr));
  EXPECT_TRUE(VmdbPathHasNoIndex(nullptr));
  // The result points just past the "##" and runs on to the end of the path. VmdbParseHex64 can
  // read it as it is, since it stops at the '/': "3f/op/" gives 63.
  EXPECT_STREQ("3f/op/", VmdbPathFindNewIndex("/h/#1/cmd/##3f/op/"));
  EXPECT_EQ(nullptr, VmdbPathFindNewIndex("/h/#1/cmd/"));
}

// The flag tells an exact match from a path that goes on below the schema. A path that is shorter
// than the schema does not match, and the flag is not checked after a failure.
TEST(VmdbPathTest, MatchesSchema) {
  bool ended = false;
  EXPECT_TRUE(VmdbPathMatchesSchema("/vm/#4d2a/ork/", "/vm/#/ork/", &ended));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(VmdbPathMatchesSchema("/vm/#4d2a/ork/x/", "/vm/#/", &ended));
  EXPECT_FALSE(ended);
  EXPECT_FALSE(VmdbPathMatchesSchema("/vm/#4d2a/", "/vm/#/ork/", &ended));
  EXPECT_FALSE(VmdbPathMatchesSchema("/host/", "/vm/", &ended));
}

TEST(VmdbPathTest, PrefixSuffixEqual) {
  struct {
    const char *prefix;
    const char *path;
    bool want;
  } below[] = {
      {"/x/y/", "/x/y/a/", true},
      {"/x/y/", "/x/y", true},
      {"/x/y/", "/x/y/", true},
      {"/x/y/", "/x/yz/", false},   // whole components only
      {"/x/y/", "/x/yz", false},
      {"/x/y", "/x/yz/", false},
      {"/x/y/", "/x/", false},
      {"/", "/anything/", true},
      {nullptr, "/x/", false},
      {"/x/", nullptr, false},
  };
  for (const auto &c : below) {
    EXPECT_EQ(c.want, VmdbPathIsAtOrBelow(c.prefix, c.path))
        << (c.prefix ? c.prefix : "(null)") << " / " << (c.path ? c.path : "(null)");
  }
  EXPECT_TRUE(VmdbPathHasSuffix("/#/", "/x/#/"));
  EXPECT_FALSE(VmdbPathHasSuffix("/#/", "/x/a/"));
  EXPECT_FALSE(VmdbPathHasSuffix("/#/", nullptr));

  EXPECT_TRUE(VmdbPathEqual("/x/y", "/x/y/"));
  EXPECT_TRUE(VmdbPathEqual("/x/y/", "/x/y/"));
  EXPECT_FALSE(VmdbPathEqual("/x/y", "/x/z/"));  // differ in the last character only
  EXPECT_FALSE(VmdbPathEqual("/x/y//", "/x/y"));  // only one final '/' is ignored
  EXPECT_FALSE(VmdbPathEqual("/x/y/", "/x/yy/"));
}

// The final '/' is replaced by '0', the next character in ASCII, so a subtree is the half-open
// range from "/a/b/" up to but not including "/a/b0". Even "/a/b/~~~/" stays inside, because the
// comparison is already decided at '/' against '0'.
TEST(VmdbPathTest, RangeEndBoundsTheSubtree) {
  char end[VMDB_PATH_BUF_SIZE];
  ASSERT_NE(nullptr, VmdbPathRangeEnd("/a/b/", end));
  EXPECT_STREQ("/a/b0", end);
  for (const char *inside : {"/a/b/", "/a/b/c/", "/a/b/~~~/"}) {
    EXPECT_LE(strcmp("/a/b/", inside), 0);
    EXPECT_LT(strcmp(inside, end), 0) << inside;
  }
  for (const char *outside : {"/a/b0/", "/a/b1/", "/a/bc/"}) {
    EXPECT_GE(strcmp(outside, end), 0) << outside;
  }
}

TEST(VmdbPathTest, Rebase) {
  char out[VMDB_PATH_BUF_SIZE];
  ASSERT_NE(nullptr, VmdbPathRebase("/vm/#2/", "/vm/#1/", "/vm/#1/cfg/x/", out));
  EXPECT_STREQ("/vm/#2/cfg/x/", out);
  // Relative to the old root this is "../../host/y/". Both roots are two levels deep, so the two
  // steps use up the new root exactly and the path comes out unchanged.
  ASSERT_NE(nullptr, VmdbPathRebase("/vm/#2/", "/vm/#1/", "/host/y/", out));
  // The "../" steps climb out of the new root again.
  EXPECT_STREQ("/host/y/", out);
  ASSERT_NE(nullptr, VmdbPathRebase("/vm/#2/", "/vm/#1/", "/vm/#1/", out));
  EXPECT_STREQ("/vm/#2/", out);
}

TEST(VmdbPathTest, Hex64) {
  char buf[VMDB_HEX64_BUF_SIZE];
  EXPECT_STREQ("0", VmdbFormatHex64(buf, 0));
  EXPECT_STREQ("1a", VmdbFormatHex64(buf, 26));
  EXPECT_STREQ("ffffffffffffffff", VmdbFormatHex64(buf, UINT64_MAX));
  EXPECT_EQ(26u, VmdbParseHex64("1a"));
  EXPECT_EQ(26u, VmdbParseHex64("1a/rest"));
  EXPECT_EQ(UINT64_MAX, VmdbParseHex64("ffffffffffffffff"));
  // Seventeen digits do not fit in 64 bits; the result stays at the maximum instead of wrapping.
  EXPECT_EQ(UINT64_MAX, VmdbParseHex64("1ffffffffffffffff"));
  // Text without a leading digit gives 0, the same as a real "0", so a caller cannot tell the two
  // apart by the result.
  EXPECT_EQ(0u, VmdbParseHex64("zz"));
  EXPECT_EQ(0u, VmdbParseHex64(nullptr));
  // Only text that begins with a hexadecimal digit is a number.
  for (const char *notANumber : {"-1", " 1a", "+1a", "", "/1a"}) {
    EXPECT_EQ(0u, VmdbParseHex64(notANumber)) << notANumber;
  }
  EXPECT_EQ(0u, VmdbParseHex64("0x1a"));  // the 0 before the x
  EXPECT_EQ(0xABCu, VmdbParseHex64("aBc"));
  // This is 2^64, the smallest value that overflows; wrapping would have given 0.
  EXPECT_EQ(UINT64_MAX, VmdbParseHex64("10000000000000000"));
}

}  // namespace
