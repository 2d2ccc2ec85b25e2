// Shared by the Vmdb connection fuzz targets: a process with Poll up and
// SIGPIPE ignored, a connection of either side on one end of a socketpair,
// the feeding of an input into the far end one message at a time (each in
// pieces, the Poll loop running between them, until the connection has
// taken all of it), and what the checks need: the database's values, and
// an independent reading of a message that is one TUPLES section. Nothing
// the peer sends may end the process.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../tests/support/wire_codec.h"
#include "runtime/poll.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbcnx.h"
#include "vmdb/vmdbint.h"

namespace cnxfuzz {

inline void Check(bool ok, const char *what = "invariant") {
  if (!ok) {
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
  }
}

inline void SetUpOnce() {
  static bool started = false;
  if (started) return;
  signal(SIGPIPE, SIG_IGN);  // the harness writes on after the peer closed
  Poll_Setup(0);
  started = true;
}

// Reads whatever the connection has written so far into dec.
inline void Drain(int fd, wire::Decoder *dec) {
  char buf[65536];
  struct pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, 0) > 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    if (dec != nullptr) dec->Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
}

inline void Drain(int fd) { Drain(fd, nullptr); }

// Connects db as kind on fd (the stream and poll ops handed over to the
// connection); node receives the connection's node name.
inline void Connect(VmdbDb *db, int kind, int fd, char *node) {
  VmdbPipeStreams *s = VmdbPipeStreams_New(static_cast<uintptr_t>(fd), 0);
  s->ops.retain(s);
  VmdbPollOps *ops = VmdbPollOps_New(POLL_CS_MAIN_AND_NESTED);
  Check(VmdbCnx_Connect(db, kind, s, ops, node) == 0, "connect");
  s->ops.release(s);
  ops->release(ops);
}

// Passes of both classes the connection registers in: a pass of a class
// also gives back what was removed from it, so nothing is left over from
// one input to the next.
inline void Settle() {
  for (int cls = 0; cls < 2; ++cls) Poll_Run(false, nullptr, cls, 0);
}

// The input cut after each zero byte; the last piece may have none.
inline std::vector<std::string> Messages(const uint8_t *data, size_t size) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      out.emplace_back(reinterpret_cast<const char *>(data) + start, i + 1 - start);
      start = i + 1;
    }
  }
  if (start < size) out.emplace_back(reinterpret_cast<const char *>(data) + start, size - start);
  return out;
}

// Whether the connection has taken everything written to near: nothing
// left in the socket and no whole message waiting in its stream.
inline bool Settled(VmdbDb *db, const char *node, int near) {
  int queued = 0;
  if (ioctl(near, FIONREAD, &queued) == 0 && queued > 0) return false;
  VmdbCnx *cnx = VmdbCnx_Find(db, node);
  return cnx == nullptr || cnx->stream == nullptr ||
         !(cnx->stream->ops.getState(cnx->stream) & VMDB_PIPE_READABLE);
}

// Writes bytes into far in pieces of 1 + (offset * stride) % 512 bytes with
// three Poll passes after each, then runs the loop until the connection on
// near has taken them all; what it answers goes to dec. A connection that
// stops taking input while its peer reads everything is a fault.
inline void Feed(VmdbDb *db, const char *node, int near, int far, const std::string &bytes,
                 size_t stride, wire::Decoder *dec) {
  size_t off = 0;
  while (off < bytes.size()) {
    size_t piece = std::min<size_t>(1 + (off * stride) % 512, bytes.size() - off);
    if (write(far, bytes.data() + off, piece) < 0) return;
    off += piece;
    for (int i = 0; i < 3; ++i) Poll_Run(false, nullptr, 0, 0);
    Drain(far, dec);
  }
  for (int i = 0; !Settled(db, node, near); ++i) {
    Check(i < 10000, "the connection stopped taking input");
    Poll_Run(false, nullptr, 0, 0);
    Drain(far, dec);
  }
  Poll_Run(false, nullptr, 0, 0);
  Drain(far, dec);
}

// Every value of the database but those of the connection nodes, which
// record mounts and failures.
struct Value {
  bool has;
  std::string text;
  uint64_t version;
  bool operator==(const Value &o) const {
    return has == o.has && text == o.text && version == o.version;
  }
};
typedef std::map<std::string, Value> Values;

inline int AddValue(void *data, const char *, const char *key, uintptr_t value) {
  auto *out = static_cast<std::pair<VmdbDb *, Values *> *>(data);
  if (std::string(key).rfind("/db/connection/", 0) == 0) return 0;
  auto *t = VmdbDbPtr<VmdbTuple>(out->first, value);
  if (t == nullptr) return 0;
  const char *text = t->hasValue ? VmdbDbStr(out->first, t->value) : nullptr;
  (*out->second)[key] = Value{t->hasValue != 0, text != nullptr ? text : "", t->version};
  return 0;
}

inline Values AllValues(VmdbDb *db) {
  Values v;
  std::pair<VmdbDb *, Values *> data(db, &v);
  VmdbDbForEachBelow(db, "/", 0, AddValue, &data);
  return v;
}

inline bool IsStringNode(VmdbDb *db, const std::string &path) {
  VmdbSchemaNode *node = nullptr;
  VmdbDb_Lock(db);
  bool is = VmdbDbFindSchemaNode(db, path.c_str(), &node) == VMDB_S_OK && node != nullptr &&
            node->type == VMDB_TYPE_STRING;
  VmdbDb_Unlock(db);
  return is;
}

// One record of a TUPLES section, its path resolved.
struct Change {
  int op;
  std::string path;
  std::string value;    // "" for none
  bool versioned;       // a version other than 0 (an unset of version 0 only resets versions)
};

// Reads a message that is exactly one TUPLES section, from the wire format
// alone: its argument and its changes, each relative path decompressed and
// handed to resolve (the argument, the relative path) for its absolute
// path (false: the record cannot be committed). False for anything else.
template <typename Resolve>
bool OneTuplesSection(const std::string &message, std::string *arg, std::vector<Change> *changes,
                      Resolve resolve) {
  wire::Decoder dec;
  dec.Feed(message);
  std::vector<std::string> tokens;
  if (dec.Next(&tokens) != 1 || dec.Pending() != 0) return false;
  if (tokens.size() < 3 || tokens.back() != "\n") return false;
  auto recs = wire::Records(tokens);
  if (recs.size() < 2 || recs[0].size() < 2 || recs[0][0] != "TUPLES" || !recs.back().empty()) {
    return false;
  }
  *arg = recs[0][1];
  std::string prev;
  for (size_t i = 1; i + 1 < recs.size(); ++i) {
    const auto &r = recs[i];
    if (r.size() < 5) return false;
    size_t shared = 0;
    for (char c : r[1]) {
      if (c < '0' || c > '9' || shared > 1000) return false;
      shared = shared * 10 + static_cast<size_t>(c - '0');
    }
    if (r[1].empty() || shared > prev.size()) return false;
    prev = prev.substr(0, shared) + r[2];
    std::string path;
    if (!resolve(*arg, prev, &path)) return false;
    bool versioned = !r[3].empty() && r[3].find_first_not_of("0123456789abcdefABCDEF") ==
                                           std::string::npos &&
                     r[3].find_first_not_of('0') != std::string::npos;
    int op = -1;  // a decimal number, leading zeros allowed
    if (!r[0].empty() && r[0].size() < 10 && r[0].find_first_not_of("0123456789") == std::string::npos) {
      op = atoi(r[0].c_str());
    }
    changes->push_back(Change{op, path, r[4], versioned});
  }
  return true;
}

// An accepted change list reads back: every string node set with a value
// holds the last value set, and every string node unset, with nothing set
// at or below it in the same list, holds none.
inline bool ReadsBack(VmdbDb *db, const std::vector<Change> &changes, const Values &now) {
  std::map<std::string, std::string> set;
  for (const Change &c : changes) {
    if (c.op == 1) set[c.path] = c.value;
  }
  for (const auto &[path, value] : set) {
    if (value.empty() || !IsStringNode(db, path)) continue;
    auto it = now.find(path);
    if (it == now.end() || !it->second.has || it->second.text != value) return false;
  }
  for (const Change &c : changes) {
    if (c.op != 2 || !c.versioned || !IsStringNode(db, c.path)) continue;
    bool refilled = false;
    for (const auto &e : set) refilled = refilled || e.first.rfind(c.path, 0) == 0;
    if (refilled) continue;
    auto it = now.find(c.path);
    if (it != now.end() && it->second.has) return false;
  }
  return true;
}

// The STATUS codes among the messages in dec.
inline std::vector<int> Statuses(wire::Decoder *dec) {
  std::vector<int> out;
  std::vector<std::string> tokens;
  while (dec->Next(&tokens) == 1) {
    for (const auto &r : wire::Records(tokens)) {
      if (r.size() >= 2 && r[0] == "STATUS") out.push_back(atoi(r[1].c_str()));
    }
  }
  return out;
}

inline bool HasToken(const std::string &message, const char *token) {
  wire::Decoder dec;
  dec.Feed(message);
  std::vector<std::string> tokens;
  if (dec.Next(&tokens) != 1) return message.find(token) != std::string::npos;
  return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

}  // namespace cnxfuzz
