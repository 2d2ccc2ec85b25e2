// Channel owns the signal area of a virtual machine's process group: 1024
// signal bits in the "Sig" block of the shared area, with one summary bit
// per word of 32, which any process raises and a virtual processor collects.
// It is the "Channel" row of the PowerOn module table. It keeps the table of
// channels and their first signal numbers, which the group's main process
// hands out; a number that would fall outside the 1024 signals is refused.
// It never reads the bitmap: collecting signals is the processor's business;
// it never touches a monitor-action queue but through MonitorAction.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int CHANNEL_SIGNALS = 1024;
// The signal area: a summary word, then 32 words of signal bits.
constexpr int CHANNEL_AREA_WORDS = 1 + CHANNEL_SIGNALS / 32;
// The monitor action that tells a processor its signals changed.
constexpr int CHANNEL_MONITOR_ACTION = 41;

// The row's init: empties the table and takes the "Sig" block of the shared
// area; false (logged) when the main process gave no usable block.
bool Channel_Start();
// The row's exit: frees the table and forgets the signal area.
void Channel_Stop();
// Asks the main process for count signals for channel (message
// Channel_AllocSigIPC) and keeps the first; true unless it refused (-1), gave
// no answer, or gave a range outside the 1024 signals.
bool Channel_AllocSignals(int channel, int32_t count);
// Raises signal n of channel: its bit and its word's summary bit, atomically,
// then flags the monitor action for the calling thread's processor.
void Channel_Raise(int channel, int n);
// Largest payload Channel_PostAction carries: the action record's data less
// the two 16-bit words in front.
constexpr size_t CHANNEL_POST_MAX = 16;
// The monitor action a post queues.
constexpr int CHANNEL_POST_ACTION = 32;
// Queues monitor action 32 for the calling thread's processor with the data
// {a, b as 16 bits each, then length bytes of data}; false (logged) for a
// length over CHANNEL_POST_MAX, which the record cannot hold.
bool Channel_PostAction(uint16_t a, uint16_t b, const void *data, size_t length);
[[noreturn]] void Channel_Unsupported();
// The signal area, null while the module is stopped.
uint32_t *Channel_SignalArea();

// The table of channels; nothing in this system adds one, the modules that
// own channels add them here before allocating their signals.
struct ChannelEntry {
  char *name;           // owned
  int32_t firstSignal;  // -1 until allocated
  int32_t count;        // signals allocated
};
// Adds a channel named name; its number.
int ChannelAdd(const char *name);
const ChannelEntry *ChannelGet(int channel);
