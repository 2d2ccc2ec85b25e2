// The host server's model for ork-sim --host: the virtual machines that
// "brannockd" lists, the display names it gives for them, and the faults
// its answers can carry (a query reported as failed, a wrong number of
// values). Written from the messages' values alone.
//
// Options: --machine PATH[=NAME] (a listed machine with its display name,
// repeated in order; none listed by default), --query-fail (the query's
// success flag false), --query-count N (a query answers exactly N values).
// The server agrees only on the interface "tarvelink-temp" (orksim.cpp).
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "sim.h"

namespace orksim {
namespace {

struct Machine {
  std::string path;
  std::optional<std::string> name;  // none: the server has no display name
};

struct HostModel {
  std::vector<Machine> machines;
  bool queryOk = true;  // the success flag of every query
  int queryCount = -1;  // when not negative, exactly this many values answer a query
};

HostModel &Model() {
  static HostModel model;
  return model;
}

bool OptMachine(Options &, const char *value) {
  std::string text = value;
  size_t eq = text.find('=');
  Machine m;
  m.path = text.substr(0, eq);
  if (eq != std::string::npos) m.name = text.substr(eq + 1);
  Model().machines.push_back(m);
  return true;
}

bool OptQueryFail(Options &, const char *) {
  Model().queryOk = false;
  return true;
}

bool OptQueryCount(Options &, const char *value) {
  char *end = nullptr;
  long n = strtol(value, &end, 10);
  if (*value == '\0' || *end != '\0' || n < 0 || n > 1000000) return false;
  Model().queryCount = static_cast<int>(n);
  return true;
}

// The machines' paths.
void Enumerate(Sim &sim, const Frame &f, int n, const std::vector<Value> &) {
  std::vector<std::optional<std::string>> paths;
  for (const Machine &m : Model().machines) paths.emplace_back(m.path);
  sim.Reply(f, n, {Value::Strs(paths)});
}

// One value per path and property, path by path: the display name for
// "Config.displayName" and none for anything unknown.
void VMQuery(Sim &sim, const Frame &f, int n, const std::vector<Value> &a) {
  const HostModel &model = Model();
  std::vector<std::optional<std::string>> values;
  for (const auto &path : a[0].strs) {
    const Machine *machine = nullptr;
    for (const Machine &m : model.machines) {
      if (path && m.path == *path) machine = &m;
    }
    for (const auto &property : a[1].strs) {
      bool name = machine != nullptr && property && *property == "Config.displayName";
      values.push_back(name ? machine->name : std::nullopt);
    }
  }
  if (model.queryCount >= 0) values.resize(static_cast<size_t>(model.queryCount));
  sim.Reply(f, n, {Value::Strs(values), Value::Bool(model.queryOk)});
}

const AnswerRow kHostAnswers[] = {
    {"Brannockd_Enumerate", Enumerate},
    {"Brannockd_VMQuery", VMQuery},
};

}  // namespace

ORKSIM_ANSWERS("host", kHostAnswers);
ORKSIM_OPTION("--machine", "PATH[=NAME]",
              "(--host) a listed machine and its display name; repeat in order "
              "(default: none listed)",
              OptMachine);
ORKSIM_OPTION("--query-fail", "",
              "(--host) the query answers with its success flag false",
              OptQueryFail);
ORKSIM_OPTION("--query-count", "N",
              "(--host) a query answers exactly N values (default: one per path and "
              "property)",
              OptQueryCount);

}  // namespace orksim
