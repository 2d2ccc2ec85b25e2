// SHA-1 message digest (FIPS 180-1), used to derive the database's machine
// and host ids. Pure computation: no allocation, no I/O, no shared state.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int SHA1_HASH_LEN = 20;

struct Sha1Context {
  uint32_t state[5];   // chaining words
  uint32_t count[2];   // message length in bits, low word first
  uint8_t buffer[64];  // bytes of the current incomplete block
};

void Sha1_Start(Sha1Context *ctx);
void Sha1_Feed(Sha1Context *ctx, const void *data, uint32_t length);
// Writes the digest and clears the whole context.
void Sha1_Finish(uint8_t digest[SHA1_HASH_LEN], Sha1Context *ctx);
