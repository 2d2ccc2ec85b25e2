/*
 * Computes SHA-1 over input that arrives in pieces of any length. A context has to go through
 * Sha1_Start first, then any number of Sha1_Feed calls, then Sha1_Finish. Feeding hands full
 * 64-byte blocks to the transform, which updates the chaining words, and keeps the rest in the
 * context's buffer. Finishing sends the padding and the length through the same feed path, so a
 * context must be started again before reuse.
 */
#include "misc/sha1.h"

#include <cstring>

namespace {

inline uint32_t Rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline uint32_t LoadBe32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// One 64-byte block. The schedule lives in a circular array of 16 words;
// the four round groups are separate loops so that no round branches.
inline uint32_t Sha1Schedule(uint32_t w[16], int t) {
  // Modulo 16 these are the words 3, 8, 14 and 16 steps back. The result replaces the oldest one,
  // so t must rise by exactly one per call.
  uint32_t v = Rol(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
  w[t & 15] = v;
  return v;
}

// Works on the caller's a to e. The wt argument must be expanded once only, because Sha1Schedule
// stores a word each time it runs.
#define SHA1_ROUND(f, k, wt)                         \
  do {                                               \
    uint32_t temp = Rol(a, 5) + (f) + e + (k) + (wt); \
    e = d;                                           \
    d = c;                                           \
    c = Rol(b, 30);                                  \
    b = a;                                           \
    a = temp;                                        \
  } while (0)

void Sha1Transform(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[16];
  for (int i = 0; i < 16; i++) {
    w[i] = LoadBe32(block + 4 * i);
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  int t = 0;
  for (; t < 16; t++) {
    SHA1_ROUND(d ^ (b & (c ^ d)), 0x5A827999u, w[t]);
  }
  for (; t < 20; t++) {
    SHA1_ROUND(d ^ (b & (c ^ d)), 0x5A827999u, Sha1Schedule(w, t));
  }
  for (; t < 40; t++) {
    SHA1_ROUND(b ^ c ^ d, 0x6ED9EBA1u, Sha1Schedule(w, t));
  }
  for (; t < 60; t++) {
    SHA1_ROUND((b & c) | (d & (b | c)), 0x8F1BBCDCu, Sha1Schedule(w, t));
  }
  for (; t < 80; t++) {
    SHA1_ROUND(b ^ c ^ d, 0xCA62C1D6u, Sha1Schedule(w, t));
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

#undef SHA1_ROUND

}  // namespace

void Sha1_Start(Sha1Context *ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xEFCDAB89;
  ctx->state[2] = 0x98BADCFE;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xC3D2E1F0;
  ctx->count[0] = 0;
  ctx->count[1] = 0;
}

void Sha1_Feed(Sha1Context *ctx, const void *data, uint32_t length) {
  if (length == 0) {
    return;
  }
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  uint32_t used = (ctx->count[0] >> 3) & 63;
  // The shift drops the top three bits of length, which are added to the high word below:
  // 0x20000000 bytes give 0 here and 1 there.
  uint32_t bitsLow = length << 3;
  ctx->count[0] += bitsLow;
  if (ctx->count[0] < bitsLow) {
    ctx->count[1]++;
  }
  ctx->count[1] += length >> 29;

  uint32_t i = 0;
  // Summed in 64 bits because a length near 4 GiB would wrap. With 60 bytes held and 10 new ones,
  // 4 complete the block and 6 stay behind.
  if (uint64_t{used} + length >= 64) {
    i = 64 - used;
    memcpy(ctx->buffer + used, bytes, i);
    Sha1Transform(ctx->state, ctx->buffer);
    // Full blocks are copied out of the caller's memory first, so the input
    // needs no alignment.
    uint8_t block[64];
    for (; uint64_t{i} + 64 <= length; i += 64) {
      memcpy(block, bytes + i, 64);
      Sha1Transform(ctx->state, block);
    }
    used = 0;
  }
  memcpy(ctx->buffer + used, bytes + i, length - i);
}

void Sha1_Finish(uint8_t digest[SHA1_HASH_LEN], Sha1Context *ctx) {
  uint8_t lengthBytes[8];
  // The length is taken before padding, since feeding the pad advances the count too.
  for (int i = 0; i < 4; i++) {
    lengthBytes[i] = static_cast<uint8_t>(ctx->count[1] >> (24 - 8 * i));
    lengthBytes[4 + i] = static_cast<uint8_t>(ctx->count[0] >> (24 - 8 * i));
  }
  static const uint8_t pad[64] = {0x80};
  uint32_t used = (ctx->count[0] >> 3) & 63;
  // Pads to 56 bytes modulo 64 so that the 8 length bytes end a block: 55 used bytes take 1 pad
  // byte, 56 take 64.
  uint32_t padLength = used < 56 ? 56 - used : 120 - used;
  Sha1_Feed(ctx, pad, padLength);
  Sha1_Feed(ctx, lengthBytes, 8);
  for (int i = 0; i < SHA1_HASH_LEN; i++) {
    digest[i] = static_cast<uint8_t>(ctx->state[i >> 2] >> (24 - 8 * (i & 3)));
  }
  // Nothing of the message may linger in the caller's memory.
  memset(ctx, 0, sizeof *ctx);
}
