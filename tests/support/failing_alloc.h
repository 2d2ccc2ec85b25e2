// A test allocator for the database library: a VmdbAllocator over malloc
// that can be told to fail the n-th allocation (returning null instead of
// ending the process) and that tracks every live block, so a test can check
// that an operation failing at any allocation leaves nothing behind.
#pragma once

#include <cstddef>
#include <functional>

#include "vmdb/vmdballoc.h"

// Only one instance may exist at a time: the allocator's functions find it
// through a process-wide pointer, since VmdbAllocator copies carry no state.
class FailingAllocator {
 public:
  FailingAllocator();
  ~FailingAllocator();
  FailingAllocator(const FailingAllocator &) = delete;
  FailingAllocator &operator=(const FailingAllocator &) = delete;

  const VmdbAllocator *Get() const { return &allocator_; }
  // Fails the n-th allocation (alloc, calloc or a realloc that allocates)
  // counted from now, 1-based; 0 never fails.
  void FailAt(long n);
  // Allocation calls made since the last FailAt (failed ones included).
  long Calls() const;
  // Whether the armed failure has happened.
  bool Failed() const;
  // Blocks currently allocated through this allocator.
  size_t Live() const;

 private:
  VmdbAllocator allocator_;
};

// Runs body once with no failure to count its allocation calls, then once
// for each n in 1..count with the n-th allocation failing. body gets the
// allocator and the n it runs under (0 for the counting run); it must undo
// its own successful work so that after each run no block is live. Returns
// the number of calls counted in the clean run.
long ForEachAllocationFailure(FailingAllocator &fa,
                              const std::function<void(const VmdbAllocator *, long)> &body);
