/*
 * Covers bounded formatting, copying and appending, plus formatting into allocated memory.
 * Str_TryFormat reports a cut with -1, while the bounded copy and append calls end the process
 * when text and terminator don't fit. The death tests therefore repeat the exact fits with one
 * byte too few.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "misc/str.h"

namespace {

TEST(StrTryFormat, FitsOrCutsAtTheBound) {
  char buf[8];
  EXPECT_EQ(Str_TryFormat(buf, sizeof buf, "%s", "abcdefg"), 7);
  EXPECT_STREQ(buf, "abcdefg");
  // Eight characters need nine bytes with the terminator. The call fails but still leaves the
  // first seven, terminated.
  EXPECT_EQ(Str_TryFormat(buf, sizeof buf, "%s", "abcdefgh"), -1);
  EXPECT_STREQ(buf, "abcdefg");
}

TEST(StrBounded, CopyAndAppendAtTheirBounds) {
  char buf[16];
  Str_BoundedCopy(buf, "123456789012345", 16);
  EXPECT_STREQ(buf, "123456789012345");
  char app[7] = "abc";
  Str_BoundedAppend(app, "def", sizeof app);
  EXPECT_STREQ(app, "abcdef");
  char n[6] = "abc";
  // Two characters of "defgh" are taken: 3 + 2 + 1 = 6 fills the array exactly.
  Str_BoundedAppendN(n, sizeof n, "defgh", 2);
  EXPECT_STREQ(n, "abcde");
}

TEST(StrBoundedDeathTest, PastTheBoundIsFatal) {
  char buf[16];
  EXPECT_EXIT(Str_BoundedCopy(buf, "123456789012345", 15), testing::ExitedWithCode(1),
              "Buffer too small 0x");
  EXPECT_EXIT(
      {
        char app[6] = "abc";
        Str_BoundedAppend(app, "def", sizeof app);
      },
      testing::ExitedWithCode(1), "Buffer too small");
  EXPECT_EXIT(
      {
        char n[6] = "abc";
        Str_BoundedAppendN(n, sizeof n, "defgh", 3);
      },
      testing::ExitedWithCode(1), "Buffer too small");
}

TEST(StrAllocFormat, LengthOnlyOnSuccess) {
  size_t len = 99;
  char *s = Str_AllocFormat(&len, "%d-%s", 42, "x");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "42-x");
  EXPECT_EQ(len, 4u);
  free(s);
  s = Str_AllocFormat(nullptr, "%s", "alone");
  EXPECT_STREQ(s, "alone");
  free(s);
  // A null string gives null back and doesn't end the process.
  EXPECT_EQ(Util_StrdupOrDie(-1, nullptr, "F(1)", 1), nullptr);
}

}  // namespace
