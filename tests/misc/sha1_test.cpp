/*
 * Checks SHA-1 through its start, feed and finish calls. Digest runs one message through that
 * sequence in pieces of a chosen size and returns the result as hex. The tests compare it with
 * known digests and with the same message cut differently. The last test calls the functions
 * directly to cover a misaligned source and the state of the context afterwards.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "misc/sha1.h"

namespace {

std::string Hex(const uint8_t *d) {
  std::string s;
  char two[3];
  for (int i = 0; i < SHA1_HASH_LEN; i++) {
    snprintf(two, sizeof two, "%02x", d[i]);
    s += two;
  }
  return s;
}

// piece must not be 0, or the loop would not advance on a non-empty message. The last piece may be
// shorter.
std::string Digest(const std::string &msg, size_t piece) {
  Sha1Context ctx;
  Sha1_Start(&ctx);
  for (size_t i = 0; i < msg.size(); i += piece) {
    size_t n = std::min(piece, msg.size() - i);
    Sha1_Feed(&ctx, msg.data() + i, static_cast<uint32_t>(n));
  }
  uint8_t d[SHA1_HASH_LEN];
  Sha1_Finish(d, &ctx);
  return Hex(d);
}

TEST(Sha1, StandardTestMessages) {
  struct Case {
    std::string msg;
    const char *digest;
  };
  const Case cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  for (const Case &c : cases) {
    // A piece longer than the message feeds it in one call. The empty message gets no feed at all,
    // just start and finish.
    EXPECT_EQ(Digest(c.msg, c.msg.size() + 1), c.digest) << c.msg.size() << " bytes";
  }
}

TEST(Sha1, FeedingInPiecesGivesTheSameDigest) {
  std::string msg;
  for (int i = 0; i < 1000; i++) {
    msg += static_cast<char>(i * 7 + 3);
  }
  std::string whole = Digest(msg, msg.size());
  for (size_t piece : {1, 63, 64, 65, 200}) {
    EXPECT_EQ(Digest(msg, piece), whole) << "pieces of " << piece;
  }
  // Lengths around the padding boundary (55, 56, 64 bytes) take the one- and
  // two-block paddings.
  EXPECT_EQ(Digest(std::string(55, 'x'), 7), Digest(std::string(55, 'x'), 55));
  // Padding adds at least one byte and an 8-byte length: 55 + 9 = 64 fills one block exactly,
  // while 56 bytes need a second.
  EXPECT_EQ(Digest(std::string(56, 'x'), 7), Digest(std::string(56, 'x'), 56));
}

TEST(Sha1, UnalignedInputAndClearedContext) {
  alignas(8) char storage[80];
  memcpy(storage + 1, "abc", 3);
  Sha1Context ctx;
  Sha1_Start(&ctx);
  Sha1_Feed(&ctx, storage + 1, 3);
  uint8_t d[SHA1_HASH_LEN];
  Sha1_Finish(d, &ctx);
  EXPECT_EQ(Hex(d), "a9993e364706816aba3e25717850c26c9cd0d89d");

  Sha1Context zero;
  memset(&zero, 0, sizeof zero);
  // Finishing must wipe the whole context, so that no hash state is left in memory.
  EXPECT_EQ(memcmp(&ctx, &zero, sizeof ctx), 0);
}

}  // namespace
