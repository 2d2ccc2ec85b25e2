#include "vmdbschema/vmdbschema.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "support/log_capture.h"
#include "support/vmdb_schema_listing.h"
#include "vmdb/vmdb.h"

namespace {

using namespace VmdbSchemaRow;

constexpr const char *kTestSource = "tests/patternSchema";

// A small tree that mounts every pattern the way the real trees do: a
// command array (its level at get/set/unset), the command element alone at
// a get-only level, a message queue, a state pattern whose value holds a
// nested state pattern, and a job request.
const VmdbSchemaStep kHostSteps[] = {
    Node(1, "h", VMDB_TYPE_NONE), Down(1),
      Node(2, "cmd", VMDB_TYPE_NONE), Down(2),
        Protect(3, VMDB_SCHEMA_PROT_ALL),
        Node(4, "##", VMDB_TYPE_NONE), Down(4),
          Node(5, "op", VMDB_TYPE_ONEOF), Down(5),
            Node(6, "go", VMDB_TYPE_NONE),
          Up(7),
          Include(8, VmdbSchema_DeclareCmdCommon),
        Up(9),
      Up(10),
      Node(11, "last", VMDB_TYPE_NONE), Down(11),
        Include(12, VmdbSchema_DeclareCmdCommon),
      Up(13),
      Node(14, "msg", VMDB_TYPE_NONE), Down(14),
        Include(15, VmdbSchema_DeclareMsgQueue),
        Node(16, "status", VMDB_TYPE_STRING),
      Up(17),
      Node(18, "st", VMDB_TYPE_NONE), Down(18),
        Node(19, "val", VMDB_TYPE_NONE), Down(19),
          Node(20, "speed", VMDB_TYPE_INT, "5"),
          Node(21, "inner", VMDB_TYPE_NONE), Down(21),
            Node(22, "val", VMDB_TYPE_BOOL, "0"),
            Include(23, VmdbSchema_DeclareStatePattern),
          Up(24),
        Up(25),
        Include(26, VmdbSchema_DeclareStatePattern),
      Up(27),
      Node(28, "job", VMDB_TYPE_NONE), Down(28),
        Protect(29, VMDB_SCHEMA_PROT_ALL),
        Node(30, "#", VMDB_TYPE_NONE), Down(30),
          Include(31, VmdbSchema_DeclareStateRequest),
        Up(32),
      Up(33),
    Up(34),
};

void DeclareHost(VmdbSchemaCtx *ctx) {
  VmdbSchema_RunSteps(ctx, kTestSource, kHostSteps, std::size(kHostSteps));
}

const VmdbSchemaStep kTooManyUps[] = {
    Node(1, "x", VMDB_TYPE_NONE), Down(1), Up(2), Up(3), Node(4, "y", VMDB_TYPE_NONE),
};

void DeclareTooManyUps(VmdbSchemaCtx *ctx) {
  VmdbSchema_RunSteps(ctx, kTestSource, kTooManyUps, std::size(kTooManyUps));
}

class PatternTest : public VmdbSchemaFixture {
 protected:
  VmdbResult Declare() { return DeclareRoots({DeclareHost}); }
};

TEST_F(PatternTest, NodesTypesDefaultsAndProtection) {
  ASSERT_EQ(Declare(), 0);
  struct Case {
    const char *path;
    const char *node;
  } cases[] = {
      // The command element under a get/set/unset level: cancel and user
      // keep it, the other eight nodes are get only.
      {"/h/cmd/##/cancel/", "bool =\"0\" p7"},
      {"/h/cmd/##/user/", "string p7"},
      {"/h/cmd/##/allowCancel/", "bool =\"0\" p1"},
      {"/h/cmd/##/status/", "oneof p1"},
      {"/h/cmd/##/status/done/", "none p1"},
      {"/h/cmd/##/status/inProgress/", "none p1"},
      {"/h/cmd/##/status/inProgress/percentDone/", "int =\"-1\" p1"},
      {"/h/cmd/##/status/error/", "none p1"},
      {"/h/cmd/##/status/error/errCode/", "int =\"-1\" p1"},
      {"/h/cmd/##/status/error/errMsg/", "string p1"},
      // Mounted at a get-only level, all ten are get only.
      {"/h/last/cancel/", "bool =\"0\" p1"},
      {"/h/last/user/", "string p1"},
      {"/h/last/status/error/errMsg/", "string p1"},
      // A message event: only input/ is open to the console, its data
      // (perhaps a password) to be set but never read.
      {"/h/msg/event/#/id/", "string p1"},
      {"/h/msg/event/#/type/",
       "enum {info,warning,error,question,hint,hintQuestion} =\"info\" p1"},
      {"/h/msg/event/#/seq/", "int =\"0\" p1"},
      {"/h/msg/event/#/prompt/", "bool =\"1\" p1"},
      {"/h/msg/event/#/choiceType/", "oneof p1"},
      {"/h/msg/event/#/choiceType/retryAbort/", "none p1"},
      {"/h/msg/event/#/choiceType/custom/choice/#/id/", "int =\"-1\" p1"},
      {"/h/msg/event/#/choiceType/custom/choice/#/text/", "string p1"},
      {"/h/msg/event/#/defaultChoice/", "int =\"0\" p1"},
      {"/h/msg/event/#/cancelChoice/", "int =\"-1\" p1"},
      {"/h/msg/event/#/input/", "none p7"},
      {"/h/msg/event/#/input/choice/", "string p7"},
      {"/h/msg/event/#/input/suppress/", "bool =\"0\" p7"},
      {"/h/msg/event/#/input/data/", "string p6"},
      {"/h/msg/event/#/input/password/", "bool =\"0\" p7"},
      // The queue leaves its level as it found it.
      {"/h/msg/status/", "string p1"},
      // The state pattern: val keeps the includer's protection, the request
      // and its copy of val are get/set/unset.
      {"/h/st/val/speed/", "int =\"5\" p1"},
      {"/h/st/req/", "none p7"},
      {"/h/st/req/#/", "none p7"},
      {"/h/st/req/#/val/", "none p7 copy of ../../../val/"},
      {"/h/st/req/#/val/speed/", "int =\"5\" p7 copy of ../../../../val/"},
      {"/h/st/new/", "xref -> ../req/# p7"},
      {"/h/st/req/#/allowCancel/", "bool =\"0\" p7"},
      {"/h/st/req/#/status/", "oneof p7"},
      {"/h/st/req/#/status/progress/", "int =\"0\" p7"},
      {"/h/st/req/#/status/canceled/", "none p7"},
      {"/h/st/req/#/status/error/event/", "string p7"},
      {"/h/st/req/#/answer/#/id/", "string p7"},
      {"/h/st/req/#/answer/#/choice/", "int =\"-1\" p7"},
      {"/h/st/req/#/answer/#/suppress/", "bool =\"0\" p7"},
      {"/h/st/req/#/cancel/", "bool =\"0\" p7"},
      // A nested state pattern is copied into each request's val with its
      // own requests and new link.
      {"/h/st/val/inner/req/#/val/", "bool =\"0\" p7 copy of ../../../val/"},
      {"/h/st/req/#/val/inner/req/#/val/",
       "bool =\"0\" p7 copy of ../../../../../../../val/"},
      // Copied links keep designating the node their source designates.
      {"/h/st/req/#/val/inner/new/",
       "xref -> ../../../../../val/inner/req/# p7 copy of ../../../../../val/"},
      // A request alone at a job element.
      {"/h/job/#/status/done/", "none p7"},
      {"/h/job/#/val/", "<err -2>"},
  };
  for (const Case &c : cases) EXPECT_EQ(Node(c.path), c.node) << c.path;
}

TEST_F(PatternTest, RequestValueReadsThroughUntilWritten) {
  ASSERT_EQ(Declare(), 0);
  EXPECT_EQ(Get("/h/st/req/#1/val/speed"), "5");
  ASSERT_EQ(Vmdb_Set(ctx_, "/h/st/val/speed", "8"), 0);
  EXPECT_EQ(Get("/h/st/req/#1/val/speed"), "8");
  ASSERT_EQ(Vmdb_Set(ctx_, "/h/st/req/#1/val/speed", "3"), 0);
  EXPECT_EQ(Get("/h/st/req/#1/val/speed"), "3");
  EXPECT_EQ(Get("/h/st/val/speed"), "8");
}

TEST_F(PatternTest, LeavingMoreLevelsThanEnteredFailsAtThatStep) {
  LogCapture log;
  const VmdbSchemaFn roots[] = {DeclareTooManyUps, DeclareHost};
  EXPECT_EQ(VmdbSchema_DeclareRoots(db_, roots, std::size(roots)), VMDB_E_FAIL);
  // The climb out of "/" itself is a bad path, and then the depth check
  // fails; both are reported at the leaving step and nothing after it.
  EXPECT_EQ(log.Count("Schema declaration error"), 2u) << log.Text();
  EXPECT_EQ(log.Count("tests/patternSchema:3: Schema declaration error: "), 2u) << log.Text();
  EXPECT_TRUE(log.Contains("tests/patternSchema:3: Schema declaration error: -1, ")) << log.Text();
  EXPECT_FALSE(VmdbDb_IsDeclared(db_, "/y/"));
  EXPECT_FALSE(VmdbDb_IsDeclared(db_, "/h/"));
}

TEST_F(PatternTest, ARunLeftBelowTheTopFailsOnceAtTheEnd) {
  static const VmdbSchemaStep kOpen[] = {VmdbSchemaRow::Node(1, "x", VMDB_TYPE_NONE), Down(1)};
  LogCapture log;
  const VmdbSchemaFn roots[] = {[](VmdbSchemaCtx *ctx) {
    VmdbSchema_RunSteps(ctx, kTestSource, kOpen, std::size(kOpen));
  }};
  EXPECT_EQ(VmdbSchema_DeclareRoots(db_, roots, std::size(roots)), VMDB_E_FAIL);
  EXPECT_EQ(log.Count("Schema declaration error"), 1u) << log.Text();
  EXPECT_TRUE(log.Contains("lib/vmdbschema/vmdbSchema:")) << log.Text();
}

TEST_F(PatternTest, AFailingPatternStopsEveryLaterStep) {
  // A node already declared with another type makes the copy fail.
  VmdbSchemaNodeInfo pre{};
  pre.protection = 1;
  pre.type = VMDB_TYPE_STRING;
  ASSERT_EQ(VmdbDb_DeclareNew(db_, "/h/", &pre), 0);
  LogCapture log;
  EXPECT_EQ(Declare(), VMDB_E_SCHEMA_MISMATCH);
  EXPECT_EQ(log.Count("Schema declaration error"), 1u) << log.Text();
  EXPECT_TRUE(log.Contains("tests/patternSchema:1: Schema declaration error: -13, ")) << log.Text();
  EXPECT_EQ(VmdbSchemaListing_Count(db_, "/h/"), 1);
}

}  // namespace
