#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "misc/growbuf.h"

namespace {

class GrowBufTest : public testing::Test {
 protected:
  void SetUp() override { GrowBuf_Init(&buf_); }
  void TearDown() override { GrowBuf_Destroy(&buf_); }
  GrowBuf buf_;
};

TEST_F(GrowBufTest, GrowthRuleStartsAt1024ThenDoublesOrJumpsToNeed) {
  struct Case {
    uint32_t prefill;   // bytes appended first
    uint32_t append;    // then this many
    uint32_t capacity;  // expected capacity afterwards
  };
  const Case cases[] = {
      {0, 1, 1024},        // fresh buffer: the first block
      {0, 3000, 3000},     // need beyond 1024: straight to need
      {1024, 1, 2048},     // full 1024 block: doubles
      {1000, 24, 1024},    // still fits: no growth
      {1024, 5000, 6024},  // need beyond the doubling
  };
  for (const Case &c : cases) {
    GrowBuf b;
    GrowBuf_Init(&b);
    std::string first(c.prefill, 'a');
    std::string second(c.append, 'b');
    ASSERT_TRUE(GrowBuf_Append(&b, first.data(), static_cast<ptrdiff_t>(first.size())));
    ASSERT_TRUE(GrowBuf_Append(&b, second.data(), static_cast<ptrdiff_t>(second.size())));
    EXPECT_EQ(GrowBuf_Capacity(&b), c.capacity) << c.prefill << "+" << c.append;
    EXPECT_EQ(GrowBuf_Size(&b), c.prefill + c.append);
    EXPECT_EQ(std::string(GrowBuf_Data(&b), GrowBuf_Size(&b)), first + second);
    GrowBuf_Destroy(&b);
  }
}

TEST_F(GrowBufTest, EmptyAndNegativeAppendsChangeNothing) {
  EXPECT_TRUE(GrowBuf_Append(&buf_, "x", 0));
  EXPECT_TRUE(GrowBuf_Append(&buf_, "x", -5));
  EXPECT_EQ(GrowBuf_Data(&buf_), nullptr);
  EXPECT_EQ(GrowBuf_Capacity(&buf_), 0u);
  EXPECT_EQ(GrowBuf_Size(&buf_), 0u);
}

TEST_F(GrowBufTest, GrowAlwaysReallocatesAndTrimFitsTheContents) {
  ASSERT_TRUE(GrowBuf_Resize(&buf_, 4096));
  ASSERT_TRUE(GrowBuf_Grow(&buf_, 2));
  EXPECT_EQ(GrowBuf_Capacity(&buf_), 8192u);

  ASSERT_TRUE(GrowBuf_Append(&buf_, "hello", 6));  // with its terminator
  ASSERT_TRUE(GrowBuf_Trim(&buf_));
  EXPECT_EQ(GrowBuf_Capacity(&buf_), 6u);
  EXPECT_STREQ(GrowBuf_Data(&buf_), "hello");

  char *copy = GrowBuf_Copy(&buf_);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "hello");
  EXPECT_NE(copy, GrowBuf_Data(&buf_));
  free(copy);
}

TEST_F(GrowBufTest, FillingTheSpareRoomDirectly) {
  ASSERT_TRUE(GrowBuf_Append(&buf_, "ab", 2));
  ASSERT_TRUE(GrowBuf_Grow(&buf_, 1));
  uint32_t room = GrowBuf_Capacity(&buf_) - GrowBuf_Size(&buf_);
  memset(GrowBuf_Data(&buf_) + GrowBuf_Size(&buf_), 'z', room);
  GrowBuf_SetSize(&buf_, GrowBuf_Capacity(&buf_));
  EXPECT_EQ(GrowBuf_Size(&buf_), 2048u);
  EXPECT_EQ(GrowBuf_Data(&buf_)[2047], 'z');
}

TEST_F(GrowBufTest, SizeThatWouldWrapIsRefusedAndBufferKept) {
  ASSERT_TRUE(GrowBuf_Append(&buf_, "abcd", 4));
  char *data = GrowBuf_Data(&buf_);
  // Pretend the buffer is nearly at the 32-bit limit; the byte pointer is
  // never read because the size check comes first.
  GrowBuf_SetSize(&buf_, UINT32_MAX - 2);
  EXPECT_FALSE(GrowBuf_Append(&buf_, "abcd", 4));
  EXPECT_EQ(GrowBuf_Data(&buf_), data);
  EXPECT_EQ(GrowBuf_Size(&buf_), UINT32_MAX - 2);
  EXPECT_EQ(GrowBuf_Capacity(&buf_), 1024u);
  // A length past 32 bits on its own is refused too.
  GrowBuf_SetSize(&buf_, 4);
  EXPECT_FALSE(GrowBuf_Append(&buf_, "abcd", static_cast<ptrdiff_t>(1) << 33));
  EXPECT_EQ(GrowBuf_Size(&buf_), 4u);
}

TEST_F(GrowBufTest, DoublingPast32BitsIsRefused) {
  // The capacity field alone decides: a block above 2 GiB cannot double.
  GrowBuf big;
  big.data = nullptr;
  big.size = 0;
  big.capacity = 0x80000001u;
  EXPECT_FALSE(GrowBuf_Grow(&big, 1));
  EXPECT_EQ(big.capacity, 0x80000001u);
  EXPECT_EQ(big.data, nullptr);
}

TEST_F(GrowBufTest, DestroyLeavesABufferThatCanBeUsedAgain) {
  ASSERT_TRUE(GrowBuf_Append(&buf_, "first", 5));
  GrowBuf_Destroy(&buf_);
  EXPECT_EQ(GrowBuf_Data(&buf_), nullptr);
  EXPECT_EQ(GrowBuf_Size(&buf_), 0u);
  EXPECT_EQ(GrowBuf_Capacity(&buf_), 0u);
  // Appending straight after Destroy must allocate, not write into freed
  // memory (the sanitizer catches the latter).
  ASSERT_TRUE(GrowBuf_Append(&buf_, "second", 6));
  EXPECT_EQ(std::string(GrowBuf_Data(&buf_), GrowBuf_Size(&buf_)), "second");
  GrowBuf_Destroy(&buf_);
  GrowBuf_Init(&buf_);
  ASSERT_TRUE(GrowBuf_Append(&buf_, "third", 5));
  EXPECT_EQ(GrowBuf_Size(&buf_), 5u);
}

}  // namespace
