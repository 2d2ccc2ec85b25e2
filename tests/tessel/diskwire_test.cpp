// The disk records as two independent encoders write them: the bridge's
// marshalling and ork-sim's own encoder, written apart from the same
// layouts, must agree byte for byte at every interface version, and each
// must read what the other wrote.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "diskrecords.h"
#include "tessel/diskinfo.h"

namespace {

// Each sample is one record filled field by field into the bridge's struct and the simulator's, so
// that a difference in the bytes points at the encoders and not at the input. The agreement tests
// take every sample through versions 2 to 11: they encode both halves, compare the strings, then
// let each side decode the other's bytes. The last test takes the second sample of each list and
// checks the position and byte order of the words that the newer layouts add. Samples are built
// anew at each call, so the tests share no state.
struct RawPair {
  RawDiskInfo bridge;
  orksim::SimRawDisk sim;
};

struct PlainPair {
  PlainDiskParams bridge;
  orksim::SimPlainDisk sim;
};

std::vector<RawPair> RawSamples() {
  std::vector<RawPair> out;
  // Empty, then a device with typed, untyped and flagged partitions.
  RawPair empty;
  empty.bridge.hwVersion = empty.sim.hwVersion = 4;
  out.push_back(empty);
  RawPair sdb;
  sdb.bridge.name = sdb.sim.name = "/dev/sdb";
  sdb.bridge.hwVersion = sdb.sim.hwVersion = 3;
  // Four different bytes make a wrong byte order visible; the last test expects them as 04 03 02
  // 01.
  sdb.bridge.reserved = sdb.sim.reserved = 0x01020304;
  // The rows reach for the edges: an end sector beyond the signed 32-bit range, no type against an
  // empty one, and flags down to -128.
  struct P {
    uint32_t start, end;
    int32_t access;
    const char *type;
    int8_t flag;
  } parts[] = {{63, 2097215, 2, "83 Linux", 1},
               {2097216, 4194303, 0, nullptr, -1},
               {4194304, 0xffffffffu, 7, "", -128}};
  for (const P &p : parts) {
    RawDiskPartition b;
    orksim::SimPartition s;
    b.startSector = s.start = p.start;
    b.endSector = s.end = p.end;
    b.access = s.access = p.access;
    // With a null type both fields stay as constructed, while "" assigns an empty string.
    if (p.type != nullptr) b.type = s.type = std::string(p.type);
    b.flag = s.flag = p.flag;
    sdb.bridge.partitions.push_back(b);
    sdb.sim.partitions.push_back(s);
  }
  out.push_back(sdb);
  return out;
}

std::vector<PlainPair> PlainSamples() {
  std::vector<PlainPair> out;
  PlainPair none;
  out.push_back(none);
  PlainPair two;
  two.bridge.descriptor = two.sim.descriptor = "plain";
  two.bridge.hwVersion = two.sim.hwVersion = 3;
  two.bridge.reserved = two.sim.reserved = -2;
  for (int k = 0; k < 2; k++) {
    PlainDiskExtent b;
    orksim::SimExtent s;
    if (k == 0) b.firstText = s.file = std::string("/vms/flat-f001.vmdk");
    b.secondText = s.access = std::string("RW");
    // The second extent starts at 4194304, just where the first one's sectors end.
    b.firstNumber = s.offset = 4194304u * k;
    b.secondNumber = s.sectors = k == 0 ? 4194304u : 0xfffffff0u;
    // Four different values, so that two flags exchanged on the wire change the bytes.
    b.flag1 = s.flags[0] = 1;
    b.flag2 = s.flags[1] = -1;
    b.flag3 = s.flags[2] = 2;
    b.flag4 = s.flags[3] = -3;  // sent before flag 3
    two.bridge.extents.push_back(b);
    two.sim.extents.push_back(s);
  }
  out.push_back(two);
  return out;
}

std::string Marshal(int v, const RawDiskInfo &r) {
  std::string buf(TESSEL_DISK_BUFFER_SIZE, '\0');
  // A failed expectation does not leave the function; if the call then never sets n, the result is
  // empty.
  size_t n = 0;
  EXPECT_EQ(TesselDiskMarshalRawInfo(v, r, buf.data(), buf.size(), &n), 0);
  return buf.substr(0, n);
}

std::string Marshal(int v, const PlainDiskParams &p) {
  std::string buf(TESSEL_DISK_BUFFER_SIZE, '\0');
  size_t n = 0;
  EXPECT_EQ(TesselDiskMarshalPlainParams(v, p, buf.data(), buf.size(), &n), 0);
  return buf.substr(0, n);
}

TEST(DiskWire, RawRecordsAgreeAtEveryVersion) {
  for (int v = 2; v <= 11; v++) {
    for (const RawPair &s : RawSamples()) {
      std::string ours = Marshal(v, s.bridge);
      std::string theirs = orksim::EncodeRawDisk(v, s.sim);
      EXPECT_EQ(ours, theirs) << "version " << v;
      auto read = TesselDiskUnmarshalRawInfo(v, theirs.data(), theirs.size());
      ASSERT_NE(read, nullptr) << v;
      RawDiskInfo want = s.bridge;
      // hwVersion travels from version 6 on and reserved from version 7. At version 6 the second
      // sample therefore reads back as hwVersion 3 and reserved 0.
      if (v <= 5) want.hwVersion = 0;
      if (v <= 6) want.reserved = 0;
      EXPECT_EQ(*read, want) << v;
      orksim::SimRawDisk back;
      std::string why;
      EXPECT_TRUE(orksim::DecodeRawDisk(v, ours, &back, &why)) << why;
      // Compared by encoding again, so that words the layout of v lacks do not count.
      EXPECT_EQ(orksim::EncodeRawDisk(v, back), ours);
    }
  }
}

TEST(DiskWire, PlainRecordsAgreeAtEveryVersion) {
  for (int v = 2; v <= 11; v++) {
    for (const PlainPair &s : PlainSamples()) {
      std::string ours = Marshal(v, s.bridge);
      std::string theirs = orksim::EncodePlainDisk(v, s.sim);
      EXPECT_EQ(ours, theirs) << "version " << v;
      auto read = TesselDiskUnmarshalPlainParams(v, theirs.data(), theirs.size());
      ASSERT_NE(read, nullptr) << v;
      PlainDiskParams want = s.bridge;
      if (v <= 5) want.hwVersion = 0;
      if (v <= 6) want.reserved = 0;
      EXPECT_EQ(*read, want) << v;
      orksim::SimPlainDisk back;
      std::string why;
      EXPECT_TRUE(orksim::DecodePlainDisk(v, ours, &back, &why)) << why;
      EXPECT_EQ(orksim::EncodePlainDisk(v, back), ours);
    }
  }
}

// The version words sit where each layout puts them: right after the
// partition count, after the last extent.
TEST(DiskWire, VersionWordsFollowTheCountOrTheExtents) {
  RawPair raw = RawSamples()[1];
  std::string v5 = orksim::EncodeRawDisk(5, raw.sim), v7 = orksim::EncodeRawDisk(7, raw.sim);
  size_t head = 4 + 9 + 4;  // name length word, "/dev/sdb\0", count
  // Version 7 carries two more words of four bytes each than version 5.
  ASSERT_EQ(v7.size(), v5.size() + 8);
  EXPECT_EQ(v7.substr(0, head), v5.substr(0, head));
  // The explicit length keeps the zero bytes; without it the string would end after \x03.
  EXPECT_EQ(v7.substr(head, 8), std::string("\x03\0\0\0\x04\x03\x02\x01", 8));
  EXPECT_EQ(v7.substr(head + 8), v5.substr(head));

  PlainPair plain = PlainSamples()[1];
  std::string p5 = orksim::EncodePlainDisk(5, plain.sim), p7 = orksim::EncodePlainDisk(7, plain.sim);
  ASSERT_EQ(p7.size(), p5.size() + 8);
  EXPECT_EQ(p7.substr(0, p5.size()), p5);
  // The reserved word is -2, in two's complement with the low byte first.
  EXPECT_EQ(p7.substr(p5.size()), std::string("\x03\0\0\0\xfe\xff\xff\xff", 8));
}

}  // namespace
