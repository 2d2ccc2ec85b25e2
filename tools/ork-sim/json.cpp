/*
 * Quotes and escapes one string for JSON; bytes from 0x80 up pass unchanged, so UTF-8 input stays
 * UTF-8.
 */
#include "json.h"

#include <cstdio>

namespace orksim {

std::string JsonString(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace orksim
