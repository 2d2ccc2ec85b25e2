// The seam between the virtual-machine-process modules (locks and
// semaphores, monitor-action queues) and the memory their process group
// shares: named blocks and per-VCPU pages. The group's shared area (mapped
// from the main process's backing file and handed out over IPC) is the real
// backend: it installs itself while it is mapped. Otherwise, and in tests,
// the stand-in below serves: one anonymous shared mapping made on first use,
// inherited by children forked afterwards. Callers never map memory
// themselves; nothing here talks to a peer.
#pragma once

#include <cstddef>
#include <cstdint>

// Layout shared with the group's shared area: a first page, then one page
// per VCPU; a VCPU's monitor-action queue and its monitor word lie at fixed
// places inside its page.
constexpr size_t GROUP_AREA_SIZE = 0x22000;
constexpr size_t GROUP_AREA_PAGE = 4096;
constexpr int GROUP_AREA_MAX_VCPUS = 8;
constexpr size_t GROUP_AREA_ACTION_QUEUE_OFFSET = 732;
constexpr size_t GROUP_AREA_MONITOR_WORD_OFFSET = 0x630;

struct GroupAreaOps {
  // The address of the named block of size bytes (the same block for the
  // same name in every process of the group), or null.
  void *(*alloc)(const char *name, uint32_t size);
  // The page of VCPU n (0 <= n < GROUP_AREA_MAX_VCPUS), or null.
  void *(*vcpuPage)(int n);
};

// The one place the backend is chosen: null restores the stand-in.
void GroupArea_SetOps(const GroupAreaOps *ops);

void *GroupArea_Alloc(const char *name, uint32_t size);
// Null for a VCPU number outside 0..7.
void *GroupArea_VcpuPage(int n);
void *GroupArea_VcpuActionQueue(int n);
// The word that is 255 while VCPU n has no monitor to notify; null outside 0..7.
volatile uint32_t *GroupArea_VcpuMonitorWord(int n);

// Stand-in only: forgets the current mapping (it stays mapped for whoever
// still uses it), so the next use makes a fresh one. For tests.
void GroupAreaStandInReset();
