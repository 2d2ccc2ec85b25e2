/*
 * Steps through, resolves and counts nodes of a tree keyed by path, walks subtrees with a
 * callback, picks unused array indexes and maps command paths to their connections. Most public
 * calls first join the given path with the context's current path and then work on absolute paths;
 * the stepping calls turn their result back into a relative one. Named children are found in the
 * schema, while array elements are found in the stored tuples, the open transaction and the source
 * of a copied array. Stepping keeps no cursor: a step needs just the last path, and the two Abs
 * functions rely on the caller holding the lock.
 */
#include "vmdb/vmdbwalk.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "misc/fatal.h"
#include "runtime/log.h"
#include "vmdb/vmdbconnseam.h"
#include "vmdb/vmdbint.h"

namespace {

// Copies a path result into a 256-byte buffer; -16 when it does not fit.
VmdbResult CopyPath(const char *path, char *out) {
  // The path helpers return null when they fail, so their result can be passed straight in here
  // and the failure becomes an ordinary code.
  if (path == nullptr) return VMDB_E_INVALID_PATH;
  size_t len = strlen(path);
  // The limit does not count the terminator: a text of exactly VMDB_PATH_MAX characters passes and
  // takes one byte more in out.
  if (len > VMDB_PATH_MAX) return VMDB_E_INVALID_PATH;
  memmove(out, path, len + 1);
  return VMDB_S_OK;
}

const char *CurrentPath(const VmdbCtx *ctx) {
  return VmdbDbStr(ctx->db, ctx->state->currentPath);
}

// The joined text is built in a local buffer and copied last, so path and out may be the same
// array.
VmdbResult Join(VmdbCtx *ctx, const char *path, char *out) {
  char buf[VMDB_PATH_BUF_SIZE];
  return CopyPath(VmdbPathJoin(CurrentPath(ctx), path, buf), out);
}

// The reverse of Join: abs must already be absolute, and the result is expressed from the
// context's current path.
VmdbResult Relative(VmdbCtx *ctx, const char *abs, char *out) {
  char buf[VMDB_PATH_BUF_SIZE];
  return CopyPath(VmdbPathMakeRelative(abs, CurrentPath(ctx), buf), out);
}

// Joins and follows links in the parent part only, so that the path still
// names the child itself (a link child is stepped from, not through); the
// caller holds the lock.
VmdbResult ResolveParent(VmdbCtx *ctx, const char *path, char *out) {
  char abs[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = Join(ctx, path, abs);
  if (ret < 0) return ret;
  char parent[VMDB_PATH_BUF_SIZE];
  char leaf[VMDB_PATH_BUF_SIZE];
  // Splitting keeps the leaf out of the link lookup; it is put back unchanged once the parent has
  // been resolved.
  if (!VmdbPathSplit(abs, parent, leaf)) return VMDB_E_INVALID_PATH;
  char scratch[VMDB_PATH_BUF_SIZE];
  ret = VmdbCtxFollowLinks(ctx, parent, scratch);
  if (ret < 0) return ret;
  // This is the first write to out, so a caller may pass one array as both path and out, as
  // Vmdb_CountElements does, and a failure above leaves it as it was.
  return CopyPath(VmdbPathJoin(parent, leaf, scratch), out);
}

// Joins and follows links; the caller holds the lock when it needs one.
VmdbResult Resolve(VmdbCtx *ctx, const char *path, char *out) {
  // Here out is also the working buffer: links are followed in place, so after a failure it may
  // hold a path that was joined but not resolved.
  VmdbResult ret = Join(ctx, path, out);
  if (ret < 0) return ret;
  char scratch[VMDB_PATH_BUF_SIZE];
  return VmdbCtxFollowLinks(ctx, out, scratch);
}

// The leaf component of a path ending in '/', without the '/'.
std::string Leaf(const char *path) {
  size_t len = strlen(path);
  // For "/a/b/" the length drops from 5 to 4, the scan stops at index 3 and the result is "b"; for
  // "/" nothing is left and the result is empty.
  if (len > 0 && path[len - 1] == '/') len--;
  size_t start = len;
  while (start > 0 && path[start - 1] != '/') start--;
  return std::string(path + start, len - start);
}

// Node paths end in '/', which makes this a subtree test: "/a/bc/" does not start with "/a/b/".
bool StartsWith(const char *s, const char *prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

// The path cut after the component that follows the array path: the
// element of the array that key lies in.
bool CutToElement(const char *array, const char *key, char *out) {
  // The key must start with the array path, since the search begins right behind it. With array
  // "/vm/" and key "/vm/#1/name/", the slash is found at index 6 and the first 7 characters,
  // "/vm/#1/", are the element.
  size_t n = strlen(array);
  const char *slash = strchr(key + n, '/');
  // No further slash means that the key names nothing below the array, for example the array node
  // itself.
  if (slash == nullptr) return false;
  size_t len = static_cast<size_t>(slash - key) + 1;
  if (len > VMDB_PATH_MAX) return false;
  memcpy(out, key, len);
  out[len] = '\0';
  return true;
}

// Next element of array A after E's subtree, from the store and the open
// transaction; for an array copied from another, the source's elements
// count too. 0 and the element's absolute path, or 1.
VmdbResult NextElement(VmdbCtx *ctx, const char *array, const char *element, char *out,
                       int depth) {
  VmdbDb *db = ctx->db;
  char from[VMDB_PATH_BUF_SIZE];
  // The range end sorts behind all keys below the element, so one lower-bound search from it skips
  // the whole subtree, however deep.
  if (VmdbPathRangeEnd(element, from) == nullptr) return VMDB_E_INVALID_PATH;

  bool inTx = ctx->state->inTransaction != 0;
  // Stays zeroed outside a transaction; the uses below are all guarded by inTx.
  RbTree txTree{};
  if (inTx) txTree = VmdbCtxTxTree(ctx);

  std::string best;
  if (inTx) {
    // Finds the first staged entry behind the element that carries a value. It is a first
    // candidate for best, which the store and the copy source can still undercut.
    for (RbTreeNode *n = RbTree_LowerBound(&txTree, from); n != nullptr;
         n = RbTree_Next(&txTree, n)) {
      const char *key = RbTree_Key(&txTree, n);
      if (!StartsWith(key, array)) break;
      auto *entry = VmdbDbPtr<VmdbTxEntry>(db, n->value);
      // An entry without a value does not show that an element exists, so the search goes on to
      // the next one.
      if (!entry->hasValue) continue;
      char cut[VMDB_PATH_BUF_SIZE];
      if (CutToElement(array, key, cut)) best = cut;
      break;
    }
  }

  RbTree tuples = VmdbDbTupleTree(db);
  RbTreeNode *n = RbTree_LowerBound(&tuples, from);
  // Normally ends in its first pass; it repeats just for stored elements that the transaction
  // removes.
  while (n != nullptr) {
    const char *key = RbTree_Key(&tuples, n);
    if (!StartsWith(key, array)) break;
    char cut[VMDB_PATH_BUF_SIZE];
    if (!CutToElement(array, key, cut)) break;
    if (inTx) {
      // The lookup uses the element's own path, so an unset staged on one of its children does not
      // hide the element.
      RbTreeNode *staged = RbTree_Find(&txTree, cut);
      if (staged != nullptr && VmdbDbPtr<VmdbTxEntry>(db, staged->value)->op == VMDB_OP_UNSET) {
        // The transaction removes this element: go on after its subtree.
        char past[VMDB_PATH_BUF_SIZE];
        VmdbPathRangeEnd(cut, past);
        // The new search starts behind the removed element, so each repeat moves forward and the
        // loop reaches the end of the array.
        n = RbTree_LowerBound(&tuples, past);
        continue;
      }
    }
    // The smaller path wins, so staged and stored elements come out merged in one order, and an
    // element present in both is reported once.
    if (best.empty() || strcmp(cut, best.c_str()) < 0) best = cut;
    break;
  }

  // A copied array also lists its source's elements.
  VmdbSchemaNode *node = nullptr;
  // The depth limit ends the recursion even when arrays are copied from each other in a circle: a
  // call at depth 16 still searches its own array but no longer looks at a source.
  if (depth < 16 && VmdbDbFindSchemaNode(db, array, &node) == VMDB_S_OK &&
      node->copySourceRoot != 0 && node->copyRoot != 0) {
    const char *srcRoot = VmdbDbStr(db, node->copySourceRoot);
    const char *copyRoot = VmdbDbStr(db, node->copyRoot);
    // The roots are relative to the array node itself.
    char srcArray[VMDB_PATH_BUF_SIZE];
    char srcNext[VMDB_PATH_BUF_SIZE];
    std::string srcElement;
    // Asks the same question of the source array. With array "/b/list/" copied from "/a/list/",
    // element "/b/list/#2/" becomes "/a/list/#2/"; an answer of "/a/list/#5/" is mapped back to
    // "/b/list/#5/". An array that maps to itself is not searched again, and when the source
    // yields an error or nothing, the candidates found so far stand.
    if (VmdbPathRebase(srcRoot, copyRoot, array, srcArray) != nullptr &&
        strcmp(srcArray, array) != 0 &&
        (srcElement = std::string(srcArray) + (element + strlen(array))).size() <= VMDB_PATH_MAX &&
        NextElement(ctx, srcArray, srcElement.c_str(), srcNext, depth + 1) == VMDB_S_OK) {
      std::string mapped = std::string(array) + (srcNext + strlen(srcArray));
      if (mapped.size() <= VMDB_PATH_MAX && (best.empty() || mapped < best)) best = mapped;
    }
  }

  // No candidate from the three sources: the element was the last one, and out stays unwritten.
  if (best.empty()) return VMDB_S_FALSE;
  return CopyPath(best.c_str(), out);
}

}  // namespace

// The schema knows array elements by their pattern, so the lookup strips the indices and the
// answer is attached to the original path. For "/vm/#7/" the search starts at "/vm/#/"; if the
// next key is "/vm/#/name/", the child is "/vm/#7/name/". Below an array node the first child is
// therefore the pattern "#" itself, from which VmdbCtxChildNextAbs steps on to the real elements.
VmdbResult VmdbCtxChildFirstAbs(VmdbCtx *ctx, const char *path, char *buf) {
  char schema[VMDB_PATH_BUF_SIZE];
  const char *s = VmdbPathStripIndices(path, schema);
  if (s == nullptr) return VMDB_E_INVALID_PATH;
  RbTree tree = VmdbDbSchemaTree(ctx->db);
  RbTreeNode *n = RbTree_UpperBound(&tree, s);
  if (n == nullptr) return VMDB_S_FALSE;
  const char *key = RbTree_Key(&tree, n);
  size_t sl = strlen(s);
  // The next key lies outside this node's subtree, so the node has no children.
  if (strncmp(key, s, sl) != 0) return VMDB_S_FALSE;
  const char *name = key + sl;
  const char *end = strchr(name, '/');
  if (end == nullptr) return VMDB_S_FALSE;
  std::string child = std::string(path) + std::string(name, end - name + 1);
  return CopyPath(child.c_str(), buf);
}

// Elements and named children are stepped differently: an index leaf goes through the data in
// NextElement, a named leaf through the schema. In both cases buf is written after the last read
// of path, so callers may pass the same array for both and loop on it.
VmdbResult VmdbCtxChildNextAbs(VmdbCtx *ctx, const char *path, char *buf) {
  char parent[VMDB_PATH_BUF_SIZE];
  if (VmdbPathParent(path, parent) == nullptr) return VMDB_E_INVALID_PATH;
  if (VmdbPathLeafIsIndex(path)) return NextElement(ctx, parent, path, buf, 0);

  char schema[VMDB_PATH_BUF_SIZE];
  char schemaParent[VMDB_PATH_BUF_SIZE];
  char from[VMDB_PATH_BUF_SIZE];
  const char *s = VmdbPathStripIndices(path, schema);
  if (s == nullptr || VmdbPathParent(s, schemaParent) == nullptr ||
      VmdbPathRangeEnd(s, from) == nullptr) {
    return VMDB_E_INVALID_PATH;
  }
  RbTree tree = VmdbDbSchemaTree(ctx->db);
  // Starting behind the node's schema subtree skips its descendants, so the first key found
  // belongs to the next sibling or lies outside the parent.
  RbTreeNode *n = RbTree_LowerBound(&tree, from);
  if (n == nullptr) return VMDB_S_FALSE;
  const char *key = RbTree_Key(&tree, n);
  size_t pl = strlen(schemaParent);
  if (strncmp(key, schemaParent, pl) != 0) return VMDB_S_FALSE;
  const char *name = key + pl;
  const char *end = strchr(name, '/');
  if (end == nullptr) return VMDB_S_FALSE;
  // Uses the parent with its real indices: after "/vm/#7/name/", the schema key "/vm/#/size/"
  // gives "/vm/#7/size/".
  std::string next = std::string(parent) + std::string(name, end - name + 1);
  return CopyPath(next.c_str(), buf);
}

// One lock spans link resolution and the step, so both see the same state. Each stage runs just
// after VMDB_S_OK, so buf is untouched when there is no child or an error.
VmdbResult Vmdb_ChildFirst(VmdbCtx *ctx, const char *path, char *buf) {
  char abs[VMDB_PATH_BUF_SIZE];
  char child[VMDB_PATH_BUF_SIZE];
  VmdbCtxLock(ctx);
  VmdbResult ret = Resolve(ctx, path, abs);
  if (ret == VMDB_S_OK) ret = VmdbCtxChildFirstAbs(ctx, abs, child);
  if (ret == VMDB_S_OK) ret = Relative(ctx, child, buf);
  VmdbCtxUnlock(ctx);
  return ret;
}

// Differs from Vmdb_ChildFirst in resolving the parent part alone: the next sibling of a link is
// looked up where the link stands, not beside its target.
VmdbResult Vmdb_ChildNext(VmdbCtx *ctx, const char *path, char *buf) {
  char abs[VMDB_PATH_BUF_SIZE];
  char next[VMDB_PATH_BUF_SIZE];
  VmdbCtxLock(ctx);
  VmdbResult ret = ResolveParent(ctx, path, abs);
  if (ret == VMDB_S_OK) ret = VmdbCtxChildNextAbs(ctx, abs, next);
  if (ret == VMDB_S_OK) ret = Relative(ctx, next, buf);
  VmdbCtxUnlock(ctx);
  return ret;
}

// Pure path arithmetic: no link is followed and the node need not exist.
VmdbResult Vmdb_ParentPath(VmdbCtx *ctx, const char *path, char *buf) {
  char abs[VMDB_PATH_BUF_SIZE];
  char parent[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = Join(ctx, path, abs);
  if (ret < 0) return ret;
  if (VmdbPathParent(abs, parent) == nullptr) return VMDB_E_INVALID_PATH;
  return Relative(ctx, parent, buf);
}

// Unlike the stepping calls, this returns an absolute path. It takes no lock itself, and buf is
// written after resolution has succeeded.
VmdbResult Vmdb_ResolvePath(VmdbCtx *ctx, const char *path, char *buf) {
  char abs[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = Resolve(ctx, path, abs);
  if (ret < 0) return ret;
  return CopyPath(abs, buf);
}

VmdbResult Vmdb_RelativePath(VmdbCtx *ctx, const char *path, char *buf) {
  return Relative(ctx, path, buf);
}

VmdbResult Vmdb_TestDeclared(VmdbCtx *ctx, const char *path) {
  char abs[VMDB_PATH_BUF_SIZE];
  if (path == nullptr) return VMDB_E_INVALID_ARG;
  // An absolute path is tested as it stands, without following links; a relative one is joined and
  // resolved first. The leading '/' also guarantees a length of at least 1, so path[len - 1] is
  // valid.
  if (path[0] == '/') {
    size_t len = strlen(path);
    // Counts the slash that may have to be added: "/a" has length 2 but needs 3 characters as
    // "/a/".
    if (len + (path[len - 1] == '/' ? 0 : 1) > VMDB_PATH_MAX) return VMDB_E_INVALID_PATH;
    memcpy(abs, path, len + 1);
    if (abs[len - 1] != '/') {
      abs[len] = '/';
      abs[len + 1] = '\0';
    }
  } else {
    VmdbResult ret = Vmdb_ResolvePath(ctx, path, abs);
    if (ret < 0) return ret;
  }
  return VmdbDb_IsDeclared(ctx->db, abs) ? VMDB_S_OK : VMDB_S_FALSE;
}

// Decided by trying one step: VMDB_S_FALSE from Vmdb_ChildNext means that nothing follows. The
// result goes to last, while the return value just tells whether the question could be answered.
VmdbResult Vmdb_IsLastElement(VmdbCtx *ctx, const char *path, uint8_t *last) {
  char abs[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = Join(ctx, path, abs);
  if (ret < 0) return ret;
  if (!VmdbPathLeafIsIndex(abs)) return VMDB_E_INVALID_ARG;
  char next[VMDB_PATH_BUF_SIZE];
  ret = Vmdb_ChildNext(ctx, abs, next);
  if (ret < 0) return ret;
  *last = ret == VMDB_S_FALSE ? 1 : 0;
  return VMDB_S_OK;
}

// Counts the elements that come after path, which itself is not counted. With elements #1, #2 and
// #3, a call on #2 gives 1.
VmdbResult Vmdb_CountElements(VmdbCtx *ctx, const char *path, int *count) {
  char abs[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = Join(ctx, path, abs);
  if (ret < 0) return ret;
  if (!VmdbPathLeafIsIndex(abs)) return VMDB_E_INVALID_ARG;
  // Held until the count is finished, so that other holders of the lock cannot add or remove
  // elements between steps.
  VmdbCtxLock(ctx);
  ret = ResolveParent(ctx, abs, abs);
  // Only a declared array pattern has elements: '#' below a plain node
  // would count its ordinary children.
  char schema[VMDB_PATH_BUF_SIZE];
  const char *form = ret == VMDB_S_OK ? VmdbPathStripIndices(abs, schema) : nullptr;
  if (ret == VMDB_S_OK && (form == nullptr || !VmdbPathLeafIsIndex(form) ||
                           !VmdbDb_IsDeclared(ctx->db, form))) {
    ret = VMDB_E_INVALID_ARG;
  }
  int n = 0;
  char cur[VMDB_PATH_BUF_SIZE];
  if (ret == VMDB_S_OK) strcpy(cur, abs);
  while (ret == VMDB_S_OK) {
    // Elements only, each after the last: the walk ends.
    ret = VmdbCtxChildNextAbs(ctx, cur, cur);
    if (ret == VMDB_S_OK) {
      // A step can also land on a child that is not an element; it ends the count without being an
      // error.
      if (!VmdbPathLeafIsIndex(cur)) break;
      n++;
    }
  }
  VmdbCtxUnlock(ctx);
  // The usual end is VMDB_S_FALSE from the last step, so just negative codes are failures; count
  // is written on success alone.
  if (ret < 0) return ret;
  *count = n;
  return VMDB_S_OK;
}

namespace {

// What stays the same through the recursion of WalkNode. An order of 0 calls fn before a node's
// children, 1 calls it after them.
struct Walk {
  VmdbCtx *ctx;
  VmdbTreeWalkFn fn;
  void *data;
  int order;
};

// Whether the walk passes over a node: array patterns, and the branches of
// a one-of that its value does not select.
bool Skipped(VmdbCtx *ctx, const char *path) {
  if (VmdbPathHasSuffix("/#/", path) || VmdbPathHasSuffix("/##/", path)) return true;
  char parent[VMDB_PATH_BUF_SIZE];
  ASSERT(VmdbPathParent(path, parent) != nullptr);
  VmdbSchemaNodeInfo info{};
  // The info is released again before the type is examined, so the type is copied out first and
  // the early returns below have nothing to free.
  VmdbResult ret = VmdbDb_GetSchemaInfo(ctx->db, parent, &info);
  ASSERT(ret == VMDB_S_OK);
  int type = info.type;
  VmdbDb_FreeSchemaInfo(ctx->db, &info);
  if (type != VMDB_TYPE_ONEOF) return false;
  char value[VMDB_PATH_BUF_SIZE];
  // Without a readable value no branch is selected, so all of them are passed over.
  if (Vmdb_Get(ctx, parent, value, sizeof value) < 0) return true;
  // With the value "tcp", the child ".../tcp/" is walked and its siblings are skipped.
  return Leaf(path) != value;
}

// Visits the node and then recurses into its children. A negative code from fn or from a step ends
// the whole walk and is returned; other results of fn are ignored.
VmdbResult WalkNode(Walk *w, const char *path, bool isStart) {
  // The start itself was asked for: it is never passed over.
  if (!isStart && Skipped(w->ctx, path)) return VMDB_S_OK;
  VmdbResult ret;
  if (w->order == 0) {
    ret = w->fn(w->ctx, path, w->data);
    if (ret < 0) return ret;
  }
  char child[VMDB_PATH_BUF_SIZE];
  // The lock covers the single step and is released before the recursion, so this function does
  // not hold it while fn runs.
  VmdbCtxLock(w->ctx);
  ret = VmdbCtxChildFirstAbs(w->ctx, path, child);
  VmdbCtxUnlock(w->ctx);
  while (ret == VMDB_S_OK) {
    // A link with a fixed target stands for its target.
    char resolved[VMDB_PATH_BUF_SIZE];
    // The target goes into a separate buffer because child must keep the link's own path: the next
    // sibling is searched from there.
    ret = Vmdb_ResolvePath(w->ctx, child, resolved);
    if (ret < 0) return ret;
    ret = WalkNode(w, resolved, false);
    if (ret < 0) return ret;
    // The next sibling is found from the path in child, not from a remembered tree node, so the
    // step still works if the callback has removed that child.
    VmdbCtxLock(w->ctx);
    ret = VmdbCtxChildNextAbs(w->ctx, child, child);
    VmdbCtxUnlock(w->ctx);
  }
  if (ret < 0) return ret;
  if (w->order == 1) {
    ret = w->fn(w->ctx, path, w->data);
    if (ret < 0) return ret;
  }
  return VMDB_S_OK;
}

}  // namespace

// The start is resolved through links and must be declared in the schema; fn then receives
// absolute, resolved paths.
VmdbResult Vmdb_TreeWalk(VmdbCtx *ctx, const char *path, VmdbTreeWalkFn fn, void *data,
                         int order) {
  if (ctx == nullptr || path == nullptr || fn == nullptr) return VMDB_E_INVALID_ARG;
  char start[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = Vmdb_ResolvePath(ctx, path, start);
  if (ret < 0) return ret;
  if (!VmdbDb_IsDeclared(ctx->db, start)) return VMDB_E_INVALID_ARG;
  Walk w{ctx, fn, data, order};
  return WalkNode(&w, start, true);
}

// Just the parent of path and the kind of its last component matter: the array is the parent, and
// a new-index leaf asks for a "##" name instead of "#". Success is reported as VMDB_S_FALSE, so
// callers must test for negative codes rather than for VMDB_S_OK.
VmdbResult Vmdb_NewArrayIndex(VmdbCtx *ctx, const char *path, char *buf) {
  char pattern[VMDB_PATH_BUF_SIZE];
  char array[VMDB_PATH_BUF_SIZE];
  char element[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = Join(ctx, path, pattern);
  bool haveArray = ret == VMDB_S_OK && VmdbPathParent(pattern, array) != nullptr;
  if (ret == VMDB_S_OK && !haveArray) ret = VMDB_E_INVALID_PATH;
  if (ret == VMDB_S_OK) {
    bool newIndex = VmdbPathLeafIsNewIndex(pattern);
    VmdbCtxLock(ctx);
    // Tries one counter value after another until the name is not taken. Nothing is stored for the
    // chosen element; creating it is up to the caller.
    for (;;) {
      uint64_t counter = VmdbDbNextIndex(ctx->db);
      char hex[VMDB_HEX64_BUF_SIZE];
      std::string name = std::string(newIndex ? "##" : "#") + VmdbFormatHex64(hex, counter);
      char joined[VMDB_PATH_BUF_SIZE];
      ret = CopyPath(VmdbPathJoin(array, name.c_str(), joined), element);
      if (ret < 0) break;
      if (VmdbCtxElementExists(ctx, element) != VMDB_S_OK) break;  // free
    }
    VmdbCtxUnlock(ctx);
  }
  if (ret == VMDB_S_OK) ret = Relative(ctx, element, buf);
  if (ret < 0) {
    char logPath[VMDB_LOG_TEXT_SIZE];
    // The array buffer is filled only if the parent could be determined, so otherwise the caller's
    // path is logged.
    Log_Warn("Vmdb_NewArrayIndex failed: %s (%s)\n",
             VmdbLogPath(haveArray ? array : path, logPath, sizeof logPath),
             Vmdb_ErrorText(ret));
    return ret;
  }
  return VMDB_S_FALSE;
}

// Returns VMDB_S_OK as soon as a stored tuple at or below path has no "##" component, and
// VMDB_S_FALSE when each of them has one or there are none. Entries staged in a transaction are
// not consulted.
VmdbResult Vmdb_HoldsOnlyNewIndexTuples(VmdbCtx *ctx, const char *path) {
  char abs[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = Join(ctx, path, abs);
  if (ret < 0) return ret;
  // A path without any index is answered at once, without reading the store.
  if (VmdbPathHasNoIndex(abs) && strstr(abs, "/#") == nullptr) return VMDB_S_OK;
  VmdbCtxLock(ctx);
  RbTree tuples = VmdbDbTupleTree(ctx->db);
  ret = VMDB_S_FALSE;
  for (RbTreeNode *n = RbTree_LowerBound(&tuples, abs); n != nullptr;
       n = RbTree_Next(&tuples, n)) {
    const char *key = RbTree_Key(&tuples, n);
    if (!StartsWith(key, abs)) break;
    if (VmdbPathFindNewIndex(key) == nullptr) {
      ret = VMDB_S_OK;
      break;
    }
  }
  VmdbCtxUnlock(ctx);
  return ret;
}

namespace {

// The connection id of a command element: the index text of its first "##"
// component up to a '_' (empty without one). False without such a
// component.
bool CmdConnectionId(const char *path, std::string *id, std::string *elementPath) {
  // For "/vmx/##12_5/op/" the search gives the text behind "##": the id is "12" and the element
  // path is "/vmx/##12_5/".
  const char *p = VmdbPathFindNewIndex(path);
  if (p == nullptr) return false;
  const char *end = strchr(p, '/');
  if (end == nullptr) end = p + strlen(p);
  // The search is limited to this component, so a '_' further along the path is not mistaken for
  // the separator.
  const char *us = static_cast<const char *>(memchr(p, '_', static_cast<size_t>(end - p)));
  *id = us == nullptr ? std::string() : std::string(p, us - p);
  if (elementPath != nullptr) {
    *elementPath = std::string(path, end - path) + "/";
  }
  return true;
}

std::string CnxNodePath(const std::string &id) { return "/db/connection/#" + id + "/"; }

// Returns a pointer into the database, so callers take the lock before the lookup and keep it
// until they are done with the connection.
VmdbCnx *FindCnx(VmdbDb *db, const std::string &id) {
  RbTree cnxs = VmdbDbCnxTree(db);
  RbTreeNode *n = RbTree_Find(&cnxs, CnxNodePath(id).c_str());
  return n == nullptr ? nullptr : VmdbDbPtr<VmdbCnx>(db, n->value);
}

}  // namespace

// Collects two user names for a command: the one stored below its element as "user", and the one
// belonging to the connection named in its index. Both fields are cleared before the first read,
// and userValue can already be set when a later step reports a missing connection or lack of
// memory.
VmdbResult Vmdb_GetCmdAuthInfo(VmdbCtx *ctx, VmdbDb *heapDb, const char *path,
                               VmdbCmdAuthInfo *info) {
  char abs[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = Join(ctx, path, abs);
  if (ret < 0) return ret;
  std::string id;
  std::string element;
  if (!CmdConnectionId(abs, &id, &element)) return VMDB_E_INVALID_ARG;
  info->connectionUser = nullptr;
  info->userValue = nullptr;
  std::string userPath = element + "user";
  ret = Vmdb_GetAlloc(ctx, heapDb, userPath.c_str(), &info->userValue);
  if (ret < 0) return ret;

  VmdbCtxLock(ctx);
  VmdbCnx *cnx = FindCnx(ctx->db, id);
  if (cnx == nullptr) {
    VmdbCtxUnlock(ctx);
    Log_Warn("[Vmdb_GetCmdAuthInfo] No connection\n");
    // A missing connection is a non-negative result here, whereas Vmdb_SetCmdAuthInfo reports it
    // as an error.
    return VMDB_S_NOT_FOUND;
  }
  const char *user = VmdbConnSeamGetUser(cnx);
  ret = VMDB_S_OK;
  // A connection without a user still counts as success and leaves connectionUser null. The name
  // is duplicated while the lock is held, from heapDb's allocator or, without one, with strdup.
  if (user != nullptr) {
    info->connectionUser =
        heapDb != nullptr ? VmdbHeapStrdup(&heapDb->allocator, user) : strdup(user);
    if (info->connectionUser == nullptr) ret = VMDB_E_MEMORY;
  }
  VmdbCtxUnlock(ctx);
  return ret;
}

VmdbResult Vmdb_SetCmdAuthInfo(VmdbCtx *ctx, const char *path, const char *user) {
  char abs[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = Join(ctx, path, abs);
  if (ret < 0) return ret;
  std::string id;
  if (!CmdConnectionId(abs, &id, nullptr)) return VMDB_E_INVALID_ARG;
  VmdbCtxLock(ctx);
  VmdbCnx *cnx = FindCnx(ctx->db, id);
  if (cnx == nullptr) {
    VmdbCtxUnlock(ctx);
    Log_Warn("[Vmdb_SetCmdAuthInfo] No connection\n");
    return VMDB_E_NOT_FOUND;
  }
  ret = VmdbConnSeamSetUser(ctx->db, cnx, user);
  VmdbCtxUnlock(ctx);
  return ret;
}

namespace {

// The tag belongs to the connection, not to the single command: any command with index "##12_..."
// leads to "/db/connection/#12/tag/", so commands of one connection share it. Whether that
// connection exists is not checked here.
VmdbResult CmdTagPath(VmdbCtx *ctx, const char *path, std::string *tagPath) {
  char abs[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = Join(ctx, path, abs);
  if (ret < 0) return ret;
  std::string id;
  if (!CmdConnectionId(abs, &id, nullptr)) return VMDB_E_INVALID_ARG;
  *tagPath = CnxNodePath(id) + "tag/";
  return VMDB_S_OK;
}

}  // namespace

VmdbResult Vmdb_SetCmdTag(VmdbCtx *ctx, const char *path, const char *tag) {
  std::string tagPath;
  VmdbResult ret = CmdTagPath(ctx, path, &tagPath);
  if (ret < 0) return ret;
  return Vmdb_Set(ctx, tagPath.c_str(), tag);
}

VmdbResult Vmdb_GetCmdTag(VmdbCtx *ctx, const char *path, char **tag) {
  std::string tagPath;
  VmdbResult ret = CmdTagPath(ctx, path, &tagPath);
  if (ret < 0) return ret;
  return Vmdb_GetAlloc(ctx, nullptr, tagPath.c_str(), tag);
}

VmdbResult Vmdb_IsLocalIndex(VmdbCtx *ctx, const char *path) {
  char abs[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = Join(ctx, path, abs);
  if (ret < 0) return ret;
  std::string id;
  // Makes sure that a "##" component exists, so the search below finds one. The id cannot answer
  // the question itself: it is empty both for "##_5" and for "##5", hence the second look for '_'.
  if (!CmdConnectionId(abs, &id, nullptr)) return VMDB_E_INVALID_ARG;
  const char *p = VmdbPathFindNewIndex(abs);
  const char *end = strchr(p, '/');
  bool hasUnderscore = memchr(p, '_', static_cast<size_t>(end - p)) != nullptr;
  return hasUnderscore ? VMDB_S_OK : VMDB_S_FALSE;
}

// Logs the totals of the trees, then each context with its staged entries and registrations, all
// under one lock so that the figures fit together. A nonzero all also lists registrations with no
// pending updates.
void VmdbDb_DumpStats(VmdbDb *db, int all) {
  VmdbDb_Lock(db);
  RbTree tuples = VmdbDbTupleTree(db);
  RbTree schema = VmdbDbSchemaTree(db);
  VmdbXrefTree links = VmdbDbLinkTree(db);
  VmdbXrefTree mounts = VmdbDbMountTree(db);
  RbTree cnxs = VmdbDbCnxTree(db);
  Log_Warn("\n*********************************************************\n");
  Log_Warn("Vmdb tuples=%d schema=%d xrefs=%d subs=%d cnxs=%d\n", RbTree_Count(&tuples),
           RbTree_Count(&schema), VmdbXrefTree_Count(&links), VmdbXrefTree_Count(&mounts),
           RbTree_Count(&cnxs));
  int number = 1;
  for (VmdbCtxState *state = VmdbCtxStateFirst(db); state != nullptr;
       state = VmdbCtxStateNext(db, state), ++number) {
    // A temporary handle on a tree that lives in the database: it borrows the header to count the
    // entries and frees nothing. A context without a tree counts as 0.
    VmdbContainerHandle tx{};
    tx.allocator = db->allocator;
    tx.header = VmdbDbPtr(db, state->txEntries);
    int stmts = tx.header != nullptr ? RbTree_Count(&tx) : 0;
    const char *name = VmdbDbStr(db, state->name);
    char logName[VMDB_LOG_TEXT_SIZE];
    Log_Warn("Context(%2d)=0x%08" PRIxPTR " stmts=%-8d name=%s\n", number,
             reinterpret_cast<uintptr_t>(state), stmts,
             name != nullptr ? VmdbLogPath(name, logName, sizeof logName) : "(null)");
    for (auto *reg = VmdbDbPtr<VmdbRegistration>(db, state->registrations); reg != nullptr;
         reg = VmdbDbPtr<VmdbRegistration>(db, reg->next)) {
      // Pending updates are kept with the callback, so the number shown beside a path is the
      // callback's total, not that of the path alone.
      auto *cb = VmdbDbPtr<VmdbCallback>(db, reg->callback);
      int updates = 0;
      if (cb->pendingTree != 0) {
        VmdbContainerHandle pending{};
        pending.allocator = db->allocator;
        pending.header = VmdbDbPtr(db, cb->pendingTree);
        updates = RbTree_Count(&pending);
      }
      if (all || updates > 0) {
        char logPath[VMDB_LOG_TEXT_SIZE];
        Log_Warn("   updates=%-8d path=%s\n", updates,
                 VmdbLogPath(VmdbDbStr(db, reg->path), logPath, sizeof logPath));
      }
    }
  }
  VmdbDb_Unlock(db);
}
