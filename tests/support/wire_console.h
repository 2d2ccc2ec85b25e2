// A test console over one end of a socketpair whose other end a publisher
// serves: raw writes, and messages read back through the independent codec
// while the caller's Poll loop runs. Shares no code with the library.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/wire_codec.h"

// Milliseconds of the steady clock, for the test ends' deadlines.
int64_t WireConsoleNowMs();

// Writes bytes whole to a non-blocking descriptor, running pass whenever it
// is full; stops early when the other end is gone.
void WireConsoleSendAll(int fd, const std::string &bytes, const std::function<void()> &pass);

class WireConsole {
 public:
  // fd: the console's end; pass: runs one pass of the publisher's loop.
  WireConsole(int fd, std::function<void()> pass) : fd_(fd), pass_(std::move(pass)) {}
  void Send(const std::string &bytes);
  // Sends in pieces of 1-7 bytes, running the loop between pieces.
  void SendFragmented(const std::string &bytes);
  // The next message, or false when none came before the deadline.
  bool Next(std::vector<std::string> *tokens, int timeoutMs = 10000);
  // Next() rendered (wire::Render), "<none>" on time-out, "<malformed>".
  std::string NextRendered(int timeoutMs = 10000);
  // Runs the loop for a while and reports whether any byte arrived.
  bool Quiet(int ms = 200);
  std::string lastRaw;  // raw bytes of the last message taken

 private:
  int fd_;
  std::function<void()> pass_;
  wire::Decoder dec_;
  std::string raw_;
};
