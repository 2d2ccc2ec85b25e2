// The legacy peer's side of the IPC wire, for the fuzz targets that play
// the peer over a real link: the frames it writes, the fields it reads of
// the process's frames, and its reads and writes on the link's far end.
// Written from the wire format and sharing nothing with the IPC library,
// so that a target checks the library against the format, not against
// itself.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"

namespace peerwire {

// Every frame starts with a 24-byte header: magic, payload length,
// sequence number (4 bytes each), type, priority (2 each), time stamp (8).
// A reply has its call's type with the high bit set.
constexpr uint32_t kMagic = 0x12911776u;
constexpr size_t kHeaderSize = 24;
constexpr uint16_t kReplyBit = 0x8000;

inline void PutLE32(std::string *out, uint32_t v) {
  for (int i = 0; i < 4; i++) out->push_back(static_cast<char>(v >> (8 * i)));
}

inline uint32_t GetLE32(const std::string &in, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) {
    v |= static_cast<uint32_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  }
  return v;
}

inline uint16_t GetLE16(const std::string &in, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(in[at]) |
                               static_cast<uint8_t>(in[at + 1]) << 8);
}

// A string value: its length with the NUL, then its bytes and the NUL; a
// null one is the length 0.
inline void PutString(std::string *out, const std::string *s) {
  if (s == nullptr) {
    PutLE32(out, 0);
    return;
  }
  PutLE32(out, static_cast<uint32_t>(s->size() + 1));
  out->append(*s);
  out->push_back('\0');
}

// A frame as the peer writes it: the header, then the payload.
inline std::string Frame(uint32_t seq, uint16_t type, int16_t pri, uint64_t ts,
                         const std::string &payload) {
  std::string f;
  PutLE32(&f, kMagic);
  PutLE32(&f, static_cast<uint32_t>(payload.size()));
  PutLE32(&f, seq);
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(type >> 8));
  f.push_back(static_cast<char>(pri));
  f.push_back(static_cast<char>(static_cast<uint16_t>(pri) >> 8));
  PutLE32(&f, static_cast<uint32_t>(ts));
  PutLE32(&f, static_cast<uint32_t>(ts >> 32));
  return f + payload;
}

// Reads what waits on the link's far end, without waiting for more;
// appended to out when given.
inline void ReadWaiting(int fd, std::string *out = nullptr) {
  char buf[65536];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    if (out != nullptr) out->append(buf, static_cast<size_t>(n));
  }
}

// Writes bytes whole; the caller keeps them within what the link holds
// (the process reads on this same thread), and what names that promise.
inline void WriteWhole(int fd, const std::string &bytes, const char *what) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
    fuzzutil::Check(w > 0, what);
    done += static_cast<size_t>(w);
  }
}

// A call this process made whose arguments are all answers: its request,
// a bare header, is all the link holds once its wait first turns the loop.
struct Request {
  uint32_t seq;
  uint16_t type;
};

inline Request TakeCallRequest(int fd) {
  std::string request;
  ReadWaiting(fd, &request);
  fuzzutil::Check(request.size() == kHeaderSize && GetLE32(request, 0) == kMagic &&
                      (GetLE16(request, 12) & kReplyBit) == 0,
                  "a call's request leaves before its wait's first turn of the loop");
  return {GetLE32(request, 8), GetLE16(request, 12)};
}

}  // namespace peerwire
