/*
 * Converts between raw bytes and base64 text in buffers the caller supplies. Encoder and decoder
 * share one alphabet string, which the decoder inverts into a 256-entry class table on first use.
 * The size functions work from lengths, so a buffer can be sized before converting.
 */
#include "vmdb/vmdbbase64.h"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoder classes beside the 0-63 values.
constexpr int8_t kEnd = -1;
constexpr int8_t kInvalid = -2;
constexpr int8_t kSpace = -3;

struct DecodeTable {
  int8_t cls[256];
  DecodeTable() {
    // Every byte gets a default class first; the alphabet and the two end marks then overwrite
    // theirs, so the order of these steps matters.
    for (int c = 0; c < 256; ++c) {
      cls[c] = isspace(c) ? kSpace : kInvalid;
    }
    for (int v = 0; v < 64; ++v) {
      cls[static_cast<unsigned char>(kAlphabet[v])] = static_cast<int8_t>(v);
    }
    cls[0] = kEnd;
    cls[static_cast<unsigned char>('=')] = kEnd;
  }
};

// Built once, on first use, and read-only afterwards (a function-local static
// is initialised exactly once even when several threads decode).
const DecodeTable &Table() {
  static const DecodeTable table;
  return table;
}

}  // namespace

int VmdbBase64_Encode(const void *bytes, size_t length, char *out, size_t outSize) {
  const unsigned char *in = static_cast<const unsigned char *>(bytes);
  size_t o = 0;
  size_t i = 0;
  while (i < length) {
    // outSize is compared with 4 first, because outSize - 4 would wrap for a smaller buffer.
    if (outSize < 4 || o > outSize - 4) return -1;
    uint32_t b0 = in[i];
    uint32_t b1 = i + 1 < length ? in[i + 1] : 0;
    uint32_t b2 = i + 2 < length ? in[i + 2] : 0;
    uint32_t group = (b0 << 16) | (b1 << 8) | b2;
    out[o] = kAlphabet[(group >> 18) & 0x3f];
    out[o + 1] = kAlphabet[(group >> 12) & 0x3f];
    // Missing input bytes count as zero and show as padding: the single byte 0x4D gives the group
    // 0x4D0000, values 19 and 16, hence "TQ==".
    out[o + 2] = i + 1 < length ? kAlphabet[(group >> 6) & 0x3f] : '=';
    out[o + 3] = i + 2 < length ? kAlphabet[group & 0x3f] : '=';
    o += 4;
    i += 3;
  }
  if (o >= outSize) return -1;
  out[o] = '\0';
  return static_cast<int>(o);
}

int VmdbBase64_Decode(const char *text, void *out, size_t outSize) {
  const DecodeTable &table = Table();
  unsigned char *dst = static_cast<unsigned char *>(out);
  size_t written = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text);; ++p) {
    int8_t cls = table.cls[*p];
    if (cls == kEnd) return static_cast<int>(written);
    if (cls == kInvalid) return -1;
    if (cls == kSpace) continue;
    // Tested after end marks and white space, so an exactly full buffer still succeeds when only
    // those follow.
    if (written == outSize) return -1;
    acc = (acc << 6) | static_cast<uint32_t>(cls);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      dst[written++] = static_cast<unsigned char>(acc >> bits);
      // Keeps just the bits not yet written: after two digits, 12 bits yield one byte and 4 stay.
      acc &= (1u << bits) - 1;
    }
  }
}

bool VmdbBase64_IsValid(const char *text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// Rounds up to whole groups and adds the NUL: 4 bytes need 9.
size_t VmdbBase64_EncodedSize(const void *, size_t length) { return (length + 2) / 3 * 4 + 1; }

size_t VmdbBase64_DecodedSize(const char *text, size_t length) {
  size_t size = length / 4 * 3;
  if (length >= 1 && text[length - 1] == '=' && size > 0) --size;
  if (length >= 2 && text[length - 2] == '=' && size > 0) --size;
  return size;
}
