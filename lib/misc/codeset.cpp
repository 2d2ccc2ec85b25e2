/*
 * Converts text between character encodings with iconv, gathering the output in a GrowBuf because
 * its length is not known beforehand. The functions that return a string share one helper that
 * converts, appends zero bytes, trims the block and hands it to the caller; the appending one
 * writes straight into the caller's buffer. The two locale functions keep partial output, while
 * the two UTF-16LE string functions discard it.
 */
#include "misc/codeset.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>

namespace {

// Converts input into the spare room of buf, growing it as needed. The
// descriptor is closed on every path; what converted before a failure stays
// in the buffer.
bool TextConvConvert(const char *to, const char *from, const char *text, size_t length,
                     GrowBuf *buf) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return false;
  }
  char *in = const_cast<char *>(text);
  size_t inLeft = length;
  bool ok = false;
  bool flushing = false;
  for (;;) {
    // Each pass enlarges the buffer, so a retry after E2BIG has new room. From an empty buffer a
    // short text converts with 1024 bytes and flushes with 2048.
    if (!GrowBuf_Grow(buf, 1)) {
      break;
    }
    char *out = GrowBuf_Data(buf) + GrowBuf_Size(buf);
    size_t outLeft = GrowBuf_Capacity(buf) - GrowBuf_Size(buf);
    // After the input, one call without input ends any shift state.
    size_t r = flushing ? iconv(cd, nullptr, nullptr, &out, &outLeft)
                        : iconv(cd, &in, &inLeft, &out, &outLeft);
    // iconv moves out past what it wrote even when it fails, so the size is updated before the
    // result is examined and a retry continues from there.
    GrowBuf_SetSize(buf, static_cast<uint32_t>(out - GrowBuf_Data(buf)));
    if (r == 0) {
      if (flushing) {
        ok = true;
        break;
      }
      flushing = true;
      continue;
    }
    if (r == static_cast<size_t>(-1) && errno == E2BIG) {
      continue;
    }
    // A bad or cut input sequence, a character the target lacks, or an
    // irreversible substitution (r > 0).
    if (r != static_cast<size_t>(-1)) {
      errno = EILSEQ;
    }
    break;
  }
  // iconv_close may change errno, so the reason for the failure is carried across it.
  int err = ok ? 0 : errno;
  if (iconv_close(cd) != 0) {
    return false;
  }
  if (!ok) {
    errno = err;
  }
  return ok;
}

// terminatorLength may be at most 4, the size of zeros. With keepPartial even a descriptor that
// did not open gives a terminated, empty string.
bool TextConvToString(const char *to, const char *from, const char *text, size_t length,
                      size_t terminatorLength, bool keepPartial, char **out, size_t *outLength) {
  static const char zeros[4] = {0, 0, 0, 0};
  GrowBuf buf;
  GrowBuf_Init(&buf);
  if (!TextConvConvert(to, from, text, length, &buf) && !keepPartial) {
    int err = errno;
    GrowBuf_Destroy(&buf);
    errno = err;
    return false;
  }
  if (!GrowBuf_Append(&buf, zeros, static_cast<ptrdiff_t>(terminatorLength)) ||
      !GrowBuf_Trim(&buf)) {
    GrowBuf_Destroy(&buf);
    errno = ENOMEM;
    return false;
  }
  *out = GrowBuf_Data(&buf);
  if (outLength != nullptr) {
    *outLength = GrowBuf_Size(&buf) - terminatorLength;
  }
  return true;
}

}  // namespace

bool TextConv_Utf8ToLocale(const char *text, size_t length, char **out, size_t *outLength) {
  return TextConvToString(nl_langinfo(CODESET), "UTF-8", text, length, 4, true, out, outLength);
}

bool TextConv_LocaleToUtf8(const char *text, size_t length, char **out, size_t *outLength) {
  return TextConvToString("UTF-8", nl_langinfo(CODESET), text, length, 1, true, out, outLength);
}

bool TextConv_Utf16leToUtf8(const char *text, size_t length, char **out, size_t *outLength) {
  return TextConvToString("UTF-8", "UTF-16LE", text, length, 1, false, out, outLength);
}

bool TextConv_Utf8ToUtf16le(const char *text, size_t length, char **out, size_t *outLength) {
  return TextConvToString("UTF-16LE", "UTF-8", text, length, 4, false, out, outLength);
}

bool TextConv_AppendUtf16leAsUtf8(const char *text, size_t length, GrowBuf *buf) {
  return TextConvConvert("UTF-8", "UTF-16LE", text, length, buf);
}
