// Mounts and the exchange of schema and values: what a publisher does with
// SUBSCRIBE, TUPLES and END from its peer and how it forwards local changes;
// what a subscriber does to mount, receive and commit; the mountState subtree.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "misc/str.h"
#include "misc/util.h"
#include "runtime/log.h"
#include "vmdb/vmdbcnx.h"
#include "vmdb/vmdbint.h"

namespace {

// Bound of a peer's enumeration count.
constexpr long long kMaxEnumValues = 4096;

// Scope guard for the context's local-only option: the constructor saves the current value and
// sets the given one, the destructor puts the saved value back. Guards nest, so a guard with 0
// inside one with 1 turns the option off for its block and leaves it at 1 afterwards.
struct LocalOnly {
  VmdbCtx *ctx;
  uintptr_t saved = 0;
  explicit LocalOnly(VmdbCtx *c, uintptr_t on = 1) : ctx(c) {
    Vmdb_GetCtxOption(ctx, VMDB_CTXOPT_LOCAL_ONLY, &saved);
    Vmdb_SetCtxOption(ctx, VMDB_CTXOPT_LOCAL_ONLY, on);
  }
  ~LocalOnly() { Vmdb_SetCtxOption(ctx, VMDB_CTXOPT_LOCAL_ONLY, saved); }
};

struct FreeStr {
  void operator()(char *p) const { free(p); }
};
typedef std::unique_ptr<char, FreeStr> OwnedStr;

// Strict decimal parser for peer tokens: an optional minus, then digits only. Both "" and "-"
// fail, and max bounds the magnitude on either side of zero, so a caller that needs a non-negative
// number must test the sign itself. On failure *out is left as it was.
bool ParseDecimal(const char *t, long long max, long long *out) {
  bool neg = *t == '-';
  if (neg) ++t;
  if (*t == '\0') return false;
  long long v = 0;
  for (; *t != '\0'; ++t) {
    if (*t < '0' || *t > '9') return false;
    v = v * 10 + (*t - '0');
    // Testing after each digit stops long input before v can overflow. With max 4096, "5000" goes
    // 5, 50, 500, 5000 and is refused at the last digit.
    if (v > max) return false;
  }
  *out = neg ? -v : v;
  return true;
}

// A subscriber accepts from its publisher only relative paths that stay
// below the section's mount: not absolute, no "..".
bool SafeRelative(const char *rel) {
  if (rel[0] == '/') return false;
  for (const char *p = rel; *p != '\0';) {
    const char *slash = strchr(p, '/');
    size_t len = slash != nullptr ? static_cast<size_t>(slash - p) : strlen(p);
    // Only a component that is exactly ".." is refused: "a/../b" fails at its second component,
    // while "..a" passes. The empty path also passes and names the mount itself.
    if (len == 2 && p[0] == '.' && p[1] == '.') return false;
    if (slash == nullptr) break;
    p = slash + 1;
  }
  return true;
}

// Reads the tokens of one record up to its NL (tokens allocated).
VmdbResult ReadRecord(VmdbCnx *cnx, std::vector<OwnedStr> *tokens, bool *empty) {
  tokens->clear();
  for (;;) {
    char *t = nullptr;
    VmdbResult rc = VmdbCnxReadAllocToken(cnx, &t);
    if (rc < 0) return rc;
    if (t != nullptr && VmdbCnxIsNL(t)) {
      free(t);
      break;
    }
    // A null token is kept as a null entry so that later fields keep their positions, so users of
    // the record must test an entry before reading it.
    tokens->emplace_back(t);
  }
  *empty = tokens->empty();
  return VMDB_S_OK;
}

// Reads records until the empty record.
VmdbResult SkipSection(VmdbCnx *cnx) {
  std::vector<OwnedStr> tokens;
  bool empty = false;
  // A record holding nothing but its newline ends the section. The caller must not already have
  // read that empty record, or this would run on into the next section.
  while (!empty) {
    VmdbResult rc = ReadRecord(cnx, &tokens, &empty);
    if (rc < 0) return rc;
  }
  return VMDB_S_OK;
}

// Tells the removal of an indexed element (leaf "#...") from other removals, which
// VmdbCnxRecvTuples commits in separate groups. A path that cannot be split counts as no element.
bool LeafBeginsWithHash(const char *rel) {
  char leaf[VMDB_PATH_BUF_SIZE];
  if (!VmdbPathSplit(rel, nullptr, leaf)) return false;
  return leaf[0] == '#';
}

void FreeStatements(VmdbDb *db, std::vector<VmdbStatement *> &list) {
  for (VmdbStatement *s : list) VmdbStatementFree(&db->allocator, s);
  list.clear();
}

}  // namespace

// Serves two kinds of registration, told apart by the cookie. The mounts registered by
// VmdbCnxRecvSubscribe carry their path string, and their changes are forwarded to the peer. A
// null cookie means news of the connection's own node: either it is gone, or a mount request may
// be waiting under mountState/new.
void VmdbCnxUpdateCb(void *clientData, void *cookie, VmdbStatement *list) {
  auto *cnx = static_cast<VmdbCnx *>(clientData);
  VmdbDb *db = cnx->db;
  if (cookie != nullptr) {
    if (cnx->stream == nullptr) return;
    std::set<std::string> taken;
    VmdbDb_Lock(db);
    // The set is swapped out under the lock and sent without it. Paths added meanwhile land in the
    // emptied set and go with the next delivery.
    if (!cnx->schemaToSend->empty()) taken.swap(*cnx->schemaToSend);
    VmdbDb_Unlock(db);
    VmdbResult rc = taken.empty() ? VMDB_S_OK : VmdbCnxSendSchema(cnx, taken);
    // Schema goes ahead of the changes, so that the peer has a declaration before a value that
    // depends on it arrives.
    if (rc >= 0) rc = VmdbCnxSendChanges(cnx, static_cast<const char *>(cookie), list);
    if (rc < 0) {
      VmdbCnxClose(cnx, rc);
      return;
    }
    if (cnx->user != nullptr) {
      LocalOnly lo(cnx->ctx);
      // The node may already have been unset, and then no user value is written below it.
      if (Vmdb_TestExists(cnx->ctx, cnx->nodePath) == VMDB_S_OK) {
        char userPath[VMDB_PATH_BUF_SIZE];
        Str_BoundedFormat(userPath, sizeof userPath - 1, "%suser", cnx->nodePath);
        uint8_t changed = 0;
        Vmdb_SetIfDifferent(cnx->ctx, userPath, cnx->user, &changed);
      }
    }
    return;
  }
  bool gone;
  {
    // This guard has a block of its own because its destructor uses cnx->ctx, and that must not
    // happen after the release below.
    LocalOnly lo(cnx->ctx);
    if (cnx->homeThread == 0) cnx->homeThread = Util_CurrentTid();
    gone = Vmdb_TestExists(cnx->ctx, cnx->nodePath) != VMDB_S_OK;
  }
  if (gone) {
    // Unsetting a connection's node ends the connection.
    Vmdb_UnregisterCallback(cnx->ctx, cnx->nodePath, nullptr);
    VmdbCnx_Release(cnx, db);
    return;
  }
  LocalOnly lo(cnx->ctx);
  if (Vmdb_SetCurrentPath(cnx->ctx, cnx->typePath) < 0) return;
  if (Vmdb_TestExists(cnx->ctx, "mountState/new") != VMDB_S_OK) return;
  VmdbResult rc;
  {
    // Handling the request may have to reach the peer, so local-only is lifted for this call. The
    // outer guard's setting is back in force for the mountState writes that follow.
    LocalOnly off(cnx->ctx, 0);
    rc = VmdbCnxProcessMountRequest(cnx);
  }
  Vmdb_SetCurrentPath(cnx->ctx, cnx->typePath);
  // The outcome and the removal of the request share one transaction. Once it commits,
  // mountState/new no longer exists, so the next call for this node returns at the test above
  // instead of running the request again.
  if (Vmdb_TxBegin(cnx->ctx) >= 0) {
    if (rc < 0) {
      Vmdb_Set(cnx->ctx, "mountState/new/status", "error");
      Vmdb_SetInt(cnx->ctx, "mountState/new/status/error", rc);
    } else {
      Vmdb_Set(cnx->ctx, "mountState/new/status", "done");
    }
    Vmdb_Unset(cnx->ctx, "mountState/new");
    Vmdb_TxEnd(cnx->ctx, 1);
  }
  VmdbCnxUpdateMountStateVal(cnx);
  // A stream that broke during the request is closed only now, after the outcome has been recorded
  // under the node. The stream may also be null already if the request closed it.
  if (cnx->stream != nullptr && (cnx->stream->state & VMDB_PIPE_BROKEN)) VmdbCnxClose(cnx, rc);
}

VmdbResult VmdbCnxRecvVersion(VmdbCnx *cnx) {
  std::vector<OwnedStr> rec;
  bool empty = false;
  VmdbResult rc = ReadRecord(cnx, &rec, &empty);
  if (rc < 0) return rc;
  long long major = -1, minor = -1;
  // A missing, null, overlong or non-numeric field becomes -1 instead of ending the receive, so
  // that the rest of the section is still consumed and a publisher can still answer.
  if (rec.size() < 1 || rec[0] == nullptr || strlen(rec[0].get()) >= 16 ||
      !ParseDecimal(rec[0].get(), 0x7fffffff, &major)) {
    major = -1;
  }
  if (rec.size() < 2 || rec[1] == nullptr || strlen(rec[1].get()) >= 16 ||
      !ParseDecimal(rec[1].get(), 0x7fffffff, &minor)) {
    minor = -1;
  }
  // If the first record was empty it was also the end of the section, and skipping further would
  // swallow the section after it.
  if (!empty && (rc = SkipSection(cnx)) < 0) return rc;
  cnx->peerMajor = static_cast<int>(major);
  cnx->peerMinor = static_cast<int>(minor);
  if (cnx->role == VMDB_CNX_PUBLISHER) {
    // The publisher insists on an exact match of both numbers: with 1.2 here, a peer announcing
    // 1.1 is refused. Its own version and the status are sent in either case, so the peer learns
    // the reason.
    VmdbResult result =
        major == VMDB_CNX_MAJOR && minor == VMDB_CNX_MINOR ? VMDB_S_OK : VMDB_E_PIPE_BAD_VERSION;
    rc = VmdbCnxSendVersion(cnx);
    if (rc >= 0) rc = VmdbCnxSendStatus(cnx, result);
    if (rc >= 0) rc = VmdbCnxFlush(cnx, VMDB_PIPE_FLUSH_START);
    return rc < 0 ? rc : result;
  }
  // The subscriber only requires that both numbers were readable and not negative. Whether they
  // fit is decided by the publisher and arrives as a STATUS.
  return major < 0 || minor < 0 ? VMDB_E_PIPE_BAD_VERSION : VMDB_S_OK;
}

// Serves a peer's SUBSCRIBE as all or nothing. The path list is read to its end even after a bad
// path, with the first error kept in rc, so that the stream stays at a section boundary. Only then
// are the mounts added, registered and sent.
VmdbResult VmdbCnxRecvSubscribe(VmdbCnx *cnx) {
  VmdbDb *db = cnx->db;
  VmdbCnxPathTree tree;
  VmdbResult rc = VMDB_S_OK;
  for (;;) {
    char path[256];
    VmdbResult r = VmdbCnxReadToken(cnx, path, sizeof path);
    if (r < 0) {
      rc = r;
      break;
    }
    if (VmdbCnxIsNL(path)) break;
    if ((r = VmdbCnxSkipRecord(cnx)) < 0) {
      rc = r;
      break;
    }
    if (rc < 0) continue;
    char abs[VMDB_PATH_BUF_SIZE];
    const char *p = path[0] == '/' ? VmdbPathJoin("/", path, abs) : nullptr;
    if (p == nullptr || !VmdbPathIsConcrete(p)) {
      rc = VMDB_E_INVALID_PATH;
    } else if (!VmdbDb_IsDeclared(db, p)) {
      rc = VMDB_E_NOT_FOUND;
    } else if (VmdbCnxFindMount(cnx, p) < 0) {
      // A path already mounted is served once.
      tree[p] = p;
    }
  }
  // An empty tree is no error: when every requested path is already mounted, the peer still gets
  // its PUBLISH and does not wait in vain.
  if (rc == VMDB_S_OK && !tree.empty() && !VmdbCnxAddMounts(cnx, tree)) rc = VMDB_E_MEMORY;
  if (rc == VMDB_S_OK) {
    std::set<std::string> paths;
    for (const auto &e : tree) paths.insert(e.first);
    // Walks the connection's own array rather than the tree because the cookie must be the address
    // of the mount's stored string. VmdbCnxRemoveMounts finds the registrations by that address.
    for (int i = 0; i < cnx->mountCount && rc == VMDB_S_OK; ++i) {
      if (tree.count(cnx->localMounts[i]) == 0) continue;
      // The peer's mirror needs only the net change: what waits while it
      // is behind stays bounded by the live tree.
      rc = Vmdb_RegisterCallback(cnx->ctx, cnx->localMounts[i],
                                 VMDB_CB_BELOW | VMDB_CB_KEEP_CHANGES |
                                     VMDB_CB_NOT_WHILE_HOLDING | VMDB_CB_NET_CHANGES,
                                 cnx->localMounts[i]);
    }
    // The order matters to the peer: VmdbCnxMount stops waiting at PUBLISH, so declarations and
    // values have to precede it, and values need their declarations first.
    if (rc == VMDB_S_OK) rc = VmdbCnxSendSchema(cnx, paths);
    if (rc == VMDB_S_OK) rc = VmdbCnxSendTuples(cnx, paths);
    if (rc == VMDB_S_OK) rc = VmdbCnxSendPublish(cnx);
    if (rc == VMDB_S_OK) rc = VmdbCnxFlush(cnx, VMDB_PIPE_FLUSH_START);
    if (rc == VMDB_S_OK) {
      VmdbCnxUpdateMountStateVal(cnx);
      return VMDB_S_OK;
    }
  }
  // After a framing fault the receiver of the section still has to drop the rest of the message,
  // so no STATUS is sent from here in that case.
  if (cnx->stream != nullptr && !(cnx->stream->state & VMDB_PIPE_BROKEN) && !cnx->framing) {
    if (VmdbCnxSendStatus(cnx, rc) >= 0) VmdbCnxFlush(cnx, VMDB_PIPE_FLUSH_START);
  }
  // The tree holds only paths that were new in this request, so undoing it leaves the peer's
  // earlier mounts in place. It also does no harm when the mounts were never added.
  VmdbCnxRemoveMounts(cnx, tree, true);
  Log_Printf("VmdbCnxRecvSubscribe failed: (%d) %s\n", rc, Vmdb_ErrorText(rc));
  return rc;
}

// Declares locally what the publisher describes below one of its mounts. Token failures return at
// once, since the position in the stream is lost. Errors of content are kept in rc while the
// remaining records are read and dropped, and records already declared stay declared.
VmdbResult VmdbCnxRecvSchema(VmdbCnx *cnx, const char *arg) {
  VmdbDb *db = cnx->db;
  VmdbResult rc = VMDB_S_OK;
  const char *local = VmdbCnxLocalOfRemote(cnx, arg);
  char formBuf[VMDB_PATH_BUF_SIZE];
  const char *form = local != nullptr ? VmdbPathStripIndices(local, formBuf) : nullptr;
  // With no such mount the section must still be consumed. The "/" only gives form a value,
  // because rc is already an error and nothing gets declared.
  if (form == nullptr) {
    rc = VMDB_E_INVALID_PATH;
    form = "/";
  }
  char prev[VMDB_PATH_BUF_SIZE] = "";
  char joined[VMDB_PATH_BUF_SIZE] = "";
  for (;;) {
    char lead[16];
    VmdbResult r = VmdbCnxReadToken(cnx, lead, sizeof lead);
    if (r < 0) return r;
    if (VmdbCnxIsNL(lead)) break;
    char prot[64], type[64], csr[256], cr[256], lt[256], count[64];
    char *def = nullptr;
    // Each path is compressed against the one before it, so prev has to be updated for every
    // record, also for those dropped after an error.
    if ((r = VmdbCnxReadRelPath(cnx, prev)) < 0 || (r = VmdbCnxReadToken(cnx, prot, 64)) < 0 ||
        (r = VmdbCnxReadToken(cnx, type, 64)) < 0 || (r = VmdbCnxReadAllocToken(cnx, &def)) < 0) {
      return r;
    }
    OwnedStr defOwned(def);
    if ((r = VmdbCnxReadToken(cnx, csr, 256)) < 0 || (r = VmdbCnxReadToken(cnx, cr, 256)) < 0 ||
        (r = VmdbCnxReadToken(cnx, lt, 256)) < 0 || (r = VmdbCnxReadToken(cnx, count, 64)) < 0) {
      return r;
    }
    long long n = 0, protection = 0, typeCode = 0;
    // The count is checked before any value is read, which limits what one record can make this
    // side allocate. With bad fields the loop below reads no values, and the record's remainder is
    // skipped.
    bool fieldsOk = ParseDecimal(count, kMaxEnumValues, &n) && n >= 0 &&
                    ParseDecimal(prot, 0x7fffffff, &protection) &&
                    ParseDecimal(type, 0x7fffffff, &typeCode);
    if (!fieldsOk && rc == VMDB_S_OK) rc = VMDB_E_PIPE_BAD_TOKEN;
    std::vector<OwnedStr> values;
    for (long long i = 0; fieldsOk && i < n; ++i) {
      char *v = nullptr;
      if ((r = VmdbCnxReadAllocToken(cnx, &v)) < 0) return r;
      // The record ended before its count was reached, for example a count of 3 followed by two
      // values. Its newline is now consumed, so skipping the record would eat the following one;
      // the section is given up instead.
      if (v != nullptr && VmdbCnxIsNL(v)) {
        free(v);
        return VMDB_E_PIPE_BAD_TOKEN;
      }
      values.emplace_back(v);
    }
    if ((r = VmdbCnxSkipRecord(cnx)) < 0) return r;
    if (rc < 0) continue;
    const char *j = SafeRelative(prev) ? VmdbPathJoin(form, prev, joined) : nullptr;
    if (j == nullptr || !VmdbPathIsAtOrBelow(form, j)) {
      rc = VMDB_E_INVALID_PATH;
      continue;
    }
    if (j != joined) Str_BoundedCopy(joined, j, sizeof joined);
    std::vector<char *> enumValues;
    for (auto &v : values) enumValues.push_back(v != nullptr ? v.get() : const_cast<char *>(""));
    // The info only borrows pointers into this record's buffers and tokens, which have to stay
    // alive until the declare call has returned.
    VmdbSchemaNodeInfo info{};
    info.protection = static_cast<int>(protection);
    info.type = static_cast<int>(typeCode);
    info.defaultValue = defOwned.get();
    info.linkTarget = lt[0] != '\0' ? lt : nullptr;
    info.enumValues = enumValues.empty() ? nullptr : enumValues.data();
    info.enumCount = static_cast<int>(enumValues.size());
    info.copySourceRoot = csr[0] != '\0' ? csr : nullptr;
    info.copyRoot = cr[0] != '\0' ? cr : nullptr;
    // With this flag only paths that the local schema already has are taken up, and a path it
    // lacks is passed over without failing the section.
    if (cnx->flags & VMDB_CNX_IGNORE_UNKNOWN) {
      r = VmdbDb_DeclareExisting(db, joined, &info);
      if (r != VMDB_S_OK && r != VMDB_E_NOT_FOUND && r < 0) rc = r;
    } else {
      r = VmdbDb_DeclareNew(db, joined, &info);
      if (r < 0) rc = r;
    }
  }
  if (rc < 0) {
    char lp[VMDB_LOG_TEXT_SIZE];
    Log_Printf("VmdbCnxRecvSchema failed for '%s': (%d) %s\n", VmdbLogPath(joined, lp, sizeof lp),
               rc, Vmdb_ErrorText(rc));
  }
  return rc;
}

// Receives one change list and commits it as a whole: a single bad record means that nothing is
// committed. The role decides how paths are mapped and how the outcome is reported. A publisher
// answers with STATUS, a subscriber returns the error.
VmdbResult VmdbCnxRecvTuples(VmdbCnx *cnx, const char *arg) {
  VmdbDb *db = cnx->db;
  bool publisher = cnx->role == VMDB_CNX_PUBLISHER;
  VmdbResult rc = VMDB_S_OK;
  char base[VMDB_PATH_BUF_SIZE] = "";
  if (publisher) {
    // The argument is a path as the peer named it, in this database's own
    // naming: it may hold only this peer's private elements.
    char seen[VMDB_PATH_BUF_SIZE];
    const char *b = arg[0] == '/' ? VmdbPathJoin("/", arg, base) : nullptr;
    if (b == nullptr || !VmdbCnxPathToPeer(cnx, b, seen)) rc = VMDB_E_INVALID_PATH;
    else if (b != base) Str_BoundedCopy(base, b, sizeof base);
  } else {
    const char *local = VmdbCnxLocalOfRemote(cnx, arg);
    if (local == nullptr) rc = VMDB_E_INVALID_PATH;
    else Str_BoundedCopy(base, local, sizeof base);
  }
  char prev[VMDB_PATH_BUF_SIZE] = "";
  std::vector<VmdbStatement *> unsets, elementUnsets, others;
  for (;;) {
    char op[16];
    VmdbResult r = VmdbCnxReadToken(cnx, op, sizeof op);
    if (r < 0) {
      rc = r;
      break;
    }
    if (VmdbCnxIsNL(op)) break;
    char version[64];
    char *value = nullptr;
    if ((r = VmdbCnxReadRelPath(cnx, prev)) < 0 || (r = VmdbCnxReadToken(cnx, version, 64)) < 0 ||
        (r = VmdbCnxReadAllocToken(cnx, &value)) < 0) {
      rc = r;
      break;
    }
    OwnedStr valueOwned(value);
    if ((r = VmdbCnxSkipRecord(cnx)) < 0) {
      rc = r;
      break;
    }
    // From the first error on, records are still read in full, which keeps prev and the stream in
    // step, but no more statements are built.
    if (rc < 0) continue;
    long long opCode = 0;
    // Valid codes are 0 to 2. The parser bounds only the magnitude, so "-1" gets through it and is
    // caught by the second test.
    if (!ParseDecimal(op, 2, &opCode) || opCode < 0) {
      rc = VMDB_E_PIPE_BAD_TOKEN;
      continue;
    }
    char rel[VMDB_PATH_BUF_SIZE], path[VMDB_PATH_BUF_SIZE];
    if (!publisher && !SafeRelative(prev)) {
      rc = VMDB_E_INVALID_PATH;
      continue;
    }
    // The private indexes below the section's path get this peer's prefix,
    // whatever it says; never committed half translated.
    if (publisher && (r = VmdbCnxPathFromPeer(cnx, prev, rel)) < 0) {
      rc = r;
      continue;
    }
    const char *j = VmdbPathJoin(base, publisher ? rel : prev, path);
    if (j == nullptr || (!publisher && !VmdbPathIsAtOrBelow(base, j))) {
      rc = VMDB_E_INVALID_PATH;
      continue;
    }
    if (j != path) Str_BoundedCopy(path, j, sizeof path);
    VmdbStatement *s = VmdbStatementNew(&db->allocator, static_cast<int>(opCode), path, value,
                                        VmdbParseHex64(version));
    if (s == nullptr) {
      rc = VMDB_E_MEMORY;
      continue;
    }
    if (s->op == VMDB_OP_UNSET) {
      (LeafBeginsWithHash(prev) ? elementUnsets : unsets).push_back(s);
    } else {
      others.push_back(s);
    }
  }
  std::vector<VmdbStatement *> list;
  // Removals come first, plain ones before indexed elements, and everything else follows in the
  // order received. Thus "set a, unset t/#3, unset b" is committed as unset b, unset t/#3, set a,
  // and no removal can wipe out a value that came in the same section.
  list.insert(list.end(), unsets.begin(), unsets.end());
  list.insert(list.end(), elementUnsets.begin(), elementUnsets.end());
  list.insert(list.end(), others.begin(), others.end());
  if (rc >= 0 && !list.empty()) {
    for (size_t i = 0; i < list.size(); ++i) {
      // The statements are chained twice, by pointer and by offset relative to the database, and
      // both chains must agree. The last one ends both.
      list[i]->next = i + 1 < list.size() ? list[i + 1] : nullptr;
      list[i]->nextOffset = VmdbDbOffset(db, list[i]->next);
    }
    // Raised only around the commit, so that the changes just received from the peer are not
    // handed to this context's registrations and sent back.
    Vmdb_SetCtxOption(cnx->ctx, VMDB_CTXOPT_IGNORE_OWN_CHANGES, 1);
    rc = VmdbDb_Commit(db, list[0], cnx->ctx, cnx);
    Vmdb_SetCtxOption(cnx->ctx, VMDB_CTXOPT_IGNORE_OWN_CHANGES, 0);
  }
  FreeStatements(db, list);
  if (publisher) {
    // The peer waits for an answer to every change list it sends, also one
    // that could not be read.
    if (!cnx->framing && cnx->stream != nullptr) {
      VmdbResult s = VmdbCnxSendStatus(cnx, rc < 0 ? rc : VMDB_S_OK);
      if (s >= 0) s = VmdbCnxFlush(cnx, VMDB_PIPE_FLUSH_START);
      if (s < 0) return s;
    }
    if (rc < 0) Log_Printf("VmdbCnxRecvTuples failed: (%d) %s\n", rc, Vmdb_ErrorText(rc));
    // A refused change list has been answered by the STATUS and is no failure of the receive. Only
    // a framing fault is passed up, so that the rest of the message gets dropped.
    return cnx->framing ? rc : VMDB_S_OK;
  }
  // A subscriber goes on as if nothing had happened when the commit was denied for lack of
  // permission; other errors are returned.
  if (rc == VMDB_E_PERMISSION_DENIED) rc = VMDB_S_OK;
  if (rc < 0) Log_Printf("VmdbCnxRecvTuples failed: (%d) %s\n", rc, Vmdb_ErrorText(rc));
  return rc;
}

VmdbResult VmdbCnxRecvEnd(VmdbCnx *cnx) {
  VmdbCnxPathTree tree;
  for (;;) {
    char path[254];
    VmdbResult r = VmdbCnxReadToken(cnx, path, sizeof path);
    if (r < 0) return r;
    if (VmdbCnxIsNL(path)) break;
    if ((r = VmdbCnxSkipRecord(cnx)) < 0) return r;
    const char *local = path;
    // The peer names its own paths, which a subscriber maps to local ones. A path that is not
    // mounted is ignored: here when the mapping gives null, on a publisher because the removal
    // finds no match.
    if (cnx->role == VMDB_CNX_SUBSCRIBER) local = VmdbCnxLocalOfRemote(cnx, path);
    if (local != nullptr) tree[local] = path;
  }
  VmdbCnxRemoveMounts(cnx, tree, true);
  VmdbCnxUpdateMountStateVal(cnx);
  return VMDB_S_OK;
}

// Appends mounts, with the new arrays built completely before the connection is touched, so that a
// failed allocation changes nothing. The tree must not contain a path already mounted, as no
// duplicates are looked for. Only a subscriber has a remote array.
bool VmdbCnxAddMounts(VmdbCnx *cnx, const VmdbCnxPathTree &tree) {
  const VmdbAllocator *a = &cnx->allocator;
  bool sub = cnx->role == VMDB_CNX_SUBSCRIBER;
  int old = cnx->mountCount;
  int n = old + static_cast<int>(tree.size());
  auto **local = static_cast<char **>(a->calloc(a, n, sizeof(char *)));
  auto **remote = sub ? static_cast<char **>(a->calloc(a, n, sizeof(char *))) : nullptr;
  bool ok = local != nullptr && (!sub || remote != nullptr);
  int i = old;
  for (auto it = tree.begin(); ok && it != tree.end(); ++it, ++i) {
    local[i] = VmdbHeapStrdup(a, it->first.c_str());
    if (sub) remote[i] = VmdbHeapStrdup(a, it->second.c_str());
    ok = local[i] != nullptr && (!sub || remote[i] != nullptr);
  }
  if (!ok) {
    // The arrays start zeroed, so slots that the loop never reached are null and are passed over.
    for (int k = old; k < n; ++k) {
      if (local != nullptr && local[k] != nullptr) VmdbHeapFree(a, local[k]);
      if (remote != nullptr && remote[k] != nullptr) VmdbHeapFree(a, remote[k]);
    }
    if (local != nullptr) VmdbHeapFree(a, local);
    if (remote != nullptr) VmdbHeapFree(a, remote);
    return false;
  }
  for (int k = 0; k < old; ++k) {
    // The old strings move by pointer and are not copied: on a publisher their addresses are the
    // cookies of live registrations.
    local[k] = cnx->localMounts[k];
    if (sub) remote[k] = cnx->remoteMounts[k];
  }
  // The lock covers only the exchange, so that a reader holding it sees arrays and count that
  // belong together.
  VmdbDb_Lock(cnx->db);
  if (cnx->localMounts != nullptr) VmdbHeapFree(a, cnx->localMounts);
  if (cnx->remoteMounts != nullptr) VmdbHeapFree(a, cnx->remoteMounts);
  cnx->localMounts = local;
  cnx->remoteMounts = remote;
  cnx->mountCount = n;
  VmdbDb_Unlock(cnx->db);
  return true;
}

void VmdbCnxRemoveMounts(VmdbCnx *cnx, const VmdbCnxPathTree &tree, bool unset) {
  if (cnx->ctx == nullptr) return;
  LocalOnly lo(cnx->ctx);
  VmdbDb *db = cnx->db;
  const VmdbAllocator *a = &cnx->allocator;
  VmdbDb_Lock(db);
  if (cnx->role == VMDB_CNX_PUBLISHER) {
    // A mount's registration has the mount's own path string as cookie:
    // all of them go in one walk of the registrations, so that ending a
    // connection of many mounts stays linear.
    std::unordered_set<uintptr_t> cookies;
    for (int i = 0; i < cnx->mountCount; ++i) {
      if (tree.count(cnx->localMounts[i]) != 0) {
        cookies.insert(reinterpret_cast<uintptr_t>(cnx->localMounts[i]));
      }
    }
    // This has to come before the strings are freed below, since the registrations still refer to
    // them.
    if (!cookies.empty()) VmdbCtxRemoveRegistrationsByCookie(cnx->ctx, cookies);
  }
  // Closes the gaps in place and keeps the order: removing b from a, b, c leaves a in slot 0,
  // moves c to slot 1 and sets the count to 2.
  int kept = 0;
  for (int i = 0; i < cnx->mountCount; ++i) {
    char *local = cnx->localMounts[i];
    if (tree.count(local) != 0) {
      VmdbHeapFree(a, local);
      if (cnx->remoteMounts != nullptr) VmdbHeapFree(a, cnx->remoteMounts[i]);
      continue;
    }
    cnx->localMounts[kept] = local;
    if (cnx->remoteMounts != nullptr) cnx->remoteMounts[kept] = cnx->remoteMounts[i];
    ++kept;
  }
  cnx->mountCount = kept;
  if (kept == 0) {
    if (cnx->localMounts != nullptr) VmdbHeapFree(a, cnx->localMounts);
    if (cnx->remoteMounts != nullptr) VmdbHeapFree(a, cnx->remoteMounts);
    cnx->localMounts = cnx->remoteMounts = nullptr;
  }
  if (cnx->role == VMDB_CNX_SUBSCRIBER) {
    VmdbXrefTree mounts = VmdbDbMountTree(db);
    for (const auto &e : tree) {
      RbTreeNode *n = VmdbXrefTree_Find(&mounts, e.first.c_str());
      // Only an entry whose key is exactly this path may be removed, so the key of the node found
      // is compared once more.
      if (n == nullptr || strcmp(RbTree_Key(&mounts, n), e.first.c_str()) != 0) continue;
      // The entry leaves the mount tree before the values are unset, so the path no longer counts
      // as a mount when its subtree is removed.
      VmdbXrefTree_Remove(&mounts, n);
      if (unset) Vmdb_Unset(cnx->ctx, e.first.c_str());
    }
  }
  VmdbDb_Unlock(db);
}

// Rewrites mountState/val/path from the mount arrays. It works in a clone of the context, so the
// current path and any transaction of cnx->ctx stay untouched.
void VmdbCnxUpdateMountStateVal(VmdbCnx *cnx) {
  if (cnx->ctx == nullptr) return;
  LocalOnly lo(cnx->ctx);
  VmdbCtx *clone = nullptr;
  VmdbResult cloned = VmdbCtx_Clone(cnx->ctx, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS, &clone);
  ASSERT(cloned >= 0);
  Vmdb_SetCtxOption(clone, VMDB_CTXOPT_LOCAL_ONLY, 1);
  VmdbResult rc = Vmdb_TxBegin(clone);
  if (rc >= 0 && Vmdb_TestExists(clone, cnx->nodePath) == VMDB_S_OK) {
    if (rc >= 0) rc = Vmdb_SetCurrentPath(clone, cnx->typePath);
    // The whole list is dropped and rebuilt, so elements of mounts that are gone do not linger.
    // All of it happens in one transaction, which is committed only if every step succeeded.
    if (rc >= 0) rc = Vmdb_Unset(clone, "mountState/val/path");
    if (rc >= 0) rc = Vmdb_SetCurrentPath(clone, "mountState/val/path");
    for (int i = 0; i < cnx->mountCount && rc >= 0; ++i) {
      char element[VMDB_PATH_BUF_SIZE - 2];
      // Elements are numbered from 1 in hexadecimal: the first mount is "#1", the tenth "#a", the
      // sixteenth "#10". The numbers follow array positions, so they can shift when an earlier
      // mount is removed.
      Str_BoundedFormat(element, sizeof element, "#%x", i + 1);
      rc = Vmdb_SetCurrentPath(clone, element);
      if (rc >= 0) rc = Vmdb_Set(clone, "local", cnx->localMounts[i]);
      if (rc >= 0 && cnx->role == VMDB_CNX_SUBSCRIBER) {
        rc = Vmdb_Set(clone, "remote", cnx->remoteMounts[i]);
      }
      if (rc >= 0) rc = Vmdb_SetCurrentPath(clone, "..");
    }
  }
  if (rc < 0 && rc != VMDB_E_DISTRIBUTED_COMMIT) {
    Log_Printf("VmdbCnxUpdateMountStateVal failed: %s\n", Vmdb_ErrorText(rc));
  }
  Vmdb_TxEnd(clone, rc >= 0 ? 1 : 0);
  VmdbCtx_Free(clone);
}

VmdbResult VmdbCnxProcessMountRequest(VmdbCnx *cnx) {
  LocalOnly lo(cnx->ctx);
  // Each requested element lands in one of three trees: present set means mount; otherwise doUnset
  // decides between removing the mount with its values and removing it while keeping them.
  VmdbCnxPathTree toMount, dropUnset, dropKeep;
  Vmdb_SetCurrentPath(cnx->ctx, cnx->typePath);
  char element[VMDB_PATH_BUF_SIZE] = "mountState/new/val/path/#";
  while (Vmdb_ChildNext(cnx->ctx, element, element) == VMDB_S_OK) {
    char local[254] = "", remote[254] = "", field[VMDB_PATH_BUF_SIZE];
    uint8_t present = 0, doUnset = 0;
    Str_BoundedFormat(field, sizeof field, "%slocal", element);
    // The results of these reads are not checked: a missing field leaves the default set above, an
    // empty string or 0.
    Vmdb_Get(cnx->ctx, field, local, sizeof local);
    Str_BoundedFormat(field, sizeof field, "%spresent", element);
    Vmdb_GetBool(cnx->ctx, field, &present);
    Str_BoundedFormat(field, sizeof field, "%sdoUnset", element);
    Vmdb_GetBool(cnx->ctx, field, &doUnset);
    if (cnx->role == VMDB_CNX_SUBSCRIBER) {
      Str_BoundedFormat(field, sizeof field, "%sremote", element);
      Vmdb_Get(cnx->ctx, field, remote, sizeof remote);
    }
    char absLocal[VMDB_PATH_BUF_SIZE], absRemote[VMDB_PATH_BUF_SIZE] = "";
    const char *l = VmdbPathJoin("/", local, absLocal);
    const char *r = remote[0] != '\0' ? VmdbPathJoin("/", remote, absRemote) : "";
    if (l == nullptr || r == nullptr) continue;
    (present ? toMount : doUnset ? dropUnset : dropKeep)[l] = r;
  }
  for (auto it = toMount.begin(); it != toMount.end();) {
    // Mounts that already exist and removals of paths not mounted are struck from the request, so
    // asking for the same thing twice has no further effect.
    it = VmdbCnxFindMount(cnx, it->first.c_str()) >= 0 ? toMount.erase(it) : std::next(it);
  }
  for (VmdbCnxPathTree *t : {&dropUnset, &dropKeep}) {
    for (auto it = t->begin(); it != t->end();) {
      it = VmdbCnxFindMount(cnx, it->first.c_str()) < 0 ? t->erase(it) : std::next(it);
    }
  }
  VmdbResult rc = VMDB_S_OK;
  if (!toMount.empty()) {
    if (cnx->role == VMDB_CNX_PUBLISHER) return VMDB_E_INVALID_ARG;
    LocalOnly off(cnx->ctx, 0);
    rc = VmdbCnxMount(cnx, toMount);
  }
  // Removals are carried out only after the mounting succeeded, so a failed request leaves the
  // existing mounts as they were.
  if (rc >= 0) VmdbCnxUnmount(cnx, dropUnset, dropKeep);
  return rc;
}

// Mounts the tree as a subscriber and blocks until the publisher's PUBLISH arrives or something
// fails. The local mount entries are made first, then SUBSCRIBE is sent, and the schema and values
// that precede PUBLISH are taken in by the receive loop.
VmdbResult VmdbCnxMount(VmdbCnx *cnx, const VmdbCnxPathTree &tree) {
  VmdbDb *db = cnx->db;
  cnx->homeThread = Util_CurrentTid();
  VmdbResult rc = VMDB_S_OK;
  VmdbDb_Lock(db);
  VmdbXrefTree mounts = VmdbDbMountTree(db);
  // All paths are checked before the first is entered, under the same lock, so a conflict is found
  // while nothing has been changed yet.
  for (const auto &e : tree) {
    if (VmdbXrefTree_FindCovering(&mounts, e.first.c_str()) != nullptr) {
      rc = VMDB_E_ALREADY_SUBSCRIBED;
      break;
    }
  }
  if (rc == VMDB_S_OK) {
    for (const auto &e : tree) {
      // Values below lose their versions, so the peer's arrive as changes.
      VmdbStatement *s = VmdbStatementNew(&db->allocator, VMDB_OP_UNSET, e.first.c_str(),
                                          nullptr, 0);
      if (s == nullptr) {
        rc = VMDB_E_MEMORY;
        break;
      }
      VmdbDb_Commit(db, s, nullptr, cnx);
      VmdbStatementFree(&db->allocator, s);
      if (VmdbXrefTree_Insert(&mounts, e.first.c_str(), VmdbDbOffset(db, cnx)) == nullptr) {
        rc = VMDB_E_MEMORY;
        break;
      }
    }
  }
  VmdbDb_Unlock(db);
  if (rc == VMDB_S_OK && !VmdbCnxAddMounts(cnx, tree)) rc = VMDB_E_MEMORY;
  if (rc == VMDB_S_OK) rc = VmdbCnxSendSubscribe(cnx, tree);
  if (rc == VMDB_S_OK) rc = VmdbCnxFlush(cnx, VMDB_PIPE_FLUSH_START);
  // Any failed receive fails the mount: a framing fault may have taken the
  // PUBLISH with it, and a closed stream never brings it. The rest of the
  // failed section's message belongs to the refused answer.
  int kind = 0;
  while (rc >= 0 && kind != VMDB_SEC_PUBLISH) {
    // Receiving a section can close the connection, so the stream is tested again before each
    // wait.
    if (cnx->stream == nullptr) {
      rc = VMDB_E_PIPE;
      break;
    }
    rc = cnx->stream->ops.wait(cnx->stream, VMDB_PIPE_WAIT_READABLE);
    if (rc < 0) break;
    rc = VmdbCnxRecvSection(cnx, VMDB_MASK_SUB_MOUNTING, &kind);
    if (rc < 0) VmdbCnxResync(cnx);
  }
  if (rc >= 0) {
    // The mount stands once PUBLISH has come, so the result of taking in further input is not
    // allowed to fail it.
    VmdbCnxRecvLoop(cnx);
    return VMDB_S_OK;
  }
  // On a conflict nothing was entered, and the path may belong to an existing mount. Cleaning up
  // here would take that mount down and unset its values.
  if (rc != VMDB_E_ALREADY_SUBSCRIBED) VmdbCnxRemoveMounts(cnx, tree, true);
  return rc;
}

void VmdbCnxUnmount(VmdbCnx *cnx, const VmdbCnxPathTree &withUnset,
                    const VmdbCnxPathTree &withoutUnset) {
  if (withUnset.empty() && withoutUnset.empty()) return;
  // The peer is told only while the stream still works, but the local removal below happens in any
  // case.
  if (cnx->stream != nullptr && !(cnx->stream->state & VMDB_PIPE_BROKEN)) {
    if (VmdbCnxSendEnd(cnx, withUnset, withoutUnset) >= 0) {
      VmdbCnxFlush(cnx, VMDB_PIPE_FLUSH_START);
    }
  }
  VmdbCnxRemoveMounts(cnx, withUnset, true);
  VmdbCnxRemoveMounts(cnx, withoutUnset, false);
}

// Sends a subscriber's commit to the publisher and waits for the verdict. The list is applied to
// the local database only after a STATUS of success, so a refused commit leaves no local trace.
VmdbResult VmdbCnxSendCommit(VmdbCnx *cnx, const char *mountPath, VmdbStatement *list,
                             VmdbOffset committingState) {
  if (cnx->stream == nullptr) return VMDB_E_PIPE;
  VmdbResult rc = VmdbCnxSendChanges(cnx, mountPath, list);
  if (rc >= 0) rc = cnx->stream->ops.flush(cnx->stream, VMDB_PIPE_FLUSH_WAIT);
  if (rc < 0) {
    // VMDB_E_SUB is returned without giving up the connection; other failures to send close it.
    if (rc != VMDB_E_SUB) VmdbCnxClose(cnx, rc);
    return rc;
  }
  int kind = 0;
  while (kind != VMDB_SEC_STATUS) {
    if (cnx->stream == nullptr) return VMDB_E_PIPE;
    rc = cnx->stream->ops.wait(cnx->stream, VMDB_PIPE_WAIT_READABLE);
    if (rc < 0) {
      VmdbCnxClose(cnx, rc);
      return rc;
    }
    // Other sections may arrive ahead of the STATUS and are processed on the way. The mask 0x3c
    // admits SCHEMA (0x04), TUPLES (0x08), STATUS (0x10) and END (0x20), but not PUBLISH.
    rc = VmdbCnxRecvSection(cnx, VMDB_MASK_SUB_COMMITTING, &kind);
    if (kind == VMDB_SEC_STATUS) {
      if (rc >= 0) {
        VmdbDb_Lock(cnx->db);
        rc = VmdbDbApply(cnx->db, list, committingState);
        VmdbDb_Unlock(cnx->db);
      }
      break;
    }
    // An error in the content of another section does not end the wait for the STATUS. After a
    // framing fault the rest of the message must first be dropped, and if that fails the STATUS
    // can no longer be found.
    if (rc < 0 && cnx->stream != nullptr && cnx->framing && !VmdbCnxResync(cnx)) {
      VmdbCnxClose(cnx, rc);
      return rc;
    }
  }
  // Takes in further input after the wait. Its result is ignored, because rc already holds the
  // outcome of this commit.
  VmdbCnxRecvLoop(cnx);
  return rc;
}
