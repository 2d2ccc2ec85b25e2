// Monitor-action queues in the group area: the ring and its overflow into
// this process's list, status bits, waking a sleeping VCPU, the monitor
// notification through the stand-in device, refusing VCPU numbers outside
// 0..7, and the prohibited-add dump ending in its fatal error.
#include "runtime/monaction.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "runtime/drovo.h"
#include "runtime/drovodev.h"
#include "runtime/groupareaseam.h"
#include "runtime/vthread.h"
#include "support/log_capture.h"
#include "support/panic_observe.h"

namespace {

// Sets every data byte to `fill`, so that a test can recognise a record by its payload after it
// has moved between the ring and the overflow list.
MonitorActionRecord Record(int action, uint8_t fill = 0) {
  MonitorActionRecord r;
  r.action = action;
  memset(r.data, fill, sizeof r.data);
  return r;
}

class MonitorActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MX_Start());
    ASSERT_TRUE(MonitorAction_Create());
    // The value 255 written to each monitor word keeps adds from calling the device; the
    // notification test writes 0 to one word to get a call. Ring, head and count are not touched
    // here, so the tests rely on the create call above for empty rings.
    for (int v = 0; v < MON_ACTION_MAX_VCPUS; v++) {
      MonitorActionQueue *q = MonitorAction_Queue(v);
      q->status = 0;
      q->pending = 0;
      q->prohibit = 0;
      *GroupArea_VcpuMonitorWord(v) = 255;
    }
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the queues go first, while the layer started by MX_Start is still
    // up.
    MonitorAction_Destroy();
    MX_Stop();
  }
};

TEST_F(MonitorActionTest, QueuesLieInTheVcpuPages) {
  for (int v = 0; v < MON_ACTION_MAX_VCPUS; v++) {
    // The offset is pinned as a plain number, so a change to the page layout that moves the queue
    // fails here.
    EXPECT_EQ(static_cast<void *>(MonitorAction_Queue(v)),
              static_cast<uint8_t *>(GroupArea_VcpuPage(v)) + 732);
  }
  EXPECT_EQ(MonitorAction_Queue(8), nullptr);
  EXPECT_EQ(MonitorAction_Queue(-1), nullptr);
}

TEST_F(MonitorActionTest, StatusBitsOfActions) {
  // Bit 10 is shared: actions 0, 6 and 62 all map to it, so that bit alone does not tell which of
  // them was added.
  const struct {
    int action;
    int bit;
  } cases[] = {{41, 18}, {6, 10}, {50, 0}, {1, 4}, {61, 23}, {0, 10}, {62, 10}};
  for (auto c : cases) EXPECT_EQ(MonitorAction_BitOf(c.action), c.bit) << c.action;

  MonitorActionRecord r = Record(41);
  EXPECT_TRUE(MonitorAction_Add(&r, 2));
  EXPECT_TRUE(MonitorAction_IsFlagged(41, 2));
  EXPECT_EQ(MonitorAction_Queue(2)->status, 1u << 18);
  EXPECT_EQ(MonitorAction_Queue(2)->pending, 1);
  EXPECT_FALSE(MonitorAction_IsFlagged(41, 1));
  MonitorActionRecord six = Record(6);
  // Mask 0x5 has bits 0 and 2 set, so the record goes to VCPUs 0 and 2. VCPU 2 already holds bit
  // 18 and must keep it: status bits accumulate.
  MonitorAction_AddToSet(&six, 0x5);
  EXPECT_EQ(MonitorAction_Queue(0)->status, 1u << 10);
  EXPECT_EQ(MonitorAction_Queue(2)->status, (1u << 18) | (1u << 10));
  EXPECT_TRUE(MonitorAction_IsFlaggedHere(6));
}

TEST_F(MonitorActionTest, FullRingOverflowsAndRefillMovesRecordsBack) {
  for (int i = 0; i < MON_ACTION_RING; i++) {
    MonitorActionRecord r = Record(7, static_cast<uint8_t>(i));
    ASSERT_TRUE(MonitorAction_Add(&r, 0));
  }
  MonitorActionQueue *q = MonitorAction_Queue(0);
  EXPECT_EQ(q->count, 32u);
  MonitorActionRecord extra = Record(8, 0xAB);
  // The 33rd record finds all 32 slots taken. Add still reports success, because the record is
  // kept in the overflow list.
  EXPECT_TRUE(MonitorAction_Add(&extra, 0));
  EXPECT_EQ(MonitorActionOverflowLength(0), 1u);

  // The VCPU consumes its first two entries, then refills from its thread.
  q->ring[0].action = MON_ACTION_FREE;
  q->ring[1].action = MON_ACTION_FREE;
  // With head 2 and count 30, the next free slot is (2 + 30) % 32 = 0, so a refill has to wrap
  // around and write slots 0 and 1.
  q->head = 2;
  q->count = 30;
  // Still behind an overflow: a new record queues after it, not in the ring.
  MonitorActionRecord later = Record(9);
  EXPECT_TRUE(MonitorAction_Add(&later, 0));
  EXPECT_EQ(MonitorActionOverflowLength(0), 2u);
  // The key is set in a separate thread so that the test's own thread keeps its identity. Joining
  // first means the checks below see the finished refill.
  std::thread([] {
    VThreadSetKey(4);
    MonitorAction_Refill(0);
  }).join();
  EXPECT_EQ(MonitorActionOverflowLength(0), 0u);
  EXPECT_EQ(q->count, 32u);
  // Oldest first: 8 overflowed before 9, so it takes the earlier slot. The 0xAB byte shows that
  // the data moved along with the action number.
  EXPECT_EQ(q->ring[0].action, 8);
  EXPECT_EQ(q->ring[0].data[0], 0xAB);
  EXPECT_EQ(q->ring[1].action, 9);
  EXPECT_NE(q->status & (1u << 10), 0u);
}

TEST_F(MonitorActionTest, AddingWakesAWaitingVcpu) {
  MonitorActionQueue *q = MonitorAction_Queue(1);
  q->waiting = 1;
  MonitorActionRecord r = Record(2);
  MonitorAction_Add(&r, 1);
  // The successful try-wait also uses up the post, so the second try-wait below can succeed only
  // if the add with `waiting` at 0 had posted again.
  EXPECT_TRUE(MX_SemTryWait(&q->sem));
  q->waiting = 0;
  MonitorAction_Add(&r, 1);
  EXPECT_FALSE(MX_SemTryWait(&q->sem));
}

TEST_F(MonitorActionTest, MonitorIsNotifiedOnlyWhenItsWordIsSet) {
  DrovoStandIn device;
  DrovoDev_SetStandIn(&device);
  ASSERT_TRUE(Drovo_OpenPair());
  // Opening the pair may itself reach the device, so later checks count from here and not from
  // zero.
  size_t before = device.calls.size();
  MonitorAction_Flag(1, 0);
  EXPECT_TRUE(MonitorAction_IsFlagged(1, 0));
  EXPECT_EQ(MonitorAction_Queue(0)->status, 1u << 4);
  EXPECT_EQ(device.calls.size(), before);
  *GroupArea_VcpuMonitorWord(3) = 0;
  // A monitor word of 0 is not enough by itself: action 32 on VCPU 3 causes one call, action 6 on
  // the same VCPU causes none.
  MonitorActionRecord r = Record(32);
  MonitorAction_Add(&r, 3);
  MonitorActionRecord quiet = Record(6);
  MonitorAction_Add(&quiet, 3);
  ASSERT_EQ(device.calls.size(), before + 1);
  EXPECT_EQ(device.calls.back().first, 2039u);
  Drovo_ClosePair();
  DrovoDev_SetStandIn(nullptr);
}

TEST_F(MonitorActionTest, VcpuNumbersOutsideTheQueuesAreRefused) {
  LogCapture log;
  MonitorActionRecord r = Record(1);
  EXPECT_FALSE(MonitorAction_Add(&r, 8));
  EXPECT_FALSE(MonitorAction_Add(&r, -1));
  // Flag and AppendOverflow return nothing here, so their refusals show only in the log. The five
  // logged numbers are 8, -1, 100, 8 and 9.
  MonitorAction_Flag(1, 100);
  EXPECT_FALSE(MonitorAction_IsFlagged(1, 8));
  MonitorAction_AppendOverflow(&r, 9);
  EXPECT_EQ(log.Count("refused"), 5u);
  // A set only reaches the eight queues there are.
  MonitorAction_FlagSet(1, 0xFFFFFF00u);
  // The mask 0xFFFFFF00 has only bits 8 to 31 set, so no queue is touched. Zero status also shows
  // that the refused calls above left no mark.
  for (int v = 0; v < MON_ACTION_MAX_VCPUS; v++) EXPECT_EQ(MonitorAction_Queue(v)->status, 0u);
}

TEST_F(MonitorActionTest, AddingWhileProhibitedDumpsAndDies) {
  EXPECT_TRUE(MonitorAction_Allowed());
  MonitorActionRecord r = Record(5, 0x1);
  // Added before the prohibition so that the dump has something to print: slot 0 holds action 5,
  // whose status bit 8 gives 0x100.
  MonitorAction_Add(&r, 0);
  MonitorAction_Prohibit(true);
  EXPECT_FALSE(MonitorAction_Allowed());
  // The fatal error ends the process it happens in, so the add runs in a child and the parent
  // reads the child's exit status and error output.
  ChildRun run = RunInChild([&] {
    PanicObserve_Start();
    MonitorAction_Add(&r, 0);
  });
  EXPECT_TRUE(run.Exited(1)) << run.err;
  EXPECT_NE(run.err.find("VCPU 0: actionStatus = 0x100"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("VCPU 0: Q[0] has 5, Data: "), std::string::npos);
  EXPECT_NE(run.err.find("Action added when prohibited (10871)"), std::string::npos);
  MonitorAction_Prohibit(false);
  EXPECT_TRUE(MonitorAction_Allowed());
}

}  // namespace
