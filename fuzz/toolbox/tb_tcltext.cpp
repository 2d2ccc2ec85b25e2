// The one boundary between host bytes and Tcl strings, checked against
// Tcl's own ISO-8859-1 encoding. The input is taken both ways: as host
// bytes going to Tcl, and as a Tcl string (any bytes at all, malformed
// UTF-8 included) going to the host.
//
// Host to Tcl: the text is Tcl's conversion of the bytes up to the first
// NUL, has one character per byte, and comes back as the same bytes.
// Tcl to host: never longer than the string, stable once converted, and
// for well-formed UTF-8 of one- to three-byte characters the same bytes as
// Tcl's conversion (a character above U+00FF becomes '?').
#include <tcl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "toolbox/tcltext.h"

namespace {

using fuzzutil::Check;

Tcl_Encoding Latin1() {
  static Tcl_Encoding encoding = [] {
    Tcl_FindExecutable(nullptr);
    Tcl_Encoding e = Tcl_GetEncoding(nullptr, "iso8859-1");
    Check(e != nullptr, "Tcl has an iso8859-1 encoding");
    return e;
  }();
  return encoding;
}

// Tcl's own conversion between ISO-8859-1 bytes and its strings.
std::string TclConvert(const std::string &in, bool toTcl) {
  Tcl_DString ds;
  int length = static_cast<int>(in.size());
  if (toTcl) {
    Tcl_ExternalToUtfDString(Latin1(), in.data(), length, &ds);
  } else {
    Tcl_UtfToExternalDString(Latin1(), in.data(), length, &ds);
  }
  std::string out(Tcl_DStringValue(&ds), static_cast<size_t>(Tcl_DStringLength(&ds)));
  Tcl_DStringFree(&ds);
  return out;
}

// Well-formed UTF-8 of characters U+0001..U+FFFF in their shortest forms:
// the strings on which Tcl 8.6 and the toolbox must agree character for
// character (Tcl writes U+0000 as C0 80 and has no four-byte characters).
bool PlainUtf8(const std::string &s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 0;
    if (c == 0 || len == 0 || i + len > s.size()) return false;
    unsigned cp = len == 1 ? c : len == 2 ? (c & 0x1F) : (c & 0x0F);
    for (size_t k = 1; k < len; ++k) {
      unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800)) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *bytes = reinterpret_cast<const char *>(data);
  std::string host(bytes, strnlen(bytes, size));

  // Host bytes to Tcl.
  std::string text = TclText_FromHost(bytes, size);
  Check(text == TclConvert(host, true), "host bytes become Tcl's ISO-8859-1 text");
  Check(TclText_ToHost(text.c_str()) == host, "host bytes come back unchanged");
  Tcl_Obj *obj = Tcl_NewStringObj(text.data(), static_cast<int>(text.size()));
  Tcl_IncrRefCount(obj);
  Check(static_cast<size_t>(Tcl_GetCharLength(obj)) == host.size(), "one character a byte");
  Tcl_DecrRefCount(obj);

  // A Tcl string (the same input, ending at its first NUL as a C string
  // does) to host bytes.
  std::string back = TclText_ToHost(host.c_str());
  Check(back.size() <= host.size(), "never longer than the string");
  Check(back.find('\0') == std::string::npos, "no NUL inside a host text");
  Check(TclText_ToHost(TclText_FromHost(back.c_str()).c_str()) == back, "stable once converted");
  if (PlainUtf8(host)) Check(back == TclConvert(host, false), "well-formed text as Tcl converts it");
  return 0;
}
