// vmdb-console-sim's configuration steps:
//   stage-command ARRAY OP [in/K=V...]: writes a command element ARRAY##sN/
//     with its inputs and op, staged without a commit, so that the next
//     commit (a command step's) carries it together with its own command:
//     two commands the bridge receives in one delivery.
#include <cstdio>
#include <string>
#include <vector>

#include "console.h"

namespace consolesim {
namespace {

bool StepStageCommand(Console &c, const std::vector<std::string> &args, const std::string &) {
  if (args.size() < 2) return false;
  static int next = 1;
  std::string index = "s" + std::to_string(next++);
  std::string element = c.Expand(args[0]) + "##" + index + "/";
  const std::string &op = args[1];
  for (size_t k = 2; k < args.size(); ++k) {
    size_t eq = args[k].find('=');
    if (eq == std::string::npos) return false;
    c.Stage(1, element + "op/" + op + "/" + args[k].substr(0, eq) + "/", args[k].substr(eq + 1));
  }
  c.Stage(1, element + "op/", op);
  printf("  console writes command %s %s (sent with the next)\n", index.c_str(), op.c_str());
  fflush(stdout);
  return true;
}

CONSOLESIM_STEP("stage-command", StepStageCommand);

}  // namespace
}  // namespace consolesim
