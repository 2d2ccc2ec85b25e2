// Query texts from outside (a console's filter inside the info server's
// query), parsed and run over a small fixed tree, and checked against the
// reference written from the language's rules: the same parse result or the
// same failure code and position; where the reference can follow the
// paths, the same matches in the same order, or the same stop at the visit
// budget. Whatever the text, an execution stays within the budget, lists
// nothing when it fails, and leaves the context's current path as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbquery.h"
#include "vmdbquery_ref.h"
#include "vmdbquery_tree.h"

namespace {

using fuzzutil::Check;

struct Fixture {
  VmdbCtx *ctx = nullptr;
  queryref::Tree tree;
};

const Fixture &TheFixture() {
  static Fixture f = [] {
    Fixture f;
    VmdbDb *db = nullptr;
    if (VmdbDb_AllocOnHeap(&db) != 0 || VmdbCtx_AllocNoUser(db, &f.ctx) != 0 ||
        !querytree::Build(db, f.ctx, &f.tree)) {
      abort();
    }
    return f;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const Fixture &f = TheFixture();
  std::string text(reinterpret_cast<const char *>(data), size);
  VmdbQuery *query = VmdbQuery_New();
  VmdbQueryParseError err{-1, -1};
  int rc = VmdbQuery_Parse(query, text.c_str(), &err);

  queryref::Limits limits{VMDB_QUERY_MAX_LENGTH, VMDB_QUERY_MAX_DEPTH, VMDB_QUERY_MAX_EXISTS_DEPTH,
                          VMDB_QUERY_MAX_VISITS};
  queryref::Parsed ref = queryref::Parser(text, limits).Run();
  Check((rc == 0) == ref.ok, "parses exactly when the reference does");
  Check(err.code == ref.code && err.position == ref.position,
        "the same failure code and position as the reference");

  if (rc == 0) {
    VmdbCtx *ctx = f.ctx;
    Check(Vmdb_SetCurrentPath(ctx, "/") == 0, "current path set");
    VmdbQueryExecError xerr{};
    VmdbResult ret = VmdbQuery_Exec(query, ctx, &xerr);
    std::vector<std::string> matches;
    char buf[VMDB_PATH_BUF_SIZE];
    while (VmdbQuery_NextMatch(query, buf) == 0) matches.push_back(buf);
    char cur[VMDB_PATH_BUF_SIZE];
    Check(Vmdb_GetCurrentPath(ctx, cur) == 0 && strcmp(cur, "/") == 0, "current path kept");
    int visits = VmdbQuery_Visits(query);
    Check(visits <= VMDB_QUERY_MAX_VISITS + (ret == VMDB_E_TIMEOUT ? 1 : 0),
          "work within the visit budget");
    Check(ret == 0 || matches.empty(), "a failed execution lists nothing");
    Check(ret != VMDB_E_TIMEOUT || xerr.kind == VMDB_QUERY_EXEC_BUDGET, "the stop is reported");

    queryref::Evaluator eval(f.tree, VMDB_QUERY_MAX_VISITS);
    std::vector<std::string> expected;
    bool found = false;
    queryref::Outcome o = eval.Search("/", ref.from, ref.cond.get(), &expected, &found);
    if (o == queryref::STOPPED) {
      Check(ret == VMDB_E_TIMEOUT, "stopped at the budget as the reference");
    } else if (o == queryref::DONE) {
      Check(ret == 0, "runs as the reference");
      Check(matches == expected, "the reference's matches");
      Check(visits == eval.visits, "the reference's count of visits");
    }
  }
  VmdbQuery_Free(query);
  return 0;
}
