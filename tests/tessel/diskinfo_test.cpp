// Disk-information records: golden bytes of both records for peers of IPC
// major versions 5, 6 and 7, round trips at the model's limits, padded texts
// and unsigned flags read as the canonical record, the malformed records a
// peer could send (each refused, every read kept inside a buffer of exactly
// the record's size so that the sanitizer sees any overread), and the
// marshal buffer's exact-fit and one-byte-short cases.
#include "tessel/diskinfo.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Hex digits with blanks between words for reading.
Bytes Hex(const std::string &text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

RawDiskInfo SampleRaw() {
  RawDiskInfo r;
  r.name = "sda";
  r.partitions = {{63, 2048, 2, "Linux", -1}, {4096, 0xffffffffu, 0, std::nullopt, 5}};
  r.hwVersion = 3;
  r.reserved = 9;
  return r;
}

// "sda", two partitions, hardware version 3, reserved 9.
const char kRawName[] = "04000000 73646100";
const char kRawCount[] = "02000000";
const char kRawParts[] =
    "3f000000 00080000 02000000 06000000 4c696e757800 ffffffff"
    "00100000 ffffffff 00000000 00000000 05000000";

PlainDiskParams SamplePlain() {
  PlainDiskParams p;
  p.descriptor = "flat";
  PlainDiskExtent a;
  a.firstText = "d001";
  a.flag1 = 1;
  a.firstNumber = 0;
  a.secondNumber = 0x400000;
  a.flag2 = 0;
  a.flag3 = -1;
  a.flag4 = 2;
  PlainDiskExtent b;
  b.secondText = "x";
  b.firstNumber = 0x400000;
  b.secondNumber = 0x80000000u;
  b.flag2 = -128;
  b.flag4 = 127;
  p.extents = {a, b};
  p.hwVersion = 3;
  p.reserved = 9;
  return p;
}

// Descriptor "flat", two extents (first text, second text, flag 1, first
// number, second number, flag 2, flag 4, flag 3), then the version words.
const char kPlainBody[] =
    "05000000 666c617400 02000000"
    "05000000 6430303100 00000000 01000000 00000000 00004000 00000000 02000000 ffffffff"
    "00000000 02000000 7800 00000000 00004000 00000080 80ffffff 7f000000 00000000";

Bytes RawGolden(int version) {
  return Concat({Hex(kRawName), Hex(kRawCount), Hex(version > 5 ? "03000000" : ""),
                 Hex(version > 6 ? "09000000" : ""), Hex(kRawParts)});
}

Bytes PlainGolden(int version) {
  return Concat({Hex(kPlainBody), Hex(version > 5 ? "03000000" : ""),
                 Hex(version > 6 ? "09000000" : "")});
}

template <typename Record, typename Marshal>
Bytes Marshalled(int version, const Record &record, Marshal marshal) {
  Bytes buf(TESSEL_DISK_BUFFER_SIZE);
  size_t written = 12345;
  EXPECT_EQ(marshal(version, record, buf.data(), buf.size(), &written), 0);
  buf.resize(written);
  return buf;
}

// What a peer's record of version v reads as; the versions that are not
// on the wire read as 0.
template <typename Record>
Record Expected(Record r, int version) {
  if (version <= 5) r.hwVersion = 0;
  if (version <= 6) r.reserved = 0;
  return r;
}

TEST(DiskInfoGolden, RawRecordAtVersions5To7) {
  for (int v : {5, 6, 7}) {
    SCOPED_TRACE(v);
    Bytes golden = RawGolden(v);
    EXPECT_EQ(Marshalled(v, SampleRaw(), TesselDiskMarshalRawInfo), golden);
    auto read = TesselDiskUnmarshalRawInfo(v, golden.data(), golden.size());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(*read, Expected(SampleRaw(), v));
    // The unsigned end sector and the absent type come back as they were.
    EXPECT_EQ(read->partitions[1].endSector, 0xffffffffu);
    EXPECT_FALSE(read->partitions[1].type.has_value());
    EXPECT_EQ(read->partitions[0].flag, -1);
  }
}

TEST(DiskInfoGolden, PlainRecordAtVersions5To7) {
  Bytes v5 = PlainGolden(5);
  for (int v : {5, 6, 7}) {
    SCOPED_TRACE(v);
    Bytes golden = PlainGolden(v);
    EXPECT_EQ(Marshalled(v, SamplePlain(), TesselDiskMarshalPlainParams), golden);
    // The versions differ only in the last zero, one or two words.
    EXPECT_EQ(golden.size(), v5.size() + 4 * static_cast<size_t>(v - 5));
    EXPECT_TRUE(std::equal(v5.begin(), v5.end(), golden.begin()));
    auto read = TesselDiskUnmarshalPlainParams(v, golden.data(), golden.size());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(*read, Expected(SamplePlain(), v));
  }
}

TEST(DiskInfoRoundTrip, RecordsAtTheModelLimits) {
  RawDiskInfo raw;
  raw.name = std::string(TESSEL_DISK_NAME_MAX, 'n');
  for (uint32_t i = 0; i < 200; i++) {
    raw.partitions.push_back(
        {i * 1000, i * 1000 + 999, static_cast<int32_t>(i % 3), i % 2 ? std::nullopt
                                                                       : std::optional<std::string>("t" + std::to_string(i)),
         static_cast<int8_t>(i - 100)});
  }
  raw.hwVersion = -1;
  PlainDiskParams plain;
  for (uint32_t i = 0; i < TESSEL_DISK_MAX_EXTENTS; i++) {
    PlainDiskExtent e;
    e.firstText = std::string(i, 'f');
    e.secondText = i % 3 ? std::optional<std::string>("s") : std::nullopt;
    e.firstNumber = 0xffffffffu - i;
    e.secondNumber = i;
    e.flag1 = -128;
    e.flag2 = 127;
    e.flag3 = static_cast<int8_t>(i);
    e.flag4 = -static_cast<int8_t>(i);
    plain.extents.push_back(e);
  }
  plain.reserved = 77;
  RawDiskInfo noName;  // an absent name and no partitions
  for (int v : {2, 5, 6, 7, 11}) {
    SCOPED_TRACE(v);
    for (const RawDiskInfo &r : {raw, noName}) {
      Bytes b = Marshalled(v, r, TesselDiskMarshalRawInfo);
      auto back = TesselDiskUnmarshalRawInfo(v, b.data(), b.size());
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(*back, Expected(r, v));
    }
    Bytes b = Marshalled(v, plain, TesselDiskMarshalPlainParams);
    auto back = TesselDiskUnmarshalPlainParams(v, b.data(), b.size());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(*back, Expected(plain, v));
  }
}

// A record's bytes in a buffer of exactly their size.
bool RawAccepted(int version, const Bytes &bytes) {
  Bytes exact(bytes);
  return TesselDiskUnmarshalRawInfo(version, exact.empty() ? nullptr : exact.data(),
                                    exact.size()) != nullptr;
}

bool PlainAccepted(int version, const Bytes &bytes) {
  Bytes exact(bytes);
  return TesselDiskUnmarshalPlainParams(version, exact.empty() ? nullptr : exact.data(),
                                        exact.size()) != nullptr;
}

std::string Repeat(const std::string &hex, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += hex;
  return out;
}

// One partition without type text, flag 0.
const char kOnePart[] = "00000000 01000000 02000000 00000000 00000000";
// One extent with both texts absent and every flag and number 0.
const char kOneExtent[] = "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000";

TEST(DiskInfoMalformed, RawRecordsAreRefused) {
  struct Case {
    const char *what;
    int version;
    std::string hex;
    bool accepted;
  };
  const std::string name63 = "40000000" + Repeat("61", 63) + "00";
  const Case cases[] = {
      {"no bytes", 7, "", false},
      {"shorter than a word", 5, "0400", false},
      {"truncated text", 5, "04000000 7364", false},
      {"text without its zero byte", 5, "04000000 73646161 00000000", false},
      {"text padded after its zero byte", 5, "04000000 73006100 00000000", true},
      {"a 100-byte name", 5, "64000000" + Repeat("61", 99) + "00 00000000", false},
      {"a 63-character name", 5, name63 + "00000000", true},
      {"a 64-character name", 5, "41000000" + Repeat("61", 64) + "00 00000000", false},
      {"a 63-character name padded to 100 bytes", 5,
       "64000000" + Repeat("61", 63) + Repeat("00", 37) + "00000000", true},
      {"no count", 5, "00000000", false},
      {"count past the end", 5, "00000000 02000000" + std::string(kOnePart), false},
      {"count that fits", 5, "00000000 02000000" + Repeat(kOnePart, 2), true},
      {"a 2^31 count", 5, "00000000 00000080" + std::string(kOnePart), false},
      {"count 2^31 - 1", 5, "00000000 ffffff7f" + std::string(kOnePart), false},
      {"count leaving no room for the version words", 7,
       "00000000 01000000 03000000" + std::string(kOnePart), false},
      {"version words then the partition", 7,
       "00000000 01000000 03000000 00000000" + std::string(kOnePart), true},
      {"missing reserved word", 7, "00000000 00000000 03000000", false},
      {"partition type past the end", 5,
       "00000000 01000000 00000000 01000000 02000000 10000000 41424344", false},
      {"flag word widened without its sign", 5,
       "00000000 01000000 00000000 01000000 02000000 00000000 80000000", true},
      {"flag -128 widened", 5,
       "00000000 01000000 00000000 01000000 02000000 00000000 80ffffff", true},
      {"trailing bytes after a whole record", 5, "00000000 00000000 deadbeef", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RawAccepted(c.version, Hex(c.hex)), c.accepted);
  }
}

TEST(DiskInfoMalformed, PlainRecordsAreRefused) {
  struct Case {
    const char *what;
    int version;
    std::string hex;
    bool accepted;
  };
  const Case cases[] = {
      {"no bytes", 5, "", false},
      {"truncated descriptor", 5, "08000000 666c6174", false},
      {"count past the end", 5, "00000000 02000000" + std::string(kOneExtent), false},
      {"64 extents", 5, "00000000 40000000" + Repeat(kOneExtent, 64), true},
      {"65 extents, all there", 5, "00000000 41000000" + Repeat(kOneExtent, 65), false},
      {"a 2^31 count", 5, "00000000 00000080" + std::string(kOneExtent), false},
      {"extent text past the end", 5,
       "00000000 01000000 40000000" + std::string(kOneExtent), false},
      {"flag 3 word widened without its sign", 5,
       "00000000 01000000" + Repeat("00000000", 7) + "ff000000", true},
      {"extent text without its zero byte", 5,
       "00000000 01000000 02000000 4142" + Repeat("00000000", 7), false},
      {"missing hardware version", 6, "00000000 01000000" + std::string(kOneExtent), false},
      {"count leaving no room for the version words", 7,
       "00000000 01000000" + std::string(kOneExtent) + "03000000", false},
      {"both version words", 7,
       "00000000 01000000" + std::string(kOneExtent) + "03000000 00000000", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PlainAccepted(c.version, Hex(c.hex)), c.accepted);
  }
}

// A peer may pad its texts after their zero byte and write its flags
// without their sign: both records read as the texts up to that zero and
// the flags' low bytes, and are written again in the canonical form.
TEST(DiskInfoRead, PaddedTextsAndUnsignedFlagsReadAsTheCanonicalRecord) {
  for (int v : {5, 7}) {
    SCOPED_TRACE(v);
    Bytes versions = Hex(v > 6 ? "03000000 09000000" : "");
    // "sda" in 8 bytes; the first partition's type "Linux" in 10 bytes with
    // junk after its zero, its flag -1 as 0x000000ff; the second's flag 5
    // with junk in its upper bytes.
    Bytes raw = Concat({Hex("08000000 73646100 41424300"), Hex(kRawCount), versions,
                        Hex("3f000000 00080000 02000000 0a000000 4c696e757800 5a5a5a5a ff000000"
                            "00100000 ffffffff 00000000 00000000 05ab00ff")});
    auto read = TesselDiskUnmarshalRawInfo(v, raw.data(), raw.size());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(*read, Expected(SampleRaw(), v));
    EXPECT_EQ(Marshalled(v, *read, TesselDiskMarshalRawInfo), RawGolden(v));

    // The plain record's descriptor "flat" in 7 bytes, an extent text "d001"
    // in 8 and flags written as their bytes alone.
    Bytes plainVersions = Hex(v > 6 ? "03000000 09000000" : "");
    Bytes plain = Concat(
        {Hex("07000000 666c617400 ffff 02000000"
             "08000000 6430303100 000000 00000000 01000000 00000000 00004000 00000000"
             "02000000 ff000000"
             "00000000 02000000 7800 00000000 00004000 00000080 80000000 7f000000 00000000"),
         plainVersions});
    auto params = TesselDiskUnmarshalPlainParams(v, plain.data(), plain.size());
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(*params, Expected(SamplePlain(), v));
    EXPECT_EQ(Marshalled(v, *params, TesselDiskMarshalPlainParams), PlainGolden(v));
  }
}

TEST(DiskInfoMarshal, ExactFitIsWrittenAndOneByteShortFails) {
  for (int v : {5, 7}) {
    SCOPED_TRACE(v);
    Bytes raw = RawGolden(v);
    Bytes exact(raw.size());
    size_t written = 0;
    EXPECT_EQ(TesselDiskMarshalRawInfo(v, SampleRaw(), exact.data(), exact.size(), &written), 0);
    EXPECT_EQ(written, exact.size());
    EXPECT_EQ(exact, raw);
    Bytes shorter(raw.size() - 1);
    written = 99;
    EXPECT_EQ(TesselDiskMarshalRawInfo(v, SampleRaw(), shorter.data(), shorter.size(), &written),
              -6);
    EXPECT_EQ(written, 0u);

    Bytes plain = PlainGolden(v);
    Bytes plainExact(plain.size());
    EXPECT_EQ(TesselDiskMarshalPlainParams(v, SamplePlain(), plainExact.data(), plainExact.size(),
                                           &written),
              0);
    EXPECT_EQ(written, plain.size());
    Bytes plainShort(plain.size() - 1);
    EXPECT_EQ(TesselDiskMarshalPlainParams(v, SamplePlain(), plainShort.data(), plainShort.size(),
                                           &written),
              -6);
  }
  // Nothing fits no buffer at all.
  size_t written = 1;
  EXPECT_EQ(TesselDiskMarshalRawInfo(5, RawDiskInfo(), nullptr, 0, &written), -6);
}

TEST(DiskInfoMarshal, RecordsBeyondTheLimitsFail) {
  Bytes buf(TESSEL_DISK_BUFFER_SIZE);
  size_t written = 0;
  RawDiskInfo longName;
  longName.name = std::string(TESSEL_DISK_NAME_MAX + 1, 'n');
  EXPECT_EQ(TesselDiskMarshalRawInfo(7, longName, buf.data(), buf.size(), &written), -6);
  RawDiskInfo zeroInType = SampleRaw();
  zeroInType.partitions[0].type = std::string("ab\0c", 4);
  EXPECT_EQ(TesselDiskMarshalRawInfo(7, zeroInType, buf.data(), buf.size(), &written), -6);
  PlainDiskParams many;
  many.extents.resize(TESSEL_DISK_MAX_EXTENTS + 1);
  EXPECT_EQ(TesselDiskMarshalPlainParams(7, many, buf.data(), buf.size(), &written), -6);
  // A device with many partitions outgrows the callers' buffer.
  RawDiskInfo big;
  big.partitions.resize(TESSEL_DISK_BUFFER_SIZE / 20);
  EXPECT_EQ(TesselDiskMarshalRawInfo(5, big, buf.data(), buf.size(), &written), -6);
  big.partitions.resize(TESSEL_DISK_BUFFER_SIZE / 20 - 1);
  EXPECT_EQ(TesselDiskMarshalRawInfo(5, big, buf.data(), buf.size(), &written), 0);
  EXPECT_EQ(written, 8 + 20 * big.partitions.size());
}

}  // namespace
