/*
 * Declares the database's own trees by running constant step tables through a schema context. The
 * main table starts at the root and pulls in the request and info patterns through Include rows,
 * which name the functions that run the other two tables. Row order carries the structure: a Down
 * row follows the node it enters, and the Down and Up rows of each table balance, so an included
 * pattern ends at the level where it began.
 */
#include "vmdb/vmdbbuiltin.h"

#include <iterator>

#include "vmdb/vmdbschemactx.h"

namespace {

// Error reports name the schema source and its line; the rows below carry
// the line numbers of that source.
constexpr const char *kSource = "lib/vmdb/vmdbDbDeclSchema";

using namespace VmdbSchemaRow;

constexpr int NONE = VMDB_TYPE_NONE;
constexpr int STR = VMDB_TYPE_STRING;
constexpr int INT = VMDB_TYPE_INT;
constexpr int BOOL = VMDB_TYPE_BOOL;
constexpr int ONEOF = VMDB_TYPE_ONEOF;

// The request pattern is included inside both mountState nodes, each time after val is closed,
// because its copy row refers to that val subtree. Moving the Include above val would break the
// reference.
const VmdbSchemaStep kBuiltinSteps[] = {
    Node(1, "db", NONE), Down(1),
    Node(2, "connection", NONE), Down(2),
    Node(3, "#", NONE), Down(3),
    Node(4, "lastError", INT, "0"),
    Node(5, "tag", STR),
    Node(6, "user", STR),
    Link(7, "rmtDb", "/rmtDb/#/"),
    Node(8, "type", ONEOF), Down(8),
    Node(9, "sub", NONE), Down(9),
    Node(10, "mountState", NONE), Down(10),
    Node(11, "val", NONE), Down(11),
    Node(12, "path", NONE), Down(12),
    Node(13, "#", NONE), Down(13),
    Node(14, "present", BOOL, "1"),
    Node(15, "local", STR),
    Node(16, "remote", STR),
    Node(17, "doUnset", BOOL, "1"),
    Up(18), Up(19), Up(20),
    Include(21, VmdbDbDeclareRequestPattern),
    Up(22), Up(23),
    Node(24, "pub", NONE), Down(24),
    Node(25, "mountState", NONE), Down(25),
    Node(26, "val", NONE), Down(26),
    Node(27, "path", NONE), Down(27),
    Node(28, "#", NONE), Down(28),
    Node(29, "present", BOOL, "1"),
    Node(30, "local", STR),
    Up(31), Up(32), Up(33),
    Include(34, VmdbDbDeclareRequestPattern),
    Up(35), Up(36), Up(37), Up(38), Up(39),
    Include(40, VmdbDbDeclareInfoPattern),
    Up(41),
    Node(42, "rmtDb", NONE), Down(42),
    Node(43, "#", NONE), Down(43),
    Include(44, VmdbDbDeclareInfoPattern),
    Up(45), Up(46),
};
// One past the last row of the main table (46); the pattern tables continue the same numbering
// from 48.
constexpr int kBuiltinEndLine = 47;

// Paths here are relative, so the pattern fits under sub and pub alike. From mountState/req/#/val,
// three steps up reach mountState, which makes the copy source mountState/val.
const VmdbSchemaStep kRequestSteps[] = {
    Node(48, "req", NONE), Down(48),
    Node(49, "#", NONE), Down(49),
    Copy(50, "val", "../../../val"),
    Node(51, "status", ONEOF), Down(51),
    Node(52, "done", NONE),
    Node(53, "error", INT, "0"),
    Up(54), Up(55), Up(56),
    Link(57, "new", "../req/#"),
};

// Included under /db and under each /rmtDb element. The six Up rows 78 to 83 lead from tupleValue
// back to the ## element, so user and status become siblings of op, declared after the second
// Protect row.
const VmdbSchemaStep kInfoSteps[] = {
    Node(58, "info", NONE), Down(58),
    Node(59, "cmdEnabled", BOOL, "0"),
    Node(60, "cmd", NONE), Down(60),
    Protect(61, VMDB_SCHEMA_PROT_ALL),
    Node(62, "##", NONE), Down(62),
    Node(63, "op", ONEOF), Down(63),
    Node(64, "query", NONE), Down(64),
    Node(65, "in", NONE), Down(65),
    Node(66, "searchPath", STR),
    Node(67, "filter", STR),
    Node(68, "tuplePath", NONE), Down(68),
    Node(69, "#", STR),
    Up(70), Up(71),
    Node(72, "out", NONE), Down(72),
    Node(73, "match", NONE), Down(73),
    Node(74, "#", NONE), Down(74),
    Node(75, "path", STR),
    Node(76, "tupleValue", NONE), Down(76),
    Node(77, "#", STR),
    Up(78), Up(79), Up(80), Up(81), Up(82), Up(83),
    Protect(84, VMDB_SCHEMA_PROT_GET),
    Node(85, "user", STR),
    Node(86, "status", ONEOF), Down(86),
    Node(87, "done", NONE),
    Node(88, "inProgress", NONE), Down(88),
    Node(89, "percentDone", INT, "-1"),
    Up(90),
    Node(91, "error", NONE), Down(91),
    Node(92, "errCode", INT, "-1"),
    Node(93, "errMsg", STR),
    Up(94), Up(95), Up(96), Up(97), Up(98),
};

}  // namespace

void VmdbDbDeclareRequestPattern(VmdbSchemaCtx *ctx) {
  VmdbSchema_RunSteps(ctx, kSource, kRequestSteps, std::size(kRequestSteps));
}

void VmdbDbDeclareInfoPattern(VmdbSchemaCtx *ctx) {
  VmdbSchema_RunSteps(ctx, kSource, kInfoSteps, std::size(kInfoSteps));
}

VmdbResult VmdbDbDeclareBuiltinSchema(VmdbDb *db) {
  VmdbSchemaCtx ctx;
  VmdbSchemaCtx_Start(&ctx, db);
  // No result is looked at here; a failure is reported by the Finish call below, which therefore
  // has to follow the rows.
  VmdbSchema_RunSteps(&ctx, kSource, kBuiltinSteps, std::size(kBuiltinSteps));
  return VmdbSchemaCtx_Finish(&ctx, kSource, kBuiltinEndLine);
}
