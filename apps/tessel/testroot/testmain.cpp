// tessel-test: tessel with the system-wide configuration files moved under
// the directory named by PELLOR_TEST_ETC (pellor/config,
// pellor-console/config, and lib/ as the library directory), so that a test
// can give the host settings (the SSL trust file) without writing to /etc;
// PELLOR_TEST_EXIT_DELIVERY_MS, when set, is how long the exit waits for
// the console.
// Built for tests only; the real program has no such path.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/preference.h"
#include "tessel/entry.h"
#include "tessel/lifecycle.h"

namespace {

void PrintUsage() {
  printf(
      "usage: tessel-test TESSEL-OPTIONS...\n"
      "tessel for tests: the same program with the system-wide configuration moved\n"
      "under the directory PELLOR_TEST_ETC names, so that a test can give the host\n"
      "settings (such as the TLS trust file) without writing to /etc. The options are\n"
      "tessel's.\n"
      "Environment:\n"
      "  PELLOR_TEST_ETC               required: the host configuration is\n"
      "                                $PELLOR_TEST_ETC/pellor/config and\n"
      "                                $PELLOR_TEST_ETC/pellor-console/config (there\n"
      "                                ssl.trustFile = \"CA-FILE\" names the authority\n"
      "                                the peer's certificate must come from), the\n"
      "                                library directory $PELLOR_TEST_ETC/lib\n"
      "  PELLOR_TEST_EXIT_DELIVERY_MS  how long the exit waits for a console that is\n"
      "                                behind, in milliseconds (default 3000)\n"
      "Exit status: tessel's; 2 when PELLOR_TEST_ETC is not set.\n");
}

}  // namespace

int main(int argc, char **argv) {
  // tessel itself has no such option: the word is this wrapper's own.
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    PrintUsage();
    return 0;
  }
  const char *etc = getenv("PELLOR_TEST_ETC");
  if (etc == nullptr || *etc == '\0') {
    fprintf(stderr, "tessel-test: PELLOR_TEST_ETC is not set (tessel-test --help tells more)\n");
    return 2;
  }
  PreferencePaths paths;
  paths.hostConfig = std::string(etc) + "/pellor/config";
  paths.consoleHostConfig = std::string(etc) + "/pellor-console/config";
  paths.defaultLibdir = std::string(etc) + "/lib";
  PreferenceSetPaths(paths);
  const char *delivery = getenv("PELLOR_TEST_EXIT_DELIVERY_MS");
  if (delivery != nullptr && *delivery != '\0') TesselSetExitDeliveryLimit(atoi(delivery));
  return Tessel_Main(argc, argv);
}
