// The invariant of both disk-record fuzz targets: a record that unmarshals
// marshals again to its canonical form (texts cut at their first zero byte,
// flags widened from their low byte), which fits a buffer no larger than
// the input, fails in a buffer one byte shorter, reads back as the same
// record and marshals to the same bytes again; anything else is refused.
// The first input byte picks the peer's IPC major version (2 to 9).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_util.h"

template <typename Unmarshal, typename Marshal>
void DiskFuzzRoundTrip(const uint8_t *data, size_t size, Unmarshal unmarshal, Marshal marshal) {
  if (size == 0) return;
  int version = 2 + data[0] % 8;
  // The record's bytes in a buffer of exactly their size.
  std::vector<uint8_t> in(data + 1, data + size);
  auto record = unmarshal(version, in.empty() ? nullptr : in.data(), in.size());
  if (record == nullptr) return;

  std::vector<uint8_t> out(in.size());
  size_t written = 0;
  fuzzutil::Check(marshal(version, *record, out.data(), out.size(), &written) == 0,
                  "an accepted record fits the bytes it came in");
  fuzzutil::Check(written > 0 && written <= in.size(), "written size within the buffer");

  std::vector<uint8_t> shorter(written - 1);
  size_t none = 1;
  fuzzutil::Check(marshal(version, *record, shorter.data(), shorter.size(), &none) != 0 &&
                      none == 0,
                  "one byte short must fail");

  auto again = unmarshal(version, out.data(), written);
  fuzzutil::Check(again != nullptr && *again == *record, "the written bytes read back the same");
  std::vector<uint8_t> twice(written);
  size_t writtenTwice = 0;
  fuzzutil::Check(marshal(version, *again, twice.data(), twice.size(), &writtenTwice) == 0 &&
                      writtenTwice == written && memcmp(twice.data(), out.data(), written) == 0,
                  "the canonical form is a fixed point");
}
