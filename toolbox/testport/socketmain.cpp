// pellor-toolbox-test: the toolbox program with its call port going to a
// hostsim process: PELLOR_HOSTSIM_PORT names its port socket, or
// PELLOR_HOSTSIM_FD an inherited connected descriptor; PELLOR_TEST_CONF_DIR,
// when set, is the options directory in place of /etc/pellor-tools. Built
// for tests only; the real program has no such path.
#include <cstdio>
#include <cstdlib>

#include "toolbox/guestdict.h"
#include "toolbox/testport/hostportsocket.h"
#include "toolbox/toolboxmain.h"

int main(int argc, char **argv) {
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
