// A log-capture sink for tests: while a LogCapture lives, every text offered
// to the log (Log_WriteLine, and so Log_Printf and Log_Warn) is also kept in
// memory, whether or not a log file is open. One capture at a time.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  // Everything captured, texts back to back.
  std::string Text() const;
  // Each captured text as it was offered.
  std::vector<std::string> Texts() const;
  bool Contains(const std::string &needle) const;
  // How many captured texts contain the needle.
  size_t Count(const std::string &needle) const;
  void Clear();

 private:
  static void Sink(const char *text, void *data);
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};
