/*
 * Collects log texts in memory by registering a static function as the log's sink, with the object
 * itself as its data. The mutex guards the list, because texts may arrive from other threads while
 * a test reads it.
 */
#include "support/log_capture.h"

#include "runtime/log.h"

LogCapture::LogCapture() { Log_SetCaptureSink(&LogCapture::Sink, this); }

// Unregisters the sink, which would otherwise keep a pointer to a dead object.
LogCapture::~LogCapture() { Log_SetCaptureSink(nullptr, nullptr); }

void LogCapture::Sink(const char *text, void *data) {
  auto *self = static_cast<LogCapture *>(data);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->texts_.emplace_back(text);
}

std::string LogCapture::Text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string all;
  for (const auto &t : texts_) all += t;
  return all;
}

std::vector<std::string> LogCapture::Texts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return texts_;
}

// Count takes the lock itself; holding it here too would deadlock, as the mutex is not recursive.
bool LogCapture::Contains(const std::string &needle) const { return Count(needle) > 0; }

size_t LogCapture::Count(const std::string &needle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto &t : texts_) {
    if (t.find(needle) != std::string::npos) ++n;
  }
  return n;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  texts_.clear();
}
