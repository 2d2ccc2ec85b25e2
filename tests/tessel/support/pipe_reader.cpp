/*
 * Splits the bytes of a database pipe into messages that end in a zero byte and sorts their
 * sections: values of TUPLES go into a map, the headers of the others into a queue. ReadSome fills
 * the buffer and hands each whole message to Take. AwaitSection alternates bridge passes with
 * reads until the queue holds a header, and the handshake and the subscription consume those
 * headers in order.
 */
#include "pipe_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include "runtime/poll.h"
#include "support/wire_codec.h"
#include "support/wire_console.h"

PipeReader::PipeReader(int fd) : fd_(fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void PipeReader::Send(const std::string &bytes) {
  WireConsoleSendAll(fd_, bytes, [] { Poll_Run(false, nullptr, 0, 0); });
}

bool PipeReader::ReadSome() {
  for (;;) {
    char buf[1 << 16];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n == 0) closed_ = true;
    // An error ends the loop as well, which includes the ordinary case of a non-blocking pipe that
    // is empty for now.
    if (n <= 0) break;
    buf_.append(buf, static_cast<size_t>(n));
  }
  for (;;) {
    size_t zero = buf_.find('\0', scanned_);
    if (zero == std::string::npos) {
      // The next search resumes here, so a large message that arrives in pieces is not searched
      // again from its start.
      scanned_ = buf_.size();
      break;
    }
    Take(zero);
    buf_.erase(0, zero + 1);
    scanned_ = 0;
  }
  return !closed_ && !malformed_;
}

void PipeReader::Take(size_t zero) {
  ++messages_;
  wire::Decoder d;
  d.Feed(std::string_view(buf_.data(), zero + 1));
  std::vector<std::string> tokens;
  if (d.Next(&tokens) != 1) {
    malformed_ = true;
    return;
  }
  // Sections: a header record (keyword, argument), then records up to the
  // empty one. A TUPLES record: op, how much of the previous path it
  // shares, the rest of the path, version, value.
  auto records = wire::Records(tokens);
  for (size_t i = 0; i < records.size();) {
    const std::vector<std::string> header = records[i++];
    if (header.empty()) {
      malformed_ = true;
      return;
    }
    bool tuples = header[0] == "TUPLES";
    if (!tuples) others_.push_back(header);
    std::string prev;
    for (; i < records.size() && !records[i].empty(); ++i) {
      const auto &r = records[i];
      if (!tuples || r.size() < 5) continue;
      size_t shared = strtoul(r[1].c_str(), nullptr, 10);
      // After "a/b", a record that shares 2 and brings "c" names "a/c"; it cannot share more than
      // the previous path has.
      if (shared > prev.size()) {
        malformed_ = true;
        return;
      }
      prev = prev.substr(0, shared) + r[2];
      // Records with another op store nothing, yet they have updated prev, on which the next
      // record's path builds.
      if (r[0] == "1") values_[prev] = {messages_, r[4]};
    }
    ++i;  // the empty record
  }
}

bool PipeReader::AwaitSection(int ms, std::vector<std::string> *header) {
  int64_t deadline = WireConsoleNowMs() + ms;
  while (others_.empty() && WireConsoleNowMs() < deadline) {
    Poll_Run(false, nullptr, 0, 0);
    struct pollfd p = {fd_, POLLIN, 0};
    // The wait is short because the bridge runs in this same loop and gets no pass while it
    // sleeps.
    poll(&p, 1, 5);
    if (!ReadSome()) return false;
  }
  if (others_.empty()) return false;
  *header = std::move(others_.front());
  others_.erase(others_.begin());
  return true;
}

bool PipeReader::Handshake(int ms) {
  std::vector<std::string> h;
  Send(wire::Msg().T("VERSION").NL().Rec({"1", "2"}).NL().Bytes());
  return AwaitSection(ms, &h) && h[0] == "VERSION" && AwaitSection(ms, &h) &&
         h == std::vector<std::string>{"STATUS", "0"};
}

bool PipeReader::Subscribe(const std::string &path, int ms) {
  std::vector<std::string> h;
  Send(wire::Msg().T("SUBSCRIBE").NL().Rec({path}).NL().Bytes());
  // The subscription's schema and values come first, then its PUBLISH (a
  // refusal is a STATUS).
  while (AwaitSection(ms, &h)) {
    if (h[0] == "PUBLISH") return true;
    if (h[0] == "STATUS") return false;
  }
  return false;
}
