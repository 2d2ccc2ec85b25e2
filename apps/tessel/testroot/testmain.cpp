// tessel-test: tessel with the system-wide configuration files moved under
// the directory named by PELLOR_TEST_ETC (pellor/config,
// pellor-console/config, and lib/ as the library directory), so that a test
// can give the host settings (the SSL trust file) without writing to /etc;
// PELLOR_TEST_EXIT_DELIVERY_MS, when set, is how long the exit waits for
// the console.
// Built for tests only; the real program has no such path.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/preference.h"
#include "tessel/entry.h"
#include "tessel/lifecycle.h"

int main(int argc, char **argv) {
  const char *etc = getenv("PELLOR_TEST_ETC");
  if (etc == nullptr || *etc == '\0') {
    fprintf(stderr, "tessel-test: PELLOR_TEST_ETC is not set\n");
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
