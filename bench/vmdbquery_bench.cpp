// A query over an array of 1,000 elements ("$power = on", half of them
// match) beside the same filter written by hand as a walk over the
// elements with Vmdb_ChildNext and Vmdb_Get: the cost of the query
// language's parsing, current-path moves and value copies. Then the worst
// a query text can ask for: the time until its work bound stops it, for
// nested EXISTS and for a filter of many comparisons, beside a listing of
// every element within the bound; and the info server's whole command (the
// query, its outputs, the commit), within the bound and stopped by it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "benchmain.h"
#include "runtime/poll.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbcnx.h"
#include "vmdb/vmdbinfocmd.h"
#include "vmdb/vmdbpipestreams.h"
#include "vmdb/vmdbpollops.h"
#include "vmdb/vmdbquery.h"

namespace {

constexpr int kElements = 1000;

struct Tree {
  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;
  Tree() {
    VmdbDb_AllocOnHeap(&db);
    VmdbSchemaNodeInfo none{};
    none.protection = VMDB_PROT_ALL;
    VmdbSchemaNodeInfo str = none;
    str.type = VMDB_TYPE_STRING;
    VmdbDb_DeclareNew(db, "/vm/", &none);
    VmdbDb_DeclareNew(db, "/vm/#/", &none);
    VmdbDb_DeclareNew(db, "/vm/#/power/", &str);
    VmdbCtx_AllocNoUser(db, &ctx);
    char path[64];
    for (int i = 0; i < kElements; i++) {
      if (i % 1000 == 0) Vmdb_TxBegin(ctx);
      snprintf(path, sizeof path, "/vm/#%x/power", i + 1);
      Vmdb_Set(ctx, path, i % 2 == 0 ? "on" : "off");
      if (i % 1000 == 999) Vmdb_TxEnd(ctx, 1);
    }
  }
  ~Tree() {
    VmdbCtx_Free(ctx);
    VmdbDb_Release(db);
  }
};

Tree &TheTree() {
  static Tree tree;
  return tree;
}

void BM_Query(benchmark::State &state) {
  Tree &t = TheTree();
  for (auto _ : state) {
    VmdbQuery *q = VmdbQuery_New();
    VmdbQuery_Parse(q, "SELECT FROM $/vm/# WHERE $power = on", nullptr);
    VmdbQuery_Exec(q, t.ctx, nullptr);
    char buf[VMDB_PATH_BUF_SIZE];
    int n = 0;
    while (VmdbQuery_NextMatch(q, buf) == 0) n++;
    if (n != kElements / 2) state.SkipWithError("wrong match count");
    VmdbQuery_Free(q);
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_Query)->Unit(benchmark::kMillisecond);

void BM_PlainWalk(benchmark::State &state) {
  Tree &t = TheTree();
  for (auto _ : state) {
    char child[VMDB_PATH_BUF_SIZE] = "/vm/#";
    char path[VMDB_PATH_BUF_SIZE + 8];
    char value[16];
    int n = 0;
    while (Vmdb_ChildNext(t.ctx, child, child) == VMDB_S_OK) {
      snprintf(path, sizeof path, "%spower", child);
      if (Vmdb_Get(t.ctx, path, value, sizeof value) >= 0 && strcmp(value, "on") == 0) n++;
    }
    if (n != kElements / 2) state.SkipWithError("wrong match count");
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMillisecond);

// Runs a query that the visit budget must stop.
void RunStopped(benchmark::State &state, const std::string &text) {
  Tree &t = TheTree();
  for (auto _ : state) {
    VmdbQuery *q = VmdbQuery_New();
    if (VmdbQuery_Parse(q, text.c_str(), nullptr) != 0) state.SkipWithError("parse failed");
    if (VmdbQuery_Exec(q, t.ctx, nullptr) != VMDB_E_TIMEOUT) state.SkipWithError("not stopped");
    VmdbQuery_Free(q);
  }
}

void BM_NestedExistsStopped(benchmark::State &state) {
  std::string text = "SELECT FROM $/vm/# WHERE ";
  for (int i = 0; i < VMDB_QUERY_MAX_EXISTS_DEPTH; i++) text += "exists $/vm/# where ";
  RunStopped(state, text + "$power = none");
}
BENCHMARK(BM_NestedExistsStopped)->Unit(benchmark::kMillisecond);

// Every comparison reads two values: the reads use the budget up first.
void BM_WideFilterStopped(benchmark::State &state) {
  std::string text = "SELECT FROM $/vm/# WHERE $power = none";
  for (int i = 0; i < 45; i++) text += " or ($power = none";
  RunStopped(state, text + std::string(45, ')'));
}
BENCHMARK(BM_WideFilterStopped)->Unit(benchmark::kMillisecond);

// The info server's default filter over all 1,000 elements, within the bound.
void BM_DefaultFilterListing(benchmark::State &state) {
  Tree &t = TheTree();
  for (auto _ : state) {
    VmdbQuery *q = VmdbQuery_New();
    VmdbQuery_Parse(q, "SELECT FROM $/vm/# WHERE $/ = $/", nullptr);
    if (VmdbQuery_Exec(q, t.ctx, nullptr) != 0) state.SkipWithError("stopped");
    VmdbQuery_Free(q);
  }
}
BENCHMARK(BM_DefaultFilterListing)->Unit(benchmark::kMillisecond);

// The info server on the tree, answering a publishing connection's user.
struct Server {
  VmdbPollOps *ops = nullptr;
  VmdbInfoCmd *server = nullptr;
  int far = -1;
  std::string element;
  Server() {
    Tree &t = TheTree();
    signal(SIGPIPE, SIG_IGN);
    Poll_Setup(0);
    ops = VmdbPollOps_New(POLL_CS_MAIN_AND_NESTED);
    VmdbInfoCmd_Init(t.ctx, ops, &server);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    far = sv[1];
    VmdbPipeStreams *s = VmdbPipeStreams_New(static_cast<uintptr_t>(sv[0]), 0);
    s->ops.retain(s);
    char node[VMDB_PATH_BUF_SIZE];
    VmdbCnx_ConnectAsUser(t.db, VMDB_CNX_PUBLISHER, s, ops, "bench", node);
    s->ops.release(s);
    // "/db/connection/#<id>/"
    std::string id(node + 16, strlen(node) - 17);
    element = "/db/info/cmd/##" + id + "_1/";
  }
};

Server &TheServer() {
  static Server server;
  return server;
}

// Writes one command and runs the loop until the server has dropped it.
void RunCommand(benchmark::State &state, const char *filter, int tuples) {
  Tree &t = TheTree();
  Server &srv = TheServer();
  std::string in = srv.element + "op/query/in/";
  for (auto _ : state) {
    Vmdb_TxBegin(t.ctx);
    Vmdb_Set(t.ctx, (srv.element + "op").c_str(), "query");
    Vmdb_Set(t.ctx, (in + "searchPath").c_str(), "/vm/#");
    if (filter != nullptr) Vmdb_Set(t.ctx, (in + "filter").c_str(), filter);
    for (int i = 1; i <= tuples; i++) {
      Vmdb_Set(t.ctx, (in + "tuplePath/#" + std::to_string(i)).c_str(), "power");
    }
    Vmdb_TxEnd(t.ctx, 1);
    for (int pass = 0; Vmdb_TestExists(t.ctx, (srv.element + "op").c_str()) != VMDB_S_FALSE;
         pass++) {
      if (pass == 100) {
        state.SkipWithError("not served");
        return;
      }
      Poll_Run(false, nullptr, 0, 0);
    }
    char buf[65536];
    while (recv(srv.far, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
}

// 500 matches with three values each: 4,001 visits.
void BM_InfoCommandWithinTheBound(benchmark::State &state) { RunCommand(state, "$power = on", 3); }
BENCHMARK(BM_InfoCommandWithinTheBound)->Unit(benchmark::kMillisecond);

// 1,000 matches with four values each: stopped in its outputs.
void BM_InfoCommandStopped(benchmark::State &state) { RunCommand(state, nullptr, 4); }
BENCHMARK(BM_InfoCommandStopped)->Unit(benchmark::kMillisecond);

}  // namespace

BENCH_RATIO("BM_Query", "BM_PlainWalk");
BENCH_RATIO("BM_NestedExistsStopped", "BM_DefaultFilterListing");
BENCH_RATIO("BM_WideFilterStopped", "BM_DefaultFilterListing");
BENCH_RATIO("BM_InfoCommandStopped", "BM_InfoCommandWithinTheBound");
