#include "vmdbschema/vmdbschema.h"

#include <iterator>

namespace {

// Error reports name this source and the line of the failing row.
constexpr const char *kSource = "lib/vmdbschema/vmdbSchema";

using namespace VmdbSchemaRow;

constexpr int NONE = VMDB_TYPE_NONE;
constexpr int STR = VMDB_TYPE_STRING;
constexpr int INT = VMDB_TYPE_INT;
constexpr int BOOL = VMDB_TYPE_BOOL;
constexpr int ONEOF = VMDB_TYPE_ONEOF;
constexpr int PROT_GET = VMDB_SCHEMA_PROT_GET;
constexpr int PROT_ALL = VMDB_SCHEMA_PROT_ALL;

const char *const kMsgTypeValues[] = {"info", "warning", "error", "question", "hint",
                                      "hintQuestion", nullptr};

const VmdbSchemaStep kCmdCommonSteps[] = {
    Node(1, "cancel", BOOL, "0"),
    Node(2, "user", STR),
    Protect(3, PROT_GET),
    Node(4, "allowCancel", BOOL, "0"),
    Node(5, "status", ONEOF), Down(5),
      Node(6, "done", NONE),
      Node(7, "inProgress", NONE), Down(7),
        Node(8, "percentDone", INT, "-1"),
      Up(9),
      Node(10, "error", NONE), Down(10),
        Node(11, "errCode", INT, "-1"),
        Node(12, "errMsg", STR),
      Up(13),
    Up(14),
};

const VmdbSchemaStep kMsgQueueSteps[] = {
    Node(15, "event", NONE), Down(15),
      Node(16, "#", NONE), Down(16),
        Include(17, VmdbSchema_DeclareMsgEvent),
      Up(18),
    Up(19),
};

const VmdbSchemaStep kMsgEventSteps[] = {
    Node(20, "id", STR),
    Enum(21, "type", kMsgTypeValues, "info"),
    Node(22, "text", STR),
    Node(23, "op", STR),
    Node(24, "seq", INT, "0"),
    Node(25, "revoked", BOOL, "0"),
    Node(26, "prompt", BOOL, "1"),
    Node(27, "choiceType", ONEOF), Down(27),
      Node(28, "ok", NONE),
      Node(29, "yesNo", NONE),
      Node(30, "okCancel", NONE),
      Node(31, "retryCancel", NONE),
      Node(32, "retryAbort", NONE),
      Node(33, "custom", NONE), Down(33),
        Node(34, "choice", NONE), Down(34),
          Node(35, "#", NONE), Down(35),
            Node(36, "id", INT, "-1"),
            Node(37, "text", STR),
          Up(38),
        Up(39),
      Up(40),
    Up(41),
    Node(42, "defaultChoice", INT, "0"),
    Node(43, "cancelChoice", INT, "-1"),
    Protect(44, PROT_ALL),
    Node(45, "input", NONE), Down(45),
      Node(46, "choice", STR),
      Node(47, "suppress", BOOL, "0"),
      Node(48, "data", STR),
      Node(49, "password", BOOL, "0"),
    Up(50),
};

const VmdbSchemaStep kStatePatternSteps[] = {
    Protect(51, PROT_ALL),
    Node(52, "req", NONE), Down(52),
      Node(53, "#", NONE), Down(53),
        Copy(54, "val", "../../../val"),
        SetProtect(54, "val", PROT_ALL),
        Include(55, VmdbSchema_DeclareStateRequest),
      Up(56),
    Up(57),
    Link(58, "new", "../req/#"),
};

const VmdbSchemaStep kStateRequestSteps[] = {
    Node(59, "allowCancel", BOOL, "0"),
    Node(60, "status", ONEOF), Down(60),
      Node(61, "progress", INT, "0"),
      Node(62, "done", NONE),
      Node(63, "canceled", NONE),
      Node(64, "error", NONE), Down(64),
        Node(65, "id", STR),
        Node(66, "text", STR),
        Node(67, "event", STR),
      Up(68),
    Up(69),
    Node(70, "answer", NONE), Down(70),
      Node(71, "#", NONE), Down(71),
        Node(72, "id", STR),
        Node(73, "choice", INT, "-1"),
        Node(74, "suppress", BOOL, "0"),
      Up(75),
    Up(76),
    Node(77, "cancel", BOOL, "0"),
};

// The line the depth check of a whole run reports at.
constexpr int kRootsEndLine = 78;

}  // namespace

void VmdbSchema_DeclareCmdCommon(VmdbSchemaCtx *ctx) {
  VmdbSchema_RunSteps(ctx, kSource, kCmdCommonSteps, std::size(kCmdCommonSteps));
}

void VmdbSchema_DeclareMsgQueue(VmdbSchemaCtx *ctx) {
  VmdbSchema_RunSteps(ctx, kSource, kMsgQueueSteps, std::size(kMsgQueueSteps));
}

void VmdbSchema_DeclareMsgEvent(VmdbSchemaCtx *ctx) {
  VmdbSchema_RunSteps(ctx, kSource, kMsgEventSteps, std::size(kMsgEventSteps));
}

void VmdbSchema_DeclareStatePattern(VmdbSchemaCtx *ctx) {
  VmdbSchema_RunSteps(ctx, kSource, kStatePatternSteps, std::size(kStatePatternSteps));
}

void VmdbSchema_DeclareStateRequest(VmdbSchemaCtx *ctx) {
  VmdbSchema_RunSteps(ctx, kSource, kStateRequestSteps, std::size(kStateRequestSteps));
}

VmdbResult VmdbSchema_DeclareRoots(VmdbDb *db, const VmdbSchemaFn *roots, size_t count) {
  VmdbSchemaCtx ctx;
  VmdbSchemaCtx_Start(&ctx, db);
  for (size_t i = 0; i < count; ++i) roots[i](&ctx);
  return VmdbSchemaCtx_Finish(&ctx, kSource, kRootsEndLine);
}
