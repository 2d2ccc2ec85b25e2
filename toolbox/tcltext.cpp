// Latin-1 to and from UTF-8 by hand: no encoding tables, no failure paths.
#include "toolbox/tcltext.h"

#include <cstring>

std::string TclText_FromHost(const char *bytes, size_t count) {
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == 0) {
      break;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // A byte from 0x80 up becomes two: 0xE9 gives 0xC3 from its top two bits and 0xA9 from its
      // low six.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// A null pointer counts as empty text.
std::string TclText_FromHost(const char *text) {
  return TclText_FromHost(text, text ? strlen(text) : 0);
}

std::string TclText_ToHost(const char *utf8) {
  std::string out;
  if (!utf8) {
    return out;
  }
  const unsigned char *p = reinterpret_cast<const unsigned char *>(utf8);
  while (*p) {
    unsigned char c = *p;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++p;
      continue;
    }
    // The lead byte gives the length: 0xC3 means 2, 0xE2 means 3, 0xF0 means 4. A stray
    // continuation byte such as 0x80 gives 0 and counts as malformed.
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0;
    // Stops at the first byte that is no continuation, the closing NUL included, so a cut-off
    // sequence is not read past its end.
    for (int i = 1; ok && i < len; ++i) {
      ok = (p[i] & 0xC0) == 0x80;
    }
    if (!ok) {
      out.push_back(static_cast<char>(c));
      // Advances by one byte only, so the bytes after a bad lead are examined afresh.
      ++p;
      continue;
    }
    unsigned cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int i = 1; i < len; ++i) {
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Tcl writes a NUL inside a string as C0 80: the host text ends there.
    if (cp == 0) {
      break;
    }
    // C3 A9 decodes to 0xE9 and gives that byte; E2 82 AC decodes to 0x20AC and gives a single
    // '?'.
    out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
    p += len;
  }
  return out;
}

void TclText_SetResult(Tcl_Interp *interp, const char *bytes, size_t count) {
  std::string utf8 = TclText_FromHost(bytes, count);
  Tcl_SetObjResult(interp, Tcl_NewStringObj(utf8.data(), static_cast<int>(utf8.size())));
}

void TclText_SetResult(Tcl_Interp *interp, const std::string &bytes) {
  TclText_SetResult(interp, bytes.data(), bytes.size());
}
