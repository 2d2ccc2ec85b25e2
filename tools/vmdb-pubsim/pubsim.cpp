// vmdb-pubsim: a small publisher built on the database library. It declares
// a test schema with every node kind under /sim/, publishes the database on
// one descriptor (--fd N, or a socketpair it makes with --spawn PROGRAM
// ARGS, the child getting its end as "--fd N" after its arguments) and runs
// a short script of local changes:
//   set PATH VALUE | unset PATH | begin | commit | wait PATH VALUE [MS]
//   sleep MS | connect | exit [STATUS]
//   fill PATH N SIZE (N commits of SIZE-byte values, then the value "done")
// The database is published at the "connect" step (steps before it prepare
// the data), or before the first step when the script has none.
// After the script it serves until its connection ends. Exit status: the
// script's, 0 when the connection ended, 2 on a failed step.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <iterator>
#include <vector>

#include "common/peerspawn.h"
#include "runtime/poll.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbcnx.h"
#include "vmdb/vmdbpipestreams.h"
#include "vmdb/vmdbschemactx.h"

namespace {

using namespace VmdbSchemaRow;

const char *const kColors[] = {"red", "green", "blue", nullptr};

// /sim/ { name, count, flag, color, mode: oneof {on {level}, off},
//         answer (writable), items/#/{label, size},
//         cmd/## (writable) {op: oneof {start {speed}, stop}, user} }
const VmdbSchemaStep kSchema[] = {
    Node(1, "sim", VMDB_TYPE_NONE), Down(1),
    Node(2, "name", VMDB_TYPE_STRING, "anon"),
    Node(3, "count", VMDB_TYPE_INT, "0"),
    Node(4, "flag", VMDB_TYPE_BOOL, "0"),
    Enum(5, "color", kColors, "green"),
    Node(6, "mode", VMDB_TYPE_ONEOF), Down(6),
    Node(7, "on", VMDB_TYPE_NONE), Down(7),
    Node(8, "level", VMDB_TYPE_INT, "1"),
    Up(9),
    Node(10, "off", VMDB_TYPE_NONE),
    Up(11),
    Node(12, "items", VMDB_TYPE_NONE), Down(12),
    Node(13, "#", VMDB_TYPE_NONE), Down(13),
    Node(14, "label", VMDB_TYPE_STRING),
    Node(15, "size", VMDB_TYPE_INT, "0"),
    Up(16), Up(17),
    Protect(18, VMDB_SCHEMA_PROT_ALL),
    Node(19, "answer", VMDB_TYPE_STRING),
    Node(20, "cmd", VMDB_TYPE_NONE), Down(20),
    Node(21, "##", VMDB_TYPE_NONE), Down(21),
    Node(22, "op", VMDB_TYPE_ONEOF), Down(22),
    Node(23, "start", VMDB_TYPE_NONE), Down(23),
    Node(24, "speed", VMDB_TYPE_INT, "1"),
    Up(25),
    Node(26, "stop", VMDB_TYPE_NONE),
    Up(27),
    Node(28, "user", VMDB_TYPE_STRING),
    Up(29), Up(30),
    Up(31),
};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Pass() { Poll_Run(false, nullptr, 0, 20000); }

bool ConnectionAlive(VmdbDb *db, const char *node) { return VmdbCnx_Find(db, node) != nullptr; }

int Fail(size_t lineNo, const std::string &line, VmdbResult rc) {
  fprintf(stderr, "vmdb-pubsim: line %zu: step failed (%d): %s\n", lineNo, rc, line.c_str());
  return 2;
}

int Unknown(size_t lineNo, const std::string &word) {
  fprintf(stderr, "vmdb-pubsim: line %zu: unknown step \"%s\"\n", lineNo, word.c_str());
  return 1;
}

const char kHelp[] =
    "usage: vmdb-pubsim (--fd N | --spawn PROGRAM ARGS...) [--script FILE]\n"
    "A publisher on the database library with a test schema of every node kind\n"
    "under /sim/, running a script of local changes.\n"
    "  --fd N            publish on descriptor N (inherited, open)\n"
    "  --spawn PROG ARGS run PROG on the far end of a new socketpair; it gets\n"
    "                    \"--fd N\" after ARGS (the rest of the line)\n"
    "  --script FILE     the steps (default: none; publish and serve)\n"
    "  --help            this text\n"
    "Script steps, one a line (# starts a comment):\n"
    "  set PATH VALUE | unset PATH | begin | commit | wait PATH VALUE [MS]\n"
    "  sleep MS | connect | exit [STATUS] | fill PATH N SIZE\n"
    "The database is published at connect, or before the first step when the\n"
    "script has none. Exit status: the script's exit, 0 when the connection\n"
    "ended, 1 on a usage or set-up error, 2 on a failed step.\n";

int Usage(const std::string &why) {
  fprintf(stderr, "vmdb-pubsim: %s\n%s", why.c_str(), kHelp);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  PeerArgs args;
  std::string why;
  if (!PeerArgs_Parse(argc, argv, true, &args, &why)) return Usage(why);
  if (args.help) {
    fputs(kHelp, stdout);
    return 0;
  }
  int fd = args.fd;
  const char *scriptFile = args.script;
  pid_t child = -1;
  if (!args.spawn.empty()) {
    fd = PeerSpawn_Start(args.spawn, PeerSpawnFd::kAppended, &child, &why);
    if (fd < 0) {
      fprintf(stderr, "vmdb-pubsim: %s\n", why.c_str());
      return 1;
    }
  }
  if (fd < 0) return Usage("needs --fd N or --spawn PROGRAM");

  Poll_Setup(0);
  VmdbDb *db = nullptr;
  if (VmdbDb_AllocOnHeap(&db) < 0) return 1;
  VmdbSchemaCtx sc;
  VmdbSchemaCtx_Start(&sc, db);
  VmdbSchema_RunSteps(&sc, "tools/vmdb-pubsim/schema", kSchema, std::size(kSchema));
  if (VmdbSchemaCtx_Finish(&sc, "tools/vmdb-pubsim/schema", 32) < 0) return 1;
  VmdbCtx *ctx = nullptr;
  VmdbCtx_AllocNoUser(db, &ctx);

  VmdbPollOps *ops = VmdbPollOps_New(POLL_CS_MAIN_AND_NESTED);
  char node[VMDB_PATH_BUF_SIZE] = "";
  int status = -1;
  bool connected = false;
  auto connect = [&]() -> VmdbResult {
    connected = true;
    VmdbPipeStreams *stream = VmdbPipeStreams_New(static_cast<uintptr_t>(fd), 0);
    if (stream == nullptr) return VMDB_E_MEMORY;
    stream->ops.retain(stream);
    VmdbResult r = VmdbCnx_Connect(db, VMDB_CNX_PUBLISHER, stream, ops, node);
    stream->ops.release(stream);
    if (r < 0) fprintf(stderr, "vmdb-pubsim: connect failed (%d)\n", r);
    return r;
  };
  VmdbResult rc = 0;

  std::vector<std::string> lines;
  if (scriptFile != nullptr) {
    std::ifstream in(scriptFile);
    if (!in) return Usage(std::string("cannot read ") + scriptFile);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  bool hasConnect = false;
  for (const std::string &l : lines) hasConnect = hasConnect || l.rfind("connect", 0) == 0;
  if (!hasConnect && connect() < 0) status = 1;
  for (size_t i = 0; status < 0 && i < lines.size(); ++i) {
    const std::string &line = lines[i];
    std::istringstream ls(line);
    std::string cmd, path, value;
    ls >> cmd;
    if (cmd.empty() || cmd[0] == '#') continue;
    ls >> path;
    std::getline(ls >> std::ws, value);
    if (cmd == "set") {
      rc = Vmdb_Set(ctx, path.c_str(), value.c_str());
    } else if (cmd == "unset") {
      rc = Vmdb_Unset(ctx, path.c_str());
    } else if (cmd == "begin") {
      rc = Vmdb_TxBegin(ctx);
    } else if (cmd == "commit") {
      rc = Vmdb_TxEnd(ctx, 1);
    } else if (cmd == "sleep") {
      int64_t until = NowMs() + atoi(path.c_str());
      while (NowMs() < until) Pass();
      rc = 0;
    } else if (cmd == "wait") {
      std::istringstream vs(value);
      std::string want;
      int ms = 10000;
      vs >> want >> ms;
      int64_t until = NowMs() + ms;
      rc = VMDB_E_TIMEOUT;
      while (NowMs() < until && ConnectionAlive(db, node)) {
        if (Vmdb_TestEqual(ctx, path.c_str(), want.c_str()) == 0) {
          rc = 0;
          break;
        }
        Pass();
      }
    } else if (cmd == "fill") {
      std::istringstream vs(value);
      int n = 0, bytes = 0;
      vs >> n >> bytes;
      std::string big(static_cast<size_t>(bytes > 0 ? bytes : 1), 'f');
      rc = 0;
      for (int k = 0; k < n && rc >= 0; ++k) {
        rc = Vmdb_Set(ctx, path.c_str(), (std::to_string(k) + big).c_str());
        Pass();
      }
      if (rc >= 0) rc = Vmdb_Set(ctx, path.c_str(), "done");
    } else if (cmd == "connect") {
      rc = connect();
    } else if (cmd == "exit") {
      status = path.empty() ? 0 : atoi(path.c_str());
      break;
    } else {
      status = Unknown(i + 1, cmd);
      break;
    }
    if (rc < 0) status = Fail(i + 1, line, rc);
  }
  if (!connected && status < 0 && connect() < 0) status = 1;
  if (status < 0) {
    while (ConnectionAlive(db, node)) Pass();
    status = 0;
  } else {
    // What the script changed leaves before the process does.
    VmdbCnx_FlushPublishers(db, nullptr);
  }
  VmdbCtx_Free(ctx);
  VmdbDb_Release(db);
  ops->release(ops);
  if (child > 0) {
    int ws = 0;
    waitpid(child, &ws, 0);
  }
  return status;
}
