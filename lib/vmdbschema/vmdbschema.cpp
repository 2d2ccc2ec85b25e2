/*
 * Holds the reusable pieces of the database schema as constant row tables, each with a small
 * function that runs it at the context's current path. Larger trees pull these pieces in through
 * Include rows, and some pieces include others: the message queue its event, the state pattern its
 * request, the machine creation its disk inputs. VmdbSchema_DeclareRoots drives a whole run by
 * passing one context through the root functions in order. That context carries path, protection
 * and error code between them, so rows depend on what was declared before them.
 */
#include "vmdbschema/vmdbschema.h"

#include <iterator>

#include "vmdbschema/schemarows.h"
#include "vmdbschema/vmschema.h"

namespace {

// Error reports name this source and the line of the failing row.
constexpr const char *kSource = "lib/vmdbschema/vmdbSchema";

using namespace VmdbSchemaRow;
using namespace VmdbSchemaShort;

// The list ends at nullptr because the Enum row gives no count; new values go before it.
const char *const kMsgTypeValues[] = {"info", "warning", "error", "question", "hint",
                                      "hintQuestion", nullptr};

// Protect acts on the rows after it, so cancel and user keep the protection that the level had on
// entry, while allowCancel and status become get only. Moving cancel below row 3 would stop a
// console from setting it.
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

// The event's fields are included at event/#/, so the element is entered before row 17 and left
// after it; the event table relies on that path.
const VmdbSchemaStep kMsgQueueSteps[] = {
    Node(15, "event", NONE), Down(15),
      Node(16, "#", NONE), Down(16),
        Include(17, VmdbSchema_DeclareMsgEvent),
      Up(18),
    Up(19),
};

// The fields from id to cancelChoice take the protection in force where the event is included; row
// 44 then opens what follows, so that input/ can be answered. SetProtect in row 48 changes the
// named node alone, which leaves password in row 49, a flag and not the secret itself, readable
// under the level's protection. cancelChoice defaults to -1, distinct from defaultChoice's 0.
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
      // An answer's data may be a password: write-only, never published.
      SetProtect(48, "data", PROT_WRITE_ONLY),
      Node(49, "password", BOOL, "0"),
    Up(50),
};

// Relative paths count from the node being declared. For X/req/#/val, "../../../val" climbs to
// req/#, req and X, and so names X/val; for X/new, "../req/#" climbs to X and names X/req/#.
// Adding or removing a level here means adjusting these strings. The copy gets its own PROT_ALL so
// that a request's val can be written even where X/val is get only.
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

// These rows sit beside the copied val in req/#/. Here progress is itself an integer that starts
// at 0, unlike the command element, where inProgress is a parent with percentDone starting at -1;
// code that reads one form cannot read the other.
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

// The defaults in rows 81 and 82 are entries of these lists and have to change with them.
const char *const kCtlrTypeValues[] = {"ide", "scsi", nullptr};
const char *const kScsiAdapterTypeValues[] = {"buslogic", "lsilogic", nullptr};

// The two ONEOF nodes nest: hostif chooses between file and device, and accessType, which exists
// only under device, chooses between wholeDisk and partition. A partitioned disk is therefore
// described at hostif/device/accessType/partition/#/. The table sets no protection, so the level
// that includes it decides who may write these inputs.
const VmdbSchemaStep kDiskCreateInSteps[] = {
    Node(79, "file", STR),
    Node(80, "createDir", BOOL, "1"),
    Enum(81, "ctlrType", kCtlrTypeValues, "ide"),
    Enum(82, "scsiAdapterType", kScsiAdapterTypeValues, "buslogic"),
    Node(83, "legacy", BOOL, "0"),
    Node(84, "progress", BOOL, "0"),
    Node(85, "hostif", ONEOF), Down(85),
      Node(86, "file", NONE), Down(86),
        Node(87, "size", INT, "0"),
        Node(88, "mosfs", BOOL, "0"),
        Node(89, "flat", BOOL, "0"),
        Node(90, "mono", BOOL, "0"),
      Up(91),
      Node(92, "device", NONE), Down(92),
        Node(93, "hostdev", STR),
        Node(94, "accessType", ONEOF), Down(94),
          Node(95, "wholeDisk", NONE),
          Node(96, "partition", NONE), Down(96),
            Node(97, "#", NONE), Down(97),
              Node(98, "accessible", BOOL, "0"),
              Node(99, "start", INT, "0"),
              Node(100, "size", INT, "0"),
              Node(101, "type", STR),
            Up(102),
          Up(103),
        Up(104),
      Up(105),
    Up(106),
};

// Row 115 narrows the protection for password alone and row 117 widens it again; without row 117,
// cfgVal and disks would become write-only too. Each disks/#/ element receives the complete disk
// creation inputs, whose createDir defaults to 1 while the machine's own createDir in row 108
// defaults to 0.
const VmdbSchemaStep kVmCreateInSteps[] = {
    Node(107, "file", STR),
    Node(108, "createDir", BOOL, "0"),
    Node(109, "access", NONE), Down(109),
      Node(110, "private", BOOL, "1"),
    Up(111),
    Node(112, "flags", INT, "0"),
    Node(113, "user", STR),
    Node(114, "runAsUser", STR),
    Protect(115, PROT_WRITE_ONLY),
    Node(116, "password", STR),
    Protect(117, PROT_ALL),
    Node(118, "cfgVal", NONE), Down(118),
      Include(119, VmSchema_DeclareCfgVal),
    Up(120),
    Node(121, "disks", NONE), Down(121),
      Node(122, "#", NONE), Down(122),
        Include(123, VmdbSchema_DeclareDiskCreateIn),
      Up(124),
    Up(125),
};

// Counters default to -1, so one that was never filled in can be told from a measured 0.
const VmdbSchemaStep kHostStatsSteps[] = {
    Node(126, "cpu", NONE), Down(126),
      Node(127, "#", NONE), Down(127),
        Node(128, "msUsage", INT, "-1"),
      Up(129),
    Up(130),
    Node(131, "memory", NONE), Down(131),
      Node(132, "kbGranted", INT, "-1"),
      Node(133, "kbActive", INT, "-1"),
    Up(134),
    Node(135, "disk", NONE), Down(135),
      Node(136, "#", NONE), Down(136),
        Node(137, "numReads", INT, "-1"),
        Node(138, "numWrites", INT, "-1"),
        Node(139, "kbRead", INT, "-1"),
        Node(140, "kbWritten", INT, "-1"),
      Up(141),
    Up(142),
    Node(143, "network", NONE), Down(143),
      Node(144, "#", NONE), Down(144),
        Node(145, "packetsRx", INT, "-1"),
        Node(146, "packetsTx", INT, "-1"),
        Node(147, "kbRx", INT, "-1"),
        Node(148, "kbTx", INT, "-1"),
      Up(149),
    Up(150),
    Node(151, "misc", NONE), Down(151),
      Node(152, "secUptime", INT, "-1"),
    Up(153),
};

// The disk and network rows repeat those of the host table under their own numbers instead of
// including them, so a counter added to one does not appear in the other.
const VmdbSchemaStep kVmStatsSteps[] = {
    Node(154, "guest", NONE), Down(154),
      Node(155, "secHeartbeat", INT, "-1"),
      Node(156, "secUptime", INT, "-1"),
    Up(157),
    Node(158, "cpu", NONE), Down(158),
      Node(159, "#", NONE), Down(159),
        Node(160, "msUsage", INT, "-1"),
        Node(161, "msSystem", INT, "-1"),
        Node(162, "msWait", INT, "-1"),
        Node(163, "msExtra", INT, "-1"),
        Node(164, "milGuarantee", INT, "-1"),
      Up(165),
    Up(166),
    Node(167, "memory", NONE), Down(167),
      Node(168, "kbGranted", INT, "-1"),
      Node(169, "kbActive", INT, "-1"),
      Node(170, "kbShared", INT, "-1"),
      Node(171, "kbSwapped", INT, "-1"),
      Node(172, "kbBallastd", INT, "-1"),
      Node(173, "kbOverhead", INT, "-1"),
    Up(174),
    Node(175, "disk", NONE), Down(175),
      Node(176, "#", NONE), Down(176),
        Node(177, "numReads", INT, "-1"),
        Node(178, "numWrites", INT, "-1"),
        Node(179, "kbRead", INT, "-1"),
        Node(180, "kbWritten", INT, "-1"),
      Up(181),
    Up(182),
    Node(183, "network", NONE), Down(183),
      Node(184, "#", NONE), Down(184),
        Node(185, "packetsRx", INT, "-1"),
        Node(186, "packetsTx", INT, "-1"),
        Node(187, "kbRx", INT, "-1"),
        Node(188, "kbTx", INT, "-1"),
      Up(189),
    Up(190),
};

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

// Run it while the path stands at the parent of val, because row 54 copies the val found there.
void VmdbSchema_DeclareStatePattern(VmdbSchemaCtx *ctx) {
  VmdbSchema_RunSteps(ctx, kSource, kStatePatternSteps, std::size(kStatePatternSteps));
}

void VmdbSchema_DeclareStateRequest(VmdbSchemaCtx *ctx) {
  VmdbSchema_RunSteps(ctx, kSource, kStateRequestSteps, std::size(kStateRequestSteps));
}

void VmdbSchema_DeclareDiskCreateIn(VmdbSchemaCtx *ctx) {
  VmdbSchema_RunSteps(ctx, kSource, kDiskCreateInSteps, std::size(kDiskCreateInSteps));
}

// Reaches into the virtual-machine schema for cfgVal and back into VmdbSchema_DeclareDiskCreateIn
// for the disks, on the same context, so an error in either ends the rest of this table as well.
void VmdbSchema_DeclareVmCreateIn(VmdbSchemaCtx *ctx) {
  VmdbSchema_RunSteps(ctx, kSource, kVmCreateInSteps, std::size(kVmCreateInSteps));
}

void VmdbSchema_DeclareHostStats(VmdbSchemaCtx *ctx) {
  VmdbSchema_RunSteps(ctx, kSource, kHostStatsSteps, std::size(kHostStatsSteps));
}

void VmdbSchema_DeclareVmStats(VmdbSchemaCtx *ctx) {
  VmdbSchema_RunSteps(ctx, kSource, kVmStatsSteps, std::size(kVmStatsSteps));
}

// The context lives on the stack for one run, and its error code is what links the roots: after a
// failure the remaining roots are still called but declare nothing. Entries are called without a
// null check, so each must be a real function. With a count of 0 the run just starts and finishes.
VmdbResult VmdbSchema_DeclareRoots(VmdbDb *db, const VmdbSchemaFn *roots, size_t count) {
  VmdbSchemaCtx ctx;
  VmdbSchemaCtx_Start(&ctx, db);
  for (size_t i = 0; i < count; ++i) roots[i](&ctx);
  return VmdbSchemaCtx_Finish(&ctx, kSource, kRootsEndLine);
}
