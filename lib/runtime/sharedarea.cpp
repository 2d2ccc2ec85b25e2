#include "runtime/sharedarea.h"

#include <sys/mman.h>

#include "misc/fatal.h"
#include "runtime/ipcseam.h"
#include "runtime/log.h"

namespace {

constexpr int kMsgSharedAreaAlloc = 500;

// The named mapped-memory regions backed by the main process's file are not
// part of this tree yet; the region is a shared anonymous mapping, which the
// processes forked from this one see at the same offsets.
uint8_t *gArea = nullptr;

}  // namespace

bool SharedArea_Map() {
  if (gArea != nullptr) {
    return true;
  }
  void *p = mmap(nullptr, SHARED_AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                 -1, 0);
  if (p == MAP_FAILED) {
    Log_Warn("SharedArea: cannot map %zu bytes.\n", SHARED_AREA_SIZE);
    return false;
  }
  gArea = static_cast<uint8_t *>(p);
  return true;
}

void SharedArea_Unmap() {
  if (gArea == nullptr) {
    return;
  }
  munmap(gArea, SHARED_AREA_SIZE);
  gArea = nullptr;
}

uint8_t *SharedArea_Base() { return gArea; }

void *SharedArea_Alloc(const char *name, int32_t size) {
  ASSERT(gArea != nullptr && name != nullptr && size >= 0);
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
  return gArea + SHARED_AREA_PAGE * static_cast<size_t>(vcpu + 1);
}

uint8_t *SharedArea_VcpuActionQueue(int vcpu) {
  return SharedArea_VcpuPage(vcpu) + SHARED_AREA_ACTION_QUEUE;
}
