/*
 * Backs the allocator's four functions with malloc, while one shared state counts allocation
 * calls, fails a chosen one and records the live blocks. The functions reach that state through a
 * global pointer, set by the constructor and cleared by the destructor, so they work only while an
 * instance exists. ForEachAllocationFailure builds on this: it counts the calls of a clean run,
 * then repeats the body with each of them failing in turn.
 */
#include "support/failing_alloc.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <gtest/gtest.h>

namespace {

struct FailState {
  std::mutex mu;
  long failAt = 0;
  long calls = 0;
  bool failed = false;
  std::unordered_map<void *, size_t> live;
};

FailState *gState = nullptr;

// Counts one allocation call; true when this one must fail.
bool FailNext() {
  // The caller must hold mu. With failAt at 3, calls 1 and 2 pass, call 3 fails and call 4 passes
  // again, because the match is exact.
  ++gState->calls;
  if (gState->failAt != 0 && gState->calls == gState->failAt) {
    gState->failed = true;
    return true;
  }
  return false;
}

void *FaAlloc(const VmdbAllocator *, size_t size) {
  std::lock_guard<std::mutex> g(gState->mu);
  if (FailNext()) return nullptr;
  // Asks for at least one byte, since malloc(0) may return null, which would look like a failure.
  // The recorded size stays 0.
  void *p = malloc(size ? size : 1);
  if (p) gState->live[p] = size;
  return p;
}

void *FaCalloc(const VmdbAllocator *, size_t count, size_t size) {
  std::lock_guard<std::mutex> g(gState->mu);
  if (FailNext()) return nullptr;
  void *p = calloc(count ? count : 1, size ? size : 1);
  if (p) gState->live[p] = count * size;
  return p;
}

void *FaRealloc(const VmdbAllocator *, void *mem, size_t size) {
  std::lock_guard<std::mutex> g(gState->mu);
  // Shrinking to zero is a free, so it is neither counted nor made to fail.
  if (mem != nullptr && size == 0) {
    EXPECT_EQ(1u, gState->live.erase(mem)) << "realloc of a block not allocated here";
    free(mem);
    return nullptr;
  }
  if (FailNext()) return nullptr;
  if (mem != nullptr) {
    EXPECT_EQ(1u, gState->live.count(mem)) << "realloc of a block not allocated here";
  }
  void *p = realloc(mem, size);
  // A failed realloc leaves the old block valid, so its entry must stay.
  if (p) {
    // Erase before insert: when the block was resized in place both keys are equal, and the other
    // order would drop it.
    gState->live.erase(mem);
    gState->live[p] = size;
  }
  return p;
}

void FaFree(const VmdbAllocator *, void *mem) {
  if (mem == nullptr) return;
  std::lock_guard<std::mutex> g(gState->mu);
  EXPECT_EQ(1u, gState->live.erase(mem)) << "free of a block not allocated here";
  free(mem);
}

}  // namespace

FailingAllocator::FailingAllocator() {
  if (gState != nullptr) {
    ADD_FAILURE() << "two FailingAllocator instances at once";
    abort();
  }
  gState = new FailState;
  allocator_ = VmdbAllocator{FaAlloc, FaCalloc, FaRealloc, FaFree, 0, nullptr};
}

FailingAllocator::~FailingAllocator() {
  {
    // The inner scope releases the lock before the state that holds the mutex is deleted.
    std::lock_guard<std::mutex> g(gState->mu);
    for (auto &kv : gState->live) free(kv.first);
  }
  delete gState;
  gState = nullptr;
}

void FailingAllocator::FailAt(long n) {
  std::lock_guard<std::mutex> g(gState->mu);
  gState->failAt = n;
  gState->calls = 0;
  gState->failed = false;
}

long FailingAllocator::Calls() const {
  std::lock_guard<std::mutex> g(gState->mu);
  return gState->calls;
}

bool FailingAllocator::Failed() const {
  std::lock_guard<std::mutex> g(gState->mu);
  return gState->failed;
}

size_t FailingAllocator::Live() const {
  std::lock_guard<std::mutex> g(gState->mu);
  return gState->live.size();
}

long ForEachAllocationFailure(FailingAllocator &fa,
                              const std::function<void(const VmdbAllocator *, long)> &body) {
  // 0 disarms the failure and restarts the count, so Calls() below covers this run alone.
  fa.FailAt(0);
  size_t before = fa.Live();
  body(fa.Get(), 0);
  long count = fa.Calls();
  EXPECT_EQ(before, fa.Live()) << "blocks left after the clean run";
  for (long n = 1; n <= count; ++n) {
    fa.FailAt(n);
    body(fa.Get(), n);
    EXPECT_TRUE(fa.Failed()) << "allocation " << n << " was never made";
    EXPECT_EQ(before, fa.Live()) << "blocks left when allocation " << n << " failed";
  }
  fa.FailAt(0);
  return count;
}
