// Entry of the toolbox build that carries its scripts inside the executable:
// the same display check as the other build, then the built-in loader.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "toolbox/FreeBSD/etloader.h"

namespace {

// A non-empty DISPLAY, or "-display" followed by a value.
bool EtHaveDisplay(int argc, char **argv) {
  const char *display = getenv("DISPLAY");
  if (display != nullptr && *display != 0) return true;
  for (int i = 1; i + 1 < argc; i++) {
    if (strcmp(argv[i], "-display") == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  if (!EtHaveDisplay(argc, argv)) {
    puts("The DISPLAY environment variable is undefined, most likely\n"
         "because X is not running.  If this is the case, please\n"
         "start X and try again.\n");
    exit(1);
  }
  Et_StartApplication(argc, argv);
  return 0;
}
