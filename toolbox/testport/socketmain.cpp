// pellor-toolbox-test: the toolbox program with its call port going to a
// hostsim process: PELLOR_HOSTSIM_PORT names its port socket, or
// PELLOR_HOSTSIM_FD an inherited connected descriptor; PELLOR_TEST_CONF_DIR,
// when set, is the options directory in place of /etc/pellor-tools. Built
// for tests only; the real program has no such path.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "toolbox/guestdict.h"
#include "toolbox/prowrap.h"
#include "toolbox/testport/hostportsocket.h"
#include "toolbox/toolboxmain.h"

namespace {

// The usage of either test build: the one that carries the toolbox's
// scripts starts like the product, the other runs a script from disk or
// reads Tcl commands. Asked before anything else, so that neither a
// missing hostsim nor the display stands in the way.
void PrintHelp(const char *program, bool builtin) {
  const char *name = strrchr(program, '/') != nullptr ? strrchr(program, '/') + 1 : program;
  if (builtin) {
    printf("usage: %s [-display DISPLAY] [--iconify] [--minimize]\n"
           "The guest toolbox as the product starts it (its built-in scripts), built for\n"
           "tests: its call port goes to a hostsim process instead of the hypervisor.\n"
           "  --iconify, --minimize  start iconified or minimized, as the product does\n",
           name);
  } else {
    printf("usage: %s [-display DISPLAY] [SCRIPT [ARGS...]]\n"
           "The guest toolbox's interpreter built for tests: its call port goes to a\n"
           "hostsim process instead of the hypervisor. It runs SCRIPT (such as\n"
           "toolbox/scripts/toolbox.tcl) with ARGS, or without one reads Tcl commands\n"
           "from standard input (with a prompt on a terminal).\n",
           name);
  }
  printf("  --help  this text (as the first argument)\n"
         "Environment:\n"
         "  PELLOR_HOSTSIM_PORT=SOCKET  the hostsim port socket to connect to\n"
         "  PELLOR_HOSTSIM_FD=N         an inherited descriptor connected to hostsim\n"
         "                              (taken before PELLOR_HOSTSIM_PORT)\n"
         "  PELLOR_TEST_CONF_DIR=DIR    the options directory in place of\n"
         "                              /etc/pellor-tools\n"
         "  DISPLAY                     the X display, unless -display names one\n"
         "Exit status: 0 after a clean exit; 1 without an X display or when the\n"
         "start-up failed; 2 when hostsim cannot be reached.\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    std::string script, args;
    bool hasScript = false, hasArgs = false;
    Pro_WrapLookup(argv[0], &script, &hasScript, &args, &hasArgs);
    PrintHelp(argv[0], hasScript);
    return 0;
  }
  const char *fd = getenv("PELLOR_HOSTSIM_FD");
  const char *path = getenv("PELLOR_HOSTSIM_PORT");
  if (fd && *fd) {
    HostPortSocket_UseFd(atoi(fd));
  } else if (!HostPortSocket_Connect(path)) {
    fprintf(stderr, "pellor-toolbox-test: cannot reach hostsim at %s\n", path ? path : "(unset)");
    return 2;
  }
  HostPort_SetBackend(&kHostPortSocketBackend);
  // Tried out as root, the toolbox would otherwise write the machine's own
  // tools.conf when it exits.
  const char *confDir = getenv("PELLOR_TEST_CONF_DIR");
  if (confDir && *confDir) {
    GuestAppSetConfDir(confDir);
  }
  return Toolbox_Main(argc, argv);
}
