// The input of a toolbox fuzz target read front to back, as little-endian
// numbers and length-prefixed byte strings; past its end every read gives
// zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class FuzzInput {
 public:
  FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint32_t Take(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      v |= static_cast<uint32_t>(pos_ < size_ ? data_[pos_] : 0) << (8 * i);
      ++pos_;
    }
    return v;
  }
  // A length in two bytes (at most max), then that many bytes.
  std::string Bytes(size_t max) {
    size_t n = Take(2) % (max + 1);
    std::string out;
    for (size_t i = 0; i < n && pos_ < size_; ++i) out.push_back(static_cast<char>(data_[pos_++]));
    return out;
  }
  bool Exhausted() const { return pos_ >= size_; }

 private:
  const uint8_t *data_;
  size_t size_, pos_ = 0;
};
