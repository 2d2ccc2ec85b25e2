// Module-table walks over a table of recording rows, row adding, and the
// base library's two tables.
#include "runtime/moduletable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cstring>

#include "runtime/drovo.h"
#include "runtime/iopl.h"
#include "runtime/mappedmem.h"
#include "runtime/monaction.h"
#include "runtime/msg.h"
#include "runtime/poll.h"
#include "support/panic_observe.h"

namespace {

// Shared log of the order in which row functions run. It sits at namespace scope because table
// rows hold plain function pointers that take no context argument, so the functions have nowhere
// else to record. SetUp empties it before each fixture test.
std::vector<std::string> calls;
// Matched against the template number N of a row function, not against the row's position in a
// table: with 3, RowInit<3> fails even when it stands fourth.
int failingRow;  // 1-based; 0: none fails

// Each N instantiates a separate function, which gives every row its own address and label. The
// call is logged before the result is decided, so a failing init still shows up in the log.
template <int N>
bool RowInit() {
  calls.push_back("init" + std::to_string(N));
  return N != failingRow;
}

template <int N>
void RowExit() {
  calls.push_back("exit" + std::to_string(N));
}

struct Post {
  int severity;
  std::string text;
};
std::vector<Post> posts;

// Stands in for the message callback. The text is copied into a std::string, so it stays readable
// after the poster's buffer is gone; the third argument is dropped.
void RecordPost(int severity, const char *text, const char *) { posts.push_back({severity, text}); }

class ModuleTableTest : public ::testing::Test {
 protected:
  // The current callbacks are read and saved before only the post entry is replaced, so the others
  // keep working and TearDown can put the full set back. Msg_Reset matters too: pending text left
  // by an earlier test would turn an expected silent failure into a post.
  void SetUp() override {
    calls.clear();
    posts.clear();
    failingRow = 0;
    Msg_Reset(false);
    MsgCallbacks callbacks;
    Msg_GetCallbacks(&callbacks);
    saved_ = callbacks;
    callbacks.post = RecordPost;
    Msg_SetCallbacks(&callbacks);
  }
  void TearDown() override {
    Msg_SetCallbacks(&saved_);
    Msg_Reset(false);
  }

  // A member, so each test gets a fresh copy. Walks stop at the row with a null name, which is why
  // the array has one entry beyond the room for rows.
  ModuleTableRow table_[MODULE_TABLE_ROOM + 1] = {
      {"One", RowInit<1>, RowExit<1>},
      {"Two", RowInit<2>, RowExit<2>},
      {"Three", RowInit<3>, RowExit<3>},
      {"Four", RowInit<4>, RowExit<4>},
      {nullptr, nullptr, nullptr},
  };
  MsgCallbacks saved_;
};

TEST_F(ModuleTableTest, InitWalkRunsEveryInitInOrder) {
  EXPECT_TRUE(SlaveWalkTable(table_, true, nullptr));
  EXPECT_EQ(std::vector<std::string>({"init1", "init2", "init3", "init4"}), calls);
  EXPECT_TRUE(posts.empty());
}

TEST_F(ModuleTableTest, FailingInitRunsTheEarlierExitsInReverse) {
  failingRow = 3;
  EXPECT_FALSE(SlaveWalkTable(table_, true, nullptr));
  // init3 is logged because it ran and failed, but exit3 is absent: only rows before the failing
  // one are unwound, the latest first.
  EXPECT_EQ(std::vector<std::string>({"init1", "init2", "init3", "exit2", "exit1"}), calls);
}

TEST_F(ModuleTableTest, FailingFirstInitRunsNoExit) {
  failingRow = 1;
  EXPECT_FALSE(SlaveWalkTable(table_, true, nullptr));
  EXPECT_EQ(std::vector<std::string>({"init1"}), calls);
}

TEST_F(ModuleTableTest, FailureIsPostedOnlyWithPendingText) {
  failingRow = 2;
  EXPECT_FALSE(SlaveWalkTable(table_, true, nullptr));
  EXPECT_TRUE(posts.empty()) << "no pending text: a silent failure";

  // The same row still fails; the pending text is the only difference from the walk above, so it
  // alone accounts for the post.
  Msg_Append("@&!*@*@(msg.test.cause)The disk is full.\n");
  calls.clear();
  EXPECT_FALSE(SlaveWalkTable(table_, true, nullptr));
  ASSERT_EQ(1u, posts.size());
  EXPECT_EQ(3, posts[0].severity);
  EXPECT_NE(std::string::npos, posts[0].text.find("The disk is full.")) << posts[0].text;
  EXPECT_NE(std::string::npos, posts[0].text.find("Module \"Two\" initialization failed."))
      << posts[0].text;
}

// A null init counts as success and a null exit is passed over, each independently of the other,
// so a row may take part in only one direction of the walk.
TEST_F(ModuleTableTest, RowsWithoutFunctionsAndMarkersAreSkipped) {
  ModuleTableRow table[] = {
      {"Begin", ModuleMarkerInit, ModuleMarkerExit},
      {"NoInit", nullptr, RowExit<1>},
      {"Two", RowInit<2>, nullptr},
      {"Three", RowInit<3>, RowExit<3>},
      {nullptr, nullptr, nullptr},
  };
  EXPECT_TRUE(SlaveWalkTable(table, true, nullptr));
  EXPECT_EQ(std::vector<std::string>({"init2", "init3"}), calls);
  calls.clear();
  EXPECT_TRUE(SlaveWalkTable(table, false, nullptr));
  EXPECT_EQ(std::vector<std::string>({"exit3", "exit1"}), calls);

  // RowInit<3> fails in the fourth row. Unwinding passes "Two", which has no exit, then reaches
  // "NoInit" and runs exit1, although that row had no init to run.
  failingRow = 3;
  calls.clear();
  EXPECT_FALSE(SlaveWalkTable(table, true, nullptr));
  EXPECT_EQ(std::vector<std::string>({"init2", "init3", "exit1"}), calls)
      << "a skipped row before the failure still has its exit run";
}

TEST_F(ModuleTableTest, ExitWalkWithoutExitsDoesNothing) {
  ModuleTableRow table[] = {
      {"One", RowInit<1>, nullptr},
      {"Two", RowInit<2>, nullptr},
      {nullptr, nullptr, nullptr},
  };
  EXPECT_TRUE(SlaveWalkTable(table, false, nullptr));
  EXPECT_TRUE(calls.empty());
}

TEST_F(ModuleTableTest, AddRowAtFrontAndAtEnd) {
  ModuleTableRow table[MODULE_TABLE_ROOM + 1] = {
      {"A", RowInit<1>, nullptr},
      {"B", RowInit<2>, nullptr},
      {"C", RowInit<3>, nullptr},
      {nullptr, nullptr, nullptr},
  };
  ModuleTable_AddRow(table, MODULE_TABLE_ROOM, true, "Front", RowInit<4>, RowExit<4>);
  ModuleTable_AddRow(table, MODULE_TABLE_ROOM, false, "End", RowInit<5>, nullptr);
  std::vector<std::string> names;
  for (const ModuleTableRow *r = table; r->name != nullptr; r++) {
    names.push_back(r->name);
  }
  EXPECT_EQ(std::vector<std::string>({"Front", "A", "B", "C", "End"}), names);
  EXPECT_TRUE(SlaveWalkTable(table, true, nullptr));
  EXPECT_EQ(std::vector<std::string>({"init4", "init1", "init2", "init3", "init5"}), calls);
}

TEST_F(ModuleTableTest, AddingPastTheRoomIsFatal) {
  // The loop adds at the front, the end and the front again, filling entries 0 to 2. Entry 3 must
  // keep its null name, or walks would run off the array.
  ModuleTableRow table[4] = {};  // room for 3 rows and the end row
  for (int i = 0; i < 3; i++) {
    ModuleTable_AddRow(table, 3, i % 2 == 0, "Row", RowInit<1>, nullptr);
  }
  EXPECT_EQ(nullptr, table[3].name);
  // Both insertion modes are tried, since each must respect the room limit. EXPECT_EXIT runs its
  // statement in a child process, so the full table here is unchanged for the second pass.
  for (bool atFront : {false, true}) {
    EXPECT_EXIT(
        {
          PanicObserve_Start();
          ModuleTable_AddRow(table, 3, atFront, "Extra", RowInit<1>, nullptr);
        },
        ::testing::ExitedWithCode(1), "ASSERT");
  }
}

// Row order is behaviour, not layout: inits run from top to bottom and exits in reverse, so moving
// a row changes what is already up when a module starts.
TEST_F(ModuleTableTest, BaseTablesHoldTheirRowsInOrder) {
  std::vector<std::string> init, powerOn;
  for (const ModuleTableRow *r = ModuleTable_InitTable(); r->name != nullptr; r++) {
    init.push_back(r->name);
  }
  for (const ModuleTableRow *r = ModuleTable_PowerOnTable(); r->name != nullptr; r++) {
    powerOn.push_back(r->name);
  }
  EXPECT_EQ(std::vector<std::string>({"Preference", "Sig", "IOPL", "Drovo", "ORKfer"}), init);
  EXPECT_EQ(std::vector<std::string>({"Mem1", "Mem", "Mem2", "SharedArea1", "SharedArea",
                                      "SharedArea2", "MonitorAction", "Poll", "Channel"}),
            powerOn);
}

void Tick(void *) { calls.push_back("tick"); }

// Both registrations use Tick, so the number of entries tells the outcome: two would mean the exit
// walk removed neither, none that it removed both. Poll is set up and shut down by hand because no
// init walk runs here.
TEST_F(ModuleTableTest, PowerOnExitWalkRemovesFlaggedPollRegistrations) {
  Poll_Setup(0);
  Poll_AddRealTimer(Tick, nullptr, 0, false, nullptr);
  Poll_AddCallback(POLL_CS_MAIN, 0, Tick, nullptr, POLL_MAIN_LOOP, 0, nullptr);
  EXPECT_TRUE(ModuleTable_WalkPowerOn(false));
  Poll_Run(false, nullptr, 0, 0);
  EXPECT_EQ(std::vector<std::string>({"tick"}), calls) << "only the unflagged callback runs";
  Poll_Exit();
}

// Walks with a progress name report to the group's main process; without a
// connected peer there is nowhere to report to.
TEST_F(ModuleTableTest, ProgressReportsWithoutAPeerAreFatal) {
  EXPECT_EXIT(
      {
        PanicObserve_Start();
        ModuleTable_WalkPowerOn(true);
      },
      ::testing::ExitedWithCode(1), "BarrierFirst.*NOT_IMPLEMENTED");
}

}  // namespace

namespace {

// Returns the first row whose name matches exactly, or nullptr when the end row is reached, so
// callers must check before dereferencing.
const ModuleTableRow *RowNamed(const ModuleTableRow *table, const char *name) {
  for (const ModuleTableRow *r = table; r->name != nullptr; r++) {
    if (strcmp(r->name, name) == 0) return r;
  }
  return nullptr;
}

// Compares function pointers without calling them, so no module is started and the fixture isn't
// needed.
TEST(ModuleTableRows, VirtualMachineModulesHaveTheirFunctions) {
  const ModuleTableRow *iopl = RowNamed(ModuleTable_InitTable(), "IOPL");
  const ModuleTableRow *drovo = RowNamed(ModuleTable_InitTable(), "Drovo");
  const ModuleTableRow *mem = RowNamed(ModuleTable_PowerOnTable(), "Mem");
  const ModuleTableRow *action = RowNamed(ModuleTable_PowerOnTable(), "MonitorAction");
  // Has to be a fatal assertion: the lines below dereference all four pointers, and a renamed row
  // would otherwise crash the test.
  ASSERT_TRUE(iopl && drovo && mem && action);
  EXPECT_EQ(iopl->init, IOPL_Start);
  EXPECT_EQ(iopl->exit, nullptr);
  EXPECT_EQ(drovo->init, Drovo_Start);
  EXPECT_EQ(drovo->exit, Drovo_Stop);
  EXPECT_EQ(mem->init, MappedMem_Start);
  EXPECT_EQ(mem->exit, MappedMem_Stop);
  EXPECT_EQ(action->init, MonitorAction_Attach);
  EXPECT_EQ(action->exit, MonitorAction_Detach);
}

}  // namespace
