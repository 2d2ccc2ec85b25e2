/*
 * Gives channels their ranges of signal bits and raises those bits in a bitmap shared between
 * processes. The order of calls matters: Channel_Start takes the shared block, ChannelAdd gives a
 * channel its number, Channel_AllocSignals asks another process for its range, and only then can
 * Channel_Raise pass its assertions. Posting data is a separate route that fills a monitor-action
 * record and needs neither the table nor the block.
 */
#include "runtime/channel.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "misc/fatal.h"
#include "misc/str.h"
#include "runtime/ipcseam.h"
#include "runtime/log.h"
#include "runtime/monaction.h"
#include "runtime/sharedarea.h"

namespace {

constexpr int kMsgChannelAllocSig = 671;
// The two 16-bit words take 4 bytes and the payload up to 16, so the copies in Channel_PostAction
// stay within 20 bytes.
static_assert(CHANNEL_POST_MAX + 2 * sizeof(uint16_t) == MON_ACTION_DATA,
              "a post fills the action record's data");

std::vector<ChannelEntry> gChannels;
uint32_t *gSignals = nullptr;

void ChannelFreeTable() {
  for (ChannelEntry &e : gChannels) {
    free(e.name);
  }
  gChannels.clear();
}

}  // namespace

bool Channel_Start() {
  // Channel numbers are indexes into this table, so those given out before a restart no longer
  // hold.
  ChannelFreeTable();
  // 33 words of 4 bytes, 132 bytes in all.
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
  // Only the pointer is dropped, not the shared block; a later Channel_Raise then stops at its
  // assertion.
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
  // Points into the vector, so a later ChannelAdd may move the entries and leave this pointer
  // dangling. Look the channel up again instead of keeping it.
  return &gChannels[static_cast<size_t>(channel)];
}

bool Channel_AllocSignals(int channel, int32_t count) {
  ASSERT(channel >= 0 && channel < static_cast<int>(gChannels.size()) && count >= 0);
  // Stays -1 when no number comes back, which the test below treats like a refusal. The entry is
  // written only after all checks, so a failed call leaves an earlier range as it was.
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

void Channel_Raise(int channel, int n) {
  ASSERT(gSignals != nullptr);
  const ChannelEntry *e = ChannelGet(channel);
  ASSERT(e != nullptr && e->firstSignal >= 0);
  int s = e->firstSignal + n;
  ASSERT(s >= 0 && s < CHANNEL_SIGNALS);
  // Several processes raise signals at once: locked ORs only.
  __atomic_fetch_or(&gSignals[s / 32 + 1], 1u << (s % 32), __ATOMIC_SEQ_CST);
  // Signal 70 sets bit 6 of word 3 (70 / 32 + 1) and then summary bit 2. The summary follows the
  // signal bit, and the action flag follows both, so whoever sees the later mark finds the earlier
  // one already set.
  __atomic_fetch_or(&gSignals[0], 1u << (s / 32), __ATOMIC_SEQ_CST);
  MonitorAction_Flag(CHANNEL_MONITOR_ACTION, MonitorActionCurrentVcpu());
}

bool Channel_PostAction(uint16_t a, uint16_t b, const void *data, size_t length) {
  // A null pointer is accepted with length 0; the record then carries just the two words.
  if (length > CHANNEL_POST_MAX || (length != 0 && data == nullptr)) {
    Log_Warn("Channel: refusing to post %zu bytes (at most %zu).\n", length, CHANNEL_POST_MAX);
    return false;
  }
  // Zeroed first, so a payload shorter than 16 bytes is followed by zeros and not by stale stack
  // contents.
  MonitorActionRecord record = {};
  record.action = CHANNEL_POST_ACTION;
  memcpy(record.data, &a, sizeof a);
  memcpy(record.data + sizeof a, &b, sizeof b);
  if (length != 0) memcpy(record.data + sizeof a + sizeof b, data, length);
  // The queue's own lock orders this against every other adder.
  MonitorAction_AddHere(&record);
  return true;
}

void Channel_Unsupported() { NOT_IMPLEMENTED(); }
