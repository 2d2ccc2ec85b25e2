/*
 * Checks a small table of integer variables: storing a value, registering callbacks on one
 * variable, and applying a value that a peer sends. The fixture tests register Record, which
 * appends each call to the shared list gCalls; the fixture empties that list before a test and
 * frees the callbacks after it. Stored values outlive the callbacks, so each fixture test sets the
 * variables it registers on. The fatal cases run in a child process, because the call under test
 * ends its process with status 1.
 */
#include "runtime/appstate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "runtime/panic.h"
#include "support/panic_observe.h"

namespace {

struct Call {
  int tag;
  int index;
  int32_t oldValue;
  int32_t newValue;
  bool operator==(const Call &o) const {
    return tag == o.tag && index == o.index && oldValue == o.oldValue && newValue == o.newValue;
  }
};

std::vector<Call> gCalls;

// The client data is the tag number itself carried in a pointer, so it is cast back and never
// dereferenced.
void Record(int index, int32_t oldValue, int32_t newValue, void *clientData) {
  gCalls.push_back({static_cast<int>(reinterpret_cast<intptr_t>(clientData)), index, oldValue,
                    newValue});
}

void *Tag(int tag) { return reinterpret_cast<void *>(static_cast<intptr_t>(tag)); }

class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override { gCalls.clear(); }
  void TearDown() override { AppState_FreeCallbacks(); }
};

TEST_F(AppStateTest, RegisteredCallbackRunsAtOnceWithTheKnownValue) {
  AppState_SetValue(1, 5);
  AppState_RegisterCallback(1, 0, Record, Tag(1));
  // The old value 0 is the one passed at registration, the new value 5 is the one in the table.
  EXPECT_EQ(gCalls, (std::vector<Call>{{1, 1, 0, 5}}));
}

TEST_F(AppStateTest, SetValueCallsNewestFirstAndOnlyThatVariable) {
  AppState_SetValue(2, 1);
  AppState_SetValue(3, 1);
  AppState_RegisterCallback(2, 0, Record, Tag(1));
  AppState_RegisterCallback(2, 0, Record, Tag(2));
  AppState_RegisterCallback(3, 0, Record, Tag(3));
  // Registering has already run Record three times; clearing leaves just the calls that SetValue
  // makes.
  gCalls.clear();

  AppState_SetValue(2, 7);
  EXPECT_EQ(gCalls, (std::vector<Call>{{2, 2, 1, 7}, {1, 2, 1, 7}}));
}

TEST_F(AppStateTest, SameValueStillCallsEveryCallback) {
  AppState_SetValue(0, 4);
  AppState_RegisterCallback(0, 0, Record, Tag(1));
  gCalls.clear();
  AppState_SetValue(0, 4);
  EXPECT_EQ(gCalls, (std::vector<Call>{{1, 0, 4, 4}}));
}

TEST_F(AppStateTest, AfterFreeCallbacksSetValueStoresAndCallsNothing) {
  AppState_SetValue(0, 4);
  AppState_RegisterCallback(0, 0, Record, Tag(1));
  AppState_FreeCallbacks();
  gCalls.clear();

  AppState_SetValue(0, 9);
  EXPECT_TRUE(gCalls.empty());
  // The value was stored: a new registration sees it without asking the peer.
  AppState_RegisterCallback(0, 3, Record, Tag(2));
  // Old value 3 comes from the registration and 9 from the table.
  EXPECT_EQ(gCalls, (std::vector<Call>{{2, 0, 3, 9}}));
}

TEST_F(AppStateTest, PeerIndexOutsideTheTableIsLoggedAndIgnored) {
  LogCapture log;
  AppState_SetValueFromPeer(4, 1);
  AppState_SetValueFromPeer(-1, 1);
  // The tests use indices 0 to 3 as valid, so 4 and -1 are the nearest ones on either side.
  EXPECT_EQ(log.Count("unknown variable"), 2u);
  // A valid one from the peer goes through.
  AppState_SetValue(1, 2);
  AppState_RegisterCallback(1, 0, Record, Tag(1));
  gCalls.clear();
  AppState_SetValueFromPeer(1, 3);
  EXPECT_EQ(gCalls, (std::vector<Call>{{1, 1, 2, 3}}));
}

TEST(AppStateFatal, LocalIndexOutsideTheTableIsFatal) {
  ChildRun run = RunInChild([] {
    PanicObserve_Start();
    Panic_SetPostReport(false);
    AppState_SetValue(4, 1);
  });
  EXPECT_TRUE(run.Exited(1)) << run.status;
  // A reverse search from position 0 can match only at position 0, so this is a prefix test.
  EXPECT_EQ(run.err.rfind("ASSERT ", 0), 0u) << run.err;
}

TEST(AppStateFatal, UnknownValueWithoutPeerCannotBeAsked) {
  ChildRun run = RunInChild([] {
    PanicObserve_Start();
    Panic_SetPostReport(false);
    AppState_RegisterCallback(0, 0, Record, nullptr);
  });
  EXPECT_TRUE(run.Exited(1)) << run.status;
  // Registration has to report a current value; with none stored it must ask the peer, and having
  // none to ask ends the process.
  EXPECT_NE(run.err.find("LOG|Cannot find a thread of type 1 for msg 'AppState_QueryState'"),
            std::string::npos)
      << run.err;
}

}  // namespace
