#include "runtime/groupareaseam.h"

#include <sys/mman.h>

#include <atomic>
#include <cstring>

namespace {

// Stand-in: named blocks lie after the VCPU pages, so they never overlap them.
constexpr size_t kBlocksStart = GROUP_AREA_PAGE * (GROUP_AREA_MAX_VCPUS + 1);
constexpr int kMaxBlocks = 32;
constexpr size_t kNameSize = 32;

// Sits at offset 0 of the mapping and relies on its zero fill: lock free, count 0, names
// terminated.
struct StandInDirectory {
  uint32_t lock;  // spin lock: blocks may be asked for from several processes
  uint32_t count;
  uint64_t next;
  struct {
    char name[kNameSize];
    uint64_t offset;
  } blocks[kMaxBlocks];
};

std::atomic<uint8_t *> standInBase{nullptr};
const GroupAreaOps *currentOps = nullptr;

uint8_t *StandInBase() {
  uint8_t *base = standInBase.load();
  if (base != nullptr) return base;
  // The block directory lives in the first page, so it is shared too.
  void *p = mmap(nullptr, GROUP_AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                 -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto *dir = static_cast<StandInDirectory *>(p);
  dir->next = kBlocksStart;
  for (int i = 0; i < GROUP_AREA_MAX_VCPUS; i++) {
    // Page 0 holds the directory, so VCPU i uses page i + 1. The words are set before the mapping
    // is published, so nobody sees a 0 there.
    auto *word = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(p) + GROUP_AREA_PAGE * (i + 1) +
                                              GROUP_AREA_MONITOR_WORD_OFFSET);
    *word = 255;
  }
  uint8_t *expected = nullptr;
  // If another thread published first, expected now holds its address; this mapping is dropped and
  // both use the same one.
  if (!standInBase.compare_exchange_strong(expected, static_cast<uint8_t *>(p))) {
    munmap(p, GROUP_AREA_SIZE);
    return expected;
  }
  return static_cast<uint8_t *>(p);
}

// An existing name returns its block whatever size is asked for. Null means no mapping, no name, a
// full directory, a name of 32 characters or more, or no room left.
void *StandInAlloc(const char *name, uint32_t size) {
  uint8_t *base = StandInBase();
  if (base == nullptr || name == nullptr) return nullptr;
  auto *dir = reinterpret_cast<StandInDirectory *>(base);
  while (__atomic_exchange_n(&dir->lock, 1, __ATOMIC_ACQUIRE) != 0) {
    __builtin_ia32_pause();
  }
  void *result = nullptr;
  for (uint32_t i = 0; i < dir->count; i++) {
    if (strncmp(dir->blocks[i].name, name, kNameSize) == 0) {
      result = base + dir->blocks[i].offset;
      break;
    }
  }
  // Rounds up to 64 bytes so that blocks start on 64-byte boundaries: 100 becomes 128.
  uint64_t rounded = (static_cast<uint64_t>(size) + 63) & ~uint64_t{63};
  if (result == nullptr && dir->count < kMaxBlocks && strlen(name) < kNameSize &&
      dir->next + rounded <= GROUP_AREA_SIZE) {
    auto &b = dir->blocks[dir->count++];
    strncpy(b.name, name, kNameSize - 1);
    b.offset = dir->next;
    dir->next += rounded;
    result = base + b.offset;
  }
  __atomic_store_n(&dir->lock, 0, __ATOMIC_RELEASE);
  return result;
}

void *StandInVcpuPage(int n) {
  uint8_t *base = StandInBase();
  return base == nullptr ? nullptr : base + GROUP_AREA_PAGE * (n + 1);
}

const GroupAreaOps standInOps = {StandInAlloc, StandInVcpuPage};

const GroupAreaOps *Ops() { return currentOps != nullptr ? currentOps : &standInOps; }

}  // namespace

void GroupArea_SetOps(const GroupAreaOps *ops) { currentOps = ops; }

void *GroupArea_Alloc(const char *name, uint32_t size) { return Ops()->alloc(name, size); }

void *GroupArea_VcpuPage(int n) {
  if (n < 0 || n >= GROUP_AREA_MAX_VCPUS) return nullptr;
  return Ops()->vcpuPage(n);
}

void *GroupArea_VcpuActionQueue(int n) {
  auto *page = static_cast<uint8_t *>(GroupArea_VcpuPage(n));
  return page == nullptr ? nullptr : page + GROUP_AREA_ACTION_QUEUE_OFFSET;
}

volatile uint32_t *GroupArea_VcpuMonitorWord(int n) {
  auto *page = static_cast<uint8_t *>(GroupArea_VcpuPage(n));
  return page == nullptr ? nullptr
                         : reinterpret_cast<volatile uint32_t *>(page + GROUP_AREA_MONITOR_WORD_OFFSET);
}

void GroupAreaStandInReset() { standInBase.store(nullptr); }
