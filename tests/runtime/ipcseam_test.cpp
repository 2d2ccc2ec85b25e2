/*
 * Checks the seam with no peer attached: lookups give null, the role set is whatever was declared,
 * and reporting progress ends the process.
 */
#include "runtime/ipcseam.h"

#include <gtest/gtest.h>

#include "runtime/panic.h"
#include "support/panic_observe.h"

namespace {

// Without a connected peer the seam finds nothing and closes nothing.
TEST(IPCSeamWithoutPeer, FindsNoThreadAndKeepsTheDeclaredRoleSet) {
  EXPECT_EQ(IPC_FindThreadByType(1), nullptr);
  EXPECT_EQ(IPC_FindThreadByType(6), nullptr);
  EXPECT_EQ(IPC_MyThreadRoleSet(), 0u);
  IPCSeamDeclareMyRoleSet(0x40000);
  EXPECT_EQ(IPC_MyThreadRoleSet(), 0x40000u);
  IPC_CloseAllExcept(nullptr);
  // The declared set outlives the test, so it goes back to its initial 0.
  IPCSeamDeclareMyRoleSet(0);
}

TEST(IPCSeamWithoutPeer, ProgressReportHasNowhereToGo) {
  ChildRun run = RunInChild([] {
    PanicObserve_Start();
    Panic_SetPostReport(false);
    ModuleProgress_Begin("Log");
  });
  EXPECT_TRUE(run.Exited(1)) << run.status;
  EXPECT_NE(run.err.find("LOG|Cannot find a thread of type 1 for msg 'BarrierFirst'"),
            std::string::npos)
      << run.err;
}

}  // namespace
