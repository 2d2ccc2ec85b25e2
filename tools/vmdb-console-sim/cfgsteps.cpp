// vmdb-console-sim's configuration and device steps, as a console changes
// a running virtual machine:
//   set-cfg-state [val/K=V...] [in/K=V...] [stage] [expect=STATUS] [code=N]
//     writes a setCfgState command $vm/cmd/##fN/ whose in/val is the whole
//     configuration tree the mirror holds (ork/cfgState/val) with the
//     val/K=V values changed, plus the other in/K=V inputs; with stage it
//     is staged without a commit (the next commit carries it, so that two
//     commands reach the bridge in one delivery), else committed and waited
//     for until its status is final, which is printed.
//   stage-command ARRAY OP [in/K=V...]: a command ARRAY##sN/ staged the same
//     way.
//   await-request X STATUS [MS]: waits until a request of the state pattern
//     X (X/req/#...) holds the status STATUS, and prints its error id.
//   remdev KEY STATE [expect=STATUS]: requests the connection state STATE
//     (connected or disconnected) of the removable device whose key is
//     KEY, waits for the request's final status and then for the device
//     to report STATE.
//   usb-connect ID PORT [expect=STATUS]: requests the USB device ID
//     (hexadecimal, its element's index) on PORT (0: disconnected) and
//     waits for the request's final status.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "console.h"

namespace consolesim {
namespace {

constexpr int kWaitMs = 30000;

struct Wanted {
  std::string status, code;
  bool stage = false;
  std::vector<std::string> rest;
};

Wanted TakeWanted(const std::vector<std::string> &args) {
  Wanted w;
  for (const std::string &a : args) {
    if (a.rfind("expect=", 0) == 0) w.status = a.substr(7);
    else if (a.rfind("code=", 0) == 0) w.code = a.substr(5);
    else if (a == "stage") w.stage = true;
    else w.rest.push_back(a);
  }
  return w;
}

// Waits for a final status at element/status/ and prints it; true when it
// is the wanted one.
bool AwaitFinal(Console &c, const std::string &element, const std::string &what, const Wanted &w,
                bool request) {
  std::string statusPath = element + "status/";
  auto final = [&] {
    std::string s = c.StatusSeen(statusPath);
    if (s.empty()) s = c.Value(statusPath);
    return request ? RequestEnded(s) : CommandEnded(s);
  };
  if (!c.Pump(kWaitMs, final)) {
    printf("  console's %s has no final status\n", what.c_str());
    fflush(stdout);
    c.SetWhy(c.Closed() ? c.ClosedWhy()
                        : "no final status within " + std::to_string(kWaitMs) + " ms");
    return false;
  }
  std::string status = c.StatusSeen(statusPath);
  if (status.empty()) status = c.Value(statusPath);
  std::string code = c.Value(element + (request ? "status/error/id/" : "status/error/errCode/"));
  std::string text = c.Value(element + (request ? "status/error/text/" : "status/error/errMsg/"));
  if (status == "error") {
    printf("  console's %s ended \"error\" (%s)\n", what.c_str(), ErrorDetail(code, text).c_str());
  } else {
    printf("  console's %s ended \"%s\"\n", what.c_str(), status.c_str());
  }
  fflush(stdout);
  return WantedEnd(c, status, code, w.status, w.code);
}

// Stages K=V inputs below base ("K" relative to it, ending without "/").
bool StageInputs(Console &c, const std::string &base, const std::vector<std::string> &inputs) {
  for (const std::string &kv : inputs) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) return false;
    c.Stage(1, base + kv.substr(0, eq) + "/", kv.substr(eq + 1));
  }
  return true;
}

bool StepSetCfgState(Console &c, const std::vector<std::string> &args, const std::string &) {
  Wanted w = TakeWanted(args);
  static int next = 1;
  std::string element = c.Vm() + "cmd/##f" + std::to_string(next++) + "/";
  std::string op = element + "op/setCfgState/";
  std::string source = c.Vm() + "ork/cfgState/val/";
  std::map<std::string, std::string> inputs;
  for (const auto &v : c.ValuesBelow(source)) {
    inputs["in/val/" + v.first.substr(source.size())] = v.second;
  }
  for (const std::string &a : w.rest) {
    size_t eq = a.find('=');
    if (eq == std::string::npos) return false;
    inputs[(a.rfind("val/", 0) == 0 ? "in/" : "") + a.substr(0, eq) + "/"] = a.substr(eq + 1);
  }
  for (const auto &in : inputs) c.Stage(1, op + in.first, in.second);
  c.Stage(1, element + "op/", "setCfgState");
  printf("  console writes setCfgState with the configuration it sees%s\n",
         w.stage ? " (sent with the next)" : "");
  fflush(stdout);
  if (w.stage) return true;
  return c.Commit(0) && AwaitFinal(c, element, "setCfgState", w, false);
}

bool StepStageCommand(Console &c, const std::vector<std::string> &args, const std::string &) {
  if (args.size() < 2) return false;
  static int next = 1;
  std::string element = c.Expand(args[0]) + "##s" + std::to_string(next++) + "/";
  const std::string &op = args[1];
  if (!StageInputs(c, element + "op/" + op + "/",
                   std::vector<std::string>(args.begin() + 2, args.end()))) {
    return false;
  }
  c.Stage(1, element + "op/", op);
  printf("  console writes command %s (sent with the next)\n", op.c_str());
  fflush(stdout);
  return true;
}

bool StepAwaitRequest(Console &c, const std::vector<std::string> &args, const std::string &) {
  if (args.size() < 2) return false;
  std::string state = c.Expand(args[0]);
  if (state.back() != '/') state += '/';
  std::string requests = state + "req/#";
  std::string found;
  auto seen = [&] {
    for (const auto &v : c.ValuesBelow(requests)) {
      size_t at = v.first.find("/status/");
      if (at != std::string::npos && at + 8 == v.first.size() && v.second == args[1]) {
        found = v.first.substr(0, at + 1);
        return true;
      }
    }
    return false;
  };
  if (!c.Pump(args.size() > 2 ? atoi(args[2].c_str()) : kWaitMs, seen)) return false;
  std::string id = c.Value(found + "status/error/id/");
  printf("  console sees the request end \"%s\"%s\n", args[1].c_str(),
         id.empty() ? "" : (" (error " + id + ")").c_str());
  fflush(stdout);
  return true;
}

// The element of ARRAY (ending in "#") whose node leaf holds value.
std::string FindElement(Console &c, const std::string &array, const std::string &leaf,
                        const std::string &value) {
  for (const auto &v : c.ValuesBelow(array)) {
    std::string suffix = "/" + leaf + "/";
    if (v.second == value && v.first.size() > suffix.size() &&
        v.first.compare(v.first.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        v.first.find('/', array.size()) == v.first.size() - suffix.size()) {
      return v.first.substr(0, v.first.size() - suffix.size() + 1);
    }
  }
  return "";
}

bool StepRemDev(Console &c, const std::vector<std::string> &args, const std::string &) {
  Wanted w = TakeWanted(args);
  if (w.rest.size() != 2) return false;
  std::string element;
  if (!c.Pump(kWaitMs, [&] {
        element = FindElement(c, c.Vm() + "ork/remDev/#", "key", w.rest[0]);
        return !element.empty();
      })) {
    return false;
  }
  static int next = 1;
  std::string index = "#d" + std::to_string(next++) + "/";
  std::string request = element + "connectState/req/" + index;
  c.Stage(1, request + "val/", w.rest[1]);
  // A link below an array element takes its target relative to itself.
  c.Stage(1, element + "connectState/new/", "../req/" + index);
  printf("  console requests %s %s\n", w.rest[0].c_str(), w.rest[1].c_str());
  fflush(stdout);
  if (!c.Commit(0) || !AwaitFinal(c, request, "request", w, true)) return false;
  if (!c.AwaitValue(element + "connectState/val/", &w.rest[1], kWaitMs)) return false;
  printf("  console sees %s %s\n", w.rest[0].c_str(), w.rest[1].c_str());
  fflush(stdout);
  return true;
}

bool StepUsbConnect(Console &c, const std::vector<std::string> &args, const std::string &) {
  Wanted w = TakeWanted(args);
  if (w.rest.size() != 2) return false;
  static int next = 1;
  std::string element = c.Vm() + "ork/usbDev/#" + w.rest[0] + "/";
  std::string index = "#u" + std::to_string(next++) + "/";
  std::string request = element + "connectState/req/" + index;
  bool connect = w.rest[1] != "0";
  c.Stage(1, request + "val/", connect ? "connected" : "disconnected");
  if (connect) c.Stage(1, request + "val/connected/port/", w.rest[1]);
  c.Stage(1, element + "connectState/new/", "../req/" + index);
  printf("  console requests USB device %s on port %s\n", w.rest[0].c_str(), w.rest[1].c_str());
  fflush(stdout);
  return c.Commit(0) && AwaitFinal(c, request, "request", w, true);
}

// The words of each step, checked before the script runs.
std::string CheckSetCfgState(const std::vector<std::string> &args, size_t *word) {
  std::vector<size_t> rest;
  std::string why = CheckOptions(args, {"expect=", "code=", "stage"}, &rest, word);
  if (!why.empty()) return why;
  // A change val/K is the input in/val/K: each input once, either way.
  std::set<std::string> inputs;
  for (size_t i : rest) {
    *word = i;
    const std::string &a = args[i];
    std::string key;
    if (WordAssign(a, "val/", &key)) {
      key = "in/" + key;
    } else if (!WordAssign(a, "in/", &key)) {
      return "wanted a change val/K=V or an input in/K=V";
    }
    if (!inputs.insert(key).second) return key + " given twice";
  }
  return "";
}

std::string CheckStageCommand(const std::vector<std::string> &args, size_t *word) {
  if (args.size() < 2) return *word = args.size(), "missing words";
  *word = 0;
  if (!WordPath(args[0])) return WantPath();
  std::vector<size_t> inputs;
  for (size_t i = 2; i < args.size(); ++i) inputs.push_back(i);
  return CheckInputs(args, inputs, word);
}

std::string CheckAwaitRequest(const std::vector<std::string> &args, size_t *word) {
  if (args.size() < 2) return *word = args.size(), "missing words";
  if (args.size() > 3) return *word = 3, "one word too many";
  *word = 0;
  if (!WordPath(args[0])) return WantPath();
  // The statuses a request's status takes.
  *word = 1;
  const std::string &status = args[1];
  if (status != "progress" && status != "done" && status != "canceled" && status != "error") {
    return "wanted a request's status: progress, done, canceled or error";
  }
  if (args.size() == 3 && !WordMs(args[2])) return *word = 2, WantMs();
  return "";
}

// Two words besides a request's expect= and code=; their indexes in *rest.
std::string CheckTwoWanted(const std::vector<std::string> &args, std::vector<size_t> *rest,
                           size_t *word) {
  std::string why = CheckOptions(args, {"expect=", "code="}, rest, word, true);
  if (!why.empty()) return why;
  if (rest->size() < 2) return *word = args.size(), "missing words";
  if (rest->size() > 2) return *word = (*rest)[2], "one word too many";
  return "";
}

std::string CheckRemDev(const std::vector<std::string> &args, size_t *word) {
  std::vector<size_t> rest;
  std::string why = CheckTwoWanted(args, &rest, word);
  if (!why.empty()) return why;
  *word = rest[1];
  const std::string &state = args[rest[1]];
  return state == "connected" || state == "disconnected" ? ""
                                                         : "wanted connected or disconnected";
}

std::string CheckUsbConnect(const std::vector<std::string> &args, size_t *word) {
  std::vector<size_t> rest;
  std::string why = CheckTwoWanted(args, &rest, word);
  if (!why.empty()) return why;
  const std::string &id = args[rest[0]];
  *word = rest[0];
  if (id.empty() || id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return "wanted the device's index, hexadecimal digits";
  }
  long port = 0;
  *word = rest[1];
  if (!ToolArgs_Int(args[rest[1]], 0, INT32_MAX, &port)) {
    return "wanted a port, a whole number (0: disconnect)";
  }
  return "";
}

CONSOLESIM_STEP("set-cfg-state", "[val/K=V...] [in/K=V...] [stage] [expect=STATUS] [code=N]",
                "write setCfgState with the whole configuration the console sees, changed by "
                "val/K=V; wait for its status (stage: sent with the next)",
                CheckSetCfgState, StepSetCfgState);
CONSOLESIM_STEP("stage-command", "ARRAY OP [in/K=V...]",
                "a command staged to go with the next commit",
                CheckStageCommand, StepStageCommand);
CONSOLESIM_STEP("await-request", "STATE STATUS [MS]",
                "wait until a request of STATE ends with STATUS",
                CheckAwaitRequest, StepAwaitRequest);
CONSOLESIM_STEP("remdev", "KEY STATE [expect=STATUS] [code=N]",
                "request the removable device KEY to be connected or disconnected (STATE)",
                CheckRemDev, StepRemDev);
CONSOLESIM_STEP("usb-connect", "ID PORT [expect=STATUS] [code=N]",
                "connect the USB device ID on PORT (0: disconnect)",
                CheckUsbConnect, StepUsbConnect);

}  // namespace
}  // namespace consolesim
