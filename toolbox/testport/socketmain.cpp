// pellor-toolbox-test: the toolbox program with its call port going to a
// hostsim process: PELLOR_HOSTSIM_PORT names its port socket, or
// PELLOR_HOSTSIM_FD an inherited connected descriptor. Built for tests only;
// the real program has no such path.
#include <cstdio>
#include <cstdlib>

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
  return Toolbox_Main(argc, argv);
}
