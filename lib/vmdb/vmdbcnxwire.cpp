// The connection protocol's sections on the token stream: writers, the
// bounded token readers, path compression, the publisher's index mapping and
// the section dispatcher.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "misc/str.h"
#include "runtime/log.h"
#include "vmdb/vmdbcnx.h"
#include "vmdb/vmdbint.h"

namespace {

const char kNL[] = "\n";
const char kDigits[] = "0123456789abcdef";

// How many leading bytes two byte ranges share; a word at a time, since
// neighbouring paths of a walk share most of their start.
size_t SharedStart(const char *a, size_t aLen, const char *b, size_t bLen) {
  size_t most = aLen < bLen ? aLen : bLen, i = 0;
  for (; i + 8 <= most; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    if (x != y) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      return i + static_cast<size_t>(__builtin_ctzll(x ^ y)) / 8;
#else
      break;
#endif
    }
  }
  while (i < most && a[i] == b[i]) ++i;
  return i;
}

// The previous path of a section's records, which the next one is
// compressed against: a path that stays put while the section is written is
// pointed at, any other is copied.
struct PrevPath {
  char copy[VMDB_PATH_BUF_SIZE];
  const char *at = copy;
  size_t length = 0;

  void Point(const char *stable, size_t n) {
    at = stable;
    length = n;
  }
  void Copy(const char *path, size_t n) {
    length = n < VMDB_PATH_BUF_SIZE ? n : VMDB_PATH_BUF_SIZE - 1;
    memcpy(copy, path, length);
    copy[length] = '\0';
    at = copy;
  }
};

// A number's text for a token, made in buf (24 bytes): one-digit numbers,
// the most common, point into a constant instead.
VmdbPipeToken DecimalToken(long long v, char *buf) {
  if (v >= 0 && v < 10) return {kDigits + v, 1};
  char *end = buf + 24, *p = end;
  unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : v;
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *--p = '-';
  return {p, static_cast<size_t>(end - p)};
}

VmdbPipeToken HexToken(uint64_t v, char *buf) {
  if (v < 16) return {kDigits + v, 1};
  char *end = buf + 24, *p = end;
  do {
    *--p = kDigits[v & 15];
    v >>= 4;
  } while (v != 0);
  return {p, static_cast<size_t>(end - p)};
}

// Sticky writer: the first failure is kept and later writes are dropped.
// Tokens are gathered and handed to the stream a record at a time (at each
// newline token, or when the batch is full), so the stream sizes its output
// once per record. A token's bytes must therefore stay put until the record
// ends; numbers are formatted into the writer's own room.
class Out {
 public:
  explicit Out(VmdbCnx *c) : cnx_(c) {}
  ~Out() { ASSERT(count_ == 0); }
  Out &T(const char *t) { return T(t, t != nullptr ? strlen(t) : 0); }
  Out &T(const char *t, size_t length) {
    Room();
    tokens_[count_++] = {t, length};
    return *this;
  }
  Out &NL() {
    T(kNL, 1);
    Send();
    return *this;
  }
  Out &Int(long long v) {
    Room();
    VmdbPipeToken t = DecimalToken(v, digits_ + count_ * kNumberRoom);
    return T(t.bytes, t.length);
  }
  Out &Hex(uint64_t v) {
    Room();
    VmdbPipeToken t = HexToken(v, digits_ + count_ * kNumberRoom);
    return T(t.bytes, t.length);
  }
  // A whole record (its newline token included) handed over at once, when
  // nothing of an earlier one waits.
  Out &Record(const VmdbPipeToken *tokens, int count) {
    ASSERT(count_ == 0);
    if (rc_ == VMDB_S_OK) rc_ = VmdbCnxWriteTokens(cnx_, tokens, count);
    return *this;
  }
  // Writes a relative path compressed against the previous one: the length
  // of the start they share, then the rest (which must stay put until the
  // record ends).
  Out &Rel(const char *prev, size_t prevLen, const char *rel, size_t length) {
    size_t shared = SharedStart(prev, prevLen, rel, length);
    Int(static_cast<long long>(shared));
    return T(rel + shared, length - shared);
  }
  VmdbResult rc() const { return rc_; }

 private:
  // Room for one more token (and its number), sending the batch when full.
  void Room() {
    if (count_ == kBatch) Send();
  }
  void Send() {
    if (rc_ == VMDB_S_OK && count_ > 0) rc_ = VmdbCnxWriteTokens(cnx_, tokens_, count_);
    count_ = 0;
  }

  static constexpr int kBatch = 16;
  static constexpr size_t kNumberRoom = 24;  // a 64-bit number and its sign
  VmdbCnx *cnx_;
  VmdbResult rc_ = VMDB_S_OK;
  int count_ = 0;
  VmdbPipeToken tokens_[kBatch];
  char digits_[kBatch * kNumberRoom];  // token i's number lies in the i-th room
};

// The path relative to base for the wire ("" for the base itself).
const char *Relative(const char *path, const char *base, char *buf) {
  if (strcmp(path, base) == 0) {
    buf[0] = '\0';
    return buf;
  }
  // Below a base of whole components it is the rest of the path: what a
  // walk under a subscribed path sends for every value.
  size_t n = strlen(base);
  if (n > 0 && n <= VMDB_PATH_MAX && base[n - 1] == '/' && strncmp(path, base, n) == 0 &&
      strnlen(path, VMDB_PATH_BUF_SIZE) <= VMDB_PATH_MAX) {
    return path + n;
  }
  return VmdbPathMakeRelative(path, base, buf);
}

// Whether a path holds a command element ("##" component), the only part
// a peer sees differently.
bool HoldsCommandElement(const char *path) {
  for (const char *h = strchr(path, '#'); h != nullptr; h = strchr(h + 2, '#')) {
    if ((h == path || h[-1] == '/') && h[1] == '#') return true;
    if (h[1] == '\0') break;
  }
  return false;
}

// HoldsCommandElement for the rest of a path below a base that holds none
// and ends with a component: only the rest needs looking at.
bool RestHoldsCommandElement(const char *rest, size_t length) {
  // memchr rather than a byte loop: index components hold one '#' each,
  // and a loop branching on every byte mispredicts on each of them.
  const char *end = rest + length;
  for (const char *h = rest; h + 1 < end;) {
    h = static_cast<const char *>(memchr(h, '#', static_cast<size_t>(end - 1 - h)));
    if (h == nullptr) return false;
    if (h[1] == '#' && (h == rest || h[-1] == '/')) return true;
    ++h;
  }
  return false;
}

// A value's path for the wire: relative to its mount as the peer named it.
// On a publisher the private indexes below the mount lose this connection's
// prefix, and a path the peer may not see gives null.
const char *WireRelative(const VmdbCnx *cnx, const char *path, const char *mount, char *out) {
  if (cnx->role != VMDB_CNX_PUBLISHER ||
      (!HoldsCommandElement(path) && strnlen(path, VMDB_PATH_BUF_SIZE) < VMDB_PATH_BUF_SIZE)) {
    // The peer sees the path as it is: the rest of it, or its relative form
    // made in out.
    return Relative(path, mount, out);
  }
  char rel[VMDB_PATH_BUF_SIZE];
  const char *r = Relative(path, mount, rel);
  if (r == nullptr) return nullptr;
  char peer[VMDB_PATH_BUF_SIZE];
  if (!VmdbCnxPathToPeer(cnx, path, peer)) return nullptr;
  return VmdbCnxPathToPeer(cnx, r, out) ? out : nullptr;
}

bool ReadableNode(const VmdbSchemaNode *node) {
  return node != nullptr && (node->protection & VMDB_PROT_GET);
}

// Whether the schema lets a peer read the path (database lock held: the
// walks already hold it, so no second lock per value). Both roles send only
// such nodes: a publisher never publishes what has no get bit, and a
// subscriber leaves it out of its commits. Receiving asks for no get bit: a
// write another console sends there is applied and kept, and never echoed.
bool Readable(VmdbDb *db, const char *path) {
  VmdbSchemaNode *node = nullptr;
  return VmdbDbFindSchemaNode(db, path, &node) == VMDB_S_OK && ReadableNode(node);
}

struct SchemaWalk {
  VmdbDb *db;
  Out *out;
  const char *form;
  PrevPath prev;
};

int SendSchemaNode(void *data, const char *, const char *key, uintptr_t value) {
  auto *w = static_cast<SchemaWalk *>(data);
  auto *node = VmdbDbPtr<VmdbSchemaNode>(w->db, value);
  char rel[VMDB_PATH_BUF_SIZE];
  const char *r = Relative(key, w->form, rel);
  if (r == nullptr || node == nullptr) return 0;
  Out &o = *w->out;
  size_t relLen = strlen(r);
  o.T("0", 1).Rel(w->prev.at, w->prev.length, r, relLen);
  w->prev.Copy(r, relLen);
  o.Int(node->protection).Int(node->type);
  o.T(VmdbDbStr(w->db, node->defaultValue));
  o.T(VmdbDbStr(w->db, node->copySourceRoot));
  o.T(VmdbDbStr(w->db, node->copyRoot));
  o.T(VmdbDbStr(w->db, node->linkTarget));
  o.Int(node->enumCount);
  auto *values = VmdbDbPtr<VmdbOffset>(w->db, node->enumValues);
  for (int i = 0; i < node->enumCount && values != nullptr; ++i) {
    o.T(VmdbDbStr(w->db, values[i]));
  }
  o.NL();
  return o.rc() < 0 ? -1 : 0;
}

struct TupleWalk {
  VmdbCnx *cnx;
  VmdbDb *db;
  Out *out;
  const char *mount;
  size_t mountLen;
  bool wholeMount;  // the mount ends with a component: a value's path is its rest
  // The walk's prefix, which every path it hands out starts with, and
  // whether it is the mount itself (then no path needs comparing with it).
  const char *walkPrefix = nullptr;
  bool prefixIsMount = false;
  // Values' paths stay put while the walk runs (the database is locked).
  PrevPath prev;

  TupleWalk(VmdbCnx *c, Out *o, const char *m)
      : cnx(c), db(c->db), out(o), mount(m), mountLen(strlen(m)) {
    wholeMount = mountLen > 0 && mountLen <= VMDB_PATH_MAX && mount[mountLen - 1] == '/' &&
                 !HoldsCommandElement(mount);
  }
};

// WireRelative for a value the walk found, with its length. The common
// case, a path below the mount that the peer sees as it is, is the rest of
// the path itself: no copy, no second look at the mount.
const char *WalkRelative(TupleWalk *w, const char *prefix, const char *key, char *out,
                         size_t *length) {
  if (prefix != w->walkPrefix) {
    w->walkPrefix = prefix;
    w->prefixIsMount = strcmp(prefix, w->mount) == 0;
  }
  size_t keyLen = strnlen(key, VMDB_PATH_BUF_SIZE);
  if (w->wholeMount && keyLen > w->mountLen && keyLen <= VMDB_PATH_MAX &&
      (w->prefixIsMount || memcmp(key, w->mount, w->mountLen) == 0) &&
      (w->cnx->role != VMDB_CNX_PUBLISHER ||
       !RestHoldsCommandElement(key + w->mountLen, keyLen - w->mountLen))) {
    *length = keyLen - w->mountLen;
    return key + w->mountLen;
  }
  const char *r = WireRelative(w->cnx, key, w->mount, out);
  if (r != nullptr) *length = strlen(r);
  return r;
}

int SendTuple(void *data, const char *prefix, const char *key, uintptr_t value) {
  auto *w = static_cast<TupleWalk *>(data);
  auto *tuple = VmdbDbPtr<VmdbTuple>(w->db, value);
  // In a large tree the tuple and its value are rarely in the cache: they
  // are asked for now and arrive while the path is looked at.
  __builtin_prefetch(tuple);
  char rel[VMDB_PATH_BUF_SIZE];
  size_t relLen = 0;
  const char *r = WalkRelative(w, prefix, key, rel, &relLen);
  if (r == nullptr) return 0;
  if (tuple->hasValue) __builtin_prefetch(VmdbDbStr(w->db, tuple->value));
  if (!ReadableNode(VmdbDbTupleSchema(w->db, tuple, key))) return 0;
  VmdbAccessOps *access = w->db->accessOps;
  if (access != nullptr && access->checkAccess != nullptr) {
    uint32_t s = 0, o = 0;
    if (access->checkAccess(access, w->cnx->user, key, VMDB_OP_GET, nullptr, &s, &o) < 0) {
      return 0;
    }
  }
  bool has = tuple->hasValue != 0;
  const char *text = has ? VmdbDbStr(w->db, tuple->value) : nullptr;
  size_t shared = SharedStart(w->prev.at, w->prev.length, r, relLen);
  char opBuf[24], sharedBuf[24], versionBuf[24];
  // The record in one batch: every value costs one call into the stream.
  const VmdbPipeToken record[] = {
      DecimalToken(has ? VMDB_OP_SET : VMDB_OP_UNSET, opBuf),
      DecimalToken(static_cast<long long>(shared), sharedBuf),
      {r + shared, relLen - shared},
      HexToken(tuple->version, versionBuf),
      {text, text != nullptr ? strlen(text) : 0},
      {kNL, 1},
  };
  Out &o = w->out->Record(record, 6);
  if (r == rel) w->prev.Copy(r, relLen);
  else w->prev.Point(r, relLen);
  return o.rc() < 0 ? -1 : 0;
}

bool LastComponentIsNewIndex(const char *path) {
  char leaf[VMDB_PATH_BUF_SIZE];
  if (!VmdbPathSplit(path, nullptr, leaf)) return false;
  return leaf[0] == '#' && leaf[1] == '#';
}

VmdbResult Framing(VmdbCnx *cnx, VmdbResult rc) {
  cnx->framing = 1;
  return rc;
}

struct Keyword {
  int bit;
  const char *text;
};
// In the order the dispatcher tries them.
const Keyword kKeywords[] = {
    {VMDB_SEC_PUBLISH, "PUBLISH"}, {VMDB_SEC_SUBSCRIBE, "SUBSCRIBE"}, {VMDB_SEC_SCHEMA, "SCHEMA"},
    {VMDB_SEC_TUPLES, "TUPLES"},   {VMDB_SEC_STATUS, "STATUS"},       {VMDB_SEC_END, "END"},
    {VMDB_SEC_VERSION, "VERSION"},
};

// A whole non-negative decimal number; false otherwise.
bool ParseDecimal(const char *t, long long max, long long *out) {
  if (*t == '\0') return false;
  long long v = 0;
  for (; *t != '\0'; ++t) {
    if (*t < '0' || *t > '9') return false;
    v = v * 10 + (*t - '0');
    if (v > max) return false;
  }
  *out = v;
  return true;
}

// A decimal number with an optional sign; false otherwise.
bool ParseSigned(const char *t, int *out) {
  bool neg = *t == '-';
  if (neg) ++t;
  long long v = 0;
  if (!ParseDecimal(t, 0x7fffffffLL, &v)) return false;
  *out = static_cast<int>(neg ? -v : v);
  return true;
}

}  // namespace

VmdbResult VmdbCnxWriteTokens(VmdbCnx *cnx, const VmdbPipeToken *tokens, int count) {
  if (cnx->stream == nullptr) return VMDB_E_PIPE;
  return VmdbPipeStreamsWriteTokens(cnx->stream, tokens, count);
}

VmdbResult VmdbCnxSendVersion(VmdbCnx *cnx) {
  char major[8], minor[8];
  Str_BoundedFormat(major, sizeof major, "%d", VMDB_CNX_MAJOR);
  Str_BoundedFormat(minor, sizeof minor, "%d", VMDB_CNX_MINOR);
  return Out(cnx).T("VERSION").NL().T(major).T(minor).NL().NL().rc();
}

VmdbResult VmdbCnxSendStatus(VmdbCnx *cnx, VmdbResult code) {
  return Out(cnx).T("STATUS").Int(code).NL().NL().rc();
}

VmdbResult VmdbCnxSendPublish(VmdbCnx *cnx) { return Out(cnx).T("PUBLISH").NL().NL().rc(); }

VmdbResult VmdbCnxSendSubscribe(VmdbCnx *cnx, const VmdbCnxPathTree &tree) {
  Out o(cnx);
  o.T("SUBSCRIBE").NL();
  for (const auto &e : tree) o.T(e.second.c_str()).NL();
  return o.NL().rc();
}

VmdbResult VmdbCnxSendEnd(VmdbCnx *cnx, const VmdbCnxPathTree &first,
                          const VmdbCnxPathTree &second) {
  Out o(cnx);
  o.T("END").NL();
  for (const VmdbCnxPathTree *t : {&first, &second}) {
    for (const auto &e : *t) {
      const char *path = e.first.c_str();
      if (cnx->role == VMDB_CNX_SUBSCRIBER) {
        path = VmdbCnxRemoteOfLocal(cnx, path);
        ASSERT(path != nullptr);
      }
      o.T(path).NL();
    }
  }
  return o.NL().rc();
}

VmdbResult VmdbCnxSendSchema(VmdbCnx *cnx, const std::set<std::string> &paths) {
  Out o(cnx);
  for (const auto &p : paths) {
    char form[VMDB_PATH_BUF_SIZE];
    if (VmdbPathStripIndices(p.c_str(), form) == nullptr) continue;
    const char *f = VmdbPathStripIndices(p.c_str(), form);
    o.T("SCHEMA").T(p.c_str()).NL();
    SchemaWalk w{cnx->db, &o, f, {}};
    VmdbDbForEachBelow(cnx->db, f, 1, SendSchemaNode, &w);
    o.NL();
  }
  if (o.rc() < 0) VmdbCnxClose(cnx, o.rc());
  return o.rc();
}

VmdbResult VmdbCnxSendTuples(VmdbCnx *cnx, const std::set<std::string> &paths) {
  Out o(cnx);
  for (const auto &p : paths) {
    o.T("TUPLES").T(p.c_str()).NL();
    TupleWalk w(cnx, &o, p.c_str());
    VmdbDbForEachBelow(cnx->db, p.c_str(), 0, SendTuple, &w);
    o.NL();
  }
  return o.rc();
}

VmdbResult VmdbCnxSendChanges(VmdbCnx *cnx, const char *mountPath, VmdbStatement *list) {
  VmdbDb *db = cnx->db;
  const char *section = mountPath;
  if (cnx->role == VMDB_CNX_SUBSCRIBER) {
    section = VmdbCnxRemoteOfLocal(cnx, mountPath);
    if (section == nullptr) return VMDB_E_SUB;
  }
  // What the peer may see, first: on a publisher a list with nothing for the
  // peer sends nothing (a subscriber's list is always answered, so it goes).
  // The relative paths are kept end to end in one buffer: two allocations
  // a list rather than one or more a statement.
  struct Record {
    VmdbStatement *s;
    size_t at;
    size_t length;
  };
  std::vector<Record> records;
  std::string rels;
  records.reserve(8);
  rels.reserve(512);
  const VmdbAllocator *a = &db->allocator;
  VmdbDb_Lock(db);
  for (VmdbStatement *s = list; s != nullptr; s = VmdbStatementNext(a, s)) {
    const char *path = VmdbStatementPath(a, s);
    char rel[VMDB_PATH_BUF_SIZE];
    if (path == nullptr) continue;
    const char *r = WireRelative(cnx, path, mountPath, rel);
    if (r == nullptr) continue;
    if (s->op == VMDB_OP_UNSET && LastComponentIsNewIndex(path)) continue;
    if (!Readable(db, path)) continue;
    if (cnx->role == VMDB_CNX_PUBLISHER && db->accessOps != nullptr &&
        db->accessOps->checkAccess != nullptr) {
      uint32_t subject = 0, object = 0;
      if (db->accessOps->checkAccess(db->accessOps, cnx->user, path, VMDB_OP_GET, nullptr,
                                     &subject, &object) < 0) {
        continue;
      }
    }
    size_t length = strlen(r);
    records.push_back({s, rels.size(), length});
    rels.append(r, length);
  }
  VmdbDb_Unlock(db);
  if (records.empty() && cnx->role == VMDB_CNX_PUBLISHER) return VMDB_S_OK;
  Out o(cnx);
  o.T("TUPLES").T(section).NL();
  PrevPath prev;
  for (const Record &rec : records) {
    const char *rel = rels.data() + rec.at;
    o.Int(rec.s->op).Rel(prev.at, prev.length, rel, rec.length);
    prev.Point(rel, rec.length);
    o.Hex(rec.s->version);
    o.T(VmdbStatementValue(a, rec.s)).NL();
  }
  return o.NL().rc();
}

bool VmdbCnxPathToPeer(const VmdbCnx *cnx, const char *path, char *out) {
  // Most paths hold no command element: one copy.
  if (!HoldsCommandElement(path)) {
    size_t n = strlen(path);
    if (n >= VMDB_PATH_BUF_SIZE) return false;
    memcpy(out, path, n + 1);
    return true;
  }
  size_t plen = strlen(cnx->prefix);
  size_t o = 0;
  const char *p = path;
  while (*p != '\0') {
    bool componentStart = p == path || p[-1] == '/';
    if (componentStart && p[0] == '#' && p[1] == '#') {
      if (strncmp(p + 2, cnx->prefix, plen) != 0) return false;
      out[o++] = '#';
      out[o++] = '#';
      p += 2 + plen;
      continue;
    }
    if (o + 1 >= VMDB_PATH_BUF_SIZE) return false;
    out[o++] = *p++;
  }
  out[o] = '\0';
  return true;
}

VmdbResult VmdbCnxPathFromPeer(const VmdbCnx *cnx, const char *path, char *out) {
  size_t plen = strlen(cnx->prefix);
  size_t o = 0;
  const char *p = path;
  while (*p != '\0') {
    bool componentStart = p == path || p[-1] == '/';
    if (componentStart && p[0] == '#' && p[1] == '#') {
      // Every private index gets this peer's own prefix, whatever it says.
      if (o + 2 + plen > VMDB_PATH_MAX) return VMDB_E_INVALID_PATH;
      out[o++] = '#';
      out[o++] = '#';
      memcpy(out + o, cnx->prefix, plen);
      o += plen;
      p += 2;
      continue;
    }
    if (o + 1 > VMDB_PATH_MAX) return VMDB_E_INVALID_PATH;
    out[o++] = *p++;
  }
  out[o] = '\0';
  return VMDB_S_OK;
}

VmdbResult VmdbCnxReadToken(VmdbCnx *cnx, char *buf, size_t size) {
  if (cnx->stream == nullptr) return Framing(cnx, VMDB_E_PIPE);
  // A section never reads on into the next message.
  if (cnx->stream->messagesDone != cnx->sectionMessage) return Framing(cnx, VMDB_E_PIPE_BAD_TOKEN);
  VmdbResult rc = cnx->stream->ops.readStr(cnx->stream, buf, size);
  if (rc == VMDB_E_PIPE_WOULD_BLOCK) rc = VMDB_E_PIPE_BAD_TOKEN;  // the message ended early
  return rc < 0 ? Framing(cnx, rc) : rc;
}

VmdbResult VmdbCnxReadAllocToken(VmdbCnx *cnx, char **out) {
  *out = nullptr;
  if (cnx->stream == nullptr) return Framing(cnx, VMDB_E_PIPE);
  if (cnx->stream->messagesDone != cnx->sectionMessage) return Framing(cnx, VMDB_E_PIPE_BAD_TOKEN);
  VmdbAllocator heap;
  VmdbAllocator_InitProcessHeap(&heap);
  VmdbResult rc = cnx->stream->ops.allocReadStr(cnx->stream, &heap, out);
  if (rc == VMDB_E_PIPE_WOULD_BLOCK) rc = VMDB_E_PIPE_BAD_TOKEN;
  return rc < 0 ? Framing(cnx, rc) : rc;
}

VmdbResult VmdbCnxSkipRecord(VmdbCnx *cnx) {
  for (;;) {
    char *t = nullptr;
    VmdbResult rc = VmdbCnxReadAllocToken(cnx, &t);
    if (rc < 0) return rc;
    if (t == nullptr) return Framing(cnx, VMDB_E_PIPE_BAD_TOKEN);
    bool nl = VmdbCnxIsNL(t);
    free(t);
    if (nl) return VMDB_S_OK;
  }
}

VmdbResult VmdbCnxExpectEnd(VmdbCnx *cnx) {
  char t[16];
  VmdbResult rc = VmdbCnxReadToken(cnx, t, sizeof t);
  if (rc < 0) return rc;
  return VmdbCnxIsNL(t) ? VMDB_S_OK : Framing(cnx, VMDB_E_PIPE_BAD_TOKEN);
}

VmdbResult VmdbCnxReadRelPath(VmdbCnx *cnx, char *prev) {
  char num[10];
  VmdbResult rc = VmdbCnxReadToken(cnx, num, sizeof num);
  if (rc < 0) return rc;
  long long shared = 0;
  // A prefix longer than the previous path would reuse stale bytes.
  if (!ParseDecimal(num, VMDB_PATH_BUF_SIZE, &shared) ||
      shared > static_cast<long long>(strlen(prev))) {
    return Framing(cnx, VMDB_E_PIPE_BAD_TOKEN);
  }
  rc = VmdbCnxReadToken(cnx, prev + shared, VMDB_PATH_BUF_SIZE - static_cast<size_t>(shared));
  if (rc < 0) return rc;
  return VMDB_S_OK;
}

bool VmdbCnxResync(VmdbCnx *cnx) {
  VmdbPipeStreams *s = cnx->stream;
  if (s == nullptr || (s->state & VMDB_PIPE_BROKEN)) return false;
  if (s->messagesDone != cnx->sectionMessage) return true;
  return VmdbPipeStreamsSkipMessage(s);
}

VmdbResult VmdbCnxRecvSection(VmdbCnx *cnx, int mask, int *kind) {
  char keyword[64] = "";
  char arg[256] = "";
  bool hasArg = false;
  int bit = 0;
  cnx->framing = 0;
  *kind = 0;
  if (cnx->stream != nullptr) cnx->sectionMessage = cnx->stream->messagesDone;
  VmdbResult rc = VmdbCnxReadToken(cnx, keyword, sizeof keyword);
  if (rc == VMDB_S_OK) {
    for (const Keyword &k : kKeywords) {
      if ((mask & k.bit) != 0 && strcmp(keyword, k.text) == 0) {
        bit = k.bit;
        break;
      }
    }
    rc = VmdbCnxReadToken(cnx, arg, sizeof arg);
  }
  if (rc == VMDB_S_OK && !VmdbCnxIsNL(arg)) {
    hasArg = true;
    rc = VmdbCnxSkipRecord(cnx);
  }
  if (rc == VMDB_S_OK) {
    *kind = bit;
    switch (bit) {
      case VMDB_SEC_PUBLISH:
        rc = VmdbCnxExpectEnd(cnx);
        break;
      case VMDB_SEC_SUBSCRIBE:
        rc = VmdbCnxRecvSubscribe(cnx);
        break;
      case VMDB_SEC_SCHEMA:
        rc = hasArg ? VmdbCnxRecvSchema(cnx, arg) : Framing(cnx, VMDB_E_PIPE_BAD_TOKEN);
        break;
      case VMDB_SEC_TUPLES:
        rc = hasArg ? VmdbCnxRecvTuples(cnx, arg) : Framing(cnx, VMDB_E_PIPE_BAD_TOKEN);
        break;
      case VMDB_SEC_STATUS: {
        int code = 0;
        rc = VmdbCnxExpectEnd(cnx);
        if (rc == VMDB_S_OK) {
          rc = hasArg && ParseSigned(arg, &code) ? code : Framing(cnx, VMDB_E_PIPE_BAD_TOKEN);
        }
        break;
      }
      case VMDB_SEC_END:
        rc = VmdbCnxRecvEnd(cnx);
        break;
      case VMDB_SEC_VERSION:
        rc = VmdbCnxRecvVersion(cnx);
        break;
      default:
        rc = Framing(cnx, VMDB_E_PIPE_BAD_TOKEN);
        break;
    }
  }
  if (rc < 0) {
    char lk[VMDB_LOG_TEXT_SIZE];
    Log_Printf("VmdbCnxRecvSection failed: %s (%d) %s\n", VmdbLogPath(keyword, lk, sizeof lk), rc,
               Vmdb_ErrorText(rc));
    // The peer of these sections waits for an answer without a limit. The
    // readers answer what they could read; a framing fault is answered here,
    // once what is left of its message is gone. Sections no peer waits on go
    // unanswered: a STATUS there would be taken for the answer to a later
    // request.
    bool awaited = (bit & (VMDB_SEC_SUBSCRIBE | VMDB_SEC_TUPLES | VMDB_SEC_VERSION)) != 0;
    if (cnx->role == VMDB_CNX_PUBLISHER && awaited && cnx->framing && VmdbCnxResync(cnx) &&
        VmdbCnxSendStatus(cnx, rc) >= 0) {
      VmdbCnxFlush(cnx, VMDB_PIPE_FLUSH_START);
    }
  }
  return rc;
}
