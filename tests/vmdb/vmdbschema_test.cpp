/*
 * Exercises the schema of a database: declaring nodes, checking values against their types,
 * protection, links and copying a subtree. Info and Link fill a description that points at the
 * caller's strings, Declare stores it below /s/, and Check looks the node up again and tests a
 * value against it. A parent has to be declared before its children, so the order of the Declare
 * calls matters. Descriptions read back with VmdbDb_GetSchemaInfo are given back with
 * VmdbDb_FreeSchemaInfo, while the ones built here are not.
 */
#include "vmdb/vmdbschema.h"
#include "vmdb/vmdbvalue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

// Zeroes everything else, so a node has no link target, enum values or copy roots unless the test
// adds them. The cast only fits the literal to the field's type; the string stays the caller's and
// must not be freed through the description.
VmdbSchemaNodeInfo Info(int type, const char *def = nullptr, int prot = VMDB_PROT_GET) {
  VmdbSchemaNodeInfo info{};
  info.protection = prot;
  info.type = type;
  info.defaultValue = const_cast<char *>(def);
  return info;
}

VmdbSchemaNodeInfo Link(const char *target) {
  VmdbSchemaNodeInfo info = Info(VMDB_TYPE_XREF);
  info.linkTarget = const_cast<char *>(target);
  return info;
}

// The tests add their own nodes below /s/. A new database already has nodes of its own under /db/
// and /rmtDb/, and several tests use those without declaring them.
class VmdbSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(VmdbDb_AllocOnHeap(&db_), 0);
    VmdbSchemaNodeInfo none = Info(VMDB_TYPE_NONE);
    ASSERT_EQ(VmdbDb_DeclareNew(db_, "/s/", &none), 0);
  }
  void TearDown() override { VmdbDb_Release(db_); }

  // Declares /s/<name>/ and returns the node.
  VmdbSchemaNode *Declare(const char *name, const VmdbSchemaNodeInfo &info) {
    // The name may hold several parts, such as "oneof/error/x", as long as the parents were
    // declared before.
    std::string path = std::string("/s/") + name + "/";
    // Expects a node that is really new: declaring an identical one again gives VMDB_S_FALSE,
    // which would fail here.
    EXPECT_EQ(VmdbDb_DeclareNew(db_, path.c_str(), &info), 0) << path;
    VmdbSchemaNode *node = nullptr;
    VmdbDbFindSchemaNode(db_, path.c_str(), &node);
    return node;
  }

  VmdbResult Check(const char *name, const char *value) {
    std::string path = std::string("/s/") + name + "/";
    VmdbSchemaNode *node = nullptr;
    VmdbResult rc = VmdbDbFindSchemaNode(db_, path.c_str(), &node);
    // A lookup failure is returned in place of the check's result, so a row naming an undeclared
    // node shows a different code than a value of the wrong type.
    if (rc != 0) return rc;
    return VmdbDbCheckDataType(db_, node, path.c_str(), value);
  }

  VmdbDb *db_ = nullptr;
};

TEST_F(VmdbSchemaTest, DeclarationResults) {
  VmdbSchemaNodeInfo str = Info(VMDB_TYPE_STRING, "a");
  VmdbSchemaNodeInfo str7 = Info(VMDB_TYPE_STRING, "a", VMDB_PROT_ALL);
  VmdbSchemaNodeInfo integer = Info(VMDB_TYPE_INT, "1");
  VmdbSchemaNodeInfo noTarget = Info(VMDB_TYPE_XREF);
  // The rows run in order against the same database. The second one creates /s/x/ and those after
  // it are compared with that node; asking for it with mustExist gives 0 where a repeated plain
  // declaration gives VMDB_S_FALSE.
  struct Row {
    const char *path;
    const VmdbSchemaNodeInfo *info;
    int mustExist;
    VmdbResult expected;
  } rows[] = {
      {"/s/x/y/", &str, 0, VMDB_E_NOT_FOUND},      // parent not declared
      {"/s/x/", &str, 0, 0},
      {"/s/x/", &str, 0, VMDB_S_FALSE},             // same again
      {"/s/x/", &str7, 0, VMDB_S_FALSE},            // protection is not compared
      {"/s/x/", &integer, 0, VMDB_E_SCHEMA_MISMATCH},
      {"/s/x/", &str, 1, 0},
      {"/s/x/", &integer, 1, VMDB_E_SCHEMA_MISMATCH},
      {"/s/z/", &str, 1, VMDB_E_NOT_FOUND},
      {"/s/w", &str, 0, VMDB_E_INVALID_ARG},        // no final '/'
      {"s/w/", &str, 0, VMDB_E_INVALID_ARG},        // not absolute
      {"/s/l/", &noTarget, 0, VMDB_E_INVALID_ARG},  // link without target
  };
  for (const Row &r : rows) {
    EXPECT_EQ(VmdbDb_DeclareNode(db_, r.path, r.info, r.mustExist), r.expected)
        << r.path << " mustExist=" << r.mustExist;
  }
  VmdbSchemaNodeInfo got{};
  ASSERT_EQ(VmdbDb_GetSchemaInfo(db_, "/s/x/", &got), 0);
  EXPECT_EQ(got.protection, VMDB_PROT_GET);  // the first protection stays
  EXPECT_STREQ(got.defaultValue, "a");
  // The strings in the description belong to the caller until this call, which also clears the
  // pointer, so no stale one is left in the struct.
  VmdbDb_FreeSchemaInfo(db_, &got);
  EXPECT_EQ(got.defaultValue, nullptr);
}

TEST_F(VmdbSchemaTest, TypeChecks) {
  const char *colors[] = {"red", "green"};
  VmdbSchemaNodeInfo e = Info(VMDB_TYPE_ENUM, "red");
  e.enumValues = const_cast<char **>(colors);
  e.enumCount = 2;
  Declare("none", Info(VMDB_TYPE_NONE));
  Declare("str", Info(VMDB_TYPE_STRING));
  // Integer and boolean nodes need a default of their type.
  Declare("int", Info(VMDB_TYPE_INT, "0"));
  Declare("bool", Info(VMDB_TYPE_BOOL, "0"));
  Declare("enum", e);
  Declare("bin", Info(VMDB_TYPE_BINARY));
  // The value of such a node is the name of one of its direct children, so the children are
  // declared too. The grandchild exists only to show that being declared is not enough.
  Declare("oneof", Info(VMDB_TYPE_ONEOF));
  Declare("oneof/done", Info(VMDB_TYPE_NONE));
  Declare("oneof/error", Info(VMDB_TYPE_INT, "0"));
  Declare("oneof/error/x", Info(VMDB_TYPE_NONE));
  Declare("target", Info(VMDB_TYPE_NONE));
  Declare("target/#", Info(VMDB_TYPE_NONE));
  // The "#" stands for any index. From /s/link/ the value "../target/#4" leads to /s/target/#4,
  // which has the schema form /s/target/# and is accepted; "../none" leads to a declared node that
  // is not the target.
  Declare("link", Link("/s/target/#"));

  // Integers need a number at the start and may have text after it: "12abc" passes, "-" and ""
  // have no digits. The bounds are those of a signed 64-bit number, so -2^63 passes and 2^63, one
  // above the maximum, does not. Without a value, integer, boolean and enum nodes fail and the
  // other types pass.
  struct Row {
    const char *node;
    const char *value;
    VmdbResult expected;
  } rows[] = {
      {"none", nullptr, 0},
      {"none", "x", VMDB_E_TYPE_MISMATCH},
      {"str", nullptr, 0},
      {"str", "", 0},
      {"int", "12", 0},
      {"int", "  12", 0},
      {"int", "12abc", 0},
      {"int", "-9223372036854775808", 0},
      {"int", "9223372036854775808", VMDB_E_TYPE_MISMATCH},  // does not fit 64 bits
      {"int", "-9223372036854775809", VMDB_E_TYPE_MISMATCH},
      {"int", "", VMDB_E_TYPE_MISMATCH},
      {"int", "abc", VMDB_E_TYPE_MISMATCH},
      {"int", "-", VMDB_E_TYPE_MISMATCH},
      {"int", nullptr, VMDB_E_TYPE_MISMATCH},
      {"bool", "0", 0},
      {"bool", "1", 0},
      {"bool", "true", VMDB_E_TYPE_MISMATCH},
      {"bool", "01", VMDB_E_TYPE_MISMATCH},
      {"bool", nullptr, VMDB_E_TYPE_MISMATCH},
      {"enum", "green", 0},
      {"enum", "Green", VMDB_E_TYPE_MISMATCH},
      {"enum", nullptr, VMDB_E_TYPE_MISMATCH},
      {"bin", "aGVsbG8=", 0},
      {"bin", nullptr, 0},
      {"bin", "a$b", VMDB_E_TYPE_MISMATCH},
      {"oneof", "done", 0},
      {"oneof", "error", 0},
      {"oneof", nullptr, 0},
      {"oneof", "running", VMDB_E_TYPE_MISMATCH},
      {"oneof", "done/x", VMDB_E_TYPE_MISMATCH},
      {"oneof", "error/x", VMDB_E_TYPE_MISMATCH},  // declared, but not a direct child
      {"oneof", "..", VMDB_E_TYPE_MISMATCH},       // names the parent
      {"oneof", ".", VMDB_E_TYPE_MISMATCH},
      {"oneof", "", VMDB_E_TYPE_MISMATCH},         // names the node itself
      {"link", nullptr, 0},
      {"link", "../target/#4", 0},
      {"link", "../target/#4/", 0},
      {"link", "../none", VMDB_E_TYPE_MISMATCH},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(Check(r.node, r.value), r.expected)
        << r.node << " = " << (r.value != nullptr ? r.value : "(none)");
  }
}

TEST_F(VmdbSchemaTest, UnknownTypeCodeFailsEveryCheck) {
  VmdbSchemaNode *node = Declare("str", Info(VMDB_TYPE_STRING));
  ASSERT_NE(node, nullptr);
  // Declare returned the node inside the database, so this write changes what Check finds. A null
  // value, which a string node accepts, must now fail as well.
  node->type = 9;
  EXPECT_EQ(Check("str", "x"), VMDB_E_INVALID_TYPE);
  EXPECT_EQ(Check("str", nullptr), VMDB_E_INVALID_TYPE);
  node->type = VMDB_TYPE_STRING;
}

TEST_F(VmdbSchemaTest, BadDefaultLeavesNoNodeAndIsLogged) {
  LogCapture log;
  const char *values[] = {"a", "b"};
  // The default "c" is not one of the two values. The type check runs on defaults too, and a
  // failed one must not leave a half-declared node behind.
  VmdbSchemaNodeInfo e = Info(VMDB_TYPE_ENUM, "c");
  e.enumValues = const_cast<char **>(values);
  e.enumCount = 2;
  EXPECT_EQ(VmdbDb_DeclareNew(db_, "/s/e/", &e), VMDB_E_TYPE_MISMATCH);
  EXPECT_FALSE(VmdbDb_IsDeclared(db_, "/s/e/"));
  EXPECT_TRUE(log.Contains(
      "VmdbDbCheckDataType failed for path=/s/e/ and value=c: (-11) Type mismatch\n"));
  // The same rule for an integer: a default without any digits.
  VmdbSchemaNodeInfo i = Info(VMDB_TYPE_INT, "x");
  EXPECT_EQ(VmdbDb_DeclareNew(db_, "/s/i/", &i), VMDB_E_TYPE_MISMATCH);
  EXPECT_FALSE(VmdbDb_IsDeclared(db_, "/s/i/"));
}

TEST_F(VmdbSchemaTest, CheckFailureLinesMaskSecretsAndEscapeControls) {
  // An integer node, so that a text value fails the check and gets logged. It is the last part of
  // the path that makes the value secret.
  Declare("apiKey", Info(VMDB_TYPE_INT, "0"));
  Declare("count", Info(VMDB_TYPE_INT, "0"));
  LogCapture log;
  EXPECT_EQ(Check("apiKey", "hunter2"), VMDB_E_TYPE_MISMATCH);
  EXPECT_EQ(Check("count", "x\ny"), VMDB_E_TYPE_MISMATCH);
  EXPECT_EQ(Check("count", nullptr), VMDB_E_TYPE_MISMATCH);
  EXPECT_FALSE(log.Contains("hunter2"));
  EXPECT_TRUE(log.Contains("path=/s/apiKey/ and value=********:"));
  // The newline is written as the four characters \x0a, so a value cannot break the log line in
  // two.
  EXPECT_TRUE(log.Contains("path=/s/count/ and value=x\\x0ay:"));
  EXPECT_TRUE(log.Contains("path=/s/count/ and value=(null):"));
}

TEST(VmdbSchemaSecretTest, SecretLeafNames) {
  // Case is ignored, the final slash may be missing, and the word may be just the end of a longer
  // name, as in sshKey.
  for (const char *p : {"/a/password/", "/a/Passwd", "/a/clientSecret/", "/a/KEY/", "/a/sshKey/"}) {
    EXPECT_TRUE(VmdbPathIsSecret(p)) << p;
  }
  // Only the last part counts: "password" higher up in the path does not make the name below it
  // secret. The empty path must be handled too.
  for (const char *p : {"/a/name/", "/password/name/", "/a/", ""}) {
    EXPECT_FALSE(VmdbPathIsSecret(p)) << p;
  }
}

TEST_F(VmdbSchemaTest, LinksStoreRelativeTargetsAndOnlyFixedOnesInTheLinkTree) {
  VmdbSchemaNode *node = nullptr;
  ASSERT_EQ(VmdbDbFindSchemaNode(db_, "/db/connection/#/rmtDb/", &node), 0);
  // Four steps up from /db/connection/#/rmtDb/ reach the root, and "rmtDb/#" leads down again to
  // the target.
  EXPECT_STREQ(VmdbDbStr(db_, node->linkTarget), "../../../../rmtDb/#");
  VmdbXrefTree links = VmdbDbLinkTree(db_);
  RbTreeNode *n = VmdbXrefTree_Find(&links, "/db/connection/#/rmtDb/");
  ASSERT_NE(n, nullptr);
  // A target with "#" names no single node, so the link is entered in the tree but with 0 in place
  // of a target.
  EXPECT_EQ(n->value, 0u);

  Declare("config", Info(VMDB_TYPE_NONE));
  // Both the node and its target are below /s/, so one step up is enough and "/s/config/" is
  // stored as "../config", without the final slash.
  node = Declare("fixed", Link("/s/config/"));
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(VmdbDbStr(db_, node->linkTarget), "../config");
  // The tree handle was taken before this link was declared and still finds it, so it is a view of
  // the database and not a copy.
  n = VmdbXrefTree_Find(&links, "/s/fixed/");
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(VmdbDbStr(db_, n->value), "../config");
  // A relative target is kept as written, less its final '/'.
  node = Declare("rel", Link("../config/"));
  EXPECT_STREQ(VmdbDbStr(db_, node->linkTarget), "../config");
  // Declared again with the absolute form of the same target: identical.
  VmdbSchemaNodeInfo again = Link("/s/config");
  // The absolute target is made relative to /s/rel/ before the comparison, which gives "../config"
  // again.
  EXPECT_EQ(VmdbDb_DeclareNew(db_, "/s/rel/", &again), VMDB_S_FALSE);
}

TEST_F(VmdbSchemaTest, SetProtectionCoversTheSubtreeOnly) {
  ASSERT_EQ(VmdbDb_SetProtection(db_, "/db/", VMDB_PROT_ALL), 0);
  // Goes through the whole schema and not just /db/, as the test is also about the nodes that must
  // stay unchanged. One command subtree under /rmtDb/ is left out of that comparison.
  RbTree schema = VmdbDbSchemaTree(db_);
  int changed = 0;
  for (RbTreeNode *n = RbTree_First(&schema); n != nullptr; n = RbTree_Next(&schema, n)) {
    const char *key = RbTree_Key(&schema, n);
    auto *node = VmdbDbPtr<VmdbSchemaNode>(db_, n->value);
    if (strncmp(key, "/db/", 4) == 0) {
      EXPECT_EQ(node->protection, VMDB_PROT_ALL) << key;
      ++changed;
    } else if (strncmp(key, "/rmtDb/#/info/cmd/##/", 21) != 0) {
      EXPECT_EQ(node->protection, VMDB_PROT_GET) << key;
    }
  }
  // Keeps the loop from passing without having met the subtree at all.
  EXPECT_GT(changed, 10);
  EXPECT_EQ(VmdbDb_CheckProtection(db_, "/db/info/", VMDB_PROT_UNSET), 0);
  EXPECT_EQ(VmdbDb_CheckProtection(db_, "/rmtDb/", VMDB_PROT_SET | VMDB_PROT_UNSET),
            VMDB_E_PERMISSION_DENIED);
  EXPECT_EQ(VmdbDb_CheckProtection(db_, "/nosuch/", VMDB_PROT_GET), VMDB_E_NOT_FOUND);
}

TEST_F(VmdbSchemaTest, LookupsUseTheSchemaForm) {
  // An index is reduced to its marker before the lookup: "#12" becomes "#" and, in the next line,
  // "##3_4" becomes "##". A plain 12 is an ordinary name and is not found.
  EXPECT_TRUE(VmdbDb_IsDeclared(db_, "/db/connection/#12/type/pub/"));
  EXPECT_TRUE(VmdbDb_IsDeclared(db_, "/db/info/cmd/##3_4/op/"));
  EXPECT_FALSE(VmdbDb_IsDeclared(db_, "/db/connection/12/"));
  VmdbSchemaNodeInfo info{};
  // 302 characters are too long for a path, which gives a different error than a well-formed path
  // that is not declared.
  std::string tooLong = "/" + std::string(300, 'a') + "/";
  EXPECT_EQ(VmdbDb_GetSchemaInfo(db_, tooLong.c_str(), &info), VMDB_E_INVALID_PATH);
  EXPECT_EQ(VmdbDb_GetSchemaInfo(db_, "/db/nosuch/", &info), VMDB_E_NOT_FOUND);
  ASSERT_EQ(VmdbDb_GetSchemaInfo(db_, "/db/info/cmd/##1/status/inProgress/percentDone/", &info),
            0);
  EXPECT_EQ(info.type, VMDB_TYPE_INT);
  EXPECT_STREQ(info.defaultValue, "-1");
  VmdbDb_FreeSchemaInfo(db_, &info);
}

TEST_F(VmdbSchemaTest, CopySchemaMirrorsTheSourceWithCopyRoots) {
  const char *values[] = {"on", "off"};
  VmdbSchemaNodeInfo e = Info(VMDB_TYPE_ENUM, "off");
  e.enumValues = const_cast<char **>(values);
  e.enumCount = 2;
  Declare("x", Info(VMDB_TYPE_NONE));
  Declare("x/val", Info(VMDB_TYPE_NONE));
  Declare("x/val/power", e);
  // Relative to its own node this link is "../power". Copied unchanged, it would lead to the
  // copied power node; the copy therefore needs a longer target that still reaches the source's.
  Declare("x/val/peer", Link("/s/x/val/power"));
  Declare("x/req", Info(VMDB_TYPE_NONE));
  // The parent of the destination must exist. The destination itself is created by the copy.
  Declare("x/req/#", Info(VMDB_TYPE_NONE));
  // The source is relative to the destination: three steps up from /s/x/req/#/val/ give /s/x/, and
  // so /s/x/val/.
  EXPECT_EQ(VmdbDb_CopySchema(db_, "/s/x/req/#/val/", "../../../val"), 0);

  VmdbSchemaNodeInfo info{};
  ASSERT_EQ(VmdbDb_GetSchemaInfo(db_, "/s/x/req/#/val/power/", &info), 0);
  EXPECT_EQ(info.type, VMDB_TYPE_ENUM);
  // The enum values and the default have to come along, or the copied node would not check values
  // as its source does.
  EXPECT_EQ(info.enumCount, 2);
  EXPECT_STREQ(info.enumValues[1], "off");
  EXPECT_STREQ(info.defaultValue, "off");
  char buf[VMDB_PATH_BUF_SIZE];
  // Both roots lead back from the copied node to /s/x/val/ and /s/x/req/#/val/.
  EXPECT_STREQ(VmdbPathJoin("/s/x/req/#/val/power/", info.copySourceRoot, buf), "/s/x/val/");
  // The roots are stored relative to the node, so they are joined with its path before the
  // comparison.
  EXPECT_STREQ(VmdbPathJoin("/s/x/req/#/val/power/", info.copyRoot, buf), "/s/x/req/#/val/");
  VmdbDb_FreeSchemaInfo(db_, &info);
  ASSERT_EQ(VmdbDb_GetSchemaInfo(db_, "/s/x/req/#/val/peer/", &info), 0);
  // The copied link keeps naming the source's node.
  EXPECT_STREQ(VmdbPathJoin("/s/x/req/#/val/peer/", info.linkTarget, buf), "/s/x/val/power/");
  VmdbDb_FreeSchemaInfo(db_, &info);

  // Copying again keeps the identical nodes.
  EXPECT_EQ(VmdbDb_CopySchema(db_, "/s/x/req/#/val/", "/s/x/val/"), 0);
}

TEST_F(VmdbSchemaTest, CopySchemaReturnsItsFirstFailure) {
  Declare("src", Info(VMDB_TYPE_NONE));
  // The copy meets this node before b, and the destination has a node of another type in its
  // place. That order is what lets the missing /s/dst/b/ show that nothing after the failure was
  // copied.
  Declare("src/a", Info(VMDB_TYPE_INT, "1"));
  Declare("src/b", Info(VMDB_TYPE_STRING));
  Declare("dst", Info(VMDB_TYPE_NONE));
  Declare("dst/a", Info(VMDB_TYPE_STRING));  // in the way of the copy
  EXPECT_EQ(VmdbDb_CopySchema(db_, "/s/dst/", "/s/src/"), VMDB_E_SCHEMA_MISMATCH);
  // The walk stopped at the failure.
  EXPECT_FALSE(VmdbDb_IsDeclared(db_, "/s/dst/b/"));
  // A destination whose parent is missing fails too.
  EXPECT_EQ(VmdbDb_CopySchema(db_, "/s/none/x/", "/s/src/"), VMDB_E_NOT_FOUND);
}

}  // namespace
