// SharedArea owns the region that every process of a virtual machine's
// process group sees at the same layout: a first page, one page per virtual
// processor (with that processor's monitor-action queue), and named blocks
// whose offsets the group's main process hands out. It is the "SharedArea"
// row of the PowerOn module table; the region is mapped through mapped memory
// (the main process's backing file). While mapped it is the group area's
// backend, so the channel, the locks and the monitor-action queues take
// their memory from it. It never trusts an offset the main process sends: a
// block that would lie outside the region is refused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/groupareaseam.h"

constexpr size_t SHARED_AREA_SIZE = GROUP_AREA_SIZE;
constexpr size_t SHARED_AREA_PAGE = GROUP_AREA_PAGE;
// Inside a processor's page: its monitor-action queue and the word that is
// 255 while the processor has no monitor to notify.
constexpr size_t SHARED_AREA_ACTION_QUEUE = GROUP_AREA_ACTION_QUEUE_OFFSET;
constexpr size_t SHARED_AREA_MONITOR_WORD = GROUP_AREA_MONITOR_WORD_OFFSET;
// Processor pages that fit after the first page.
constexpr int SHARED_AREA_MAX_VCPUS = static_cast<int>(SHARED_AREA_SIZE / SHARED_AREA_PAGE) - 1;

// The row's init and exit: map the region "SharedArea" through mapped memory
// (which must run) and unmap it; Map is true when mapped. While mapped the
// region serves the group area seam.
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
