// In-process bridge tests that act from inside tessel's waits: the path of
// a dialog event, and a step run from the nested passes of a wait.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The path, relative to the VM element, of the peer's dialog event n, with
// leaf appended.
std::string EventPath(uint64_t n, const std::string &leaf = "");

// Runs step from the nested passes (Poll class 1) in which a wait pumps,
// until it says it is done.
class NestedStep {
 public:
  explicit NestedStep(std::function<bool()> step);
  ~NestedStep();
  NestedStep(const NestedStep &) = delete;
  NestedStep &operator=(const NestedStep &) = delete;
  bool done() const { return done_; }

 private:
  static void Run(void *data);
  std::function<bool()> step_;
  bool done_ = false;
};
