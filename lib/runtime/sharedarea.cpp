/*
 * Keeps one mapped region and hands out addresses in it: processor pages by fixed arithmetic,
 * named blocks by asking another process for an offset. Mapping must succeed first, since both
 * kinds of lookup assert it; the group area reaches them through a function table installed only
 * while the region is mapped.
 */
#include "runtime/sharedarea.h"

#include <climits>

#include "misc/fatal.h"
#include "runtime/ipcseam.h"
#include "runtime/log.h"
#include "runtime/mappedmem.h"

namespace {

constexpr int kMsgSharedAreaAlloc = 500;

uint8_t *gArea = nullptr;

void *GroupAlloc(const char *name, uint32_t size) {
  // A larger size would turn negative in the cast and trip the assertion in SharedArea_Alloc.
  if (size > INT32_MAX) return nullptr;
  return SharedArea_Alloc(name, static_cast<int32_t>(size));
}

void *GroupVcpuPage(int n) { return SharedArea_VcpuPage(n); }

const GroupAreaOps kGroupOps = {GroupAlloc, GroupVcpuPage};

}  // namespace

bool SharedArea_Map() {
  // Repeated calls share one mapping, so a single SharedArea_Unmap undoes them all.
  if (gArea != nullptr) {
    return true;
  }
  // Shared, and kept mapped when mapped memory stops: the other processes
  // of the group go on using the region.
  void *p = MappedMem_MapNamed("SharedArea", SHARED_AREA_SIZE, nullptr,
                               MAPPED_MEM_SHARED | MAPPED_MEM_KEEP);
  if (p == nullptr) {
    return false;
  }
  gArea = static_cast<uint8_t *>(p);
  GroupArea_SetOps(&kGroupOps);
  return true;
}

void SharedArea_Unmap() {
  if (gArea == nullptr) {
    return;
  }
  // Withdrawn before the unmapping, so the group area cannot be handed addresses in memory that is
  // gone.
  GroupArea_SetOps(nullptr);
  MappedMem_Unmap(gArea);
  gArea = nullptr;
}

uint8_t *SharedArea_Base() { return gArea; }

void *SharedArea_Alloc(const char *name, int32_t size) {
  ASSERT(gArea != nullptr && name != nullptr && size >= 0);
  // Starts invalid, so a reply that leaves it unset is refused below.
  int32_t offset = -1;
  IPCSendStatus status = ORKfer_Send(kMsgSharedAreaAlloc, nullptr, name, size, &offset);
  if (status != IPC_SEND_REPLIED) {
    Log_Warn("SharedArea: no offset for block \"%s\" (status %d).\n", name,
             static_cast<int>(status));
    return nullptr;
  }
  // The offset comes from another process: the whole block must lie inside
  // the region before anyone writes through the address.
  if (offset < 0 || static_cast<uint64_t>(offset) + static_cast<uint64_t>(size) >
                        SHARED_AREA_SIZE) {
    Log_Warn("SharedArea: refusing offset %d for block \"%s\" of %d bytes (area is %zu bytes).\n",
             offset, name, size, SHARED_AREA_SIZE);
    return nullptr;
  }
  return gArea + offset;
}

uint8_t *SharedArea_VcpuPage(int vcpu) {
  ASSERT(gArea != nullptr && vcpu >= 0 && vcpu < SHARED_AREA_MAX_VCPUS);
  // The first page is skipped: processor 0 gets page 1, and the highest allowed number gets the
  // last whole page.
  return gArea + SHARED_AREA_PAGE * static_cast<size_t>(vcpu + 1);
}

uint8_t *SharedArea_VcpuActionQueue(int vcpu) {
  return SharedArea_VcpuPage(vcpu) + SHARED_AREA_ACTION_QUEUE;
}
