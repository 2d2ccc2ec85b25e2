/*
 * Checks conversions between UTF-8, UTF-16LE and the locale's code set, on whole strings and when
 * appending to a growing buffer. Successful conversions hand over an allocated, zero-terminated
 * result that the test frees. Bad UTF input has to fail without touching the caller's outputs,
 * while the locale conversion succeeds with the part it could convert.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "misc/codeset.h"

namespace {

// Each failing conversion below also runs under the leak checker, which
// reports a conversion descriptor left open on a failure path.

std::string Utf16(const std::u16string &s) {
  // Writes the low byte first whatever the host's byte order. A character beyond U+FFFF is already
  // two units in the u16string, so it comes out as four bytes.
  std::string bytes;
  for (char16_t c : s) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

TEST(TextConv, Utf8AndUtf16leRoundTrip) {
  const std::string text = "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80";  // é, €, an emoji
  char *utf16 = nullptr;
  size_t len16 = 0;
  ASSERT_TRUE(TextConv_Utf8ToUtf16le(text.data(), text.size(), &utf16, &len16));
  EXPECT_EQ(std::string(utf16, len16), Utf16(u"h\u00e9llo \u20ac \U0001F600"));
  // The zero bytes after the text are not counted in len16.
  EXPECT_EQ(memcmp(utf16 + len16, "\0\0\0\0", 4), 0);

  char *back = nullptr;
  size_t len8 = 0;
  ASSERT_TRUE(TextConv_Utf16leToUtf8(utf16, len16, &back, &len8));
  EXPECT_EQ(std::string(back, len8), text);
  EXPECT_EQ(back[len8], '\0');
  free(utf16);
  free(back);
}

TEST(TextConv, LongTextGrowsTheOutput) {
  std::string text;
  for (int i = 0; i < 3000; i++) {
    text += "\xc3\xa9";  // two bytes in, two bytes out each
  }
  char *utf16 = nullptr;
  size_t len16 = 0;
  ASSERT_TRUE(TextConv_Utf8ToUtf16le(text.data(), text.size(), &utf16, &len16));
  EXPECT_EQ(len16, 6000u);
  char *back = nullptr;
  // The length may be left out by passing nullptr; the comparison below then relies on the
  // terminating zero.
  ASSERT_TRUE(TextConv_Utf16leToUtf8(utf16, len16, &back, nullptr));
  EXPECT_EQ(std::string(back), text);
  free(utf16);
  free(back);
}

TEST(TextConv, BadInputFailsClearly) {
  struct Case {
    const char *what;
    // A std::string and not a char pointer, because two of the UTF-16 cases contain zero bytes
    // that would cut a C string short.
    std::string bytes;
    bool utf8;  // UTF-8 input, else UTF-16LE
  };
  const Case cases[] = {
      {"stray continuation byte", "ab\x80" "cd", true},
      {"0xFF never occurs in UTF-8", "\xff", true},
      {"cut two-byte sequence", "abc\xc3", true},
      {"overlong encoding of '/'", "\xc0\xaf", true},
      {"encoded surrogate", "\xed\xa0\x80", true},
      {"odd number of bytes", std::string("a\0b", 3), false},
      {"lone low surrogate", Utf16(u"a") + std::string("\x00\xdc", 2), false},
  };
  for (const Case &c : cases) {
    // An address no allocation would return, never dereferenced: it just shows whether the call
    // wrote to out.
    char *out = reinterpret_cast<char *>(0x1);
    size_t len = 12345;
    // Successful library calls need not reset errno, so a value left from an earlier case could
    // satisfy the check below.
    errno = 0;
    bool ok = c.utf8 ? TextConv_Utf8ToUtf16le(c.bytes.data(), c.bytes.size(), &out, &len)
                     : TextConv_Utf16leToUtf8(c.bytes.data(), c.bytes.size(), &out, &len);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_NE(errno, 0) << c.what;
    // Nothing is handed over on failure.
    EXPECT_EQ(out, reinterpret_cast<char *>(0x1)) << c.what;
    EXPECT_EQ(len, 12345u) << c.what;
  }
}

TEST(TextConv, AppendKeepsTheCallersContents) {
  GrowBuf buf;
  GrowBuf_Init(&buf);
  ASSERT_TRUE(GrowBuf_Append(&buf, "x=", 2));
  std::string in = Utf16(u"\u00e9t\u00e9");
  ASSERT_TRUE(TextConv_AppendUtf16leAsUtf8(in.data(), in.size(), &buf));
  EXPECT_EQ(std::string(GrowBuf_Data(&buf), GrowBuf_Size(&buf)), "x=\xc3\xa9t\xc3\xa9");
  // A bad tail fails but what converted before it stays.
  std::string bad = Utf16(u"ok") + "z";
  // bad is five bytes: two whole units for "ok" and half a unit. The four good bytes are converted
  // and stay in buf although the call returns false.
  EXPECT_FALSE(TextConv_AppendUtf16leAsUtf8(bad.data(), bad.size(), &buf));
  EXPECT_EQ(std::string(GrowBuf_Data(&buf), GrowBuf_Size(&buf)), "x=\xc3\xa9t\xc3\xa9ok");
  GrowBuf_Destroy(&buf);
}

TEST(TextConv, LocaleConversionsHandOverWhatConverted) {
  // The C locale's code set is ASCII: an accented letter cannot be held.
  ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
  char *out = nullptr;
  size_t len = 99;
  // Unlike the UTF conversions, this returns true for a character it cannot hold. The result is
  // empty but still allocated, so it must be freed.
  ASSERT_TRUE(TextConv_Utf8ToLocale("\xc3\xa9", 2, &out, &len));
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(memcmp(out, "\0\0\0\0", 4), 0);
  free(out);

  ASSERT_TRUE(TextConv_Utf8ToLocale("abc\xc3\xa9" "def", 8, &out, &len));
  // Conversion stops at the accented letter, so the "def" after it is lost too, although ASCII
  // could hold it.
  EXPECT_EQ(std::string(out, len), "abc");
  free(out);

  ASSERT_TRUE(TextConv_LocaleToUtf8("plain", 5, &out, &len));
  EXPECT_STREQ(out, "plain");
  EXPECT_EQ(len, 5u);
  free(out);

  // Not every system has this locale; without it the block is skipped. setlocale acts on the whole
  // process, hence the return to "C" at the end.
  if (setlocale(LC_ALL, "C.UTF-8") != nullptr) {
    ASSERT_TRUE(TextConv_Utf8ToLocale("\xc3\xa9", 2, &out, &len));
    EXPECT_EQ(std::string(out, len), "\xc3\xa9");
    free(out);
    setlocale(LC_ALL, "C");
  }
}

}  // namespace
