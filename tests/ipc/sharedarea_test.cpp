// The shared area and the channel against a raw peer playing the group's
// main process: where it puts the named blocks and which signals it hands
// out, including answers that would reach outside the area.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "ipc/msgtable.h"
#include "ipc_fixture.h"
#include "ipcwire.h"
#include "runtime/channel.h"
#include "runtime/ipcseam.h"
#include "runtime/mappedmem.h"
#include "runtime/moduletable.h"
#include "runtime/monaction.h"
#include "runtime/sharedarea.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace {

using ipcwire::Frame;
using ipcwire::Value;

class SharedAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORKfer_SetHandler(414, 0, [](IPCCall &c) { BarrierDone(c.Int(0)); });
    link = process.Connect("ORK", 1, 0x10000);
    ServeMappedMemory();
    ASSERT_TRUE(MappedMem_Start());
    ASSERT_TRUE(SharedArea_Map());
    MonitorAction_Attach();
  }
  void TearDown() override {
    Channel_Stop();
    MonitorAction_Detach();
    SharedArea_Unmap();
    MappedMem_Stop();
  }
  // The peer owns the backing file: it names it and puts the area at its start.
  void ServeMappedMemory() {
    backing = tmp.Write("ram0", std::string(SHARED_AREA_SIZE, '\0'));
    link->peer->SetAnswer(190, [this](const Frame &) {
      return ReplyOf(190, {Value::Str(backing), Value::Int(0)});
    });
    link->peer->SetAnswer(191, [](const Frame &) { return ReplyOf(191, {Value::Int(0)}); });
  }
  // The peer answers SharedAreaAllocIPC with offset and records the request.
  void PlaceBlocksAt(int32_t offset) {
    link->peer->SetAnswer(500, [this, offset](const Frame &f) {
      std::vector<Value> v;
      EXPECT_TRUE(ipcwire::Decode(">s>d", f.payload, &v));
      asked = *v[0].s + ":" + std::to_string(v[1].i);
      return ReplyOf(500, {Value::Int(offset)});
    });
  }
  void FirstSignalAt(int32_t first) {
    link->peer->SetAnswer(671, [this, first](const Frame &f) {
      std::vector<Value> v;
      EXPECT_TRUE(ipcwire::Decode(">d>d", f.payload, &v));
      asked = std::to_string(v[0].i) + ":" + std::to_string(v[1].i);
      return ReplyOf(671, {Value::Int(first)});
    });
  }
  TempDir tmp;
  std::string backing;
  IPCProcess process;
  IPCLink *link = nullptr;
  std::string asked;
};

TEST_F(SharedAreaTest, LayoutOfTheProcessorPages) {
  uint8_t *base = SharedArea_Base();
  EXPECT_EQ(SharedArea_VcpuPage(0), base + 4096);
  EXPECT_EQ(SharedArea_VcpuPage(3), base + 4 * 4096);
  EXPECT_EQ(SharedArea_VcpuActionQueue(1), base + 2 * 4096 + 732);
  // The last processor page ends where the area does.
  EXPECT_EQ(SharedArea_VcpuPage(SHARED_AREA_MAX_VCPUS - 1) + 4096, base + SHARED_AREA_SIZE);
}

TEST_F(SharedAreaTest, BlockLiesWhereTheMainProcessSays) {
  PlaceBlocksAt(0x1000);
  EXPECT_EQ(SharedArea_Alloc("Stats", 64), SharedArea_Base() + 0x1000);
  EXPECT_EQ(asked, "Stats:64");
  PlaceBlocksAt(static_cast<int32_t>(SHARED_AREA_SIZE) - 64);
  EXPECT_EQ(SharedArea_Alloc("Tail", 64), SharedArea_Base() + SHARED_AREA_SIZE - 64);
}

TEST_F(SharedAreaTest, OffsetsOutsideTheAreaAreRefusedAndTheLinkStays) {
  struct Case {
    int32_t offset;
    int32_t size;
  };
  const int32_t end = static_cast<int32_t>(SHARED_AREA_SIZE);
  for (Case c : {Case{-1, 8}, Case{INT_MIN, 8}, Case{end, 0 + 1}, Case{end - 131, 132},
                 Case{INT_MAX, 132}}) {
    SCOPED_TRACE(c.offset);
    PlaceBlocksAt(c.offset);
    EXPECT_EQ(SharedArea_Alloc("Sig", c.size), nullptr);
  }
  EXPECT_FALSE(link->disconnected);
  PlaceBlocksAt(64);
  EXPECT_NE(SharedArea_Alloc("Sig", 132), nullptr);
}

TEST_F(SharedAreaTest, NoBlockWithoutAWellFormedAnswer) {
  link->peer->SetAnswer(500, [](const Frame &) { return std::string("\x01", 1); });
  EXPECT_EQ(SharedArea_Alloc("Sig", 132), nullptr);
  EXPECT_TRUE(link->disconnected);
}

TEST_F(SharedAreaTest, ChannelRaisesItsSignalsInTheSigBlock) {
  PlaceBlocksAt(256);
  ASSERT_TRUE(Channel_Start());
  EXPECT_EQ(asked, "Sig:132");
  uint32_t *sig = Channel_SignalArea();
  ASSERT_EQ(reinterpret_cast<uint8_t *>(sig), SharedArea_Base() + 256);
  int ch = ChannelAdd("net");
  FirstSignalAt(30);
  ASSERT_TRUE(Channel_AllocSignals(ch, 8));
  EXPECT_EQ(asked, "0:8");
  EXPECT_EQ(ChannelGet(ch)->firstSignal, 30);
  Channel_Raise(ch, 3);  // signal 33
  EXPECT_EQ(sig[2], 1u << 1);
  EXPECT_EQ(sig[0], 1u << 1);
  Channel_Raise(ch, 0);  // signal 30 adds to word 1
  EXPECT_EQ(sig[1], 1u << 30);
  EXPECT_EQ(sig[0], (1u << 1) | 1u);
  // The calling thread is no processor thread: processor 0's queue is told.
  uint8_t *queue = SharedArea_VcpuActionQueue(0);
  EXPECT_EQ(*reinterpret_cast<uint32_t *>(queue), 1u << 18);
  EXPECT_EQ(queue[4], 1);
  EXPECT_EQ(*reinterpret_cast<uint32_t *>(SharedArea_VcpuActionQueue(1)), 0u);
}

TEST_F(SharedAreaTest, SignalRangesOutsideTheAreaAreRefused) {
  PlaceBlocksAt(0);
  ASSERT_TRUE(Channel_Start());
  int ch = ChannelAdd("x");
  struct Case {
    int32_t first;
    int32_t count;
    bool ok;
  };
  for (Case c : {Case{-1, 4, false}, Case{-2, 4, false}, Case{1020, 4, true},
                 Case{1021, 4, false}, Case{1024, 1, false}, Case{INT_MAX, 2, false},
                 Case{0, 1024, true}}) {
    SCOPED_TRACE(c.first);
    FirstSignalAt(c.first);
    EXPECT_EQ(Channel_AllocSignals(ch, c.count), c.ok);
  }
  // A refused answer leaves the last good range in place.
  EXPECT_EQ(ChannelGet(ch)->firstSignal, 0);
  EXPECT_FALSE(link->disconnected);
}

TEST_F(SharedAreaTest, ChannelModuleFailsOnARefusedBlock) {
  PlaceBlocksAt(static_cast<int32_t>(SHARED_AREA_SIZE) - 100);
  EXPECT_FALSE(Channel_Start());
  EXPECT_EQ(Channel_SignalArea(), nullptr);
}

// The area mapped through mapped memory is the peer's backing file: what this
// process writes there, the main process sees.
TEST_F(SharedAreaTest, AreaIsTheMainProcessBackingFile) {
  memcpy(SharedArea_VcpuPage(0), "vcpu0", 5);
  EXPECT_EQ(ReadFileBytes(backing).substr(4096, 5), "vcpu0");
  // While mapped, the area serves the group's blocks and pages.
  EXPECT_EQ(GroupArea_VcpuActionQueue(2), SharedArea_VcpuActionQueue(2));
  PlaceBlocksAt(0x2000);
  EXPECT_EQ(GroupArea_Alloc("MXState", 64), SharedArea_Base() + 0x2000);
  EXPECT_EQ(asked, "MXState:64");
}

// A post queues action 32 with its two words and payload for the calling
// thread's processor; a payload the record cannot hold is refused.
TEST_F(SharedAreaTest, PostedActionsGoThroughTheProcessorQueue) {
  MonitorActionQueue *q = MonitorAction_Queue(0);
  ASSERT_EQ(reinterpret_cast<uint8_t *>(q), SharedArea_VcpuActionQueue(0));
  for (MonitorActionRecord &r : q->ring) r.action = MON_ACTION_FREE;
  *reinterpret_cast<uint32_t *>(SharedArea_VcpuPage(0) + SHARED_AREA_MONITOR_WORD) = 255;
  const uint8_t payload[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_TRUE(Channel_PostAction(0x1234, 0xBEEF, payload, sizeof payload));
  ASSERT_EQ(q->count, 1u);
  const MonitorActionRecord &r = q->ring[q->head];
  EXPECT_EQ(r.action, 32);
  uint16_t a = 0, b = 0;
  memcpy(&a, r.data, 2);
  memcpy(&b, r.data + 2, 2);
  EXPECT_EQ(a, 0x1234);
  EXPECT_EQ(b, 0xBEEF);
  EXPECT_EQ(memcmp(r.data + 4, payload, sizeof payload), 0);
  EXPECT_TRUE(MonitorAction_IsFlagged(32, 0));

  LogCapture log;
  const uint8_t tooLong[17] = {};
  EXPECT_FALSE(Channel_PostAction(1, 2, tooLong, sizeof tooLong));
  EXPECT_EQ(q->count, 1u);
}

// The PowerOn walk reports each checkpoint and maps the area before the
// channel takes its block.
TEST_F(SharedAreaTest, PowerOnWalkBringsUpAreaAndChannel) {
  MonitorAction_Detach();
  SharedArea_Unmap();
  MappedMem_Stop();
  std::vector<std::string> steps;
  for (int n : {410, 411, 412}) {
    link->peer->SetAnswer(n, [this, n, &steps](const Frame &f) {
      std::vector<Value> v;
      ipcwire::Decode(n == 412 ? ">s>s>d" : ">s>d", f.payload, &v);
      steps.push_back(std::to_string(n) + (n == 412 ? " " + *v[1].s : ""));
      link->peer->SendMessage(414, ArgsOf(414, {Value::Int(1)}));
      return std::optional<std::string>();
    });
  }
  PlaceBlocksAt(128);
  ASSERT_TRUE(ModuleTable_WalkPowerOn(true));
  EXPECT_EQ(reinterpret_cast<uint8_t *>(Channel_SignalArea()), SharedArea_Base() + 128);
  EXPECT_EQ(steps, (std::vector<std::string>{"410", "412 Mem1", "412 Mem2", "412 SharedArea1",
                                             "412 SharedArea2", "412 SlaveEnd", "411"}));
  ASSERT_TRUE(ModuleTable_WalkPowerOn(false));
  EXPECT_EQ(Channel_SignalArea(), nullptr);
  EXPECT_EQ(SharedArea_Base(), nullptr);
}

}  // namespace
