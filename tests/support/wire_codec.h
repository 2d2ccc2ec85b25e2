// An independent codec of the database pipe's wire format for tests and the
// console simulator: tokens ("<hex length> <bytes>"), messages ended by a
// zero byte, and records and sections above them. Written from the wire
// format alone and sharing no code with the library, so a fault cannot
// cancel itself out on both ends. Header-only; never touches a descriptor.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

inline std::string Token(std::string_view content) {
  char head[16];
  snprintf(head, sizeof head, "%zx ", content.size());
  return std::string(head) + std::string(content);
}

// Builds one message: tokens, records ended by the newline token, then the
// zero byte.
class Msg {
 public:
  Msg &T(std::string_view content) {
    bytes_ += Token(content);
    return *this;
  }
  Msg &NL() { return T("\n"); }
  // A record of tokens followed by the newline token.
  Msg &Rec(std::initializer_list<std::string_view> tokens) {
    for (auto t : tokens) T(t);
    return NL();
  }
  std::string Bytes() const { return bytes_ + std::string(1, '\0'); }
  // Without the final zero byte (several sections in one message).
  const std::string &Body() const { return bytes_; }

 private:
  std::string bytes_;
};

// Splits buffered input into messages of tokens. Strict: anything that is
// not "<1-8 hex digits> <content>" up to the zero byte is malformed.
class Decoder {
 public:
  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // 1 a message was taken, 0 none complete yet, -1 malformed.
  int Next(std::vector<std::string> *tokens) {
    size_t zero = buf_.find('\0');
    if (zero == std::string::npos) return 0;
    tokens->clear();
    size_t p = 0;
    while (p < zero) {
      size_t digits = 0;
      uint64_t len = 0;
      while (p + digits < zero && isxdigit(static_cast<unsigned char>(buf_[p + digits]))) {
        char c = buf_[p + digits];
        len = len * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        ++digits;
      }
      if (digits == 0 || digits > 8 || p + digits >= zero || buf_[p + digits] != ' ') return -1;
      p += digits + 1;
      if (len > zero - p) return -1;
      tokens->push_back(buf_.substr(p, len));
      p += len;
    }
    buf_.erase(0, zero + 1);
    return 1;
  }
  size_t Pending() const { return buf_.size(); }

 private:
  std::string buf_;
};

// Records of a token list: each ends at a newline token (not included).
inline std::vector<std::vector<std::string>> Records(const std::vector<std::string> &tokens) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> cur;
  for (const auto &t : tokens) {
    if (t == "\n") {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(t);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// A readable rendering of tokens for golden transcripts: one record a line,
// tokens joined by '|', the empty record as "-"; control bytes as \xNN.
inline std::string Render(const std::vector<std::string> &tokens) {
  std::string out;
  for (const auto &rec : Records(tokens)) {
    if (rec.empty()) {
      out += "-\n";
      continue;
    }
    for (size_t i = 0; i < rec.size(); ++i) {
      if (i) out += '|';
      for (unsigned char c : rec[i]) {
        if (c < 0x20 || c == 0x7f || c == '|' || c == '\\') {
          char e[8];
          snprintf(e, sizeof e, "\\x%02x", c);
          out += e;
        } else {
          out += static_cast<char>(c);
        }
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace wire
