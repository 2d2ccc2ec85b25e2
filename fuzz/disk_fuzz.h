// The invariants of both disk-record fuzz targets. A reference layout of
// their own, written from the wire format and not from the bridge's reader
// or writer, walks the input field by field: the bridge's reader must
// accept exactly what the reference reads and give the same field values,
// and its writer must put each field at the offset the reference writer
// puts it. Besides, a record that unmarshals marshals again to its
// canonical form (texts cut at their first zero byte, flags widened from
// their low byte), which fits a buffer no larger than the input, fails in
// a buffer one byte shorter, reads back as the same record and marshals to
// the same bytes again; anything else is refused. The first input byte
// picks the peer's IPC major version (2 to 9).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "tessel/diskinfo.h"

namespace diskref {

// The model's limits, as the wire format's readers enforce them.
constexpr size_t kNameMax = 63;
constexpr int32_t kExtentsMax = 64;

// Reads the layout's units front to back; false once the bytes run out.
class Cursor {
 public:
  Cursor(const uint8_t *p, size_t n) : p_(p), n_(n) {}
  bool Word(uint32_t *w) {
    if (n_ - at_ < 4) return false;
    const uint8_t *b = p_ + at_;
    *w = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    at_ += 4;
    return true;
  }
  bool Int(int32_t *v) {
    uint32_t w;
    if (!Word(&w)) return false;
    *v = static_cast<int32_t>(w);
    return true;
  }
  // A length word (0: absent), then that many bytes holding a zero byte.
  bool Text(std::optional<std::string> *t) {
    uint32_t len;
    if (!Word(&len)) return false;
    t->reset();
    if (len == 0) return true;
    if (len > n_ - at_) return false;
    const uint8_t *s = p_ + at_;
    const void *zero = memchr(s, 0, len);
    if (zero == nullptr) return false;
    t->emplace(reinterpret_cast<const char *>(s),
               static_cast<size_t>(static_cast<const uint8_t *>(zero) - s));
    at_ += len;
    return true;
  }
  // A whole word of which the low byte counts.
  bool Flag(int8_t *f) {
    uint32_t w;
    if (!Word(&w)) return false;
    *f = static_cast<int8_t>(static_cast<uint8_t>(w & 0xff));
    return true;
  }

 private:
  const uint8_t *p_;
  size_t n_;
  size_t at_ = 0;
};

inline std::optional<RawDiskInfo> ReadRaw(int v, const uint8_t *p, size_t n) {
  if (p == nullptr || n == 0) return std::nullopt;
  Cursor c(p, n);
  RawDiskInfo r;
  int32_t count = 0;
  if (!c.Text(&r.name) || (r.name && r.name->size() > kNameMax) || !c.Int(&count) || count < 0) {
    return std::nullopt;
  }
  if (v > 5 && !c.Int(&r.hwVersion)) return std::nullopt;
  if (v > 6 && !c.Int(&r.reserved)) return std::nullopt;
  for (int32_t i = 0; i < count; ++i) {
    RawDiskPartition part;
    if (!c.Word(&part.startSector) || !c.Word(&part.endSector) || !c.Int(&part.access) ||
        !c.Text(&part.type) || !c.Flag(&part.flag)) {
      return std::nullopt;
    }
    r.partitions.push_back(part);
  }
  return r;
}

inline std::optional<PlainDiskParams> ReadPlain(int v, const uint8_t *p, size_t n) {
  if (p == nullptr || n == 0) return std::nullopt;
  Cursor c(p, n);
  PlainDiskParams r;
  int32_t count = 0;
  if (!c.Text(&r.descriptor) || !c.Int(&count) || count < 0 || count > kExtentsMax) {
    return std::nullopt;
  }
  for (int32_t i = 0; i < count; ++i) {
    PlainDiskExtent e;
    // Flag 4 travels before flag 3.
    if (!c.Text(&e.firstText) || !c.Text(&e.secondText) || !c.Flag(&e.flag1) ||
        !c.Word(&e.firstNumber) || !c.Word(&e.secondNumber) || !c.Flag(&e.flag2) ||
        !c.Flag(&e.flag4) || !c.Flag(&e.flag3)) {
      return std::nullopt;
    }
    r.extents.push_back(e);
  }
  if (v > 5 && !c.Int(&r.hwVersion)) return std::nullopt;
  if (v > 6 && !c.Int(&r.reserved)) return std::nullopt;
  return r;
}

class Out {
 public:
  void Word(uint32_t w) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  void Text(const std::optional<std::string> &t) {
    if (!t) {
      Word(0);
      return;
    }
    Word(static_cast<uint32_t>(t->size() + 1));
    bytes.insert(bytes.end(), t->begin(), t->end());
    bytes.push_back(0);
  }
  void Flag(int8_t f) { Word(static_cast<uint32_t>(static_cast<int32_t>(f))); }
  std::vector<uint8_t> bytes;
};

inline std::vector<uint8_t> WriteRaw(int v, const RawDiskInfo &r) {
  Out o;
  o.Text(r.name);
  o.Word(static_cast<uint32_t>(r.partitions.size()));
  if (v > 5) o.Word(static_cast<uint32_t>(r.hwVersion));
  if (v > 6) o.Word(static_cast<uint32_t>(r.reserved));
  for (const RawDiskPartition &p : r.partitions) {
    o.Word(p.startSector);
    o.Word(p.endSector);
    o.Word(static_cast<uint32_t>(p.access));
    o.Text(p.type);
    o.Flag(p.flag);
  }
  return o.bytes;
}

inline std::vector<uint8_t> WritePlain(int v, const PlainDiskParams &r) {
  Out o;
  o.Text(r.descriptor);
  o.Word(static_cast<uint32_t>(r.extents.size()));
  for (const PlainDiskExtent &e : r.extents) {
    o.Text(e.firstText);
    o.Text(e.secondText);
    o.Flag(e.flag1);
    o.Word(e.firstNumber);
    o.Word(e.secondNumber);
    o.Flag(e.flag2);
    o.Flag(e.flag4);
    o.Flag(e.flag3);
  }
  if (v > 5) o.Word(static_cast<uint32_t>(r.hwVersion));
  if (v > 6) o.Word(static_cast<uint32_t>(r.reserved));
  return o.bytes;
}

}  // namespace diskref

template <typename Unmarshal, typename Marshal, typename RefRead, typename RefWrite>
void DiskFuzzRoundTrip(const uint8_t *data, size_t size, Unmarshal unmarshal, Marshal marshal,
                       RefRead refRead, RefWrite refWrite) {
  if (size == 0) return;
  int version = 2 + data[0] % 8;
  // The record's bytes in a buffer of exactly their size.
  std::vector<uint8_t> in(data + 1, data + size);
  const uint8_t *bytes = in.empty() ? nullptr : in.data();
  auto record = unmarshal(version, bytes, in.size());
  auto reference = refRead(version, bytes, in.size());
  fuzzutil::Check((record != nullptr) == reference.has_value(),
                  "the reader accepts exactly what the layout reads");
  if (record == nullptr) return;
  fuzzutil::Check(*record == *reference, "the reader takes each field from its offset");

  std::vector<uint8_t> out(in.size());
  size_t written = 0;
  fuzzutil::Check(marshal(version, *record, out.data(), out.size(), &written) == 0,
                  "an accepted record fits the bytes it came in");
  fuzzutil::Check(written > 0 && written <= in.size(), "written size within the buffer");
  std::vector<uint8_t> expected = refWrite(version, *record);
  fuzzutil::Check(written == expected.size() && memcmp(out.data(), expected.data(), written) == 0,
                  "the writer puts each field at its offset");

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
