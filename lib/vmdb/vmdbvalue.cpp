/*
 * Reads, writes, unsets and tests single values of a context, and prepares paths and values for
 * the log. An operation joins its path to the current path, takes the context lock, resolves links
 * and one-of selectors, and then normally hands one get, set or unset to VmdbCtxStatement. In a
 * transaction that function stages an entry, and later reads of the path see the entry before the
 * store. Writes made outside a transaction open and commit one of their own, except plain sets,
 * which commit a single statement directly. A VmdbLookup carries the tuple, schema node and entry
 * found for one path between these steps, and must be reset when the path or its entry may have
 * changed.
 */
#include "vmdb/vmdbvalue.h"

#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "misc/fatal.h"
#include "runtime/log.h"
#include "vmdb/vmdbbase64.h"
#include "vmdb/vmdbconnseam.h"
#include "vmdb/vmdbint.h"

/*
 * Log texts.
 */

bool VmdbPathIsSecret(const char *path) {
  // Without a path nothing marks the value as secret, so a null path answers false.
  if (path == nullptr) return false;
  size_t end = strlen(path);
  if (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  std::string leaf(path + start, end - start);
  for (char &c : leaf) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // Matched anywhere in the lowercased last component, so "SSHKeyFile" is masked because it
  // contains "key". Words in the parent components have no effect here.
  for (const char *word : {"password", "passwd", "secret", "key"}) {
    if (leaf.find(word) != std::string::npos) return true;
  }
  // "pass" has to be the whole component; "passthrough", for instance, is not masked.
  if (leaf == "pass") return true;
  // The data of a message answer is a password whenever its flag says so.
  std::string parent(path, start);
  // The parent keeps its trailing slash, which the suffixes rely on: "/q/input/data" splits into
  // "/q/input/" and "data".
  return leaf == "data" && (parent.ends_with("/input/") || parent.ends_with("/answerMsg/in/"));
}

namespace {

// Copies text with control characters and backslashes escaped, cut to fit.
const char *Escape(const char *text, char *buf, size_t size) {
  // size must be at least 1, since the terminator is written in every case. Bytes from 0x80 up are
  // copied unchanged.
  size_t o = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    // Holds the longest piece, four characters such as "\x0a" for a newline, and the terminator
    // that snprintf adds.
    char piece[5];
    size_t n;
    if (*p < 0x20 || *p == 0x7f) {
      snprintf(piece, sizeof piece, "\\x%02x", *p);
      n = 4;
    } else if (*p == '\\') {
      piece[0] = piece[1] = '\\';
      n = 2;
    } else {
      piece[0] = static_cast<char>(*p);
      n = 1;
    }
    // Stops before a piece that would not fit whole beside the terminator, so an escape is never
    // cut in half. With size 4, a leading newline already needs 5 bytes and the result is empty.
    if (o + n + 1 > size) break;
    memcpy(buf + o, piece, n);
    o += n;
  }
  buf[o] = '\0';
  return buf;
}

}  // namespace

// Callers must use the returned pointer and not buf: for null and for masked values it is a
// constant and buf is left unwritten.
const char *VmdbLogValue(const char *path, const char *value, char *buf, size_t size) {
  if (value == nullptr) return "(null)";
  if (VmdbPathIsSecret(path)) return "********";
  return Escape(value, buf, size);
}

const char *VmdbLogPath(const char *path, char *buf, size_t size) {
  if (path == nullptr) return "(null)";
  return Escape(path, buf, size);
}

/*
 * Lookups.
 */

void VmdbLookupInit(VmdbLookup *lookup) { memset(lookup, 0, sizeof *lookup); }

// The cached node is not tied to its path, so one lookup may serve only one path. The reason for a
// failure is dropped here; callers that need it call VmdbDbFindSchemaNode again.
bool VmdbLookupSchema(VmdbCtx *ctx, VmdbLookup *lookup, const char *path) {
  if (lookup->node == nullptr) {
    // A tuple keeps its node: no schema form, no string search.
    if (lookup->tuple != nullptr) {
      lookup->node = VmdbDbTupleSchema(ctx->db, lookup->tuple, path);
    } else {
      VmdbDbFindSchemaNode(ctx->db, path, &lookup->node);
    }
  }
  return lookup->node != nullptr;
}

// Only a hit is remembered; after a miss the store is searched again on the next call.
bool VmdbLookupTuple(VmdbCtx *ctx, VmdbLookup *lookup, const char *path) {
  if (lookup->tuple == nullptr) lookup->tuple = VmdbDbTupleAt(ctx->db, path);
  return lookup->tuple != nullptr;
}

// Outside a transaction there is no entry to find, and the field stays as it was.
bool VmdbLookupTxEntry(VmdbCtx *ctx, VmdbLookup *lookup, const char *path) {
  if (lookup->entry == nullptr && ctx->state->inTransaction) {
    RbTree tree = VmdbCtxTxTree(ctx);
    RbTreeNode *n = RbTree_Find(&tree, path);
    if (n != nullptr) lookup->entry = VmdbDbPtr<VmdbTxEntry>(ctx->db, n->value);
  }
  return lookup->entry != nullptr;
}

namespace {

bool LastComponentIsIndex(const char *path) { return VmdbPathLeafIsIndex(path); }

// Joins a path onto the context's current path into out (256 bytes).
bool JoinPath(VmdbCtx *ctx, const char *path, char *out) {
  // VmdbPathJoin may return a pointer other than out, so the result is measured and moved into out
  // afterwards. The move allows for overlap.
  const char *j = VmdbPathJoin(VmdbDbStr(ctx->db, ctx->state->currentPath), path, out);
  if (j == nullptr || strlen(j) > VMDB_PATH_MAX) return false;
  if (j != out) memmove(out, j, strlen(j) + 1);
  return true;
}

// Links and one-of ancestors of a joined path (lock held). The lookup is
// left holding what was found for the resolved path.
VmdbResult Resolve(VmdbCtx *ctx, char *path, VmdbLookup *lookup) {
  // A declared path whose schema node has no link at or above it resolves
  // to itself, and needs the one-of walk only below a one-of selector.
  VmdbLookupTuple(ctx, lookup, path);
  // An undeclared path is treated as if a link were involved, so it goes through the full walk,
  // which finds the link or reports the error.
  uint32_t lineage = VMDB_LINEAGE_LINK;
  if (VmdbLookupSchema(ctx, lookup, path)) lineage = lookup->node->lineage;
  if (lineage & VMDB_LINEAGE_LINK) {
    // Following links can rewrite the path, so what was found for the old one is dropped.
    // VmdbCtxCheckOneOf then refills the lookup for the new path.
    VmdbLookupInit(lookup);
    char scratch[VMDB_PATH_BUF_SIZE];
    VmdbResult rc = VmdbCtxFollowLinks(ctx, path, scratch);
    if (rc != VMDB_S_OK) return rc;
    return VmdbCtxCheckOneOf(ctx, path, lookup);
  }
  if (lineage & VMDB_LINEAGE_ONEOF) return VmdbCtxCheckOneOf(ctx, path, lookup);
  return VMDB_S_OK;
}

// Number of components of a path.
int Components(const char *path) {
  // Counts the starts of components, so slashes at either end do not matter: both "/a/b" and
  // "/a/b/" give 2.
  int n = 0;
  for (const char *p = path; *p; ++p) {
    if (*p != '/' && (p == path || p[-1] == '/')) ++n;
  }
  return n;
}

// The first n components of path (with their '/') into out.
void CutAfter(const char *path, int n, char *out, const char **rest) {
  // Example: "/a/b/c/d" with n = 2 writes "/a/b/" to out and leaves rest at "c/d". rest points
  // into path and is valid only as long as path is unchanged.
  const char *p = path;
  int seen = 0;
  while (*p && seen < n) {
    if (*p != '/' && (p == path || p[-1] == '/')) ++seen;
    ++p;
  }
  while (*p && *p != '/') ++p;
  if (*p == '/') ++p;
  size_t len = static_cast<size_t>(p - path);
  memcpy(out, path, len);
  out[len] = '\0';
  *rest = p;
}

}  // namespace

// Rewrites path in place until no link covers it. The lock must be held, and buf is scratch space
// for both the link's value and the joined path.
VmdbResult VmdbCtxFollowLinks(VmdbCtx *ctx, char *path, char *buf) {
  VmdbDb *db = ctx->db;
  // Links that lead back to each other would never finish, so the number of rewrites is capped and
  // reaching the cap is reported as circular.
  for (int round = 0; round < 1000; ++round) {
    char form[VMDB_PATH_BUF_SIZE];
    if (VmdbSchemaForm(path, form) == nullptr) return VMDB_E_INVALID_PATH;
    VmdbXrefTree links = VmdbDbLinkTree(db);
    RbTreeNode *link = VmdbXrefTree_FindCovering(&links, form);
    if (link == nullptr) return VMDB_S_OK;

    char head[VMDB_PATH_BUF_SIZE];
    const char *rest = nullptr;
    // The link's key is in schema form while path has real indices, so the cut is made by number
    // of components and not by string length.
    CutAfter(path, Components(RbTree_Key(&links, link)), head, &rest);
    std::string restCopy(rest);

    const char *target = VmdbDbStr(db, link->value);
    char value[VMDB_PATH_BUF_SIZE];
    if (target == nullptr) {
      // A path that ends at a link without a fixed target means the link node itself, which is how
      // its value can be read and set.
      if (restCopy.empty()) return VMDB_S_OK;
      const char *v = nullptr;
      // The link's value is read as an ordinary get, so a link set earlier in the same transaction
      // is already followed, and the read is staged as well.
      VmdbResult rc = VmdbCtxStatement(ctx, VMDB_OP_GET, 0, head, nullptr, &v, buf);
      if (rc < 0) return rc;
      if (v == nullptr || v[0] == '\0') return VMDB_E_NULL_XREF;
      if (strlen(v) > VMDB_PATH_MAX) return VMDB_E_INVALID_PATH;
      // The value may lie in buf, which the second join below writes to, so it is copied out
      // first.
      memcpy(value, v, strlen(v) + 1);
      target = value;
    }
    char joined[VMDB_PATH_BUF_SIZE];
    // The target is joined to the link's own path, then the rest is added: a link at "/a/l/" with
    // the target "/b/" turns "/a/l/x" into "/b/x". The loop runs again because the new path may
    // meet another link.
    const char *t = VmdbPathJoin(head, target, joined);
    if (t == nullptr) return VMDB_E_INVALID_PATH;
    const char *full = VmdbPathJoin(t, restCopy.c_str(), buf);
    if (full == nullptr || strlen(full) > VMDB_PATH_MAX) return VMDB_E_INVALID_PATH;
    memmove(path, full, strlen(full) + 1);
  }
  return VMDB_E_CIRCULAR_XREF;
}

// Checks that each one-of node above path selects the branch that path lies in, and returns
// VMDB_E_ONEOF if one does not. The lock must be held; a given lookup must belong to path and is
// filled on the way.
VmdbResult VmdbCtxCheckOneOf(VmdbCtx *ctx, const char *path, VmdbLookup *lookup) {
  VmdbLookup local;
  if (lookup == nullptr) {
    VmdbLookupInit(&local);
    lookup = &local;
  }
  // A node that has a value passes without the walk, since choosing another branch unsets what
  // lies below the selector. A staged entry without a value hides the tuple, so the walk is made
  // then.
  if (VmdbLookupTxEntry(ctx, lookup, path)) {
    if (lookup->entry->hasValue) return VMDB_S_OK;
  } else if (VmdbLookupTuple(ctx, lookup, path) && lookup->tuple->hasValue) {
    return VMDB_S_OK;
  }
  char child[VMDB_PATH_BUF_SIZE];
  memcpy(child, path, strlen(path) + 1);
  for (;;) {
    char parent[VMDB_PATH_BUF_SIZE], leaf[VMDB_PATH_BUF_SIZE];
    if (!VmdbPathSplit(child, parent, leaf) || parent[0] == '\0') return VMDB_S_OK;
    VmdbSchemaNode *node = nullptr;
    VmdbResult rc = VmdbDbFindSchemaNode(ctx->db, parent, &node);
    if (rc != VMDB_S_OK) return rc;
    if (node->type == VMDB_TYPE_ONEOF) {
      const char *v = nullptr;
      char buf[VMDB_PATH_BUF_SIZE];
      VmdbLookup selector;
      VmdbLookupInit(&selector);
      selector.node = node;  // found just now: not looked up again
      rc = VmdbCtxStatement(ctx, VMDB_OP_GET, 0, parent, &selector, &v, buf);
      if (rc < 0) return rc;
      // Example: when "/dev/" holds "usb", a path below its branch "net" fails here. An unset
      // selector reads as its default, so the default branch counts as chosen.
      if (v == nullptr || strcmp(v, leaf) != 0) return VMDB_E_ONEOF;
    }
    // No selector above this one: the walk is done.
    if ((node->lineage & VMDB_LINEAGE_ONEOF) == 0) return VMDB_S_OK;
    memcpy(child, parent, strlen(parent) + 1);
  }
}

// Carries out one get, set or unset on a resolved path, with the lock held. For a set, *value is
// the input; for a get it is the result and may point into the heap or into buf. Sets and unsets
// take effect only through the entry they stage, so they need an open transaction. A get returns
// VMDB_S_FALSE when a typed node has no value of its own.
VmdbResult VmdbCtxStatement(VmdbCtx *ctx, int op, int local, const char *path, VmdbLookup *lookup,
                            const char **value, char *buf) {
  VmdbDb *db = ctx->db;
  VmdbLookup mine;
  if (lookup == nullptr) {
    VmdbLookupInit(&mine);
    lookup = &mine;
  }
  if (!VmdbLookupSchema(ctx, lookup, path)) {
    VmdbSchemaNode *node = nullptr;
    // The lookup kept no reason for its failure, so the search is repeated for its result code.
    return VmdbDbFindSchemaNode(db, path, &node);
  }
  const VmdbSchemaNode *node = lookup->node;

  const char *v = nullptr;
  if (op == VMDB_OP_SET) {
    v = *value;
    if (node->type == VMDB_TYPE_XREF && v != nullptr && v[0] == '/') {
      // Absolute link targets are stored relative to the link's own path; the get branch below
      // joins them back into absolute ones.
      v = VmdbPathMakeRelativeKeepLeaf(v, path, buf);
      if (v == nullptr) return VMDB_E_INVALID_PATH;
    }
    VmdbResult rc = VmdbDbCheckDataType(db, node, path, v);
    if (rc != VMDB_S_OK) return rc;
  }

  // A path without a tuple starts at version 1; one whose tuple has version 4 stages 5. An
  // existing entry keeps the version from its first use in the transaction.
  uint64_t version = 1;
  bool hasValue = op == VMDB_OP_SET;
  bool inTx = ctx->state->inTransaction != 0;
  bool haveEntry = inTx && VmdbLookupTxEntry(ctx, lookup, path);
  VmdbTuple *tuple = nullptr;
  // The transaction's own entry comes before the store, so the tuple is looked up only when there
  // is none.
  if (!haveEntry) {
    if (VmdbLookupTuple(ctx, lookup, path)) {
      tuple = lookup->tuple;
      if (op == VMDB_OP_GET) v = VmdbDbStr(db, tuple->value);
      hasValue = op == VMDB_OP_GET ? tuple->hasValue != 0 : hasValue;
      if (op == VMDB_OP_UNSET) hasValue = false;
      version = tuple->version + 1;
    } else if (op == VMDB_OP_UNSET && !LastComponentIsIndex(path)) {
      return VMDB_S_OK;  // nothing to unset
    }
  }

  if (op == VMDB_OP_GET) {
    // What is never published is not read out for a peer either.
    if ((ctx->state->flags & VMDB_CTX_FLAG_PEER_READS) && !(node->protection & VMDB_PROT_GET)) {
      return VMDB_E_PERMISSION_DENIED;
    }
    // Only gets are checked for access at this point, and before anything is staged, so a refused
    // read leaves no new entry.
    VmdbResult rc = VmdbCtxCheckAccess(ctx, tuple, path, op, v);
    if (rc < 0) return rc;
  }

  if (inTx) {
    // Gets are staged too. Later reads of the path in this transaction return the entry's value,
    // even if the store has changed since.
    if (!haveEntry) {
      // An unset records no value: the tuple keeps only its version.
      VmdbTxEntry *entry = VmdbTxEntryAlloc(db, op, op == VMDB_OP_UNSET ? nullptr : v, version,
                                            hasValue, static_cast<uint8_t>(local));
      if (entry == nullptr) return VMDB_E_MEMORY;
      RbTree tx = VmdbCtxTxTree(ctx);
      if (RbTree_Insert(&tx, path, VmdbDbOffset(db, entry)) == nullptr) {
        // The entry is not yet reachable from the tree, so it has to be freed here.
        VmdbTxEntryFree(db, entry);
        return VMDB_E_MEMORY;
      }
      lookup->entry = entry;
      // From here on the value handed out is the entry's, the same one a later read returns.
      if (op == VMDB_OP_GET) v = VmdbDbStr(db, entry->value);
    } else {
      VmdbTxEntry *entry = lookup->entry;
      if (op == VMDB_OP_GET) {
        v = VmdbDbStr(db, entry->value);
        hasValue = entry->hasValue != 0;
      } else {
        const char *newValue = op == VMDB_OP_SET ? v : nullptr;
        // Rewriting keeps the entry's version, so a read followed by a set still commits against
        // the version that was read.
        if (!VmdbTxEntryRewrite(db, entry, op, newValue, static_cast<uint8_t>(local))) {
          return VMDB_E_MEMORY;
        }
      }
    }
  }

  VmdbResult result = VMDB_S_OK;
  if (op == VMDB_OP_GET) {
    // A node without a type has no default, so it reads as null with VMDB_S_OK; the others fall
    // back to a copy source or the schema default.
    if (!hasValue) {
      v = nullptr;
      if (node->type != VMDB_TYPE_NONE) {
        result = VMDB_S_FALSE;
        const char *srcRoot = VmdbDbStr(db, node->copySourceRoot);
        const char *copyRoot = VmdbDbStr(db, node->copyRoot);
        if (srcRoot != nullptr && srcRoot[0] != '\0' && copyRoot != nullptr) {
          // A copied node reads as its counterpart under the source.
          char counterpart[VMDB_PATH_BUF_SIZE];
          const char *c = VmdbPathRebase(srcRoot, copyRoot, path, counterpart);
          if (c == nullptr) return VMDB_E_INVALID_PATH;
          if (c != counterpart) memmove(counterpart, c, strlen(c) + 1);
          // The result stays VMDB_S_FALSE even if the counterpart has a value, because this node
          // has none of its own. In a transaction the counterpart's read gets an entry too.
          VmdbResult rc = VmdbCtxStatement(ctx, VMDB_OP_GET, 0, counterpart, nullptr, &v, buf);
          if (rc < 0) return rc;
          // The counterpart's link value is already absolute.
          *value = v;
          return result;
        }
        v = VmdbDbStr(db, node->defaultValue);
      }
    }
    // Applies to stored values and defaults alike, so callers see absolute link targets.
    if (node->type == VMDB_TYPE_XREF && v != nullptr && v[0] != '/') {
      const char *abs = VmdbPathJoin(path, v, buf);
      if (abs == nullptr) return VMDB_E_INVALID_PATH;
      v = abs;
    }
    *value = v;
  } else {
    // Only sets and unsets mark the context as changed; a get leaves the mark alone although it
    // may have staged an entry.
    VmdbCtxMarkChanged(ctx);
  }
  return result;
}

// An array element counts as existing when something exists at or below it. The lock must be held;
// nothing is staged.
VmdbResult VmdbCtxElementExists(VmdbCtx *ctx, const char *path) {
  VmdbDb *db = ctx->db;
  size_t len = strlen(path);
  if (ctx->state->inTransaction) {
    RbTree tx = VmdbCtxTxTree(ctx);
    for (RbTreeNode *n = RbTree_LowerBound(&tx, path); n != nullptr; n = RbTree_Next(&tx, n)) {
      const char *key = RbTree_Key(&tx, n);
      if (strncmp(key, path, len) != 0) break;
      auto *e = VmdbDbPtr<VmdbTxEntry>(db, n->value);
      // Staged changes are asked before the store: a set at or below the element proves it
      // present, an unset of the element itself proves it gone. Staged reads and unsets of deeper
      // nodes decide nothing.
      if (e->op == VMDB_OP_SET) return VMDB_S_OK;
      if (e->op == VMDB_OP_UNSET && strcmp(key, path) == 0) return VMDB_S_FALSE;
    }
  }
  // Nothing staged settled it, so one tuple at or below the path is enough.
  RbTree tuples = VmdbDbTupleTree(db);
  RbTreeNode *n = RbTree_LowerBound(&tuples, path);
  return n != nullptr && strncmp(RbTree_Key(&tuples, n), path, len) == 0 ? VMDB_S_OK
                                                                          : VMDB_S_FALSE;
}

// Existing means having a value of its own; a schema default does not count. Unlike a get, this
// check stages nothing for path.
VmdbResult VmdbCtxExists(VmdbCtx *ctx, const char *path, VmdbLookup *lookup) {
  VmdbLookup local;
  if (lookup == nullptr) {
    VmdbLookupInit(&local);
    lookup = &local;
  }
  if (!VmdbLookupSchema(ctx, lookup, path)) {
    VmdbSchemaNode *node = nullptr;
    VmdbResult rc = VmdbDbFindSchemaNode(ctx->db, path, &node);
    // Only a malformed path keeps its own code; other failures to find the node become
    // VMDB_E_NOT_FOUND.
    return rc == VMDB_E_INVALID_PATH ? rc : VMDB_E_NOT_FOUND;
  }
  if (LastComponentIsIndex(path)) return VmdbCtxElementExists(ctx, path);
  // A staged entry decides alone, so a node unset in this transaction is reported as missing
  // although its tuple is still there.
  if (VmdbLookupTxEntry(ctx, lookup, path)) {
    return lookup->entry->hasValue ? VMDB_S_OK : VMDB_S_FALSE;
  }
  return VmdbLookupTuple(ctx, lookup, path) && lookup->tuple->hasValue ? VMDB_S_OK
                                                                      : VMDB_S_FALSE;
}

/*
 * Reading.
 */

namespace {

// Reads the value at the joined path p (a path buffer, resolved in place)
// with the context's lock held and hands the statement's result and the value
// to use(), whose result is returned; the value lives in the database heap,
// so use() must copy what it keeps.
template <typename Use>
VmdbResult ReadLocked(VmdbCtx *ctx, char *p, Use use) {
  VmdbCtxLock(ctx);
  VmdbLookup lookup;
  VmdbLookupInit(&lookup);
  VmdbResult rc = Resolve(ctx, p, &lookup);
  const char *v = nullptr;
  // The value may point into this buffer, which is one more reason why use() has to copy before
  // returning.
  char buf[VMDB_PATH_BUF_SIZE];
  if (rc == VMDB_S_OK) rc = VmdbCtxStatement(ctx, VMDB_OP_GET, 0, p, &lookup, &v, buf);
  if (rc >= 0) rc = use(rc, v);
  VmdbCtxUnlock(ctx);
  return rc;
}

}  // namespace

// size chooses the form of the answer: -1 stores an allocated copy through out, a positive size
// fills out as a buffer, and 0 writes nothing and only returns the result. VMDB_S_FALSE is passed
// through, telling a default from a stored value.
VmdbResult VmdbCtxGet(VmdbCtx *ctx, VmdbDb *heapDb, const char *path, void *out, int size) {
  VmdbDb *db = ctx->db;
  char p[VMDB_PATH_BUF_SIZE];
  if (!JoinPath(ctx, path, p)) return VMDB_E_INVALID_PATH;
  VmdbResult rc = ReadLocked(ctx, p, [&](VmdbResult got, const char *v) -> VmdbResult {
    if (size == -1) {
      VmdbAllocator process;
      VmdbAllocator_InitProcessHeap(&process);
      const VmdbAllocator *a = heapDb != nullptr ? &heapDb->allocator : &process;
      char *copy = VmdbHeapStrdup(a, v);
      // A null copy is an error only if there was something to copy; a node without a value
      // succeeds with a null pointer.
      if (v != nullptr && copy == nullptr) return VMDB_E_MEMORY;
      *static_cast<char **>(out) = copy;
    } else if (size > 0) {
      // Buffer callers get an empty string for a missing value and can tell it from a stored one
      // by the result.
      const char *text = v != nullptr ? v : "";
      size_t len = strlen(text);
      // A text of 9 characters needs a size of 10. A value that is too long is refused, not cut,
      // and the buffer is left unwritten.
      if (len + 1 > static_cast<size_t>(size)) return VMDB_E_BUFFER;
      memcpy(out, text, len + 1);
    }
    return got;
  });
  if (rc < 0) {
    VmdbDbDebugHook(db, 1);
    // An inactive one-of branch is an expected answer, not a failure to log.
    if (rc != VMDB_E_ONEOF) {
      char lp[VMDB_LOG_TEXT_SIZE];
      Log_Warn("VmdbCtxGet: Failed to get %s (%s)\n", VmdbLogPath(path, lp, sizeof lp),
               Vmdb_ErrorText(rc));
    }
  }
  return rc;
}

VmdbResult Vmdb_Get(VmdbCtx *ctx, const char *path, char *buf, int size) {
  // A negative size is refused because VmdbCtxGet would take -1 as a request to allocate and treat
  // buf as a pointer to a pointer.
  if (size < 0) return VMDB_E_INVALID_ARG;
  return VmdbCtxGet(ctx, nullptr, path, buf, size);
}

VmdbResult Vmdb_GetAlloc(VmdbCtx *ctx, VmdbDb *heapDb, const char *path, char **out) {
  return VmdbCtxGet(ctx, heapDb, path, out, -1);
}

// The text must parse as a whole number, otherwise VMDB_E_TYPE_MISMATCH. A default also gives
// VMDB_S_OK, so callers cannot tell it from a stored value; *out is written only on success.
VmdbResult Vmdb_GetInt64(VmdbCtx *ctx, const char *path, int64_t *out) {
  char buf[40];
  VmdbResult rc = Vmdb_Get(ctx, path, buf, sizeof buf);
  if (rc < 0) return rc;
  int64_t v;
  if (!VmdbParseInt64(buf, &v)) return VMDB_E_TYPE_MISMATCH;
  *out = v;
  return VMDB_S_OK;
}

// Accepts signed and unsigned 32-bit texts: "4294967295" is returned as -1, while "4294967296"
// gives VMDB_E_TYPE_MISMATCH.
VmdbResult Vmdb_GetInt(VmdbCtx *ctx, const char *path, int32_t *out) {
  int64_t v;
  VmdbResult rc = Vmdb_GetInt64(ctx, path, &v);
  if (rc < 0) return rc;
  // 2^31..2^32-1 wrap on purpose (unsigned 32-bit values are stored so).
  if (v > INT64_C(4294967295) || v < INT64_C(-2147483648)) return VMDB_E_TYPE_MISMATCH;
  *out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
  return VMDB_S_OK;
}

// Any non-zero integer counts as true, so "2" gives 1.
VmdbResult Vmdb_GetBool(VmdbCtx *ctx, const char *path, uint8_t *out) {
  int32_t v;
  VmdbResult rc = Vmdb_GetInt(ctx, path, &v);
  if (rc < 0) return rc;
  *out = v != 0 ? 1 : 0;
  return VMDB_S_OK;
}

// *size is the room in out on entry and the number of bytes on return. No value gives size 0 and
// success.
VmdbResult Vmdb_GetBinary(VmdbCtx *ctx, const char *path, void *out, int *size) {
  char p[VMDB_PATH_BUF_SIZE];
  if (!JoinPath(ctx, path, p)) return VMDB_E_INVALID_PATH;
  VmdbResult rc = ReadLocked(ctx, p, [&](VmdbResult, const char *v) -> VmdbResult {
    if (v == nullptr) {
      *size = 0;
      return VMDB_S_OK;
    }
    size_t need = VmdbBase64_DecodedSize(v, strlen(v));
    // A negative or too small size returns the size needed, so a caller can ask first and then
    // allocate.
    if (*size < 0 || static_cast<size_t>(*size) < need) {
      *size = static_cast<int>(need);
      return VMDB_E_BUFFER;
    }
    int n = VmdbBase64_Decode(v, out, static_cast<size_t>(*size));
    if (n < 0) return VMDB_E_FAIL;
    *size = n;
    return VMDB_S_OK;
  });
  // VMDB_E_BUFFER is the normal answer to a size query, so it is not logged.
  if (rc < 0 && rc != VMDB_E_BUFFER) {
    char lp[VMDB_LOG_TEXT_SIZE];
    Log_Warn("Vmdb_GetBinary: Failed to get %s (%s)\n", VmdbLogPath(path, lp, sizeof lp),
             Vmdb_ErrorText(rc));
  }
  return rc;
}

/*
 * Writing.
 */

namespace {

// Runs op inside the context's transaction, opening and ending one of its
// own when none is open. ownCommitFailed is set when the operation's own
// commit failed, innerFailed when op failed inside a transaction of its own.
template <typename Op>
VmdbResult InTransaction(VmdbCtx *ctx, Op op, bool *ownCommitFailed, bool *innerFailed = nullptr) {
  *ownCommitFailed = false;
  if (innerFailed != nullptr) *innerFailed = false;
  // In the caller's transaction a failure is only returned; ending or aborting that transaction is
  // left to the caller.
  if (ctx->state->inTransaction) return op();
  VmdbResult rc = Vmdb_TxBegin(ctx);
  if (rc != VMDB_S_OK) return rc;
  rc = op();
  if (rc < 0) {
    // Drops what op staged before it failed, so a failed operation outside a transaction changes
    // nothing.
    Vmdb_TxEnd(ctx, 0);
    if (innerFailed != nullptr) *innerFailed = true;
    return rc;
  }
  // On success the commit's result replaces that of op, so a positive result from op does not
  // reach the caller.
  rc = Vmdb_TxEnd(ctx, 1);
  *ownCommitFailed = rc < 0;
  return rc;
}

// Stages one set and expects an open transaction. The lock is released before InTransaction
// commits.
VmdbResult SetInside(VmdbCtx *ctx, const char *path, const char *value) {
  char p[VMDB_PATH_BUF_SIZE];
  if (!JoinPath(ctx, path, p)) return VMDB_E_INVALID_PATH;
  VmdbCtxLock(ctx);
  VmdbLookup lookup;
  VmdbLookupInit(&lookup);
  VmdbResult rc = Resolve(ctx, p, &lookup);
  if (rc == VMDB_S_OK && !VmdbLookupSchema(ctx, &lookup, p)) {
    VmdbSchemaNode *node = nullptr;
    rc = VmdbDbFindSchemaNode(ctx->db, p, &node);
  }
  if (rc == VMDB_S_OK && lookup.node->type == VMDB_TYPE_ONEOF) {
    const char *current = nullptr;
    char buf[VMDB_PATH_BUF_SIZE];
    rc = VmdbCtxStatement(ctx, VMDB_OP_GET, 0, p, nullptr, &current, buf);
    if (rc >= 0) {
      // VMDB_S_FALSE only says that the selector is at its default. It is cleared because the set
      // below runs on VMDB_S_OK alone.
      rc = VMDB_S_OK;
      // Choosing another branch clears the node and every branch below it.
      if (!VmdbStrEqual(current, value)) rc = Vmdb_Unset(ctx, p);
    }
    // The staging above may have made or changed the path's entry.
    VmdbSchemaNode *node = lookup.node;
    VmdbLookupInit(&lookup);
    lookup.node = node;
  }
  if (rc == VMDB_S_OK) {
    char buf[VMDB_PATH_BUF_SIZE];
    const char *v = value;
    rc = VmdbCtxStatement(ctx, VMDB_OP_SET, 0, p, &lookup, &v, buf);
  }
  VmdbCtxUnlock(ctx);
  return rc;
}

// Stages unsets for the subtree at p (joined and resolved; lock held).
VmdbResult UnsetSubtree(VmdbCtx *ctx, const char *p, int local) {
  VmdbDb *db = ctx->db;
  size_t len = strlen(p);
  // Most unsets are of a leaf, with nothing below it in either tree: its
  // one statement is staged without collecting.
  auto nothingBelow = [&](const RbTree &tree) {
    RbTreeNode *n = RbTree_LowerBound(&tree, p);
    while (n != nullptr && strcmp(RbTree_Key(&tree, n), p) == 0) n = RbTree_Next(&tree, n);
    return n == nullptr || strncmp(RbTree_Key(&tree, n), p, len) != 0;
  };
  {
    RbTree tuples = VmdbDbTupleTree(db);
    bool alone = nothingBelow(tuples);
    // Nodes set earlier in this transaction may have no tuple yet, so the store alone cannot show
    // that nothing lies below.
    if (alone && ctx->state->inTransaction) {
      RbTree tx = VmdbCtxTxTree(ctx);
      alone = nothingBelow(tx);
    }
    if (alone) {
      const char *none = nullptr;
      char buf[VMDB_PATH_BUF_SIZE];
      VmdbResult rc = VmdbCtxStatement(ctx, VMDB_OP_UNSET, local, p, nullptr, &none, buf);
      return rc < 0 ? rc : VMDB_S_OK;
    }
  }
  // All paths are gathered before the first unset, because staging inserts into the transaction
  // tree that is walked below. The set also merges paths found in both trees.
  std::set<std::string> paths;
  paths.insert(p);
  // Every node with a tuple or a staged entry, and every array element on
  // the way down to one.
  auto add = [&](const char *key) {
    if (strncmp(key, p, len) != 0) return false;
    paths.insert(key);
    // Example: with p "/a/", the key "/a/#1/b/#2/c" also adds "/a/#1/" and "/a/#1/b/#2/". Elements
    // need an unset of their own even though they may have no tuple.
    for (size_t i = len; key[i] != '\0'; ++i) {
      if (key[i] == '#' && key[i - 1] == '/') {
        const char *slash = strchr(key + i, '/');
        if (slash != nullptr) paths.insert(std::string(key, static_cast<size_t>(slash - key + 1)));
      }
    }
    return true;
  };
  RbTree tuples = VmdbDbTupleTree(db);
  for (RbTreeNode *n = RbTree_LowerBound(&tuples, p); n != nullptr && add(RbTree_Key(&tuples, n));
       n = RbTree_Next(&tuples, n)) {
  }
  if (ctx->state->inTransaction) {
    RbTree tx = VmdbCtxTxTree(ctx);
    for (RbTreeNode *n = RbTree_LowerBound(&tx, p); n != nullptr && add(RbTree_Key(&tx, n));
         n = RbTree_Next(&tx, n)) {
    }
  }
  for (const std::string &path : paths) {
    const char *none = nullptr;
    char buf[VMDB_PATH_BUF_SIZE];
    VmdbResult rc = VmdbCtxStatement(ctx, VMDB_OP_UNSET, local, path.c_str(), nullptr, &none, buf);
    // Unsets staged before the failure remain; whoever owns the transaction has to drop them.
    if (rc < 0) return rc;
  }
  return VMDB_S_OK;
}

// Only p is resolved; the nodes below it are unset by their stored paths, so links inside the
// subtree are not followed.
VmdbResult UnsetInside(VmdbCtx *ctx, const char *path) {
  char p[VMDB_PATH_BUF_SIZE];
  if (!JoinPath(ctx, path, p)) return VMDB_E_INVALID_PATH;
  VmdbCtxLock(ctx);
  VmdbLookup lookup;
  VmdbLookupInit(&lookup);
  VmdbResult rc = Resolve(ctx, p, &lookup);
  if (rc == VMDB_S_OK) rc = UnsetSubtree(ctx, p, 0);
  VmdbCtxUnlock(ctx);
  return rc;
}

// Both texts pass through the log helpers, so the value of a secret path appears masked.
void LogSetFailure(VmdbCtx *ctx, const char *path, const char *value, VmdbResult rc) {
  VmdbDbDebugHook(ctx->db, 1);
  char lp[VMDB_LOG_TEXT_SIZE], lv[VMDB_LOG_TEXT_SIZE];
  Log_Warn("Vmdb_Set: Failed to set %s to %s (%s)\n", VmdbLogPath(path, lp, sizeof lp),
           VmdbLogValue(path, value, lv, sizeof lv), Vmdb_ErrorText(rc));
}

}  // namespace

namespace {

// A set outside a transaction of a node that no link leads through and no
// one-of selects is a commit of one statement: staged as a transaction
// would stage it, with no entry made and dropped around it. False, with
// nothing done, for any other node (the caller takes the transaction's
// way); else the result in *rc and whether it was the commit that failed.
bool SetAlone(VmdbCtx *ctx, const char *path, const char *value, VmdbResult *rc,
              bool *commitFailed) {
  char p[VMDB_PATH_BUF_SIZE];
  *commitFailed = false;
  if (!JoinPath(ctx, path, p)) {
    *rc = VMDB_E_INVALID_PATH;
    return true;
  }
  VmdbDb *db = ctx->db;
  VmdbCtxLock(ctx);
  VmdbLookup lookup;
  VmdbLookupInit(&lookup);
  VmdbLookupTuple(ctx, &lookup, p);
  // An undeclared path also goes the transaction's way, and its error comes from there.
  if (!VmdbLookupSchema(ctx, &lookup, p) ||
      (lookup.node->lineage & (VMDB_LINEAGE_LINK | VMDB_LINEAGE_ONEOF)) != 0 ||
      lookup.node->type == VMDB_TYPE_ONEOF) {
    VmdbCtxUnlock(ctx);
    return false;
  }
  // A link node carries the link bit itself: the value needs no rewriting.
  *rc = VmdbDbCheckDataType(db, lookup.node, p, value);
  // Numbered as VmdbCtxStatement does it: 1 for a new path, otherwise one above the tuple's
  // version. It is read under the lock, but the commit runs after the lock is released.
  uint64_t version = lookup.tuple != nullptr ? lookup.tuple->version + 1 : 1;
  // Released before the commit, as a transaction's staging is: a commit
  // under a mount lets go of the lock while its peer answers.
  VmdbCtxUnlock(ctx);
  // A value of the wrong type is reported as handled, so the caller does not try again through a
  // transaction.
  if (*rc != VMDB_S_OK) return true;
  VmdbStatement s{};
  s.op = VMDB_OP_SET;
  s.version = version;
  // Plain pointers (no offsets): the statement and its strings are this
  // call's, not the heap's.
  s.path = p;
  s.value = const_cast<char *>(value);
  *rc = VmdbDb_Commit(db, &s, ctx, nullptr);
  *commitFailed = *rc < 0;
  return true;
}

}  // namespace

VmdbResult Vmdb_Set(VmdbCtx *ctx, const char *path, const char *value) {
  bool ownCommitFailed;
  VmdbResult rc;
  // SetAlone is tried only outside a transaction; inside one, its direct commit would bypass the
  // staged entries. Either way ownCommitFailed is set, and a failed commit is not logged here.
  if (ctx->state->inTransaction || !SetAlone(ctx, path, value, &rc, &ownCommitFailed)) {
    rc = InTransaction(ctx, [&] { return SetInside(ctx, path, value); }, &ownCommitFailed);
  }
  if (rc < 0 && !ownCommitFailed) LogSetFailure(ctx, path, value, rc);
  return rc;
}

// Reads, compares and sets under one hold of the lock. same() answers negative to decline, 0 for
// different and positive for same. False means *rc was not set and the caller must take another
// way, though the read may already have staged an entry.
bool Vmdb_TrySetUnlessSame(VmdbCtx *ctx, const char *path, const char *value, VmdbSameFn same,
                           void *data, VmdbResult *rc) {
  if (!ctx->state->inTransaction) return false;
  char p[VMDB_PATH_BUF_SIZE];
  if (!JoinPath(ctx, path, p)) return false;
  VmdbCtxLock(ctx);
  VmdbLookup lookup;
  VmdbLookupInit(&lookup);
  // The read stages its entry as any read in a transaction does; the set
  // then rewrites that entry, as a set after a read would.
  const char *current = nullptr;
  char buf[VMDB_PATH_BUF_SIZE];
  VmdbResult got = Resolve(ctx, p, &lookup);
  if (got == VMDB_S_OK) got = VmdbLookupSchema(ctx, &lookup, p) ? VMDB_S_OK : VMDB_E_NOT_FOUND;
  if (got == VMDB_S_OK) got = VmdbCtxStatement(ctx, VMDB_OP_GET, 0, p, &lookup, &current, buf);
  int answer = -1;
  // same() also learns whether the node has a value of its own, which current cannot show when it
  // holds a default.
  if (got >= 0) answer = same(current, VmdbCtxExists(ctx, p, &lookup) == VMDB_S_OK, data);
  if (answer < 0) {
    VmdbCtxUnlock(ctx);
    return false;
  }
  *rc = VMDB_S_OK;
  if (answer == 0 && lookup.node->type == VMDB_TYPE_ONEOF) {
    // Choosing another branch clears the node and every branch below it,
    // as Vmdb_Set does; the unset may change the path's entry.
    if (!VmdbStrEqual(current, value)) *rc = Vmdb_Unset(ctx, p);
    VmdbSchemaNode *node = lookup.node;
    // The node still belongs to this path, but the cached entry may be out of date, so only the
    // node is kept.
    VmdbLookupInit(&lookup);
    lookup.node = node;
  }
  if (answer == 0 && *rc == VMDB_S_OK) {
    const char *v = value;
    *rc = VmdbCtxStatement(ctx, VMDB_OP_SET, 0, p, &lookup, &v, buf);
  }
  VmdbCtxUnlock(ctx);
  if (*rc < 0) LogSetFailure(ctx, path, value, *rc);
  return true;
}

VmdbResult Vmdb_SetInt64(VmdbCtx *ctx, const char *path, int64_t value) {
  // The longest text, "-9223372036854775808", has 20 characters and fits with room to spare.
  char buf[40];
  snprintf(buf, sizeof buf, "%" PRId64, value);
  return Vmdb_Set(ctx, path, buf);
}

VmdbResult Vmdb_SetInt(VmdbCtx *ctx, const char *path, int32_t value) {
  return Vmdb_SetInt64(ctx, path, static_cast<int64_t>(value));
}

// Any non-zero value is stored as "1", so equal truth values are equal texts.
VmdbResult Vmdb_SetBool(VmdbCtx *ctx, const char *path, uint8_t value) {
  return Vmdb_Set(ctx, path, value != 0 ? "1" : "0");
}

// Stores the bytes as base64 text, because values are strings. If the encoding fails, nothing is
// set.
VmdbResult Vmdb_SetBinary(VmdbCtx *ctx, const char *path, const void *data, int length) {
  if (length < 0) return VMDB_E_INVALID_ARG;
  size_t size = VmdbBase64_EncodedSize(data, static_cast<size_t>(length));
  char *text = static_cast<char *>(malloc(size));
  if (text == nullptr) return VMDB_E_MEMORY;
  VmdbResult rc = VMDB_E_FAIL;
  if (VmdbBase64_Encode(data, static_cast<size_t>(length), text, size) >= 0) {
    rc = Vmdb_Set(ctx, path, text);
  }
  free(text);
  return rc;
}

// The comparison sees defaults: an unset node whose default equals value counts as equal, so
// nothing is stored. *changed becomes 1 only after a successful set.
VmdbResult Vmdb_SetIfDifferent(VmdbCtx *ctx, const char *path, const char *value,
                               uint8_t *changed) {
  if (changed != nullptr) *changed = 0;
  VmdbResult rc = Vmdb_TestEqual(ctx, path, value);
  if (rc < 0) return rc;
  if (rc == VMDB_S_FALSE) {
    rc = Vmdb_Set(ctx, path, value);
    if (rc < 0) return rc;
    if (changed != nullptr) *changed = 1;
  }
  return VMDB_S_OK;
}

VmdbResult Vmdb_SetIntIfDifferent(VmdbCtx *ctx, const char *path, int32_t value,
                                  uint8_t *changed) {
  char buf[40];
  // The same decimal form as Vmdb_SetInt writes, since the comparison is made on text.
  snprintf(buf, sizeof buf, "%" PRId64, static_cast<int64_t>(value));
  return Vmdb_SetIfDifferent(ctx, path, buf, changed);
}

VmdbResult Vmdb_SetBoolIfDifferent(VmdbCtx *ctx, const char *path, uint8_t value,
                                   uint8_t *changed) {
  return Vmdb_SetIfDifferent(ctx, path, value != 0 ? "1" : "0", changed);
}

// Removes the node and everything below it. Inside an open transaction the removal is only staged
// and shows in the store after the commit.
VmdbResult Vmdb_Unset(VmdbCtx *ctx, const char *path) {
  bool ownCommitFailed, innerFailed;
  VmdbResult rc = InTransaction(ctx, [&] { return UnsetInside(ctx, path); }, &ownCommitFailed,
                                &innerFailed);
  // A failure inside the own transaction is reported by the inner and the
  // outer level, as the log has always shown it.
  for (int i = 0; rc < 0 && i < (innerFailed ? 2 : 1); ++i) {
    VmdbDbDebugHook(ctx->db, 1);
    char lp[VMDB_LOG_TEXT_SIZE];
    Log_Warn("Vmdb_Unset failed: %s (%s)\n", VmdbLogPath(path, lp, sizeof lp), Vmdb_ErrorText(rc));
  }
  return rc;
}

// Unsets a single array element with the local mark and does not collect the nodes below it.
// Without force, an element whose index has no '_' is left alone and VMDB_S_OK is returned.
VmdbResult Vmdb_LocalArrayUnset(VmdbCtx *ctx, const char *path, int force) {
  char p[VMDB_PATH_BUF_SIZE];
  VmdbResult rc = VMDB_S_OK;
  if (!JoinPath(ctx, path, p)) {
    rc = VMDB_E_INVALID_PATH;
  } else if (!force) {
    // Only elements made on behalf of a connection carry a '_' in their index.
    const char *index = VmdbPathFindNewIndex(p);
    if (index != nullptr) {
      const char *end = strchr(index, '/');
      const char *underscore = strchr(index, '_');
      // The underscore has to lie inside the index: in "#12/my_name" it comes after the '/' and
      // does not count.
      if (underscore == nullptr || (end != nullptr && underscore > end)) return VMDB_S_OK;
    }
  }
  bool innerFailed = false;
  if (rc == VMDB_S_OK) {
    bool ownCommitFailed;
    rc = InTransaction(
        ctx,
        [&]() -> VmdbResult {
          // Checked inside the transaction, so this failure counts as an inner one when the
          // transaction is this call's own.
          if (!VmdbPathLeafIsNewIndex(p)) return VMDB_E_INVALID_PATH;
          char q[VMDB_PATH_BUF_SIZE];
          // Resolving rewrites its buffer, so it works on a copy and p keeps the joined path.
          memcpy(q, p, strlen(p) + 1);
          VmdbCtxLock(ctx);
          VmdbLookup lookup;
          VmdbLookupInit(&lookup);
          VmdbResult r = Resolve(ctx, q, &lookup);
          if (r == VMDB_S_OK) {
            const char *none = nullptr;
            char buf[VMDB_PATH_BUF_SIZE];
            r = VmdbCtxStatement(ctx, VMDB_OP_UNSET, 1, q, &lookup, &none, buf);
            if (r > 0) r = VMDB_S_OK;
          }
          VmdbCtxUnlock(ctx);
          return r;
        },
        &ownCommitFailed, &innerFailed);
  }
  for (int i = 0; rc < 0 && i < (innerFailed ? 2 : 1); ++i) {
    char lp[VMDB_LOG_TEXT_SIZE];
    Log_Warn("Vmdb_LocalArrayUnset failed: %s (%s)\n", VmdbLogPath(path, lp, sizeof lp),
             Vmdb_ErrorText(rc));
  }
  return rc;
}

// Failures are returned without a log line, unlike in Vmdb_TestEqual, so a caller can probe paths
// that may not resolve.
VmdbResult Vmdb_TestExists(VmdbCtx *ctx, const char *path) {
  char p[VMDB_PATH_BUF_SIZE];
  if (!JoinPath(ctx, path, p)) return VMDB_E_INVALID_PATH;
  VmdbCtxLock(ctx);
  VmdbLookup lookup;
  VmdbLookupInit(&lookup);
  VmdbResult rc = Resolve(ctx, p, &lookup);
  if (rc == VMDB_S_OK) rc = VmdbCtxExists(ctx, p, &lookup);
  VmdbCtxUnlock(ctx);
  return rc;
}

// Compares with what a get would return, defaults and absolute link targets included. VMDB_S_FALSE
// here means different, not unset.
VmdbResult Vmdb_TestEqual(VmdbCtx *ctx, const char *path, const char *value) {
  char p[VMDB_PATH_BUF_SIZE];
  if (!JoinPath(ctx, path, p)) return VMDB_E_INVALID_PATH;
  VmdbResult rc = ReadLocked(ctx, p, [value](VmdbResult, const char *v) {
    return VmdbStrEqual(v, value) ? VMDB_S_OK : VMDB_S_FALSE;
  });
  if (rc < 0) {
    char lp[VMDB_LOG_TEXT_SIZE];
    Log_Warn("Vmdb_TestEqual failed: %s (%s)\n", VmdbLogPath(path, lp, sizeof lp),
             Vmdb_ErrorText(rc));
  }
  return rc;
}

// Waits until the value equals value, or differs from it when untilEqual is 0. VMDB_S_OK means the
// condition was met, VMDB_S_FALSE that the budget ran out, and VMDB_E_PIPE that the mount's
// connection is gone or in error.
VmdbResult Vmdb_AwaitValue(VmdbCtx *ctx, const char *path, const char *value, int untilEqual,
                           uint32_t budget) {
  if (ctx->waitFn == nullptr) return VMDB_E_CALLBACK;
  char p[VMDB_PATH_BUF_SIZE];
  if (!JoinPath(ctx, path, p)) return VMDB_E_INVALID_PATH;
  char cnxPath[VMDB_PATH_BUF_SIZE];
  char lastError[VMDB_PATH_BUF_SIZE];
  bool mounted = false;
  VmdbCtxLock(ctx);
  // For a path under a mount the connection's lastError is watched too, since a broken connection
  // would otherwise only show as a wait that uses up its budget.
  if (VmdbConnSeamGetMountCnxPath(ctx->db, p, cnxPath) == VMDB_S_OK) {
    mounted = VmdbPathJoin(cnxPath, "lastError", lastError) != nullptr;
  }
  VmdbCtxUnlock(ctx);

  char saved[VMDB_PATH_BUF_SIZE];
  // Code run while waiting may move the context's current path, so it is saved here and put back
  // at the end. p is already joined and is not affected.
  Vmdb_GetCurrentPath(ctx, saved);
  VmdbCtxSetWaiting(ctx, true);
  VmdbResult rc;
  for (;;) {
    rc = Vmdb_TestEqual(ctx, p, value);
    if (rc < 0) break;
    if ((rc == VMDB_S_OK && untilEqual) || (rc == VMDB_S_FALSE && !untilEqual)) {
      rc = VMDB_S_OK;
      break;
    }
    // waitFn gets the budget by address and lowers it. The budget is tested only after the wait,
    // so even a budget of 0 allows one comparison and one wait.
    ctx->waitFn(&budget);
    if (mounted) {
      // A lastError that no longer exists is taken to mean that the connection itself is gone.
      if (Vmdb_TestExists(ctx, lastError) != VMDB_S_OK) {
        rc = VMDB_E_PIPE;
        break;
      }
      int32_t err = 0;
      rc = Vmdb_GetInt(ctx, lastError, &err);
      if (rc < 0) break;
      if (err < 0) {
        rc = VMDB_E_PIPE;
        break;
      }
    }
    if (budget == 0) {
      rc = VMDB_S_FALSE;
      break;
    }
  }
  // The loop is left only by break, so each outcome clears the waiting mark and restores the
  // current path.
  VmdbCtxSetWaiting(ctx, false);
  char now[VMDB_PATH_BUF_SIZE];
  Vmdb_GetCurrentPath(ctx, now);
  if (strcmp(now, saved) != 0) VmdbCtxReplaceCurrentPath(ctx, saved);
  return rc;
}
