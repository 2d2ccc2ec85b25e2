// vmdb-console-sim's commands, state requests and cancelling, as a console
// asks the bridge for work:
//   command ARRAY OP [in/K=V...] [expect=STATUS] [code=N] [ms=N] [nowait|batch]
//     creates an element ARRAY##cN/ (ARRAY ends in "cmd/"), sets op to OP and
//     writes its inputs op/OP/in/K in the same commit and (unless nowait) waits
//     for a final status (anything but empty and "inProgress"), then prints
//     it; expect= and code= say what it must be. batch stages the command
//     without committing: the next command's commit carries both.
//   await-command cN [expect=STATUS] [code=N] [ms=N]: the wait of a nowait
//     command.
//   request X VALUE [expect=STATUS] [ms=N]: a state request of the state
//     pattern X (X/req/#rN/val := VALUE, X/new := the request) and the wait
//     for its final status ("done", "canceled" or "error").
//   cancel [REQUEST] [MS]: waits until the busy request (REQUEST, else the
//     one the VM's status/busy/op names) allows cancelling, sets its cancel
//     and waits for the request's end, then prints it.
#include <string>
#include <vector>

#include "console.h"

namespace consolesim {
namespace {

struct Pending {
  std::string element;
  std::string op;
};

std::map<std::string, Pending> &Commands() {
  static std::map<std::string, Pending> commands;
  return commands;
}

struct Want {
  std::string status;
  std::string code;
  int ms = 30000;
  bool wait = true;
  bool batch = false;  // staged only: the next command's commit carries it
};

// Takes expect=, code=, ms= and nowait out of args.
Want TakeWant(std::vector<std::string> *args) {
  Want w;
  std::vector<std::string> rest;
  for (const std::string &a : *args) {
    if (a.rfind("expect=", 0) == 0) w.status = a.substr(7);
    else if (a.rfind("code=", 0) == 0) w.code = a.substr(5);
    else if (a.rfind("ms=", 0) == 0) w.ms = atoi(a.c_str() + 3);
    else if (a == "nowait") w.wait = false;
    else if (a == "batch") w.wait = false, w.batch = true;
    else rest.push_back(a);
  }
  *args = rest;
  return w;
}

bool AwaitCommand(Console &c, const std::string &index, const Want &w) {
  auto it = Commands().find(index);
  if (it == Commands().end()) return false;
  const Pending &p = it->second;
  std::string statusPath = p.element + "status/";
  auto final = [&] { return CommandEnded(c.StatusSeen(statusPath)); };
  if (!c.Pump(w.ms, final)) {
    printf("  console's command %s (%s) has no final status\n", index.c_str(), p.op.c_str());
    fflush(stdout);
    c.SetWhy(c.Closed() ? c.ClosedWhy()
                        : "no final status within " + std::to_string(w.ms) + " ms");
    return false;
  }
  std::string status = c.StatusSeen(statusPath);
  std::string code = c.Value(p.element + "status/error/errCode/");
  std::string msg = c.Value(p.element + "status/error/errMsg/");
  if (status == "error") {
    printf("  console's command %s ended \"error\" (%s)\n", p.op.c_str(),
           ErrorDetail(code, msg).c_str());
  } else {
    printf("  console's command %s ended \"%s\"\n", p.op.c_str(), status.c_str());
  }
  fflush(stdout);
  return WantedEnd(c, status, code, w.status, w.code);
}

bool StepCommand(Console &c, const std::vector<std::string> &words, const std::string &) {
  std::vector<std::string> args = words;
  Want w = TakeWant(&args);
  if (args.size() < 2) return false;
  static int next = 1;
  std::string index = "c" + std::to_string(next++);
  std::string element = c.Expand(args[0]) + "##" + index + "/";
  const std::string &op = args[1];
  // The selector first: its branch's inputs exist only once it is chosen.
  c.Stage(1, element + "op/", op);
  for (size_t k = 2; k < args.size(); ++k) {
    size_t eq = args[k].find('=');
    if (eq == std::string::npos) return false;
    c.Stage(1, element + "op/" + op + "/" + args[k].substr(0, eq) + "/", args[k].substr(eq + 1));
  }
  Commands()[index] = {element, op};
  printf("  console writes command %s %s\n", index.c_str(), op.c_str());
  fflush(stdout);
  if (w.batch) return true;
  if (!c.Commit(0)) return false;
  return !w.wait || AwaitCommand(c, index, w);
}

bool StepAwaitCommand(Console &c, const std::vector<std::string> &words, const std::string &) {
  std::vector<std::string> args = words;
  Want w = TakeWant(&args);
  return args.size() == 1 && AwaitCommand(c, args[0], w);
}

bool StepRequest(Console &c, const std::vector<std::string> &words, const std::string &) {
  std::vector<std::string> args = words;
  Want w = TakeWant(&args);
  if (args.size() != 2) return false;
  static int next = 1;
  std::string state = c.Expand(args[0]);
  if (state.back() != '/') state += '/';
  std::string index = "#r" + std::to_string(next++) + "/";
  std::string request = state + "req/" + index;
  c.Stage(1, request + "val/", args[1]);
  // A link takes its target relative to itself: an absolute one is refused.
  c.Stage(1, state + "new/", "../req/" + index);
  printf("  console requests %s = \"%s\"\n", c.Readable(state).c_str(), args[1].c_str());
  fflush(stdout);
  if (!c.Commit(0)) return false;
  std::string statusPath = request + "status/";
  auto final = [&] { return RequestEnded(c.StatusSeen(statusPath)); };
  if (!c.Pump(w.ms, final)) return false;
  std::string status = c.StatusSeen(statusPath);
  printf("  console's request ended \"%s\"\n", status.c_str());
  fflush(stdout);
  return w.status.empty() || w.status == status;
}

bool StepCancel(Console &c, const std::vector<std::string> &args, const std::string &) {
  int ms = args.size() > 1 ? atoi(args[1].c_str()) : 20000;
  std::string request;
  auto found = [&] {
    request = !args.empty() ? c.Expand(args[0]) : c.Value(c.Vm() + "status/busy/op/");
    if (!request.empty() && request.back() != '/') request += '/';
    return !request.empty() && c.Value(request + "allowCancel/") == "1";
  };
  if (!c.Pump(ms, found)) return false;
  printf("  console cancels %s\n", c.Readable(request).c_str());
  fflush(stdout);
  c.Stage(1, request + "cancel/", "1");
  if (!c.Commit(0)) return false;
  // The request's end, as the bridge wrote it before removing the request.
  std::string statusPath = request + "status/";
  auto ended = [&] { return RequestEnded(c.StatusSeen(statusPath)); };
  if (!c.Pump(ms, ended)) return false;
  printf("  console's cancelled request ended \"%s\"\n", c.StatusSeen(statusPath).c_str());
  fflush(stdout);
  return true;
}

// The words of each step, checked before the script runs.
std::string CheckCommand(const std::vector<std::string> &args, size_t *word) {
  std::vector<size_t> rest;
  std::string why =
      CheckOptions(args, {"expect=", "code=", "ms=", "nowait", "batch"}, &rest, word);
  if (!why.empty()) return why;
  size_t flags = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "nowait" || args[i] == "batch") *word = i, ++flags;
  }
  if (flags > 1) return "nowait and batch exclude each other";
  if (rest.size() < 2) return *word = args.size(), "missing words";
  *word = rest[0];
  if (!WordPath(args[rest[0]])) return WantPath();
  return CheckInputs(args, std::vector<size_t>(rest.begin() + 2, rest.end()), word);
}

std::string CheckAwaitCommand(const std::vector<std::string> &args, size_t *word) {
  std::vector<size_t> rest;
  std::string why = CheckOptions(args, {"expect=", "code=", "ms="}, &rest, word);
  if (!why.empty()) return why;
  if (rest.empty()) return *word = args.size(), "missing words";
  if (rest.size() > 1) return *word = rest[1], "one word too many";
  *word = rest[0];
  const std::string &index = args[rest[0]];
  long n = 0;
  if (index.size() < 2 || index[0] != 'c' || !ToolArgs_Int(index.substr(1), 1, INT32_MAX, &n)) {
    return "wanted a command written earlier, cN";
  }
  return "";
}

std::string CheckRequest(const std::vector<std::string> &args, size_t *word) {
  std::vector<size_t> rest;
  std::string why = CheckOptions(args, {"expect=", "ms="}, &rest, word, true);
  if (!why.empty()) return why;
  if (rest.size() < 2) return *word = args.size(), "missing words";
  if (rest.size() > 2) return *word = rest[2], "one word too many";
  *word = rest[0];
  return WordPath(args[rest[0]]) ? "" : WantPath();
}

std::string CheckCancel(const std::vector<std::string> &args, size_t *word) {
  if (args.size() > 2) return *word = 2, "one word too many";
  if (!args.empty() && !WordPath(args[0])) return *word = 0, WantPath();
  if (args.size() == 2 && !WordMs(args[1])) return *word = 1, WantMs();
  return "";
}

CONSOLESIM_STEP("command", "ARRAY OP [in/K=V...] [expect=STATUS] [code=N] [ms=N] [nowait|batch]",
                "write command OP into ARRAY (its element ARRAY##cN/) with inputs in/K=V, wait "
                "for its final status and print it; expect=/code= say what it must be; nowait "
                "does not wait, batch sends it with the next",
                CheckCommand, StepCommand);
CONSOLESIM_STEP("await-command", "cN [expect=STATUS] [code=N] [ms=N]",
                "wait for the final status of command cN",
                CheckAwaitCommand, StepAwaitCommand);
CONSOLESIM_STEP("request", "STATE VALUE [expect=STATUS] [ms=N]",
                "a state request STATE/req/#rN/val = VALUE, and the wait for its end",
                CheckRequest, StepRequest);
CONSOLESIM_STEP("cancel", "[REQUEST] [MS]",
                "cancel the busy request once it allows cancelling, and wait for its end",
                CheckCancel, StepCancel);

}  // namespace
}  // namespace consolesim
