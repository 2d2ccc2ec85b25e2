// The host server's model for ork-sim --host: the virtual machines that
// "brannockd" lists, the display names it gives for them, and the faults
// its answers can carry (a query reported as failed, a wrong number of
// values). Written from the messages' values alone; orksim.cpp's answer
// rows call it, and it never touches the link.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ipcwire.h"

struct HostModel {
  struct Machine {
    std::string path;
    std::optional<std::string> name;  // none: the server has no display name
  };
  std::vector<Machine> machines;
  bool queryOk = true;  // the success flag of every query
  int queryCount = -1;  // when not negative, exactly this many values answer a query
};

// Takes arg when it is one of the model's options, reading its value from
// next(): --machine PATH[=NAME] (one listed machine, in order),
// --query-fail, --query-count N. False for any other argument.
bool HostModel_Option(HostModel *model, const std::string &arg,
                      const std::function<const char *()> &next);

// The reply values of Brannockd_Enumerate: the machines' paths.
std::vector<ipcwire::Value> HostModel_Enumerate(const HostModel &model);
// The reply values of Brannockd_VMQuery for its decoded arguments (paths,
// property names): one value per path and property, path by path, the
// display name for "Config.displayName" and none for anything unknown.
std::vector<ipcwire::Value> HostModel_Query(const HostModel &model,
                                            const std::vector<ipcwire::Value> &args);
