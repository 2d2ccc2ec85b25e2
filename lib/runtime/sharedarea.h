// SharedArea owns the region that every process of a virtual machine's
// process group sees at the same layout: a first page, one page per virtual
// processor (with that processor's monitor-action queue), and named blocks
// whose offsets the group's main process hands out. It is the "SharedArea"
// row of the PowerOn module table; the channel and the monitor-action queues
// take their memory from it. It never trusts an offset the main process
// sends: a block that would lie outside the region is refused.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t SHARED_AREA_SIZE = 0x22000;
constexpr size_t SHARED_AREA_PAGE = 4096;
// Inside a processor's page: its monitor-action queue and the word that is
// 255 while the processor has no monitor to notify.
constexpr size_t SHARED_AREA_ACTION_QUEUE = 732;
constexpr size_t SHARED_AREA_MONITOR_WORD = 0x630;
// Processor pages that fit after the first page.
constexpr int SHARED_AREA_MAX_VCPUS = static_cast<int>(SHARED_AREA_SIZE / SHARED_AREA_PAGE) - 1;

// The row's init and exit: map and unmap the region; Map is true when mapped.
bool SharedArea_Map();
void SharedArea_Unmap();
// The region's base, or null while it is not mapped.
uint8_t *SharedArea_Base();
// Asks the main process (message SharedAreaAllocIPC) where the named block of
// size bytes lies; the block's address, or null when no answer came or the
// answer would put the block outside the region (logged).
void *SharedArea_Alloc(const char *name, int32_t size);
uint8_t *SharedArea_VcpuPage(int vcpu);
uint8_t *SharedArea_VcpuActionQueue(int vcpu);
