#include "runtime/channel.h"

#include <cstdlib>
#include <vector>

#include "misc/fatal.h"
#include "misc/str.h"
#include "runtime/ipcseam.h"
#include "runtime/log.h"
#include "runtime/sharedarea.h"
#include "runtime/vthread.h"

namespace {

constexpr int kMsgChannelAllocSig = 671;
// Status bit of the channel's monitor action, and the queue's fields that a
// mark touches (offsets from the queue's start).
constexpr uint32_t kChannelActionBit = 18;
constexpr size_t kQueueStatus = 0;
constexpr size_t kQueuePending = 4;
// Monitor-action queues exist for this many processors.
constexpr int kActionQueues = 8;

std::vector<ChannelEntry> gChannels;
uint32_t *gSignals = nullptr;

void ChannelFreeTable() {
  for (ChannelEntry &e : gChannels) {
    free(e.name);
  }
  gChannels.clear();
}

// The monitor-action queues are not part of this tree yet; until they are,
// the channel marks its action in the processor queue's status word and
// pending byte itself, which is what a processor checks to find it.
void ChannelMarkAction(int vcpu) {
  uint8_t *queue = SharedArea_VcpuActionQueue(vcpu);
  __atomic_fetch_or(reinterpret_cast<uint32_t *>(queue + kQueueStatus), 1u << kChannelActionBit,
                    __ATOMIC_SEQ_CST);
  __atomic_store_n(queue + kQueuePending, static_cast<uint8_t>(1), __ATOMIC_SEQ_CST);
}

}  // namespace

bool Channel_Start() {
  ChannelFreeTable();
  void *block = SharedArea_Alloc("Sig", static_cast<int32_t>(CHANNEL_AREA_WORDS * 4));
  if (block == nullptr) {
    // The main process's answer is outside input: a missing or refused block
    // fails the module instead of ending the process.
    Log_Warn("Channel: no signal area.\n");
    return false;
  }
  gSignals = static_cast<uint32_t *>(block);
  return true;
}

void Channel_Stop() {
  ChannelFreeTable();
  gSignals = nullptr;
}

uint32_t *Channel_SignalArea() { return gSignals; }

int ChannelAdd(const char *name) {
  gChannels.push_back(ChannelEntry{UTIL_SAFE_STRDUP(name), -1, 0});
  return static_cast<int>(gChannels.size()) - 1;
}

const ChannelEntry *ChannelGet(int channel) {
  if (channel < 0 || channel >= static_cast<int>(gChannels.size())) {
    return nullptr;
  }
  return &gChannels[static_cast<size_t>(channel)];
}

bool Channel_AllocSignals(int channel, int32_t count) {
  ASSERT(channel >= 0 && channel < static_cast<int>(gChannels.size()) && count >= 0);
  int32_t first = -1;
  IPCSendStatus status = ORKfer_Send(kMsgChannelAllocSig, nullptr,
                                     static_cast<int32_t>(static_cast<uint16_t>(channel)), count,
                                     &first);
  if (status != IPC_SEND_REPLIED || first == -1) {
    return false;
  }
  // The first number comes from another process; every signal of the range
  // must be one of the area's before Channel_Raise sets its bit.
  if (first < 0 || static_cast<int64_t>(first) + count > CHANNEL_SIGNALS) {
    Log_Warn("Channel: refusing %d signals from %d for channel %d (signals are 0..%d).\n",
             count, first, channel, CHANNEL_SIGNALS - 1);
    return false;
  }
  ChannelEntry &e = gChannels[static_cast<size_t>(channel)];
  e.firstSignal = first;
  e.count = count;
  return true;
}

int Channel_CurrentVcpu() {
  VThreadID id = VThread_CurID();
  if (id >= VTHREAD_FIRST_FREE_ID && id < VTHREAD_FIRST_FREE_ID + kActionQueues) {
    return id - VTHREAD_FIRST_FREE_ID;
  }
  return 0;
}

void Channel_Raise(int channel, int n) {
  ASSERT(gSignals != nullptr);
  const ChannelEntry *e = ChannelGet(channel);
  ASSERT(e != nullptr && e->firstSignal >= 0);
  int s = e->firstSignal + n;
  ASSERT(s >= 0 && s < CHANNEL_SIGNALS);
  // Several processes raise signals at once: locked ORs only.
  __atomic_fetch_or(&gSignals[s / 32 + 1], 1u << (s % 32), __ATOMIC_SEQ_CST);
  __atomic_fetch_or(&gSignals[0], 1u << (s / 32), __ATOMIC_SEQ_CST);
  ChannelMarkAction(Channel_CurrentVcpu());
}

void Channel_Unsupported() { NOT_IMPLEMENTED(); }
