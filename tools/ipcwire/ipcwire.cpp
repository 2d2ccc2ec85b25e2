/*
 * Turns typed values into the bytes of an IPC message and back, led by a signature string of
 * two-character items: a direction, then a type letter. Split cuts a signature into arguments and
 * reply, and Encode and Decode walk the items and the values in step. EncodeFrame puts the fixed
 * header before a payload; FrameReader cuts a byte stream back into frames, whose payloads Decode
 * can then take. Numbers travel lowest byte first, whatever the machine's own order.
 */
#include "ipcwire.h"

#include <cstring>

namespace ipcwire {

namespace {

// Bytes of v beyond the given width are dropped. 0x0102 in 4 bytes becomes 02 01 00 00.
void Put(std::string &out, uint64_t v, int bytes) {
  for (int k = 0; k < bytes; k++) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

uint64_t Get(const uint8_t *p, int bytes) {
  uint64_t v = 0;
  for (int k = bytes - 1; k >= 0; k--) v = v << 8 | p[k];
  return v;
}

// The length counts the closing NUL, which keeps an absent string (length 0) apart from an empty
// one (length 1 and a NUL). "hi" goes out as length 3, then 'h', 'i', NUL.
void PutString(std::string &out, const std::optional<std::string> &s) {
  if (!s) {
    Put(out, 0, 4);
    return;
  }
  Put(out, s->size() + 1, 4);
  out += *s;
  out.push_back('\0');
}

void PutDouble(std::string &out, double d) {
  uint64_t bits;
  memcpy(&bits, &d, 8);
  Put(out, bits, 8);
}

// Reads p front to back and keeps at <= p.size(), without which the subtraction in Need would
// wrap. It holds p by reference, so the payload must outlive it. A failed read leaves its reason
// in why.
struct Cursor {
  const std::string &p;
  size_t at = 0;
  std::string why;
  bool Need(uint64_t n, const char *what) {
    if (n > p.size() - at) {
      why = std::string("short ") + what;
      return false;
    }
    return true;
  }
  bool U32(uint32_t *v, const char *what) {
    if (!Need(4, what)) return false;
    *v = static_cast<uint32_t>(Get(reinterpret_cast<const uint8_t *>(p.data()) + at, 4));
    at += 4;
    return true;
  }
  bool U64(uint64_t *v, const char *what) {
    if (!Need(8, what)) return false;
    *v = Get(reinterpret_cast<const uint8_t *>(p.data()) + at, 8);
    at += 8;
    return true;
  }
  bool Str(std::optional<std::string> *s) {
    uint32_t n;
    if (!U32(&n, "string length") || !Need(n, "string")) return false;
    if (n == 0) {
      s->reset();
      return true;
    }
    if (p[at + n - 1] != '\0') {
      why = "string without NUL";
      return false;
    }
    // The length counts the text and its one NUL: a NUL inside is a fault.
    if (p.find('\0', at) != at + n - 1) {
      why = "string with a NUL inside";
      return false;
    }
    *s = p.substr(at, n - 1);
    at += n;
    return true;
  }
};

}  // namespace

std::string EncodeHeader(const Header &h) {
  std::string out;
  Put(out, h.magic, 4);
  Put(out, h.length, 4);
  Put(out, h.seq, 4);
  Put(out, h.type, 2);
  // The cast keeps the bit pattern of a negative value: -1 goes out as ff ff, and DecodeHeader
  // gets -1 back.
  Put(out, static_cast<uint16_t>(h.pri), 2);
  Put(out, h.ts, 8);
  return out;
}

Header DecodeHeader(const uint8_t *b) {
  Header h;
  h.magic = static_cast<uint32_t>(Get(b, 4));
  h.length = static_cast<uint32_t>(Get(b + 4, 4));
  h.seq = static_cast<uint32_t>(Get(b + 8, 4));
  h.type = static_cast<uint16_t>(Get(b + 12, 2));
  h.pri = static_cast<int16_t>(static_cast<uint16_t>(Get(b + 14, 2)));
  h.ts = Get(b + 16, 8);
  return h;
}

// h is a copy, and its length is always replaced by the payload's, whatever the caller set.
std::string EncodeFrame(Header h, const std::string &payload) {
  h.length = static_cast<uint32_t>(payload.size());
  return EncodeHeader(h) + payload;
}

Parts Split(const std::string &sig) {
  Parts parts;
  for (size_t i = 0; i + 1 < sig.size(); i += 2) {
    char d = sig[i];
    // The first item with one of these directions starts the reply, and everything behind it
    // belongs there too. ">d>s<d" gives the args ">d>s" and the reply "<d".
    if (d == '<' || d == '&' || d == '|' || d == '$') {
      parts.args = sig.substr(0, i);
      parts.reply = sig.substr(i);
      parts.hasReply = true;
      return parts;
    }
  }
  parts.args = sig;
  return parts;
}

// Builds a list in the shape Encode expects: one Value per item, except that 'v' has none and an
// array shares one with the count item behind it.
std::vector<Value> ZeroValues(const std::string &part) {
  std::vector<Value> out;
  for (size_t i = 0; i + 1 < part.size(); i += 2) {
    char d = part[i], t = part[i + 1];
    if (t == 'v') continue;
    Value v;
    v.type = t;
    if (d == '&' || d == '$' || d == '*') {
      v.array = true;
      i += 2;
    }
    out.push_back(v);
  }
  return out;
}

std::string Encode(const std::string &sig, const std::vector<Value> &values) {
  std::string out;
  size_t vi = 0;
  for (size_t i = 0; i + 1 < sig.size(); i += 2) {
    char d = sig[i], t = sig[i + 1];
    if (t == 'v') continue;
    // at() throws when there are fewer values than items; a surplus is ignored.
    const Value &v = values.at(vi++);
    if (d == '*' || d == '&' || d == '$') {
      i += 2;  // the count item
      switch (t) {
        case 'd':
          Put(out, v.ints.size(), 4);
          for (int64_t x : v.ints) Put(out, static_cast<uint32_t>(x), 4);
          break;
        case 'l':
          Put(out, v.ints.size(), 4);
          for (int64_t x : v.ints) Put(out, static_cast<uint64_t>(x), 8);
          break;
        case 'f':
          Put(out, v.doubles.size(), 4);
          for (double x : v.doubles) PutDouble(out, x);
          break;
        case 'a': {
          Put(out, v.bools.size(), 4);
          // Bools in an array take one byte each, filled up to a multiple of four: 5 of them
          // occupy 8 bytes.
          size_t padded = (v.bools.size() + 3) / 4 * 4;
          for (size_t k = 0; k < padded; k++) out.push_back(k < v.bools.size() ? static_cast<char>(v.bools[k]) : 0);
          break;
        }
        case 's':
          Put(out, v.strs.size(), 4);
          // A '*' string array has four zero bytes per string between the count and the texts.
          if (d == '*') out.append(4 * v.strs.size(), '\0');
          for (const auto &s : v.strs) PutString(out, s);
          break;
      }
      continue;
    }
    switch (t) {
      case 'd':
        Put(out, static_cast<uint32_t>(v.i), 4);
        break;
      case 'a':
        Put(out, v.i != 0 ? 1 : 0, 4);
        break;
      case 'l':
        Put(out, static_cast<uint64_t>(v.i), 8);
        break;
      case 'f':
        PutDouble(out, v.f);
        break;
      case 's':
        PutString(out, v.s);
        break;
      case 'b':
        Put(out, v.blob.size(), 4);
        out += v.blob;
        break;
    }
  }
  return out;
}

// Stops with false and a reason at the first item that does not fit. values then still holds the
// items before it, so use it only after true.
bool Decode(const std::string &sig, const std::string &payload, std::vector<Value> *values,
            std::string *why) {
  values->clear();
  Cursor c{payload, 0, {}};
  auto fail = [&](const std::string &w) {
    if (why != nullptr) *why = w.empty() ? c.why : w;
    return false;
  };
  for (size_t i = 0; i < sig.size(); i += 2) {
    if (i + 1 >= sig.size()) return fail("odd signature");
    char d = sig[i], t = sig[i + 1];
    Value v;
    v.type = t;
    if (t == 'v') continue;
    if (d == '*' || d == '&' || d == '$') {
      if (i + 3 >= sig.size() || sig[i + 3] != 'd') return fail("array without count");
      char countDir = sig[i + 2];
      i += 2;
      v.array = true;
      uint32_t n;
      if (!c.U32(&n, "count")) return fail("");
      size_t minEach = t == 'a' ? 0 : (t == 'f' || t == 'l') ? 8 : 4;
      // The count comes from the payload itself, so it is held against the bytes left before any
      // vector grows. The products are 64 bits wide and cannot overflow. A string needs at least
      // its 4-byte length.
      if (static_cast<uint64_t>(n) * minEach > payload.size() - c.at ||
          (t == 'a' && (static_cast<uint64_t>(n) + 3) / 4 * 4 > payload.size() - c.at)) {
        return fail("count beyond payload");
      }
      // Whether there is a gap to skip is read from the direction of the count item.
      bool gap = t == 's' && countDir != '<' && countDir != '&';
      for (uint32_t k = 0; k < n && t != 'a' && !(t == 's'); k++) {
        uint64_t x;
        if (t == 'd') {
          uint32_t y;
          if (!c.U32(&y, "element")) return fail("");
          v.ints.push_back(static_cast<int32_t>(y));
        } else if (!c.U64(&x, "element")) {
          return fail("");
        } else if (t == 'l') {
          v.ints.push_back(static_cast<int64_t>(x));
        } else {
          double dv;
          memcpy(&dv, &x, 8);
          v.doubles.push_back(dv);
        }
      }
      if (t == 'a') {
        size_t padded = (static_cast<size_t>(n) + 3) / 4 * 4;
        for (size_t k = 0; k < n; k++) v.bools.push_back(static_cast<uint8_t>(payload[c.at + k]));
        c.at += padded;
      }
      if (t == 's') {
        if (gap) {
          if (!c.Need(4ull * n, "gap")) return fail("");
          c.at += 4ull * n;
        }
        for (uint32_t k = 0; k < n; k++) {
          std::optional<std::string> s;
          if (!c.Str(&s)) return fail("");
          v.strs.push_back(std::move(s));
        }
      }
      if (t != 'd' && t != 'l' && t != 'f' && t != 'a' && t != 's') return fail("bad array type");
    } else {
      uint32_t x;
      uint64_t y;
      switch (t) {
        case 'd':
          if (!c.U32(&x, "d")) return fail("");
          v.i = static_cast<int32_t>(x);
          break;
        case 'a':
          if (!c.Need(4, "a")) return fail("");
          v.i = payload[c.at] != 0;
          c.at += 4;
          break;
        case 'l':
          if (!c.U64(&y, "l")) return fail("");
          v.i = static_cast<int64_t>(y);
          break;
        case 'f':
          if (!c.U64(&y, "f")) return fail("");
          memcpy(&v.f, &y, 8);
          break;
        case 's':
          if (!c.Str(&v.s)) return fail("");
          break;
        case 'b':
          if (!c.U32(&x, "blob length") || !c.Need(x, "blob")) return fail("");
          v.blob = payload.substr(c.at, x);
          c.at += x;
          break;
        default:
          return fail("bad type letter");
      }
    }
    values->push_back(std::move(v));
  }
  // The signature must account for the payload to its last byte.
  if (c.at != payload.size()) return fail("trailing bytes");
  return true;
}

const IPCMessageRowData *FindRow(int number) {
  for (const IPCMessageRowData &r : kIPCMessageRows) {
    if (r.number == number) return &r;
  }
  return nullptr;
}

const IPCMessageRowData *FindRowByName(const std::string &name) {
  for (const IPCMessageRowData &r : kIPCMessageRows) {
    if (name == r.name) return &r;
  }
  return nullptr;
}

void FrameReader::Feed(const void *bytes, size_t n) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.append(static_cast<const char *>(bytes), n);
}

// Call it until it stops giving kFrame, since one Feed may bring several frames. kNeedMore and
// kTooLong leave pos_ and frame alone, so a later call starts at the same header.
FrameReader::Result FrameReader::Next(Frame *frame) {
  if (buf_.size() - pos_ < kHeaderBytes) return kNeedMore;
  Header h = DecodeHeader(reinterpret_cast<const uint8_t *>(buf_.data()) + pos_);
  // Tested before waiting for the payload, so an oversized length is refused from the header
  // alone.
  if (h.length > max_) return kTooLong;
  if (buf_.size() - pos_ < kHeaderBytes + h.length) return kNeedMore;
  frame->header = h;
  frame->payload = buf_.substr(pos_ + kHeaderBytes, h.length);
  pos_ += kHeaderBytes + h.length;
  // Erasing moves the rest of the buffer, so consumed bytes are dropped only once more than 65536
  // have gathered.
  if (pos_ > 65536) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return kFrame;
}

}  // namespace ipcwire
