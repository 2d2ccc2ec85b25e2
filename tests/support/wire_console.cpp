/*
 * Plays one end of the database pipe from the test's own thread. Whenever it waits, it runs the
 * pass callback so that the other end can make progress; without that, a full or empty pipe would
 * stall both. Bytes read go to the decoder and to a raw copy in step, which lets each message be
 * returned with its exact bytes.
 */
#include "support/wire_console.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

int64_t WireConsoleNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Any failure other than EAGAIN or EINTR ends the send quietly, with the rest unsent.
void WireConsoleSendAll(int fd, const std::string &bytes, const std::function<void()> &pass) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pass();
    } else {
      return;
    }
  }
}

void WireConsole::Send(const std::string &bytes) { WireConsoleSendAll(fd_, bytes, pass_); }

void WireConsole::SendFragmented(const std::string &bytes) {
  size_t off = 0;
  unsigned piece = 1;
  while (off < bytes.size()) {
    size_t n = std::min<size_t>(piece, bytes.size() - off);
    Send(bytes.substr(off, n));
    off += n;
    // Piece sizes cycle from 1 to 7, so 10 bytes go out as 1, 2, 3 and 4, splitting tokens at
    // shifting places.
    piece = piece % 7 + 1;
    pass_();
  }
}

bool WireConsole::Next(std::vector<std::string> *tokens, int timeoutMs) {
  int64_t deadline = WireConsoleNowMs() + timeoutMs;
  for (;;) {
    size_t before = dec_.Pending();
    int r = dec_.Next(tokens);
    if (r != 0) {
      // The drop in pending bytes is the message's length. Malformed input is not consumed, so
      // lastRaw becomes empty and later calls fail again.
      size_t used = before - dec_.Pending();
      lastRaw = raw_.substr(0, used);
      raw_.erase(0, used);
      return r > 0;
    }
    // Checked after decoding, so a message already buffered is returned even with a timeout of 0.
    if (WireConsoleNowMs() > deadline) return false;
    pass_();
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 5) > 0) {
      char buf[65536];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) {
        dec_.Feed(std::string_view(buf, static_cast<size_t>(n)));
        raw_.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        return false;
      }
    }
  }
}

std::string WireConsole::NextRendered(int timeoutMs) {
  std::vector<std::string> tokens;
  // An incomplete message left at the timeout also reads as <malformed>.
  if (!Next(&tokens, timeoutMs)) return dec_.Pending() > 0 ? "<malformed>" : "<none>";
  return wire::Render(tokens);
}

bool WireConsole::Quiet(int ms) {
  int64_t deadline = WireConsoleNowMs() + ms;
  while (WireConsoleNowMs() < deadline) {
    pass_();
    struct pollfd p = {fd_, POLLIN, 0};
    // End of stream counts as activity too, while messages already in the decoder are not noticed.
    if (poll(&p, 1, 5) > 0) return false;
  }
  return true;
}
