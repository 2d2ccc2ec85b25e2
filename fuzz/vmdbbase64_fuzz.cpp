// Base64 values as peers send them: decoding arbitrary text into a buffer of
// exactly the computed size, and encoding arbitrary bytes, which must decode
// back to themselves.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vmdb/vmdbbase64.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // As text (up to the first NUL).
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));
  size_t want = VmdbBase64_DecodedSize(text.c_str(), text.size());
  std::vector<unsigned char> out(want);
  int n = VmdbBase64_Decode(text.c_str(), out.data(), out.size());
  Check(n >= -1 && n <= static_cast<int>(want));
  VmdbBase64_IsValid(text.c_str(), text.size());
  // A larger buffer decodes at least as much.
  std::vector<unsigned char> big(text.size());
  int m = VmdbBase64_Decode(text.c_str(), big.data(), big.size());
  Check(m >= -1 && m <= static_cast<int>(big.size()));
  if (n > 0) Check(m == n && memcmp(out.data(), big.data(), static_cast<size_t>(n)) == 0);
  if (n == 0) Check(m == 0);

  // As bytes: encoded into exactly its size and decoded back.
  size_t encSize = VmdbBase64_EncodedSize(data, size);
  std::vector<char> enc(encSize);
  int e = VmdbBase64_Encode(data, size, enc.data(), enc.size());
  Check(e >= 0 && static_cast<size_t>(e) + 1 == encSize);
  Check(VmdbBase64_IsValid(enc.data(), static_cast<size_t>(e)));
  std::vector<unsigned char> back(VmdbBase64_DecodedSize(enc.data(), static_cast<size_t>(e)));
  Check(back.size() == size);
  int d = VmdbBase64_Decode(enc.data(), back.data(), back.size());
  Check(d == static_cast<int>(size));
  Check(size == 0 || memcmp(back.data(), data, size) == 0);
  // One byte short is refused, never overrun.
  if (encSize > 1) Check(VmdbBase64_Encode(data, size, enc.data(), encSize - 1) == -1);
  return 0;
}
