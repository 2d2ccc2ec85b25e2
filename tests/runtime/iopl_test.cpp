// The I/O-privilege module: the inside-VM flag follows the call-port probe,
// and the real probe on this machine (no call port) faults into the guard
// and reads as outside a virtual machine, the process going on.
#include "runtime/iopl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/poll.h"
#include "runtime/sig.h"
#include "support/panic_observe.h"

namespace {

TEST(IOPL, FlagFollowsTheProbe) {
  IOPLSetProbe([] { return true; });
  EXPECT_TRUE(IOPL_Start());
  EXPECT_TRUE(IOPL_InsideVM());
  IOPLSetProbe([] { return false; });
  EXPECT_TRUE(IOPL_Start());
  EXPECT_FALSE(IOPL_InsideVM());
  IOPLSetProbe(nullptr);
  // The effective user id is back where it was.
  EXPECT_EQ(geteuid(), getuid());
}

TEST(IOPL, RealProbeWithoutACallPortFaultsIntoTheGuard) {
  ChildRun run = RunInChild([] {
    PanicObserve_Start();
    Poll_Setup(0);
    ASSERT_TRUE(Sig_Init());
    IOPLSetProbe(nullptr);
    IOPL_Start();
    _exit(IOPL_InsideVM() ? 3 : 0);
  });
  EXPECT_TRUE(run.Exited(0)) << run.status << run.err;
}

}  // namespace
