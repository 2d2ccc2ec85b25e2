/*
 * Checks how information addresses are built from a topic id and optional parameters, and how
 * parameter values are escaped. Parameters are set ahead of the build call and stay set between
 * calls, so the tests change them step by step and compare against the address without any.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "misc/url.h"

namespace {

// Null becomes a visible text, so a comparison fails normally instead of crashing.
std::string Take(char *s) {
  std::string r = s ? s : "(null)";
  free(s);
  return r;
}

class InfoUrlTest : public testing::Test {
 protected:
  // Parameters outlive a test, so without this they would show up in the addresses of the next
  // one.
  void TearDown() override { InfoUrl_ClearParams(); }
};

TEST_F(InfoUrlTest, AddressesWithAndWithoutParameters) {
  std::string bare = Take(InfoUrl_Build(8, false));
  ASSERT_NE(bare, "(null)");
  // "/info?id=8" is 10 characters long; what precedes it is left open apart from the scheme.
  EXPECT_EQ(bare.substr(bare.size() - 10), "/info?id=8");
  EXPECT_EQ(bare.rfind("http://", 0), 0u);

  InfoUrl_SetParam(INFOURL_PARAM_LOGFILE, "/tmp/a b.log");
  EXPECT_EQ(Take(InfoUrl_Build(8, true)), bare + "&logFile=%2ftmp%2fa%20b%2elog");
  EXPECT_EQ(Take(InfoUrl_Build(8, false)), bare);

  InfoUrl_SetParam(INFOURL_PARAM_CORELOCATION, "/var/core\xe9");
  EXPECT_EQ(Take(InfoUrl_Build(8, true)),
            bare + "&logFile=%2ftmp%2fa%20b%2elog&coreLocation=%2fvar%2fcore%e9");

  // Topics other than 8 take no parameters.
  std::string other = Take(InfoUrl_Build(3, true));
  EXPECT_EQ(other.substr(other.size() - 10), "/info?id=3");

  InfoUrl_SetParam(INFOURL_PARAM_LOGFILE, nullptr);
  EXPECT_EQ(Take(InfoUrl_Build(8, true)), bare + "&coreLocation=%2fvar%2fcore%e9");
}

TEST_F(InfoUrlTest, UnknownIdsGiveNothing) {
  EXPECT_EQ(InfoUrl_Build(0, false), nullptr);
  EXPECT_EQ(InfoUrl_Build(0, true), nullptr);
  EXPECT_EQ(InfoUrl_Build(999999, false), nullptr);
}

TEST_F(InfoUrlTest, EscapeIsCutBeforeTheLimit) {
  char out[1024];
  std::string letters(2000, 'k');
  InfoUrl_Escape(letters.c_str(), out, sizeof out);
  // The limit is four below the buffer size: 1024 - 4 = 1020.
  EXPECT_EQ(std::string(out), std::string(1020, 'k'));

  // A "%xx" that would cross the limit is left out whole.
  char small[10];  // room for 6 characters
  // Five letters and a three-character escape make 8, over the limit of 6. With "abc/" it is 3 + 3
  // = 6, which just fits.
  InfoUrl_Escape("abcde/", small, sizeof small);
  EXPECT_STREQ(small, "abcde");
  InfoUrl_Escape("abc/", small, sizeof small);
  EXPECT_STREQ(small, "abc%2f");
  InfoUrl_Escape("Az09-_.~", out, sizeof out);
  EXPECT_STREQ(out, "Az09%2d%5f%2e%7e");
}

}  // namespace
