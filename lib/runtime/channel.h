// Channel owns the signal area of a virtual machine's process group: 1024
// signal bits in the "Sig" block of the shared area, with one summary bit
// per word of 32, which any process raises and a virtual processor collects.
// It is the "Channel" row of the PowerOn module table. It keeps the table of
// channels and their first signal numbers, which the group's main process
// hands out; a number that would fall outside the 1024 signals is refused.
// It never reads the bitmap: collecting signals is the processor's business.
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
// then marks the monitor action for the calling thread's processor.
void Channel_Raise(int channel, int n);
[[noreturn]] void Channel_Unsupported();
// The signal area, null while the module is stopped.
uint32_t *Channel_SignalArea();
// The processor whose queue the calling thread feeds: thread slot - 4 for a
// processor thread, else processor 0.
int Channel_CurrentVcpu();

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
