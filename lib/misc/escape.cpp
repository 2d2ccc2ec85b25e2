// Byte escaping helpers (see escape.h).
#include "misc/escape.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Returns -1 for anything but a hex digit, which lets callers test validity and value in one step.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A new buffer of size + 1 bytes, or null; sizes that would wrap are refused.
char *AllocText(size_t size) {
  if (size == SIZE_MAX) return nullptr;
  return static_cast<char *>(malloc(size + 1));
}

}  // namespace

// Counts first, then fills a block of the exact size. With '|' as escape byte and marked in the
// table, "a|b" needs 3 + 2 * 1 = 5 bytes and becomes "a|7Cb". The escape byte has to be marked
// itself if Escape_Undo is to restore every text.
char *Escape_Do(char escByte, const int *bytesToEsc, const void *text, size_t length,
                size_t *outLength) {
  const unsigned char *in = static_cast<const unsigned char *>(text);
  static const char kHex[] = "0123456789ABCDEF";
  size_t escaped = 0;
  for (size_t i = 0; i < length; i++) {
    if (bytesToEsc[in[i]]) escaped++;
  }
  // Each escaped byte grows by two; refuse sizes that would wrap.
  if (escaped > (SIZE_MAX - 1 - length) / 2) return nullptr;
  size_t size = length + 2 * escaped;
  char *out = AllocText(size);
  if (out == nullptr) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < length; i++) {
    unsigned char c = in[i];
    if (bytesToEsc[c]) {
      out[o++] = escByte;
      out[o++] = kHex[c >> 4];
      out[o++] = kHex[c & 0xF];
    } else {
      out[o++] = static_cast<char>(c);
    }
  }
  out[o] = '\0';
  if (outLength != nullptr) *outLength = o;
  return out;
}

// The result is never longer than the input, so length bytes plus the terminator are enough.
char *Escape_Undo(char escByte, const void *text, size_t length, size_t *outLength) {
  const unsigned char *in = static_cast<const unsigned char *>(text);
  char *out = AllocText(length);
  if (out == nullptr) return nullptr;
  size_t o = 0;
  size_t i = 0;
  while (i < length) {
    unsigned char c = in[i];
    if (c != static_cast<unsigned char>(escByte)) {
      out[o++] = static_cast<char>(c);
      i++;
      continue;
    }
    // The bounds tests come before the reads, so an escape cut off by the end of the text counts
    // as no escape; lo is looked at only when hi is a digit.
    int hi = i + 1 < length ? HexValue(in[i + 1]) : -1;
    int lo = hi >= 0 && i + 2 < length ? HexValue(in[i + 2]) : -1;
    if (hi >= 0 && lo >= 0) {
      out[o++] = static_cast<char>(hi << 4 | lo);
      i += 3;
      continue;
    }
    // Not an escape: the escape byte and the one or two characters looked
    // at after it are copied as they are, so none of them starts an escape.
    size_t examined = hi >= 0 ? 2 : 1;
    out[o++] = static_cast<char>(c);
    for (size_t k = 1; k <= examined && i + k < length; k++) {
      out[o++] = static_cast<char>(in[i + k]);
    }
    i += 1 + examined;
  }
  out[o] = '\0';
  if (outLength != nullptr) *outLength = o;
  return out;
}

char *Escape_CRLFToLF(const void *text, size_t length, size_t *outLength) {
  const char *in = static_cast<const char *>(text);
  char *out = AllocText(length);
  if (out == nullptr) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < length; i++) {
    // Only a CR directly before an LF is dropped: a lone or final CR stays, and CR CR LF becomes
    // CR LF.
    if (in[i] == '\r' && i + 1 < length && in[i + 1] == '\n') continue;
    out[o++] = in[i];
  }
  out[o] = '\0';
  if (outLength != nullptr) *outLength = o;
  return out;
}

// Wraps the text in single quotes, so empty input gives two quotes. A quote inside is replaced by
// five bytes that close the quoting, add a double-quoted ' and reopen it.
char *Escape_ShellQuote(const void *text, size_t length, size_t *outLength) {
  const char *in = static_cast<const char *>(text);
  static const char kQuoted[] = "'\"'\"'";
  size_t quotes = 0;
  for (size_t i = 0; i < length; i++) {
    if (in[i] == '\'') quotes++;
  }
  // Each inner quote adds four bytes; the 3 covers the outer quotes and the terminator. A
  // four-byte text with one quote, such as it's, takes 4 + 4 + 2 = 10 bytes.
  if (quotes > (SIZE_MAX - 3 - length) / 4) return nullptr;
  size_t size = length + 4 * quotes + 2;
  char *out = AllocText(size);
  if (out == nullptr) return nullptr;
  size_t o = 0;
  out[o++] = '\'';
  for (size_t i = 0; i < length; i++) {
    if (in[i] == '\'') {
      memcpy(out + o, kQuoted, 5);
      o += 5;
    } else {
      out[o++] = in[i];
    }
  }
  out[o++] = '\'';
  out[o] = '\0';
  if (outLength != nullptr) *outLength = o;
  return out;
}
