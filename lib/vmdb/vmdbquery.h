// The database's query language: "SELECT FROM $<array path> WHERE <cond>"
// parsed once into a condition tree, run against a context to collect the
// absolute paths of the array elements that satisfy it, and read back one
// match at a time. Called by the info command server (and tests); it only
// reads the database and moves the context's current path (restored before
// returning). It never logs, except VmdbQuery_Print which exists to log.
#pragma once

#include "vmdb/vmdb.h"

// Query texts longer than this, or conditions nested deeper than this
// (parentheses, connectives, NOT and EXISTS each count one level), fail to
// parse with VMDB_QUERY_ERR_LIMIT instead of exhausting the stack.
constexpr int VMDB_QUERY_MAX_LENGTH = 4096;
constexpr int VMDB_QUERY_MAX_DEPTH = 100;
// Each EXISTS inside another multiplies the work by the size of its array,
// so they nest at most this deep (VMDB_QUERY_ERR_LIMIT past it).
constexpr int VMDB_QUERY_MAX_EXISTS_DEPTH = 4;
// The work one execution may do, counted in visits: a search started, an
// element tested, a value read. Past it the execution fails with
// VMDB_E_TIMEOUT (report kind VMDB_QUERY_EXEC_BUDGET), so that no query
// text holds the caller's loop for more than a few milliseconds.
constexpr int VMDB_QUERY_MAX_VISITS = 5000;

// Parse report codes.
constexpr int VMDB_QUERY_ERR_QUOTE = 0;         // quoted string without closing quote
constexpr int VMDB_QUERY_ERR_PAREN = 2;         // missing ')'
constexpr int VMDB_QUERY_ERR_NO_KEYWORD = 4;    // missing keyword or unknown operator
constexpr int VMDB_QUERY_ERR_NO_DOLLAR = 6;     // path without leading '$'
constexpr int VMDB_QUERY_ERR_WRONG_KEYWORD = 8;  // a keyword other than the one required
constexpr int VMDB_QUERY_ERR_OPERAND = 9;       // missing/misplaced operand, empty condition
constexpr int VMDB_QUERY_ERR_CONNECTIVE = 11;   // misplaced and/or/not
constexpr int VMDB_QUERY_ERR_LIMIT = 12;        // text too long or nested too deep

struct VmdbQueryParseError {
  int code;
  int position;  // character offset of the token concerned
};

// Execution report kinds, written only on failure.
constexpr int VMDB_QUERY_EXEC_SEARCH_PATH = 0;
constexpr int VMDB_QUERY_EXEC_READ = 1;
constexpr int VMDB_QUERY_EXEC_CURRENT_PATH = 2;
constexpr int VMDB_QUERY_EXEC_BUDGET = 3;  // with the FROM path

struct VmdbQueryExecError {
  int kind;
  char path[VMDB_PATH_BUF_SIZE];
};

struct VmdbQuery;
struct VmdbQueryCond;

// A new empty query, or null when out of memory.
VmdbQuery *VmdbQuery_New();
// 0, or -1 with err saying why. A FROM path without '$' is reported in err
// (code 6) but still parses.
int VmdbQuery_Parse(VmdbQuery *query, const char *text, VmdbQueryParseError *err);
// Replaces the match list with the elements matching now. 0, or the code of
// a failed read or path change, or VMDB_E_TIMEOUT past the visit budget (err
// says which; the match list is then empty); the context's current path is
// where a relative FROM path starts, and is left as it was.
VmdbResult VmdbQuery_Exec(VmdbQuery *query, VmdbCtx *ctx, VmdbQueryExecError *err);
// The visits the last execution made (0 before any), so that a caller that
// goes on working for the same query can charge its work to the same budget.
int VmdbQuery_Visits(const VmdbQuery *query);
// 0 with the next match copied into buf (at most 254 characters and the
// terminator); 1 with buf empty when there is none left or no query.
int VmdbQuery_NextMatch(VmdbQuery *query, char *buf);
// Accepts null.
void VmdbQuery_Free(VmdbQuery *query);
// The parsed condition, or null.
const VmdbQueryCond *VmdbQuery_Condition(const VmdbQuery *query);
// Logs the condition piece by piece.
void VmdbQuery_Print(const VmdbQueryCond *cond);
