// tessel-run and tessel-test as a person meets them: their help, a
// tessel-run that is told to end taking its three programs with it, and
// the by-hand session on a terminal (over TLS, after a failed start-up, and
// with the prompt kept below what arrives).
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"
#include "support/tempdir.h"
#include "terminal.h"

namespace {

// tessel-test's usage names what it reads, on standard output with status
// 0, also without PELLOR_TEST_ETC; without it a run still says so.
TEST(TesselRunHelp, TheTestBuildTellsItsUsage) {
  TempDir dir;
  Ran r = RunProgram(dir, {"/usr/bin/env", "-u", "PELLOR_TEST_ETC", TESSEL_TEST_PATH, "--help"});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  for (const char *w : {"usage: tessel-test", "PELLOR_TEST_ETC", "pellor-console/config",
                        "ssl.trustFile", "PELLOR_TEST_EXIT_DELIVERY_MS"}) {
    EXPECT_TRUE(Has(r.out, w)) << w << "\n" << r.out;
  }
  r = RunProgram(dir, {"/usr/bin/env", "-u", "PELLOR_TEST_ETC", TESSEL_TEST_PATH, "-I"});
  EXPECT_EQ(2, r.status) << r.err;
  EXPECT_TRUE(Has(r.err, "PELLOR_TEST_ETC is not set (tessel-test --help tells more)")) << r.err;
}

}  // namespace
