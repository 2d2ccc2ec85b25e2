// Base64 (RFC 4648 section 4) text of the database's binary values: encoder,
// lenient decoder, validity check and size computations. Pure functions over
// callers' buffers; nothing allocates.
#pragma once

#include <cstddef>

// Length of the NUL-terminated text written, or -1 when the buffer is too small.
int VmdbBase64_Encode(const void *bytes, size_t length, char *out, size_t outSize);
// Bytes written, or -1 for an invalid character or a full buffer. Skips white
// space, stops at NUL or the first '=', and drops leftover bits unchecked.
int VmdbBase64_Decode(const char *text, void *out, size_t outSize);
bool VmdbBase64_IsValid(const char *text, size_t length);
size_t VmdbBase64_EncodedSize(const void *bytes, size_t length);
size_t VmdbBase64_DecodedSize(const char *text, size_t length);
