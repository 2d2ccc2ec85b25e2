/*
 * Checks the base64 encoder, decoder, validity test and size functions against fixed vectors,
 * buffer limits and random bytes. Encoding goes through one helper that sizes its buffer from the
 * size function, so a wrong size fails there first. Decoding is lenient about blanks and missing
 * padding, while the validity test is strict.
 */
#include "vmdb/vmdbbase64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string Encode(const std::string &in) {
  // The encoded size counts the terminator, so the returned length is one less; the string built
  // below stops at that terminator.
  std::vector<char> buf(VmdbBase64_EncodedSize(in.data(), in.size()));
  int n = VmdbBase64_Encode(in.data(), in.size(), buf.data(), buf.size());
  EXPECT_EQ(static_cast<int>(buf.size()) - 1, n);
  return std::string(buf.data());
}

TEST(VmdbBase64Test, EncodeRfcVectors) {
  const char *vectors[][2] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
                              {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};
  for (const auto &v : vectors) EXPECT_EQ(v[1], Encode(v[0])) << v[0];
}

TEST(VmdbBase64Test, EncodeNeedsRoomForTheTerminator) {
  char buf[8];
  EXPECT_EQ(5u, VmdbBase64_EncodedSize(nullptr, 1));
  // One byte gives "YQ==", four characters and a terminator: a buffer of 4 fails and 5 succeeds.
  EXPECT_EQ(-1, VmdbBase64_Encode("a", 1, buf, 4));
  EXPECT_EQ(4, VmdbBase64_Encode("a", 1, buf, 5));
  EXPECT_EQ(-1, VmdbBase64_Encode("", 0, buf, 0));
  EXPECT_EQ(0, VmdbBase64_Encode("", 0, buf, 1));
}

TEST(VmdbBase64Test, DecodeIsLenient) {
  struct {
    const char *text;
    const char *want;
  } cases[] = {
      {"Zm9vYmFy", "foobar"}, {"Zm9v YmFy", "foobar"}, {"Zm9v\nYm\tFy", "foobar"},
      {"Zm8", "fo"},          {"Zm8=", "fo"},          {"Zg==garbage*", "f"},
      {"", ""},
  };
  for (const auto &c : cases) {
    char out[16];
    int n = VmdbBase64_Decode(c.text, out, sizeof out);
    ASSERT_EQ(static_cast<int>(strlen(c.want)), n) << c.text;
    EXPECT_EQ(0, memcmp(c.want, out, n)) << c.text;
  }
}

TEST(VmdbBase64Test, DecodeRejects) {
  char out[16];
  EXPECT_EQ(-1, VmdbBase64_Decode("Zm*v", out, sizeof out));
  // Bytes above 0x7f are invalid, not read as negative table indexes.
  EXPECT_EQ(-1, VmdbBase64_Decode("Zm\xc3\xa9", out, sizeof out));
  EXPECT_EQ(-1, VmdbBase64_Decode("\xff", out, sizeof out));
  // Buffer full.
  EXPECT_EQ(-1, VmdbBase64_Decode("Zm9vYmFy", out, 5));
  // Decoded data gets no terminator, so six bytes fit a buffer of exactly 6.
  EXPECT_EQ(6, VmdbBase64_Decode("Zm9vYmFy", out, 6));
}

TEST(VmdbBase64Test, RoundTripRandom) {
  std::mt19937 rng(7);
  for (int len = 0; len < 200; ++len) {
    std::string in(len, '\0');
    for (auto &c : in) c = static_cast<char>(rng());
    std::string text = Encode(in);
    EXPECT_TRUE(VmdbBase64_IsValid(text.data(), text.size()));
    ASSERT_EQ(static_cast<size_t>(len), VmdbBase64_DecodedSize(text.data(), text.size()));
    // The spare byte keeps data() usable at length 0; the decoder is still told the exact length.
    std::vector<char> out(len + 1);
    ASSERT_EQ(len, VmdbBase64_Decode(text.c_str(), out.data(), len));
    EXPECT_EQ(0, memcmp(in.data(), out.data(), len));
  }
}

TEST(VmdbBase64Test, ValidityAndSizes) {
  EXPECT_TRUE(VmdbBase64_IsValid("", 0));
  EXPECT_TRUE(VmdbBase64_IsValid("ab+/==", 6));
  // The decoder skips such a blank, but the validity test refuses it.
  EXPECT_FALSE(VmdbBase64_IsValid("ab c", 4));
  EXPECT_FALSE(VmdbBase64_IsValid("ab\xc3", 3));
  EXPECT_EQ(1u, VmdbBase64_DecodedSize("Zg==", 4));
  EXPECT_EQ(3u, VmdbBase64_DecodedSize("Zm9v", 4));
  EXPECT_EQ(0u, VmdbBase64_DecodedSize("", 0));
  // Padding alone stands for no data, so the size must not wrap below zero.
  EXPECT_EQ(0u, VmdbBase64_DecodedSize("==", 2));
}

}  // namespace
