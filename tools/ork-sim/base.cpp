// ork-sim's base answers, served in every session: the protocol's own calls,
// the application-state query, the configuration reads (from --config),
// barriers and the host server's get.
#include <cstdlib>
#include <string>

#include "sim.h"

namespace orksim {
namespace {

void Initial(Sim &sim, const Frame &f, int n, const std::vector<Value> &) { sim.AnswerInitial(f, n); }

void QueryInterface(Sim &sim, const Frame &f, int n, const std::vector<Value> &a) {
  sim.AnswerQueryInterface(f, n, a);
}

void CallerId(Sim &sim, const Frame &f, int n, const std::vector<Value> &) {
  sim.Reply(f, n, {Value::Int(2)});
}

void ThreadId(Sim &sim, const Frame &f, int n, const std::vector<Value> &) {
  sim.Reply(f, n, {Value::Int(1)});
}

// A variable that is not in the map answers 0. Power writes to the same map, so a query after a
// power request gives the new state.
void AppState(Sim &sim, const Frame &f, int n, const std::vector<Value> &a) {
  auto it = sim.opt().appstate.find(static_cast<int>(a[0].i));
  sim.Reply(f, n, {Value::Int(it != sim.opt().appstate.end() ? it->second : 0)});
}

// ConfigGetString/Any: selector, name, default; ConfigGetPathName: default, name.
void ConfigString(Sim &sim, const Frame &f, int n, const std::vector<Value> &a) {
  // Three calls share this handler. The name is argument 1 in both layouts; only the default
  // moves, from argument 2 to argument 0 for the path call.
  bool path = std::string(ipcwire::FindRow(n)->name) == "ConfigGetPathName";
  auto v = sim.ConfigValue(a[1].s.value_or(""));
  sim.Reply(f, n, {Value::Str(v ? v : (path ? a[0].s : a[2].s))});
}

// This call has no default to fall back on: a name without a value is answered with the null
// string.
void ConfigAsString(Sim &sim, const Frame &f, int n, const std::vector<Value> &a) {
  sim.Reply(f, n, {Value::Str(sim.ConfigValue(a[1].s.value_or("")))});
}

void ConfigLong(Sim &sim, const Frame &f, int n, const std::vector<Value> &a) {
  auto v = sim.ConfigValue(a[1].s.value_or(""));
  // The default counts only when the name has no value. A text that does not start with a number
  // gives 0 and not the default; "12abc" gives 12.
  sim.Reply(f, n, {Value::Int(v ? atoi(v->c_str()) : static_cast<int32_t>(a[2].i))});
}

void ConfigBool(Sim &sim, const Frame &f, int n, const std::vector<Value> &a) {
  auto v = sim.ConfigValue(a[1].s.value_or(""));
  // Only these three spellings are true. Another value, such as "True" or "yes", gives false even
  // when the default is true.
  bool b = v ? (*v == "TRUE" || *v == "true" || *v == "1") : a[2].i != 0;
  sim.Reply(f, n, {Value::Bool(b)});
}

void ConfigDouble(Sim &sim, const Frame &f, int n, const std::vector<Value> &a) {
  auto v = sim.ConfigValue(a[1].s.value_or(""));
  sim.Reply(f, n, {Value::Double(v ? atof(v->c_str()) : a[2].f)});
}

void ConfigNotSet(Sim &sim, const Frame &f, int n, const std::vector<Value> &a) {
  sim.Reply(f, n, {Value::Bool(!sim.ConfigValue(a[1].s.value_or("")))});
}

// The answer is a message of its own and not a reply to the request's frame.
void Barrier(Sim &sim, const Frame &, int, const std::vector<Value> &) {
  sim.Send("BarrierDone", {Value::Int(1)});
}

// Without a model a power request flips the run state (variable 0) and says so.
void Power(Sim &sim, const Frame &, int n, const std::vector<Value> &) {
  // Sets the state by the request's name and does not toggle it: a second power-on leaves 1, and
  // the other requests routed here give 0.
  int32_t state = std::string(ipcwire::FindRow(n)->name) == "ORK_RequestPowerOn" ? 1 : 0;
  sim.opt().appstate[0] = state;
  sim.Send("Gui_AppStateChangeStateCallback", {Value::Int(0), Value::Int(state)});
}

// Joins the two arguments into one configuration name, so "a" and "b" look up "a.b"; a missing
// value goes back as the null string.
void BrannockdGet(Sim &sim, const Frame &f, int n, const std::vector<Value> &a) {
  sim.Reply(f, n, {Value::Str(sim.ConfigValue(a[0].s.value_or("") + "." + a[1].s.value_or("")))});
}

// Handlers index their arguments without checking the count, so a row may only pair a message with
// a handler whose indexes its signature covers. ConfigLong, for instance, needs a string at 1 and
// an integer at 2.
const AnswerRow kBaseAnswers[] = {
    {"IPC_InitialMessage", Initial},
    {"IPC_QueryInterface", QueryInterface},
    {"IPC_CallerID", CallerId},
    {"IPC_GetCurrentThreadID", ThreadId},
    {"AppState_QueryState", AppState},
    {"ConfigGetString", ConfigString},
    {"ConfigGetAny", ConfigString},
    {"ConfigGetPathName", ConfigString},
    {"ConfigGetAsString", ConfigAsString},
    {"ConfigGetLong", ConfigLong},
    {"ConfigGetTriState", ConfigLong},
    {"ConfigGetBool", ConfigBool},
    {"ConfigGetDouble", ConfigDouble},
    {"ConfigNotSet", ConfigNotSet},
    {"BarrierFirst", Barrier},
    {"BarrierLast", Barrier},
    {"BarrierBarrier", Barrier},
    {"ORK_RequestPowerOn", Power},
    {"ORK_RequestPowerOff", Power},
    {"ORK_RequestReset", Power},
    {"ORK_RequestExit", Power},
    {"Brannockd_Get", BrannockdGet},
};
ORKSIM_ANSWERS("", kBaseAnswers);

}  // namespace
}  // namespace orksim
