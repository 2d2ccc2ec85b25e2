// A relay between two descriptors that keeps a copy of what flows from the
// first to the second: a test sees every byte one side sent, while both
// ends talk as if connected directly.
#pragma once

#include <mutex>
#include <string>
#include <thread>

struct pollfd;

class ByteTap {
 public:
  // Takes both descriptors; relays until both directions have ended.
  ByteTap(int a, int b);
  // Ends the relay whatever the ends still do, and closes both.
  ~ByteTap();
  ByteTap(const ByteTap &) = delete;
  ByteTap &operator=(const ByteTap &) = delete;
  // Everything relayed so far from the first descriptor to the second.
  std::string FromFirst();

 private:
  void Run();
  bool Relay(const struct pollfd &p, int from, int to, bool keep);
  int a_, b_;
  std::mutex mutex_;
  std::string seen_;
  std::thread thread_;
};
