/*
 * Exercises scatter/gather vectors: finding an offset among pieces, copying to and from flat
 * buffers, splitting, cloning and copying the overlap of two vectors. Most tests lay pieces of
 * chosen lengths over one patterned block, so the expected bytes can be read straight from that
 * block. Zero-length pieces are mixed in because the walks must step over them. Entries point at
 * memory owned by the test, while vectors made by create, split and clone are released with
 * IOVector_Destroy.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "misc/iovector.h"
#include "support/log_capture.h"

namespace {

// A set of pieces over one backing block, filled with a known pattern.
struct Pieces {
  // The entries point into backing, so it gets its full size first and must not be resized
  // afterwards. A copied Pieces would still point at the original's block.
  explicit Pieces(const std::vector<size_t> &lengths) {
    size_t total = std::accumulate(lengths.begin(), lengths.end(), size_t{0});
    backing.resize(total);
    for (size_t i = 0; i < total; i++) {
      backing[i] = static_cast<char>('a' + i % 26);
    }
    size_t off = 0;
    for (size_t len : lengths) {
      // An empty piece gets a null base, since indexing the block at off would be out of range
      // when such a piece comes last.
      entries.push_back({len ? &backing[off] : nullptr, len});
      off += len;
    }
  }
  uint32_t Count() const { return static_cast<uint32_t>(entries.size()); }
  std::vector<char> backing;
  std::vector<IOVectorEntry> entries;
};

TEST(IOVector, LocateTable) {
  Pieces p({10, 0, 5, 20});
  struct Case {
    uint64_t offset;
    uint32_t index;
    uint64_t within;
  };
  // The pieces start at 0, 10, 10 and 15. Offset 10 belongs to index 2 because the empty piece at
  // index 1 holds no byte, and 34 is the last of the 35 bytes.
  const Case cases[] = {{0, 0, 0}, {9, 0, 9}, {10, 2, 0}, {14, 2, 4}, {15, 3, 0}, {34, 3, 19}};
  for (const Case &c : cases) {
    // A value that no case expects shows that the call really writes the result, even where that
    // is 0.
    uint64_t within = 99;
    EXPECT_EQ(IOVector_Locate(p.entries.data(), p.Count(), c.offset, &within), c.index)
        << c.offset;
    EXPECT_EQ(within, c.within) << c.offset;
  }
  LogCapture log;
  uint64_t within;
  // An offset equal to the total length is already invalid: the result is the entry count, 4, and
  // a message is logged.
  EXPECT_EQ(IOVector_Locate(p.entries.data(), p.Count(), 35, &within), 4u);
  EXPECT_TRUE(log.Contains("lib/misc/iovector"));
  EXPECT_TRUE(log.Contains("invalid iov offset"));
}

TEST(IOVector, ReadAtAndWriteAtAcrossPieces) {
  Pieces p({3, 0, 4, 5});
  struct Case {
    uint64_t offset;
    size_t length;
    size_t copied;
  };
  // The pieces hold 12 bytes in all, so asking for 100 from offset 2 is cut to 10.
  const Case cases[] = {{0, 12, 12}, {2, 3, 3}, {2, 100, 10}, {7, 5, 5}, {11, 1, 1}};
  for (const Case &c : cases) {
    std::vector<char> out(c.length, '#');
    EXPECT_EQ(IOVector_ReadAt(p.entries.data(), p.Count(), out.data(), c.length, c.offset),
              c.copied);
    EXPECT_EQ(std::string(out.data(), c.copied),
              std::string(p.backing.data() + c.offset, c.copied));
  }
  const char src[] = "XYZW";
  // Offset 1 puts "XY" at the end of the 3-byte piece and "ZW" at the start of the 4-byte one,
  // past the empty piece between them.
  EXPECT_EQ(IOVector_WriteAt(src, 4, p.entries.data(), p.Count(), 1), 4u);
  EXPECT_EQ(std::string(p.backing.data(), 6), "aXYZWf");

  LogCapture log;
  char out[4];
  EXPECT_EQ(IOVector_ReadAt(p.entries.data(), p.Count(), out, 4, 12), 0u);
  EXPECT_TRUE(log.Contains("invalid iov offset"));
}

TEST(IOVector, GatherAndScatterRoundTrip) {
  Pieces p({7, 1, 0, 9});
  std::vector<char> flat(17);
  IOVector_Gather(p.entries.data(), p.Count(), flat.data(), flat.size());
  EXPECT_EQ(std::string(flat.begin(), flat.end()), std::string(p.backing.begin(), p.backing.end()));

  std::vector<char> part(10, '#');
  IOVector_Gather(p.entries.data(), p.Count(), part.data(), 8);  // exactly 8 bytes
  EXPECT_EQ(std::string(part.begin(), part.end()), std::string(p.backing.data(), 8) + "##");

  std::string data = "0123456789ABCDEFG";
  // Twelve bytes fill the pieces of 7 and 1 and the first 4 of the last one. The pattern from 'm'
  // on must stay.
  IOVector_Scatter(data.data(), 12, p.entries.data(), p.Count());
  EXPECT_EQ(std::string(p.backing.begin(), p.backing.end()), "0123456789ABmnopq");
}

TEST(IOVector, SplitOffCutsAPieceInPlace) {
  Pieces p({1000, 2000});
  IOVector *v = IOVector_Create(2);
  v->flags = 3;
  v->startSector = 10;
  v->numSectors = 3000 / 512;  // the tail sector is partial; bytes rule here
  v->numBytes = 3000;
  memcpy(v->entries, p.entries.data(), sizeof(IOVectorEntry) * 2);

  // Three sectors are 1536 bytes: the whole first piece of 1000 and 536 of the second. The cut
  // piece is described by both vectors, and its data stays where it is.
  IOVector *front = IOVector_SplitOff(v, 3, 512);
  EXPECT_EQ(front->flags, 3);
  EXPECT_EQ(front->startSector, 10u);
  EXPECT_EQ(front->numSectors, 3u);
  EXPECT_EQ(front->numBytes, 1536u);
  ASSERT_EQ(front->numEntries, 2u);
  EXPECT_EQ(front->entries[0].iov_len, 1000u);
  EXPECT_EQ(front->entries[1].iov_len, 536u);
  EXPECT_EQ(front->entries[1].iov_base, p.entries[1].iov_base);

  EXPECT_EQ(v->startSector, 13u);
  // Five whole sectors less three leaves two, but the bytes left are 3000 - 1536 = 1464, which is
  // 440 more than two sectors hold.
  EXPECT_EQ(v->numSectors, 2u);
  EXPECT_EQ(v->numBytes, 1464u);
  ASSERT_EQ(v->numEntries, 1u);
  EXPECT_EQ(v->entries[0].iov_base, static_cast<char *>(p.entries[1].iov_base) + 536);
  EXPECT_EQ(v->entries[0].iov_len, 1464u);

  // The rest splits off whole: the vector is left empty, its start advanced.
  IOVector *rest = IOVector_SplitOff(v, 2, 512);
  EXPECT_EQ(rest->numEntries, 1u);
  // Taking the last sectors also takes the partial tail, so this is 1464 and not 2 * 512 = 1024.
  EXPECT_EQ(rest->numBytes, 1464u);
  EXPECT_EQ(v->numSectors, 0u);
  EXPECT_EQ(v->numEntries, 0u);
  EXPECT_EQ(v->numBytes, 0u);
  EXPECT_EQ(v->startSector, 15u);

  IOVector_Destroy(front);
  IOVector_Destroy(rest);
  IOVector_Destroy(v);
}

TEST(IOVector, SplitOffOnAnExactBoundaryAndWithoutData) {
  Pieces p({512, 512, 1024});
  IOVector *v = IOVector_Create(3);
  v->startSector = 0;
  v->numSectors = 4;
  v->numBytes = 2048;
  memcpy(v->entries, p.entries.data(), sizeof(IOVectorEntry) * 3);
  // 1024 bytes end exactly where the second piece does, so whole entries move and no empty
  // remainder may be left in front.
  IOVector *front = IOVector_SplitOff(v, 2, 512);
  EXPECT_EQ(front->numEntries, 2u);
  EXPECT_EQ(v->numEntries, 1u);
  EXPECT_EQ(v->entries[0].iov_len, 1024u);
  EXPECT_EQ(v->numBytes, 1024u);
  IOVector_Destroy(front);
  IOVector_Destroy(v);

  IOVector *nodata = IOVector_Create(1);
  nodata->startSector = 100;
  nodata->numSectors = 8;
  nodata->numBytes = 4096;
  // This entry has a marker for a base and length 0, so the byte counts can't come from entry
  // lengths. They follow the sectors: 3 * 512 = 1536 go and 2560 remain.
  nodata->entries[0] = {IOVECTOR_NODATA_BASE, 0};
  IOVector *head = IOVector_SplitOff(nodata, 3, 512);
  EXPECT_EQ(head->numEntries, 1u);
  EXPECT_EQ(head->entries[0].iov_base, IOVECTOR_NODATA_BASE);
  EXPECT_EQ(head->numBytes, 1536u);
  EXPECT_EQ(nodata->startSector, 103u);
  EXPECT_EQ(nodata->numSectors, 5u);
  EXPECT_EQ(nodata->numBytes, 2560u);
  IOVector_Destroy(head);
  IOVector_Destroy(nodata);
}

TEST(IOVector, CloneCopyIntoAndAllZero) {
  std::vector<char> zeros(13, 0);
  std::vector<IOVectorEntry> entries = {{zeros.data(), 5}, {zeros.data() + 5, 0}, {zeros.data() + 5, 8}};
  IOVector *v = IOVector_Create(3);
  v->flags = 1;
  v->startSector = 4;
  v->numSectors = 1;
  v->numBytes = 13;
  memcpy(v->entries, entries.data(), sizeof(IOVectorEntry) * 3);
  EXPECT_TRUE(IOVector_AllZero(v));
  // Index 12 is the last byte of the third piece, which covers 5 to 12.
  zeros[12] = 1;  // the last of the odd tail bytes
  EXPECT_FALSE(IOVector_AllZero(v));
  zeros[12] = 0;

  IOVector *c = IOVector_Clone(v);
  EXPECT_EQ(c->numEntries, 3u);
  // A clone has its own entry array but shares the data buffers, as the equal iov_base below
  // shows. Its allocEntries stays null, unlike that of the copy made further down.
  EXPECT_EQ(c->allocEntries, nullptr);
  EXPECT_NE(c->entries, v->entries);
  EXPECT_EQ(c->entries[2].iov_base, v->entries[2].iov_base);

  IOVector dst;
  IOVectorEntry two[2];
  // Three entries don't fit in two slots, so the copy allocates an array, which the caller has to
  // free through allocEntries.
  IOVector_CopyInto(v, 2, two, &dst);  // too small: an array of its own
  ASSERT_NE(dst.allocEntries, nullptr);
  EXPECT_EQ(dst.entries, dst.allocEntries);
  EXPECT_EQ(dst.entries[2].iov_len, 8u);
  free(dst.allocEntries);

  IOVectorEntry four[4];
  // With enough slots the caller's array is used, and allocEntries is reset to null, so there is
  // nothing to free.
  IOVector_CopyInto(v, 4, four, &dst);
  EXPECT_EQ(dst.allocEntries, nullptr);
  EXPECT_EQ(dst.entries, four);
  EXPECT_EQ(dst.startSector, 4u);

  IOVector single;
  IOVectorEntry one;
  char block[1024];
  IOVector_InitSingle(&single, &one, 7, 2, 512, block, 9);
  EXPECT_EQ(single.numBytes, 1024u);
  EXPECT_EQ(one.iov_len, 1024u);
  EXPECT_EQ(single.entries, &one);

  IOVector_Destroy(c);
  IOVector_Destroy(v);
}

TEST(IOVector, CopyOverlapCopiesTheSharedSectors) {
  // src covers sectors 2..5 (4 x 16 bytes), dst sectors 4..7; shift 4.
  Pieces src({10, 30, 24});
  std::vector<char> dstBacking(64, '.');
  std::vector<IOVectorEntry> dstEntries = {{dstBacking.data(), 20}, {dstBacking.data() + 20, 44}};
  IOVector s{};
  s.startSector = 2;
  s.numSectors = 4;
  s.numBytes = 64;
  s.numEntries = 3;
  s.entries = src.entries.data();
  IOVector d{};
  d.startSector = 4;
  d.numSectors = 4;
  d.numBytes = 64;
  d.numEntries = 2;
  d.entries = dstEntries.data();

  // Sectors 4 and 5 are shared, 2 * 16 = 32 bytes. They start at byte (4 - 2) * 16 = 32 of src,
  // inside its second piece, and at byte 0 of dst. The copy crosses a piece boundary on each side,
  // at different places.
  EXPECT_EQ(IOVector_CopyOverlap(&s, &d, 4), 32u);
  EXPECT_EQ(std::string(dstBacking.data(), 32), std::string(src.backing.data() + 32, 32));
  EXPECT_EQ(std::string(dstBacking.data() + 32, 32), std::string(32, '.'));

  LogCapture log;
  // src ends with sector 5, so a dst starting at 6 touches it without overlapping.
  d.startSector = 6;
  EXPECT_EQ(IOVector_CopyOverlap(&s, &d, 4), 0u);
  EXPECT_TRUE(log.Contains("iov [2:4] and [6:4] - no overlap!"));

  // Large shifts keep 64-bit positions.
  s.startSector = 1;
  d.startSector = 1;
  s.numBytes = d.numBytes = 8;
  // With a shift of 40, sector 1 starts at byte 2^40, beyond 32 bits. The byte counts of 8 limit
  // the copy, not the four sectors.
  EXPECT_EQ(IOVector_CopyOverlap(&s, &d, 40), 8u);
}

TEST(IOVectorDeathTest, NullBuffersAreFatal) {
  Pieces p({4});
  EXPECT_EXIT(IOVector_ReadAt(p.entries.data(), 1, nullptr, 4, 0), testing::ExitedWithCode(1),
              "ASSERT");
  EXPECT_EXIT(IOVector_Scatter(nullptr, 4, p.entries.data(), 1), testing::ExitedWithCode(1),
              "ASSERT");
  // A null base is fatal here because the length is not 0; empty pieces with a null base are
  // accepted in the tests above.
  IOVectorEntry bad = {nullptr, 4};
  EXPECT_EXIT(IOVector_WriteAt("abcd", 4, &bad, 1, 0), testing::ExitedWithCode(1), "ASSERT");
}

}  // namespace
