/*
 * Runs a step from a periodic poll callback that is registered for exactly the object's lifetime.
 */
#include "nested_step.h"

#include <cinttypes>
#include <cstdio>

#include "runtime/poll.h"

std::string EventPath(uint64_t n, const std::string &leaf) {
  char buf[64];
  snprintf(buf, sizeof buf, "msg/event/#_ork%" PRIx64 "/", n);
  return buf + leaf;
}

NestedStep::NestedStep(std::function<bool()> step) : step_(std::move(step)) {
  Poll_AddCallback(PollClassSetOf(1), POLL_FLAG_PERIODIC, Run, this, POLL_MAIN_LOOP, 0, nullptr);
}

NestedStep::~NestedStep() {
  Poll_RemoveCallback(PollClassSetOf(1), POLL_FLAG_PERIODIC, Run, this, POLL_MAIN_LOOP);
}

void NestedStep::Run(void *data) {
  auto *self = static_cast<NestedStep *>(data);
  // Once the step has returned true the callback still fires but does nothing, until the
  // destructor removes it.
  if (!self->done_) self->done_ = self->step_();
}
