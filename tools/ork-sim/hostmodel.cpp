#include "hostmodel.h"

#include <cstdlib>

namespace {

ipcwire::Value Strings(std::vector<std::optional<std::string>> strs) {
  ipcwire::Value v;
  v.type = 's';
  v.array = true;
  v.strs = std::move(strs);
  return v;
}

}  // namespace

bool HostModel_Option(HostModel *model, const std::string &arg,
                      const std::function<const char *()> &next) {
  if (arg == "--machine") {
    std::string text = next();
    size_t eq = text.find('=');
    HostModel::Machine m;
    m.path = text.substr(0, eq);
    if (eq != std::string::npos) m.name = text.substr(eq + 1);
    model->machines.push_back(m);
  } else if (arg == "--query-fail") {
    model->queryOk = false;
  } else if (arg == "--query-count") {
    model->queryCount = atoi(next());
  } else {
    return false;
  }
  return true;
}

std::vector<ipcwire::Value> HostModel_Enumerate(const HostModel &model) {
  std::vector<std::optional<std::string>> paths;
  for (const HostModel::Machine &m : model.machines) paths.emplace_back(m.path);
  return {Strings(paths)};
}

std::vector<ipcwire::Value> HostModel_Query(const HostModel &model,
                                            const std::vector<ipcwire::Value> &args) {
  std::vector<std::optional<std::string>> values;
  for (const auto &path : args[0].strs) {
    const HostModel::Machine *machine = nullptr;
    for (const HostModel::Machine &m : model.machines) {
      if (path && m.path == *path) machine = &m;
    }
    for (const auto &property : args[1].strs) {
      bool name = machine != nullptr && property && *property == "Config.displayName";
      values.push_back(name ? machine->name : std::nullopt);
    }
  }
  if (model.queryCount >= 0) values.resize(static_cast<size_t>(model.queryCount));
  return {Strings(values), ipcwire::Value::Bool(model.queryOk)};
}
