// ork-sim's virtual machine (--model vm), the part a user interface sees of
// its life: the access checks, the paths it reports once the interface is
// agreed, the power state machine that answers the power requests with
// application-state changes (variable 0: 1870 off, 1871 powering on, 1872
// on; variable 1: 1875 suspended), the soft requests the guest accepts or
// refuses, a suspend that reports progress and can be cancelled, and the
// users table of PUI_Who.
//
// Options: --acl R,P,V (access-check answers, 1 yes 0 no; default 1,1,1),
// --paths FIRST (first path of Gui_UpdatePaths; "null" for none), --no-paths,
// --guest-soft accept|refuse (the guest's answer to soft requests; default
// refuse), --refuse (power requests are refused: an error dialog, the state
// unchanged), --who COLS:TEXT,TEXT,... (the PUI_Who table, row 0 a header),
// --suspend-progress STEPS:MS (a suspend reports STEPS progress steps MS
// apart, and stops when one is answered cancelled).
// Scenario lines: registrations [MS] (wait until the user interface's
// PUI_Register messages are complete, and print the classes) |
// power on|off|suspended (the machine changes by itself) |
// guest-soft accept|refuse | refuse on|off | who COLS TEXT... |
// suspend-progress STEPS MS. LEDs, speed, status messages, tools states,
// devices, session state and generations are plain send lines.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/toolargs.h"
#include "sim.h"

namespace orksim {
namespace {

constexpr int32_t kOff = 1870, kPowering = 1871, kOn = 1872, kSuspended = 1875;

struct VmModel {
  bool acl[3] = {true, true, true};  // ACL_AccessCheckCaller 4, 1; ACL_AccessCheckORK 1
  bool sendPaths = true;
  std::optional<std::string> firstPath = std::string("/vms/demo/demo.cfg");
  bool guestSoft = false;
  bool refuse = false;
  int progressSteps = 0;
  int progressMs = 0;
  int whoColumns = 3;
  std::vector<std::optional<std::string>> who = {"id", "user", "address", "1", "demo", "127.0.0.1"};
};

VmModel &Vm() {
  static VmModel model;
  return model;
}

bool Suspended(Sim &sim) {
  int32_t v = sim.opt().appstate[1];
  return v >= 1874 && v <= 1876;
}

// The names of the values the model reports, for what it tells.
std::string StateName(int variable, int32_t value) {
  std::string name = variable == 0 ? "run state " : "suspend state ";
  switch (value) {
    case kOff: return name + "poweredOff (1870)";
    case kPowering: return name + "poweringOn (1871)";
    case kOn: return name + "poweredOn (1872)";
    case kSuspended: return name + "suspended (1875)";
    default: return name + std::to_string(value);
  }
}

void Report(Sim &sim, int variable, int32_t value) {
  sim.opt().appstate[variable] = value;
  sim.Send("Gui_AppStateChangeStateCallback", {Value::Int(variable), Value::Int(value)});
  sim.Tell("reported the " + StateName(variable, value));
}

// A refused request: the machine says why and stays as it was.
void Refuse(Sim &sim, const char *text) {
  sim.Send("Gui_DialogRemote", {Value::Int(0), Value::Int(3), Value::Str(std::string(text)),
                                Value::Strs({}), Value::Int(0)});
  int32_t now = sim.opt().appstate[0];
  Report(sim, 0, now == kOn ? kOn : kOff);
}

void PowerOn(Sim &sim) {
  if (Vm().refuse) return Refuse(sim, "The virtual machine cannot be powered on now.");
  if (Suspended(sim)) Report(sim, 1, 0);
  Report(sim, 0, kPowering);
  Report(sim, 0, kOn);
}

void PowerOff(Sim &sim) {
  if (Vm().refuse) return Refuse(sim, "The virtual machine cannot be powered off now.");
  Report(sim, 0, kOff);
}

void Reset(Sim &sim) {
  if (Vm().refuse) return Refuse(sim, "The virtual machine cannot be reset now.");
  Report(sim, 0, kOff);
  Report(sim, 0, kOn);
}

// Each step asks the interface to show the progress; an answer 1 means the
// user cancelled, and the machine stays powered on.
void Suspend(Sim &sim) {
  if (Vm().refuse) return Refuse(sim, "The virtual machine cannot be suspended now.");
  if (Vm().progressSteps > 0) {
    std::vector<Value> reply;
    const std::string text = "Suspending the virtual machine";
    sim.Call("Msg_ProgressRemote", {Value::Str(text), Value::Int(-1), Value::Int(1)}, 10000, &reply);
    for (int k = 1; k <= Vm().progressSteps; ++k) {
      sim.Pump(Vm().progressMs, [] { return false; });
      int pct = k * 100 / (Vm().progressSteps + 1);
      reply.clear();
      bool got = sim.Call("Msg_ProgressRemote", {Value::Str(text), Value::Int(pct), Value::Int(1)},
                          10000, &reply);
      if (got && !reply.empty() && reply[0].i == 1) {
        sim.Tell("had its suspend cancelled at " + std::to_string(pct) + "% by the answer to its "
                 "progress report");
        sim.Call("Msg_ProgressRemote", {Value::Str(text), Value::Int(101), Value::Int(1)}, 10000,
                 &reply);
        return;
      }
    }
    sim.Call("Msg_ProgressRemote", {Value::Str(text), Value::Int(101), Value::Int(1)}, 10000, &reply);
  }
  Report(sim, 1, kSuspended);
  Report(sim, 0, kOff);
}

void HardPower(Sim &sim, const Frame &, int n, const std::vector<Value> &) {
  std::string name = ipcwire::FindRow(n)->name;
  if (name == "ORK_RequestPowerOn") {
    PowerOn(sim);
  } else if (name == "ORK_RequestPowerOff") {
    PowerOff(sim);
  } else if (name == "ORK_RequestReset") {
    Reset(sim);
  } else if (name == "APM_GUIRequestSuspend") {
    Suspend(sim);
  }
}

// The guest's scripts run (accepted) or the guest refuses. A soft power-on
// or resume powers on either way: only the scripts are the guest's.
void SoftPower(Sim &sim, const Frame &f, int n, const std::vector<Value> &) {
  std::string name = ipcwire::FindRow(n)->name;
  bool accepted = Vm().guestSoft && !Vm().refuse;
  sim.Reply(f, n, {Value::Bool(accepted)});
  if (name == "ORK_RequestSoftPowerOn" || name == "ORK_RequestSoftResume") {
    PowerOn(sim);
  } else if (!accepted) {
    return;
  } else if (name == "ORK_RequestSoftHalt") {
    PowerOff(sim);
  } else if (name == "ORK_RequestSoftReboot") {
    Reset(sim);
  } else if (name == "ORK_RequestSoftSuspend") {
    Suspend(sim);
  }
}

void Who(Sim &sim, const Frame &f, int n, const std::vector<Value> &) {
  sim.Reply(f, n, {Value::Int(Vm().whoColumns), Value::Strs(Vm().who)});
}

// ACL_AccessCheckCaller asks for right 4 (connect) or 1 (power);
// ACL_AccessCheckORK for right 1 (the machine can be powered).
void AccessCheck(Sim &sim, const Frame &f, int n, const std::vector<Value> &a) {
  bool orkCheck = std::string(ipcwire::FindRow(n)->name) == "ACL_AccessCheckORK";
  bool yes = orkCheck ? Vm().acl[2] : a[0].i == 4 ? Vm().acl[0] : Vm().acl[1];
  sim.Reply(f, n, {Value::Bool(yes)});
  std::string what = orkCheck        ? "whether the machine can be powered (right 1)"
                     : a[0].i == 4 ? "whether the caller may connect (right 4)"
                     : a[0].i == 1 ? "whether the caller may power the machine (right 1)"
                                   : "for right " + std::to_string(a[0].i);
  sim.Tell("answered " + std::string(ipcwire::FindRow(n)->name) + " " + what + ": " +
           (yes ? "yes" : "no"));
}

// The notification classes the user interface registers for, in order,
// and how many messages had come when the last one came.
std::vector<int64_t> &Registered() {
  static std::vector<int64_t> classes;
  return classes;
}
size_t gLastRegistration = 0;

void Register(Sim &sim, const Frame &f, int n, const std::vector<Value> &a) {
  if (!a.empty()) Registered().push_back(a[0].i);
  gLastRegistration = sim.ReceivedCount();
  sim.ReplyZero(f, n);
}

const AnswerRow kVmAnswers[] = {
    {"ACL_AccessCheckCaller", AccessCheck},
    {"ACL_AccessCheckORK", AccessCheck},
    {"ORK_RequestPowerOn", HardPower},
    {"ORK_RequestPowerOff", HardPower},
    {"ORK_RequestReset", HardPower},
    {"APM_GUIRequestSuspend", HardPower},
    {"ORK_RequestSoftPowerOn", SoftPower},
    {"ORK_RequestSoftHalt", SoftPower},
    {"ORK_RequestSoftReboot", SoftPower},
    {"ORK_RequestSoftResume", SoftPower},
    {"ORK_RequestSoftSuspend", SoftPower},
    {"PUI_Who", Who},
    {"PUI_Register", Register},
};
ORKSIM_ANSWERS("vm", kVmAnswers);

// Once the interface is agreed the virtual machine tells its user interface
// where its files are.
void Agreed(Sim &sim) {
  if (!Vm().sendPaths) return;
  sim.Send("Gui_UpdatePaths", {Value::Str(Vm().firstPath), Value::Str(std::string("/vms/demo")),
                               Value::Str(std::string("/vms/demo/demo.log")),
                               Value::Str(std::string("/vms/demo/demo.vmss"))});
}
ORKSIM_AGREED("vm", Agreed);

// What is wrong with a PUI_Who table of columns (its text) and count
// texts, row after row: "" when it is whole rows, else why, with *bad the
// index among the texts of the first one that does not fit (count when
// the last row is cut short).
std::string WhoShape(const std::string &columns, size_t count, size_t *bad, int *width) {
  *bad = 0;
  if (!ToolArgs_Int(columns, 0, 1000, width)) return "wanted a number of columns, 0 to 1000";
  if (*width == 0 && count > 0) return "a table of no columns holds no texts";
  if (*width > 0 && count % static_cast<size_t>(*width) != 0) {
    *bad = count;
    return "the last row has " + std::to_string(count % static_cast<size_t>(*width)) + " of its " +
           columns + " texts";
  }
  return "";
}

bool ParseWho(const std::string &columns, const std::vector<std::string> &texts) {
  size_t bad = 0;
  int c = 0;
  if (!WhoShape(columns, texts.size(), &bad, &c).empty()) return false;
  Vm().whoColumns = c;
  Vm().who.clear();
  for (const std::string &t : texts) {
    Vm().who.push_back(t == "null" ? std::nullopt : std::optional<std::string>(t));
  }
  return true;
}

bool OptAcl(Options &, const char *v) {
  std::stringstream items(v);
  int k = 0;
  for (std::string t; std::getline(items, t, ',');) {
    if (k == 3 || (t != "0" && t != "1")) return false;
    Vm().acl[k++] = t == "1";
  }
  return k == 3;
}
bool OptPaths(Options &, const char *v) {
  Vm().firstPath = std::string(v) == "null" ? std::nullopt : std::optional<std::string>(v);
  return true;
}
bool OptNoPaths(Options &, const char *) {
  Vm().sendPaths = false;
  return true;
}
bool OptGuestSoft(Options &, const char *v) {
  Vm().guestSoft = std::string(v) == "accept";
  return Vm().guestSoft || std::string(v) == "refuse";
}
bool OptRefuse(Options &, const char *) {
  Vm().refuse = true;
  return true;
}
bool OptWho(Options &, const char *v) {
  std::string s = v;
  size_t colon = s.find(':');
  std::vector<std::string> texts;
  if (colon != std::string::npos) {
    std::stringstream items(s.substr(colon + 1));
    for (std::string t; std::getline(items, t, ',');) texts.push_back(t);
  }
  return ParseWho(s.substr(0, colon), texts);
}
bool OptSuspendProgress(Options &, const char *v) {
  std::string s = v;
  size_t colon = s.find(':');
  return colon != std::string::npos &&
         ToolArgs_Int(s.substr(0, colon), 0, 1000, &Vm().progressSteps) &&
         ToolArgs_Int(s.substr(colon + 1), 0, 600000, &Vm().progressMs);
}
ORKSIM_OPTION("--acl", "R,P,V",
              "(vm) the access-check answers, 1 yes 0 no: R connect, P power, V the "
              "machine can be powered (default 1,1,1)",
              OptAcl);
ORKSIM_OPTION("--paths", "FIRST|null",
              "(vm) the first path of Gui_UpdatePaths (default /vms/demo/demo.cfg)",
              OptPaths);
ORKSIM_OPTION("--no-paths", "",
              "(vm) send no Gui_UpdatePaths",
              OptNoPaths);
ORKSIM_OPTION("--guest-soft", "accept|refuse",
              "(vm) the guest's answer to soft power requests (default refuse)",
              OptGuestSoft);
ORKSIM_OPTION("--refuse", "",
              "(vm) power requests are refused with an error dialog",
              OptRefuse);
ORKSIM_OPTION("--who", "COLS:TEXT,...",
              "(vm) the PUI_Who table, row 0 a header (default "
              "3:id,user,address,1,demo,127.0.0.1)",
              OptWho);
ORKSIM_OPTION("--suspend-progress", "STEPS:MS",
              "(vm) a suspend reports STEPS progress steps MS apart (default 0:0, no "
              "progress)",
              OptSuspendProgress);

std::string LinePower(Sim &sim, std::istringstream &in) {
  std::string state;
  in >> state;
  if (state == "on") {
    if (Suspended(sim)) Report(sim, 1, 0);
    Report(sim, 0, kOn);
  } else if (state == "off") {
    Report(sim, 0, kOff);
  } else if (state == "suspended") {
    Report(sim, 1, kSuspended);
    Report(sim, 0, kOff);
  } else {
    return "power needs on, off or suspended";
  }
  return "";
}
std::string LineGuestSoft(Sim &, std::istringstream &in) {
  std::string v;
  in >> v;
  Options o;
  return OptGuestSoft(o, v.c_str()) ? "" : "guest-soft needs accept or refuse";
}
std::string LineRefuse(Sim &, std::istringstream &in) {
  std::string v;
  in >> v;
  Vm().refuse = v == "on";
  return "";
}
std::string LineWho(Sim &, std::istringstream &in) {
  std::string columns;
  in >> columns;
  std::vector<std::string> texts;
  for (std::string t; in >> t;) texts.push_back(t);
  return ParseWho(columns, texts) ? "" : "who needs COLUMNS TEXT...";
}
std::string LineSuspendProgress(Sim &, std::istringstream &in) {
  in >> Vm().progressSteps >> Vm().progressMs;
  return "";
}
// The registrations are sent together: once any other message has come
// after the last of them, they are complete and are printed.
std::string LineRegistrations(Sim &sim, std::istringstream &in) {
  int ms = 10000;
  in >> ms;
  auto complete = [&] { return !Registered().empty() && sim.ReceivedCount() > gLastRegistration; };
  if (!sim.Pump(ms, complete)) return "tessel's registrations did not come to an end";
  std::string list;
  for (int64_t c : Registered()) list += " " + std::to_string(c);
  printf("  peer saw tessel register for %zu notification classes:%s\n", Registered().size(),
         list.c_str());
  fflush(stdout);
  return "";
}

// The words of each line, checked before the scenario runs.
std::string CheckOneOf(const std::vector<std::string> &args, size_t *word,
                       std::initializer_list<const char *> choices, const char *wanted) {
  if (args.empty()) return *word = 0, "missing words";
  if (args.size() > 1) return *word = 1, "one word too many";
  *word = 0;
  for (const char *c : choices) {
    if (args[0] == c) return "";
  }
  return wanted;
}
std::string CheckPower(const std::vector<std::string> &args, size_t *word) {
  return CheckOneOf(args, word, {"on", "off", "suspended"}, "wanted on, off or suspended");
}
std::string CheckGuestSoft(const std::vector<std::string> &args, size_t *word) {
  return CheckOneOf(args, word, {"accept", "refuse"}, "wanted accept or refuse");
}
std::string CheckRefuse(const std::vector<std::string> &args, size_t *word) {
  return CheckOneOf(args, word, {"on", "off"}, "wanted on or off");
}
std::string CheckWho(const std::vector<std::string> &args, size_t *word) {
  if (args.empty()) return *word = 0, "missing words";
  size_t bad = 0;
  int columns = 0;
  std::string why = WhoShape(args[0], args.size() - 1, &bad, &columns);
  // The column count itself, the first text too many, or the words missing.
  *word = why.empty() || !ToolArgs_Int(args[0], 0, 1000, &columns) ? 0 : bad + 1;
  return why;
}
std::string CheckSuspendProgress(const std::vector<std::string> &args, size_t *word) {
  long v = 0;
  if (args.size() < 2) return *word = args.size(), "missing words";
  if (args.size() > 2) return *word = 2, "one word too many";
  *word = 0;
  if (!ToolArgs_Int(args[0], 0, 1000, &v)) return "wanted a number of steps, 0 to 1000";
  *word = 1;
  return ToolArgs_Int(args[1], 0, 600000, &v) ? "" : "wanted milliseconds, 0 to 600000";
}
std::string CheckRegistrations(const std::vector<std::string> &args, size_t *word) {
  if (args.size() > 1) return *word = 1, "one word too many";
  *word = 0;
  return args.empty() || ScenarioMs(args[0]) ? "" : kWantMs;
}

ORKSIM_SCENARIO("power", "power on|off|suspended", CheckPower, LinePower);
ORKSIM_SCENARIO("registrations", "registrations [MS]",
                CheckRegistrations, LineRegistrations);
ORKSIM_SCENARIO("guest-soft", "guest-soft accept|refuse", CheckGuestSoft, LineGuestSoft);
ORKSIM_SCENARIO("refuse", "refuse on|off", CheckRefuse, LineRefuse);
ORKSIM_SCENARIO("who", "who COLUMNS TEXT...", CheckWho, LineWho);
ORKSIM_SCENARIO("suspend-progress", "suspend-progress STEPS MS", CheckSuspendProgress,
                LineSuspendProgress);

}  // namespace
}  // namespace orksim
