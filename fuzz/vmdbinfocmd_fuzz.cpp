// Commands a console writes to the info command server: the input gives up
// to four commands (blocks separated by a line "%%"; in each, the search
// path, the filter (an empty line: none) and up to eight tuple paths, one a
// line), written in one commit under the "##" index of a real publishing
// connection whose user is "fuzzer", and served from the Poll loop. Every
// command ends "done" or "error" with a code, only a done command has
// outputs, and the server's own copy is gone. Where the query reference can
// follow the paths, a command ends as it predicts: the parse failure's -1,
// the time-out code past the visit budget (outputs included), or done with
// exactly the matches and tuple values it lists. A plain command served
// afterwards shows the server still at work.
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "runtime/poll.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbcnx.h"
#include "vmdb/vmdbinfocmd.h"
#include "vmdb/vmdbpipestreams.h"
#include "vmdb/vmdbpollops.h"
#include "vmdb/vmdbquery.h"
#include "vmdbquery_ref.h"
#include "vmdbquery_tree.h"

namespace {

using fuzzutil::Check;

constexpr size_t kMaxCommands = 4;
constexpr size_t kMaxTuples = 8;

struct Command {
  std::string search;
  std::string filter;  // empty: none
  std::vector<std::string> tuples;
};

// Fields end at a NUL as the database's strings do.
std::string Field(const std::string &line) { return line.substr(0, line.find('\0')); }

std::vector<Command> Decode(const uint8_t *data, size_t size) {
  std::vector<Command> out;
  std::vector<std::string> lines;
  std::string text(reinterpret_cast<const char *>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  Command cmd;
  size_t field = 0;
  for (const std::string &line : lines) {
    if (line == "%%") {
      if (field > 0) out.push_back(cmd);
      cmd = Command();
      field = 0;
      if (out.size() == kMaxCommands) break;
      continue;
    }
    if (field == 0) {
      cmd.search = Field(line);
    } else if (field == 1) {
      cmd.filter = Field(line);
    } else if (cmd.tuples.size() < kMaxTuples) {
      cmd.tuples.push_back(Field(line));
    }
    field++;
  }
  if (field > 0 && out.size() < kMaxCommands) out.push_back(cmd);
  return out;
}

// What a watching context saw set below /db/info/cmd/, last value per path.
struct Seen {
  std::map<std::string, std::string> values;
};

void Record(void *clientData, void *, VmdbStatement *list) {
  auto *seen = static_cast<Seen *>(clientData);
  for (VmdbStatement *s = list; s != nullptr; s = s->next) {
    if (s->op == VMDB_OP_SET && s->path != nullptr) {
      seen->values[s->path] = s->value != nullptr ? s->value : "";
    }
  }
}

std::string Hex(uint64_t n) {
  char buf[24];
  snprintf(buf, sizeof buf, "%" PRIx64, n);
  return buf;
}

// The outputs and status the reference expects of a command below its
// element ("op/query/out/..." and "status/"), or false when it cannot tell.
bool Expect(const queryref::Tree &tree, const Command &cmd,
            std::map<std::string, std::string> *expected) {
  if (cmd.search.size() > VMDB_PATH_MAX) return false;
  for (const std::string &t : cmd.tuples) {
    if (t.size() > VMDB_PATH_MAX) return false;
  }
  std::string text = "SELECT FROM $" + cmd.search + " WHERE " +
                     (cmd.filter.empty() ? std::string("$/ = $/") : cmd.filter);
  queryref::Limits limits{VMDB_QUERY_MAX_LENGTH, VMDB_QUERY_MAX_DEPTH, VMDB_QUERY_MAX_EXISTS_DEPTH,
                          VMDB_QUERY_MAX_VISITS};
  queryref::Parsed parsed = queryref::Parser(text, limits).Run();
  auto fail = [expected](VmdbResult code) {
    expected->clear();
    (*expected)["status/"] = "error";
    (*expected)["status/error/errCode/"] = std::to_string(code);
    return true;
  };
  if (!parsed.ok) return fail(VMDB_E_FAIL);
  queryref::Evaluator eval(tree, VMDB_QUERY_MAX_VISITS);
  std::vector<std::string> matches;
  bool found = false;
  queryref::Outcome o = eval.Search("/", parsed.from, parsed.cond.get(), &matches, &found);
  if (o == queryref::UNKNOWN) return false;
  if (o == queryref::STOPPED) return fail(VMDB_E_TIMEOUT);
  uint64_t n = 0;
  for (const std::string &match : matches) {
    std::string out = "op/query/out/match/#" + Hex(++n) + "/";
    if (!eval.Charge()) return fail(VMDB_E_TIMEOUT);
    (*expected)[out + "path/"] = match;
    for (size_t i = 0; i < cmd.tuples.size(); i++) {
      if (!eval.Charge()) return fail(VMDB_E_TIMEOUT);
      std::string value;
      bool set = false;
      if (eval.Read(match, cmd.tuples[i], &value, &set) != queryref::DONE) return false;
      if (set) (*expected)[out + "tupleValue/#" + std::to_string(i + 1) + "/"] = value;
    }
  }
  (*expected)["status/"] = "done";
  return true;
}

struct World {
  VmdbDb *db = nullptr;
  VmdbCtx *owner = nullptr;
  VmdbCtx *watcher = nullptr;
  VmdbPollOps *ops = nullptr;
  VmdbInfoCmd *server = nullptr;
  int far = -1;
  char node[VMDB_PATH_BUF_SIZE] = "";
  std::string index;  // the connection's id, the "##" index's prefix
  queryref::Tree tree;
  Seen seen;

  void Drain() {
    char buf[65536];
    while (recv(far, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
  void Pump(int passes) {
    for (int i = 0; i < passes; i++) {
      Poll_Run(false, nullptr, 0, 0);
      Drain();
    }
  }
};

void SetUp(World *w) {
  signal(SIGPIPE, SIG_IGN);
  Poll_Setup(0);
  Check(VmdbDb_AllocOnHeap(&w->db) == 0 && VmdbCtx_AllocNoUser(w->db, &w->owner) == 0 &&
            querytree::Build(w->db, w->owner, &w->tree),
        "tree set up");
  w->ops = VmdbPollOps_New(POLL_CS_MAIN);
  Check(VmdbInfoCmd_Init(w->owner, w->ops, &w->server) == 0, "server started");

  Check(VmdbCtx_AllocNoUser(w->db, &w->watcher) == 0, "watcher");
  Vmdb_SetCtxOption(w->watcher, VMDB_CTXOPT_UPDATE_CB, reinterpret_cast<uintptr_t>(Record));
  Vmdb_SetCtxOption(w->watcher, VMDB_CTXOPT_CLIENT_DATA, reinterpret_cast<uintptr_t>(&w->seen));
  Check(Vmdb_SetPollOps(w->watcher, w->ops) == 0 &&
            Vmdb_RegisterCallback(w->watcher, "/db/info/cmd/",
                                  VMDB_CB_BELOW | VMDB_CB_KEEP_CHANGES, nullptr) == 0,
        "watcher registered");

  int sv[2];
  Check(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0, "socketpair");
  w->far = sv[1];
  VmdbPipeStreams *s = VmdbPipeStreams_New(static_cast<uintptr_t>(sv[0]), 0);
  s->ops.retain(s);
  VmdbPollOps *cnxOps = VmdbPollOps_New(POLL_CS_MAIN_AND_NESTED);
  Check(VmdbCnx_ConnectAsUser(w->db, VMDB_CNX_PUBLISHER, s, cnxOps, "fuzzer", w->node) == 0,
        "console connected");
  s->ops.release(s);
  cnxOps->release(cnxOps);
  // "/db/connection/#<id>/"
  std::string node = w->node;
  w->index = node.substr(16, node.size() - 17);
  w->Pump(2);
}

// One world for the whole run: each input reuses the same element
// indices, whose earlier copies the server has dropped.
World *TheWorld() {
  static World *w = [] {
    auto *world = new World;
    SetUp(world);
    return world;
  }();
  return w;
}

// Writes the commands in one commit and serves them; false when the
// database refused the commit (too long a path, say).
bool Serve(World *w, const std::vector<Command> &cmds, const std::vector<std::string> &elements) {
  VmdbCtx *c = w->owner;
  Check(Vmdb_TxBegin(c) == 0, "transaction");
  VmdbResult rc = 0;
  for (size_t k = 0; k < cmds.size() && rc >= 0; k++) {
    const Command &cmd = cmds[k];
    std::string in = elements[k] + "op/query/in/";
    rc = Vmdb_Set(c, (elements[k] + "op").c_str(), "query");
    if (rc >= 0) rc = Vmdb_Set(c, (in + "searchPath").c_str(), cmd.search.c_str());
    if (rc >= 0 && !cmd.filter.empty()) rc = Vmdb_Set(c, (in + "filter").c_str(), cmd.filter.c_str());
    for (size_t i = 0; i < cmd.tuples.size() && rc >= 0; i++) {
      rc = Vmdb_Set(c, (in + "tuplePath/#" + std::to_string(i + 1)).c_str(), cmd.tuples[i].c_str());
    }
  }
  if (rc < 0) {
    Vmdb_TxEnd(c, 0);
    return false;
  }
  if (Vmdb_TxEnd(c, 1) < 0) return false;
  w->Pump(6);
  return true;
}

// What the watcher saw below an element, relative to it.
std::map<std::string, std::string> Below(const World &w, const std::string &element) {
  std::map<std::string, std::string> out;
  for (const auto &[path, value] : w.seen.values) {
    if (path.compare(0, element.size(), element) == 0) out[path.substr(element.size())] = value;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<Command> cmds = Decode(data, size);
  World &w = *TheWorld();
  w.seen.values.clear();
  std::vector<std::string> elements;
  for (size_t k = 0; k < cmds.size(); k++) {
    elements.push_back("/db/info/cmd/##" + w.index + "_" + std::to_string(k + 1) + "/");
  }
  if (Serve(&w, cmds, elements)) {
    for (size_t k = 0; k < cmds.size(); k++) {
      std::map<std::string, std::string> seen = Below(w, elements[k]);
      std::string status = seen["status/"];
      Check(status == "done" || status == "error", "every command ends done or error");
      bool hasOutputs = false;
      for (const auto &entry : seen) {
        if (entry.first.compare(0, 13, "op/query/out/") == 0) hasOutputs = true;
      }
      Check(status == "done" || (!hasOutputs && seen.count("status/error/errCode/") == 1),
            "a failed command has its code and no outputs");
      Check(Vmdb_TestExists(w.owner, (elements[k] + "op").c_str()) == VMDB_S_FALSE,
            "the server's copy is dropped");

      std::map<std::string, std::string> expected;
      if (!Expect(w.tree, cmds[k], &expected)) continue;
      std::map<std::string, std::string> got;
      for (const auto &entry : seen) {
        if (entry.first.compare(0, 7, "status/") == 0 ||
            entry.first.compare(0, 13, "op/query/out/") == 0) {
          got.insert(entry);
        }
      }
      Check(got == expected, "the command ends as the reference predicts");
    }
  }
  // Still serving.
  std::string plain = "/db/info/cmd/##" + w.index + "_99/";
  w.seen.values.clear();
  Check(Serve(&w, {Command{"/vm/#", "", {}}}, {plain}), "plain command written");
  std::map<std::string, std::string> after = Below(w, plain);
  Check(after["status/"] == "done" &&
            after["op/query/out/match/#" + Hex(querytree::kElements) + "/path/"] ==
                "/vm/#" + std::to_string(querytree::kElements) + "/",
        "the server still serves");
  return 0;
}
