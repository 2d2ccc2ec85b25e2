#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "misc/random.h"

namespace {

TEST(RandomCrypto, FillsExactlyTheAskedLength) {
  for (size_t count : {1, 16, 4096, 100000}) {
    // Guard bytes around the buffer must survive.
    std::vector<unsigned char> buf(count + 2, 0xA5);
    ASSERT_TRUE(Random_Crypto(count, buf.data() + 1));
    EXPECT_EQ(buf.front(), 0xA5);
    EXPECT_EQ(buf.back(), 0xA5);
    if (count >= 16) {
      // 16 random bytes all equal to the fill would be a broken source.
      size_t same = 0;
      for (size_t i = 1; i <= count; i++) {
        same += buf[i] == 0xA5;
      }
      EXPECT_LT(same, count);
    }
  }
}

TEST(RandomCrypto, CountZeroSucceeds) {
  unsigned char b = 7;
  EXPECT_TRUE(Random_Crypto(0, &b));
  EXPECT_EQ(b, 7);
}

TEST(RandomCrypto, TwoDrawsDiffer) {
  unsigned char a[32];
  unsigned char b[32];
  ASSERT_TRUE(Random_Crypto(sizeof a, a));
  ASSERT_TRUE(Random_Crypto(sizeof b, b));
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
}

// A source that cannot give the bytes is a failure whose errno says why;
// one that ends gives no errno of its own, and must not read as "Success".
TEST(RandomCrypto, AFailedSourceLeavesItsReasonInErrno) {
  const struct {
    const char *source;
    int why;
  } cases[] = {
      {"/dev/null", ENODATA},
      {"/nonexistent/random", ENOENT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.source);
    RandomSetSourceForTest(c.source);
    unsigned char b[16];
    errno = 0;
    EXPECT_FALSE(Random_Crypto(sizeof b, b));
    EXPECT_EQ(errno, c.why) << strerror(errno);
  }
  RandomSetSourceForTest(nullptr);
  unsigned char b[16];
  EXPECT_TRUE(Random_Crypto(sizeof b, b));
}

}  // namespace
