// ipcwire: an independent codec of the legacy IPC wire format (frame header,
// an incremental frame reader with a length limit, values by signature) for
// test peers and simulators. It shares only the message table, as data, with
// the IPC library; nothing here calls the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/ipcmsgrows.h"

namespace ipcwire {

constexpr uint32_t kMagic = 0x12911776u;
constexpr size_t kHeaderBytes = 24;
constexpr uint16_t kReplyBit = 0x8000;

struct Header {
  uint32_t magic = kMagic;
  uint32_t length = 0;
  uint32_t seq = 0;
  uint16_t type = 0;
  int16_t pri = 0;
  uint64_t ts = 0;
};

struct Frame {
  Header header;
  std::string payload;
  int Number() const { return header.type & 0x7fff; }
  bool IsReply() const { return (header.type & kReplyBit) != 0; }
};

std::string EncodeHeader(const Header &h);
Header DecodeHeader(const uint8_t *bytes);
// The frame's bytes; the header's length is set from the payload.
std::string EncodeFrame(Header h, const std::string &payload);

// One value of a signature item (an array with its count as one value).
struct Value {
  char type = 0;
  bool array = false;
  int64_t i = 0;                   // d a l
  double f = 0;                    // f
  std::optional<std::string> s;    // s (nullopt: the null string)
  std::string blob;                // b
  std::vector<int64_t> ints;       // d l arrays
  std::vector<double> doubles;     // f arrays
  std::vector<uint8_t> bools;      // a arrays
  std::vector<std::optional<std::string>> strs;  // s arrays

  static Value Int(int32_t v) { Value x; x.type = 'd'; x.i = v; return x; }
  static Value Bool(bool v) { Value x; x.type = 'a'; x.i = v; return x; }
  static Value Double(double v) { Value x; x.type = 'f'; x.f = v; return x; }
  static Value Int64(int64_t v) { Value x; x.type = 'l'; x.i = v; return x; }
  static Value Str(std::optional<std::string> v) { Value x; x.type = 's'; x.s = std::move(v); return x; }
  static Value Blob(std::string v) { Value x; x.type = 'b'; x.blob = std::move(v); return x; }
  static Value Strs(std::vector<std::optional<std::string>> v) {
    Value x; x.type = 's'; x.array = true; x.strs = std::move(v); return x;
  }
};

// Splits a signature into its argument and reply parts.
struct Parts {
  std::string args;
  std::string reply;
  bool hasReply = false;
};
Parts Split(const std::string &sig);

// Zero values for every item of a signature part: 0, the null string, empty
// arrays.
std::vector<Value> ZeroValues(const std::string &part);

// Encodes values by signature ('v' items take no value).
std::string Encode(const std::string &sig, const std::vector<Value> &values);
// Decodes a payload by signature; false (with a reason) unless the payload is
// well-formed and consumed exactly.
bool Decode(const std::string &sig, const std::string &payload, std::vector<Value> *values,
            std::string *why = nullptr);

const IPCMessageRowData *FindRow(int number);
const IPCMessageRowData *FindRowByName(const std::string &name);

// Collects frames out of a byte stream fed in any pieces.
class FrameReader {
 public:
  explicit FrameReader(uint32_t maxLength = 1048576u) : max_(maxLength) {}
  void Feed(const void *bytes, size_t n);
  enum Result { kNeedMore, kFrame, kTooLong };
  Result Next(Frame *frame);
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  uint32_t max_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace ipcwire
