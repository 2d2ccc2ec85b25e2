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
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <climits>
#include <cstdint>
#include <iterator>
#include <vector>

#include "common/peerspawn.h"
#include "common/toolargs.h"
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
  fprintf(stderr, "vmdb-pubsim: line %zu: step failed (%d, %s): %s\n", lineNo, rc,
          Vmdb_ErrorText(rc), ToolArgs_Shown(line, kShownLine).c_str());
  return 2;
}

// One script line, its words checked before the script runs.
struct Step {
  std::string cmd;  // empty for a blank line or a comment
  std::string path, value;
  long ms = 10000;
  long count = 0, size = 0;
  long status = 0;
};

struct StepForm {
  const char *name;
  const char *usage;
  size_t least, most;  // words after the name; SIZE_MAX: the rest is VALUE
};

const StepForm kForms[] = {
    {"set", "set PATH VALUE", 2, SIZE_MAX}, {"unset", "unset PATH", 1, 1},
    {"begin", "begin", 0, 0},               {"commit", "commit", 0, 0},
    {"wait", "wait PATH VALUE [MS]", 2, 3}, {"sleep", "sleep MS", 1, 1},
    {"connect", "connect", 0, 0},           {"exit", "exit [STATUS]", 0, 1},
    {"fill", "fill PATH N SIZE", 3, 3},
};

// The step of a line; false, having told the line and the word, when the
// line is no step or a word is not what its step takes.
bool ParseStep(const std::string &line, size_t lineNo, Step *step) {
  std::istringstream ls(line);
  std::vector<std::string> words;
  for (std::string w; ls >> w;) words.push_back(w);
  if (words.empty() || words[0][0] == '#') return true;
  const StepForm *form = nullptr;
  for (const StepForm &f : kForms) {
    if (words[0] == f.name) form = &f;
  }
  std::string shownLine = ToolArgs_Shown(line, kShownLine);
  if (form == nullptr) {
    fprintf(stderr, "vmdb-pubsim: line %zu: unknown step \"%s\": %s\n", lineNo,
            ToolArgs_Shown(words[0]).c_str(), shownLine.c_str());
    return false;
  }
  size_t n = words.size() - 1;
  if (n < form->least) {
    fprintf(stderr, "vmdb-pubsim: line %zu: \"%s\" needs %s: %s\n", lineNo, form->name, form->usage,
            shownLine.c_str());
    return false;
  }
  // Words are counted from the step's name, word 1.
  auto bad = [&](size_t k, const char *why) {
    fprintf(stderr, "vmdb-pubsim: line %zu: word %zu \"%s\": %s (%s): %s\n", lineNo, k + 1,
            ToolArgs_Shown(words[k]).c_str(), why, form->usage, shownLine.c_str());
    return false;
  };
  if (n > form->most) return bad(form->most + 1, "one word too many");
  step->cmd = words[0];
  if (n >= 1) step->path = words[1];
  if (step->cmd == "set") {
    // The value is the rest of the line, blanks and all.
    std::string ignored;
    ls.clear();
    ls.str(line);
    ls >> ignored >> ignored;
    std::getline(ls >> std::ws, step->value);
  } else if (step->cmd == "wait") {
    step->value = words[2];
    if (n == 3 && !ToolArgs_Int(words[3], 0, 86400000, &step->ms)) {
      return bad(3, "wanted milliseconds, a whole number from 0 to 86400000");
    }
  } else if (step->cmd == "sleep") {
    if (!ToolArgs_Int(words[1], 0, 86400000, &step->ms)) {
      return bad(1, "wanted milliseconds, a whole number from 0 to 86400000");
    }
  } else if (step->cmd == "exit") {
    if (n == 1 && !ToolArgs_Int(words[1], 0, 255, &step->status)) {
      return bad(1, "wanted an exit status, 0 to 255");
    }
  } else if (step->cmd == "fill") {
    if (!ToolArgs_Int(words[2], 0, 1000000, &step->count)) {
      return bad(2, "wanted a number of commits, 0 to 1000000");
    }
    if (!ToolArgs_Int(words[3], 1, 16 << 20, &step->size)) {
      return bad(3, "wanted a value size in bytes, 1 to 16777216");
    }
  }
  return true;
}

// A mistake that takes more than one line to see, told as ParseStep tells
// one: the line, the word (counted from the step's name, word 1) and why.
bool Refuse(size_t lineNo, const std::string &line, size_t word, const std::string &shown,
            const std::string &why) {
  std::string usage;
  std::istringstream ls(line);
  std::string name;
  ls >> name;
  for (const StepForm &f : kForms) {
    if (name == f.name) usage = f.usage;
  }
  fprintf(stderr, "vmdb-pubsim: line %zu: word %zu \"%s\": %s (%s): %s\n", lineNo, word,
          ToolArgs_Shown(shown).c_str(), why.c_str(), usage.c_str(),
          ToolArgs_Shown(line, kShownLine).c_str());
  return false;
}

// The test schema in a database of its own, with a context to change it.
bool NewDatabase(VmdbDb **db, VmdbCtx **ctx) {
  *db = nullptr;
  *ctx = nullptr;
  if (VmdbDb_AllocOnHeap(db) < 0) return false;
  VmdbSchemaCtx sc;
  VmdbSchemaCtx_Start(&sc, *db);
  VmdbSchema_RunSteps(&sc, "tools/vmdb-pubsim/schema", kSchema, std::size(kSchema));
  if (VmdbSchemaCtx_Finish(&sc, "tools/vmdb-pubsim/schema", 32) < 0) return false;
  return VmdbCtx_AllocNoUser(*db, ctx) >= 0;
}

// The steps in their order: a transaction begun once and committed after
// it began, one connect; and every value a set, wait or fill gives of its
// path's type, tried on a database of the schema's own (its state is not
// the run's, so only the value's type counts there: what else the library
// says of a path follows from what is set at the time).
bool StepsInOrder(const std::vector<std::string> &lines, const std::vector<Step> &steps) {
  VmdbDb *scratch = nullptr;
  VmdbCtx *ctx = nullptr;
  if (!NewDatabase(&scratch, &ctx)) {
    fprintf(stderr, "vmdb-pubsim: cannot make a database to check the script's values in\n");
    return false;
  }
  bool good = true;
  size_t begun = 0, connected = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step &step = steps[i];
    const std::string &line = lines[i];
    if (step.cmd == "begin") {
      if (begun != 0) {
        good = Refuse(i + 1, line, 1, "begin",
                      "a transaction is open already (begun at line " + std::to_string(begun) +
                          ")");
      }
      begun = i + 1;
    } else if (step.cmd == "commit") {
      if (begun == 0) good = Refuse(i + 1, line, 1, "commit", "no begin before it");
      begun = 0;
    } else if (step.cmd == "connect") {
      if (connected != 0) {
        good = Refuse(i + 1, line, 1, "connect",
                      "connected already at line " + std::to_string(connected));
      }
      connected = i + 1;
    } else if (step.cmd == "set" || step.cmd == "wait" || step.cmd == "fill") {
      std::string value = step.cmd != "fill" ? step.value
                                             : "0" + std::string(static_cast<size_t>(step.size), 'f');
      if (Vmdb_Set(ctx, step.path.c_str(), value.c_str()) == VMDB_E_TYPE_MISMATCH) {
        good = Refuse(i + 1, line, 3, step.cmd != "fill" ? step.value : "N SIZE",
                      step.cmd != "fill" ? "not a value of " + step.path + "'s type"
                                         : "fills " + step.path + " with text, not of its type");
      }
    }
  }
  VmdbCtx_Free(ctx);
  VmdbDb_Release(scratch);
  return good;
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
    "The database is published at connect (once), or before the first step when\n"
    "the script has none. begin and commit come in pairs. Every word of the\n"
    "script is checked before anything runs, each value against its path's type.\n"
    "Exit status: the script's exit, 0 when the connection ended, 1 on a usage\n"
    "or set-up error (also a script line that is no step or has a wrong word),\n"
    "2 on a failed step.\n";

int Usage(const std::string &why) {
  fprintf(stderr, "vmdb-pubsim: %s (vmdb-pubsim --help lists the options)\n", why.c_str());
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
  if (args.fd < 0 && args.spawn.empty()) return Usage("needs --fd N or --spawn PROGRAM");
  // The whole script is read and checked before the other end is started.
  std::vector<std::string> lines;
  if (args.script != nullptr && !ToolArgs_ReadLines(args.script, &lines, &why)) {
    return Usage("--script " + ToolArgs_Shown(args.script) + ": " + why);
  }
  std::vector<Step> steps(lines.size());
  bool good = true;
  for (size_t i = 0; i < lines.size(); ++i) good = ParseStep(lines[i], i + 1, &steps[i]) && good;
  Poll_Setup(0);
  if (!StepsInOrder(lines, steps) || !good) return 1;
  int fd = args.fd;
  pid_t child = -1;
  if (!args.spawn.empty()) {
    fd = PeerSpawn_Start(args.spawn, PeerSpawnFd::kAppended, &child, &why);
    if (fd < 0) {
      fprintf(stderr, "vmdb-pubsim: %s\n", why.c_str());
      return 1;
    }
  }

  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;
  if (!NewDatabase(&db, &ctx)) return 1;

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

  bool hasConnect = false;
  for (const Step &step : steps) hasConnect = hasConnect || step.cmd == "connect";
  if (!hasConnect && connect() < 0) status = 1;
  for (size_t i = 0; status < 0 && i < steps.size(); ++i) {
    const Step &step = steps[i];
    const std::string &cmd = step.cmd;
    const char *path = step.path.c_str();
    if (cmd.empty()) continue;
    if (cmd == "set") {
      rc = Vmdb_Set(ctx, path, step.value.c_str());
    } else if (cmd == "unset") {
      rc = Vmdb_Unset(ctx, path);
    } else if (cmd == "begin") {
      rc = Vmdb_TxBegin(ctx);
    } else if (cmd == "commit") {
      rc = Vmdb_TxEnd(ctx, 1);
    } else if (cmd == "sleep") {
      int64_t until = NowMs() + step.ms;
      while (NowMs() < until) Pass();
      rc = 0;
    } else if (cmd == "wait") {
      int64_t until = NowMs() + step.ms;
      rc = VMDB_E_TIMEOUT;
      while (NowMs() < until && ConnectionAlive(db, node)) {
        if (Vmdb_TestEqual(ctx, path, step.value.c_str()) == 0) {
          rc = 0;
          break;
        }
        Pass();
      }
    } else if (cmd == "fill") {
      std::string big(static_cast<size_t>(step.size), 'f');
      rc = 0;
      for (long k = 0; k < step.count && rc >= 0; ++k) {
        rc = Vmdb_Set(ctx, path, (std::to_string(k) + big).c_str());
        Pass();
      }
      if (rc >= 0) rc = Vmdb_Set(ctx, path, "done");
    } else if (cmd == "connect") {
      rc = connect();
    } else if (cmd == "exit") {
      status = static_cast<int>(step.status);
      break;
    }
    if (rc < 0) status = Fail(i + 1, lines[i], rc);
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
