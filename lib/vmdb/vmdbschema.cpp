/*
 * Declares, finds, copies and checks the schema nodes that give database paths their type, default
 * and protection. Nodes live in the database's heap and refer to their strings by offset. A tree
 * keyed by schema path holds them, and a hash index points at the same tree entries, so both must
 * change together. Lookups first pass the path through VmdbSchemaKey, which makes all elements of
 * an array share one node. The VmdbDb_ functions that reach the tree take the database lock;
 * DeclareLocked and the helpers without that underscore do not.
 */
#include "vmdb/vmdbschema.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "vmdb/vmdbbase64.h"
#include "vmdb/vmdbconnseam.h"
#include "vmdb/vmdbindex.h"
#include "vmdb/vmdbint.h"

namespace {

// Trees and tuples store nodes as offsets, which become pointers only at the moment of use.
VmdbSchemaNode *NodeAt(const VmdbDb *db, uintptr_t value) {
  return VmdbDbPtr<VmdbSchemaNode>(db, value);
}

// Releases what the node refers to before the node itself. VmdbDbSchemaNodeAlloc also calls it on
// half-built nodes, whose unset offsets are still 0.
void FreeNodeWith(const VmdbAllocator *a, VmdbSchemaNode *node) {
  if (node == nullptr) return;
  VmdbHeapFreeOffset(a, node->defaultValue);
  VmdbHeapFreeOffset(a, node->linkTarget);
  VmdbHeapFreeOffset(a, node->copySourceRoot);
  VmdbHeapFreeOffset(a, node->copyRoot);
  auto *values = VmdbHeapPtr<VmdbOffset>(a, node->enumValues);
  if (values != nullptr) {
    for (int i = 0; i < node->enumCount; ++i) VmdbHeapFreeOffset(a, values[i]);
    a->free(a, values);
  }
  a->free(a, node);
}

bool EndsWithSlash(const char *s) {
  size_t n = strlen(s);
  return n > 0 && s[n - 1] == '/';
}

}  // namespace

// Takes the allocator from the container handle, because a container callback is given no
// database.
void VmdbSchemaNodeFreeCb(VmdbContainerHandle *handle, uintptr_t value) {
  FreeNodeWith(&handle->allocator, VmdbHeapPtr<VmdbSchemaNode>(&handle->allocator, value));
}

// Writes the schema key of a path into buf and returns its length, or -1 for a null or overlong
// path. The text after each '#' is dropped up to the next slash and a final slash is ensured:
// "/vm/#12/name" becomes "/vm/#/name/", length 11. An empty path gives "/". The input must fit
// VMDB_PATH_MAX even when its key would be shorter.
int VmdbSchemaKey(const char *path, char *buf) {
  if (path == nullptr) return -1;
  size_t len = strnlen(path, VMDB_PATH_BUF_SIZE);
  if (len > static_cast<size_t>(VMDB_PATH_MAX)) return -1;
  // Runs between index texts are moved whole; buf may be path itself
  // (nothing is written ahead of what was read).
  const char *end = path + len;
  const char *p = path;
  size_t out = 0;
  while (p < end) {
    const char *mark = static_cast<const char *>(memchr(p, '#', static_cast<size_t>(end - p)));
    const char *stop = mark != nullptr ? mark : end;
    size_t run = static_cast<size_t>(stop - p);
    // Source and target can overlap when buf is path itself. Until the first index text has been
    // dropped they are then the same place and nothing needs to move.
    if (buf + out != p) memmove(buf + out, p, run);
    out += run;
    if (mark == nullptr) break;
    buf[out++] = '#';
    p = mark + 1;
    // A doubled '#' is kept as two characters, so such a path has a different key from one with a
    // single '#'.
    if (p < end && *p == '#') {
      buf[out++] = '#';
      ++p;
    }
    const char *slash = static_cast<const char *>(memchr(p, '/', static_cast<size_t>(end - p)));
    // The slash itself is not skipped: it becomes the first character of the next run.
    p = slash != nullptr ? slash : end;
  }
  if (out == 0 || buf[out - 1] != '/') {
    // The added slash is the one place where the key can outgrow its input, so the length is
    // checked once more.
    if (out + 1 > static_cast<size_t>(VMDB_PATH_MAX)) return -1;
    buf[out++] = '/';
  }
  buf[out] = '\0';
  return static_cast<int>(out);
}

const char *VmdbSchemaForm(const char *path, char *buf) {
  return VmdbSchemaKey(path, buf) < 0 ? nullptr : buf;
}

// Accepts leading blanks, a sign and decimal digits; *out is written only on success. Null, text
// without a digit, and values outside 64 bits return false.
bool VmdbParseInt64(const char *text, int64_t *out) {
  if (text == nullptr) return false;
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const char *q = p;
  if (*q == '+' || *q == '-') ++q;
  // strtoll returns 0 when it finds no digits, which could not be told from a real "0".
  if (*q < '0' || *q > '9') return false;
  // strtoll sets errno on overflow but does not clear it, so an older ERANGE would fail a good
  // number.
  errno = 0;
  char *end = nullptr;
  long long v = strtoll(p, &end, 10);
  if (errno == ERANGE) return false;
  *out = v;
  return true;
}

// Accepts concrete paths as well as schema paths, since both lead to the same key. *node is left
// alone unless the result is VMDB_S_OK. No lock is taken here.
VmdbResult VmdbDbFindSchemaNode(VmdbDb *db, const char *path, VmdbSchemaNode **node) {
  char form[VMDB_PATH_BUF_SIZE];
  int length = VmdbSchemaKey(path, form);
  if (length < 0) return VMDB_E_INVALID_PATH;
  RbTreeNode *n = VmdbIndex_Find(&db->allocator, VmdbDbSchemaIndex(db), form,
                                 VmdbDbKeyHashBytes(db, form, static_cast<size_t>(length)));
  if (n == nullptr) return VMDB_E_NOT_FOUND;
  *node = NodeAt(db, n->value);
  return VMDB_S_OK;
}

// Looks the node up once and keeps its offset in the tuple; 0 there means not resolved yet. Later
// calls ignore path, so it must be the tuple's own. A failed lookup is not remembered and is tried
// again next time.
VmdbSchemaNode *VmdbDbTupleSchema(VmdbDb *db, VmdbTuple *tuple, const char *path) {
  if (tuple->schema == 0) {
    VmdbSchemaNode *node = nullptr;
    if (VmdbDbFindSchemaNode(db, path, &node) != VMDB_S_OK) return nullptr;
    tuple->schema = VmdbDbOffset(db, node);
  }
  return NodeAt(db, tuple->schema);
}

namespace {

// A value is valid when it names a child that the schema declares below path; null means that no
// child is chosen.
VmdbResult CheckOneOfValue(VmdbDb *db, const char *path, const char *value) {
  if (value == nullptr) return VMDB_S_OK;
  // Only the plain name of a direct child: a peer must not be able to name
  // the node itself, its parent or a deeper node.
  if (value[0] == '\0' || strcmp(value, ".") == 0 || strcmp(value, "..") == 0 ||
      strchr(value, '/') != nullptr) {
    return VMDB_E_TYPE_MISMATCH;
  }
  char joined[VMDB_PATH_BUF_SIZE];
  if (VmdbPathJoin(path, value, joined) == nullptr) return VMDB_E_TYPE_MISMATCH;
  VmdbSchemaNode *child = nullptr;
  return VmdbDbFindSchemaNode(db, joined, &child) == VMDB_S_OK ? VMDB_S_OK
                                                                : VMDB_E_TYPE_MISMATCH;
}

VmdbResult CheckLinkValue(VmdbDb *db, const VmdbSchemaNode *node, const char *value) {
  if (value == nullptr) return VMDB_S_OK;
  char buf[VMDB_PATH_BUF_SIZE];
  const char *stripped = VmdbPathStripIndices(value, buf);
  const char *target = VmdbDbStr(db, node->linkTarget);
  // The index texts are removed from the value before comparing, because the declared target names
  // a kind of node and not one element.
  if (stripped == nullptr || target == nullptr) return VMDB_E_TYPE_MISMATCH;
  return VmdbPathEqual(stripped, target) ? VMDB_S_OK : VMDB_E_TYPE_MISMATCH;
}

// Null is accepted for NONE, STRING, XREF, ONEOF and BINARY, and refused for INT, BOOL and ENUM.
// As DeclareLocked checks the default value this way too, a node of the latter types cannot be
// declared without a default.
VmdbResult CheckType(VmdbDb *db, const VmdbSchemaNode *node, const char *path, const char *value) {
  switch (node->type) {
    case VMDB_TYPE_NONE:
      return value == nullptr ? VMDB_S_OK : VMDB_E_TYPE_MISMATCH;
    case VMDB_TYPE_STRING:
      return VMDB_S_OK;
    case VMDB_TYPE_INT: {
      int64_t v;
      return VmdbParseInt64(value, &v) ? VMDB_S_OK : VMDB_E_TYPE_MISMATCH;
    }
    case VMDB_TYPE_BOOL:
      return value != nullptr && (strcmp(value, "0") == 0 || strcmp(value, "1") == 0)
                 ? VMDB_S_OK
                 : VMDB_E_TYPE_MISMATCH;
    case VMDB_TYPE_ENUM: {
      if (value == nullptr) return VMDB_E_TYPE_MISMATCH;
      const auto *values = VmdbDbPtr<const VmdbOffset>(db, node->enumValues);
      for (int i = 0; values != nullptr && i < node->enumCount; ++i) {
        const char *v = VmdbDbStr(db, values[i]);
        if (v != nullptr && strcmp(v, value) == 0) return VMDB_S_OK;
      }
      return VMDB_E_TYPE_MISMATCH;
    }
    case VMDB_TYPE_XREF:
      return CheckLinkValue(db, node, value);
    case VMDB_TYPE_ONEOF:
      return CheckOneOfValue(db, path, value);
    case VMDB_TYPE_BINARY:
      return value == nullptr || VmdbBase64_IsValid(value, strlen(value)) ? VMDB_S_OK
                                                                          : VMDB_E_TYPE_MISMATCH;
    default:
      return VMDB_E_INVALID_TYPE;
  }
}

}  // namespace

// Adds a warning to each failed check, so expected mismatches also reach the log.
VmdbResult VmdbDbCheckDataType(VmdbDb *db, const VmdbSchemaNode *node, const char *path,
                               const char *value) {
  VmdbResult rc = CheckType(db, node, path, value);
  if (rc != VMDB_S_OK) {
    char p[VMDB_LOG_TEXT_SIZE], v[VMDB_LOG_TEXT_SIZE];
    Log_Warn("VmdbDbCheckDataType failed for path=%s and value=%s: (%d) %s\n",
             VmdbLogPath(path, p, sizeof p), VmdbLogValue(path, value, v, sizeof v), rc,
             Vmdb_ErrorText(rc));
  }
  return rc;
}

// Protection is not compared: declaring a node again with other protection bits still counts as
// equal, and the stored bits stay. Enum values must agree in order too, so {a, b} and {b, a}
// differ.
bool VmdbDbSchemaNodeEqual(VmdbDb *db, const VmdbSchemaNode *node, const VmdbSchemaNodeInfo *info,
                           const char *linkTarget) {
  if (node->type != info->type || node->enumCount != info->enumCount) return false;
  if (!VmdbStrEqual(VmdbDbStr(db, node->defaultValue), info->defaultValue) ||
      !VmdbStrEqual(VmdbDbStr(db, node->copySourceRoot), info->copySourceRoot) ||
      !VmdbStrEqual(VmdbDbStr(db, node->copyRoot), info->copyRoot) ||
      !VmdbStrEqual(VmdbDbStr(db, node->linkTarget), linkTarget)) {
    return false;
  }
  const auto *values = VmdbDbPtr<const VmdbOffset>(db, node->enumValues);
  for (int i = 0; i < node->enumCount; ++i) {
    // A missing array is compared as if each of its entries were null.
    const char *mine = values != nullptr ? VmdbDbStr(db, values[i]) : nullptr;
    const char *theirs = info->enumValues != nullptr ? info->enumValues[i] : nullptr;
    if (!VmdbStrEqual(mine, theirs)) return false;
  }
  return true;
}

// Copies all strings of info into the database's heap, so the caller may free info afterwards. The
// link target is passed separately because DeclareLocked stores a rewritten form of it. Returns
// null, with nothing left allocated, when any allocation fails.
VmdbSchemaNode *VmdbDbSchemaNodeAlloc(VmdbDb *db, const VmdbSchemaNodeInfo *info,
                                      const char *linkTarget) {
  const VmdbAllocator *a = &db->allocator;
  // The zeroed memory is what lets FreeNodeWith clean up after a failure halfway through.
  auto *node = static_cast<VmdbSchemaNode *>(a->calloc(a, 1, sizeof(VmdbSchemaNode)));
  if (node == nullptr) return nullptr;
  node->protection = info->protection;
  node->type = info->type;
  bool ok = VmdbDbStrdupOffset(db, info->defaultValue, &node->defaultValue) &&
            VmdbDbStrdupOffset(db, linkTarget, &node->linkTarget) &&
            VmdbDbStrdupOffset(db, info->copySourceRoot, &node->copySourceRoot) &&
            VmdbDbStrdupOffset(db, info->copyRoot, &node->copyRoot);
  if (ok && info->enumCount > 0) {
    auto *values = static_cast<VmdbOffset *>(
        a->calloc(a, static_cast<size_t>(info->enumCount), sizeof(VmdbOffset)));
    ok = values != nullptr;
    if (ok) {
      // The array is attached before it is filled, so that a failed copy of a later entry still
      // releases the earlier ones.
      node->enumValues = VmdbDbOffset(db, values);
      node->enumCount = info->enumCount;
      for (int i = 0; ok && i < info->enumCount; ++i) {
        ok = VmdbDbStrdupOffset(db, info->enumValues != nullptr ? info->enumValues[i] : nullptr,
                                &values[i]);
      }
    }
  }
  if (!ok) {
    FreeNodeWith(a, node);
    return nullptr;
  }
  return node;
}

void VmdbDbSchemaNodeFree(VmdbDb *db, VmdbSchemaNode *node) { FreeNodeWith(&db->allocator, node); }

namespace {

// The declaration core, lock held.
VmdbResult DeclareLocked(VmdbDb *db, const char *path, const VmdbSchemaNodeInfo *info,
                         int mustExist) {
  // The declaration goes from checks that change nothing, through building the node, to entering
  // it into tree, index and link tree; each failing step undoes the ones before it. The path is
  // used as the key as it stands.
  char target[VMDB_PATH_BUF_SIZE];
  const char *relTarget = nullptr;
  if (info->type == VMDB_TYPE_XREF) {
    if (info->linkTarget == nullptr) return VMDB_E_INVALID_ARG;
    // An absolute target is rewritten relative to path, the form in which targets are stored and
    // compared; a relative one is taken over as given.
    if (info->linkTarget[0] == '/') {
      if (VmdbPathMakeRelativeKeepLeaf(info->linkTarget, path, target) == nullptr) {
        return VMDB_E_INVALID_PATH;
      }
    } else {
      if (strlen(info->linkTarget) > VMDB_PATH_MAX) return VMDB_E_INVALID_PATH;
      memcpy(target, info->linkTarget, strlen(info->linkTarget) + 1);
    }
    size_t n = strlen(target);
    // Without its final slash the target compares equal however the caller wrote it.
    if (n > 0 && target[n - 1] == '/') target[n - 1] = '\0';
    relTarget = target;
  }

  RbTree tree = VmdbDbSchemaTree(db);
  VmdbIndexHeader *index = VmdbDbSchemaIndex(db);
  uint32_t hash = VmdbDbKeyHash(db, path);
  RbTreeNode *existing = VmdbIndex_Find(&db->allocator, index, path, hash);
  if (existing != nullptr) {
    if (!VmdbDbSchemaNodeEqual(db, NodeAt(db, existing->value), info, relTarget)) {
      return VMDB_E_SCHEMA_MISMATCH;
    }
    // An equal node is never replaced; a caller who asked for a new one learns from VMDB_S_FALSE
    // that it was there already.
    return mustExist ? VMDB_S_OK : VMDB_S_FALSE;
  }
  if (mustExist) return VMDB_E_NOT_FOUND;
  const VmdbSchemaNode *parentNode = nullptr;
  // The root is the one node without a parent; any other needs its parent declared first.
  if (strcmp(path, "/") != 0) {
    char parent[VMDB_PATH_BUF_SIZE];
    RbTreeNode *p = VmdbPathParent(path, parent) != nullptr
                        ? VmdbIndex_Find(&db->allocator, index, parent, VmdbDbKeyHash(db, parent))
                        : nullptr;
    if (p == nullptr) return VMDB_E_NOT_FOUND;
    parentNode = NodeAt(db, p->value);
  }

  VmdbSchemaNode *node = VmdbDbSchemaNodeAlloc(db, info, relTarget);
  if (node == nullptr) return VMDB_E_MEMORY;
  if (parentNode != nullptr) {
    // Lineage bits pass down from parent to child: a child of a ONEOF node gets
    // VMDB_LINEAGE_ONEOF, and nodes declared below that child inherit it. VMDB_LINEAGE_LINK
    // spreads downwards in the same way.
    node->lineage = parentNode->lineage;
    if (parentNode->type == VMDB_TYPE_ONEOF) node->lineage |= VMDB_LINEAGE_ONEOF;
  }
  if (node->type == VMDB_TYPE_XREF) node->lineage |= VMDB_LINEAGE_LINK;
  // Done before the node enters the tree, so a bad default leaves no trace in the schema.
  VmdbResult rc = VmdbDbCheckDataType(db, node, path, info->defaultValue);
  if (rc != VMDB_S_OK) {
    VmdbDbSchemaNodeFree(db, node);
    return rc;
  }
  RbTreeNode *inserted = RbTree_Insert(&tree, path, VmdbDbOffset(db, node));
  if (inserted == nullptr) {
    VmdbDbSchemaNodeFree(db, node);
    return VMDB_E_MEMORY;
  }
  if (!VmdbIndex_Add(&db->allocator, index, hash, inserted)) {
    RbTree_Remove(&tree, inserted);
    return VMDB_E_MEMORY;
  }
  if (info->type == VMDB_TYPE_XREF) {
    VmdbOffset fixed = 0;
    // Only a target for which VmdbPathHasNoIndex holds is stored with the link; otherwise fixed
    // stays 0.
    bool ok = !VmdbPathHasNoIndex(relTarget) || VmdbDbStrdupOffset(db, relTarget, &fixed);
    VmdbXrefTree links = VmdbDbLinkTree(db);
    if (!ok || VmdbXrefTree_Insert(&links, path, fixed) == nullptr) {
      VmdbHeapFreeOffset(&db->allocator, fixed);
      // The index entry goes before the tree entry it points at, the reverse of the order in which
      // they were made.
      VmdbIndex_Drop(&db->allocator, index, hash, inserted);
      RbTree_Remove(&tree, inserted);
      return VMDB_E_MEMORY;
    }
  }
  // Called with the lock still held, and only for a node that is really new and complete.
  VmdbConnSeamSchemaDeclared(db, path);
  return VMDB_S_OK;
}

}  // namespace

VmdbResult VmdbDb_DeclareNode(VmdbDb *db, const char *path, const VmdbSchemaNodeInfo *info,
                              int mustExist) {
  // The final slash is required because VmdbSchemaKey ends each key with one; a node stored
  // without it would never be found.
  if (path == nullptr || info == nullptr || path[0] != '/' || !EndsWithSlash(path) ||
      strlen(path) > VMDB_PATH_MAX) {
    return VMDB_E_INVALID_ARG;
  }
  VmdbDb_Lock(db);
  VmdbResult rc = DeclareLocked(db, path, info, mustExist);
  VmdbDb_Unlock(db);
  return rc;
}

// Despite the name, an equal node that exists already is no failure: the result is then
// VMDB_S_FALSE.
VmdbResult VmdbDb_DeclareNew(VmdbDb *db, const char *path, const VmdbSchemaNodeInfo *info) {
  return VmdbDb_DeclareNode(db, path, info, 0);
}

// Verifies without creating: VMDB_E_NOT_FOUND when the path is undeclared, VMDB_E_SCHEMA_MISMATCH
// when its contents differ.
VmdbResult VmdbDb_DeclareExisting(VmdbDb *db, const char *path, const VmdbSchemaNodeInfo *info) {
  return VmdbDb_DeclareNode(db, path, info, 1);
}

// Declares below destination a copy of each node found under source, where source itself is taken
// relative to destination. The lock is released between nodes, so the copy is not one atomic step,
// and a failure leaves the nodes declared so far in place. Repeating a finished copy succeeds.
VmdbResult VmdbDb_CopySchema(VmdbDb *db, const char *destination, const char *source) {
  char root[VMDB_PATH_BUF_SIZE], dest[VMDB_PATH_BUF_SIZE];
  const char *d = VmdbPathJoin("/", destination, dest);
  const char *r = d != nullptr ? VmdbPathJoin(d, source, root) : nullptr;
  if (r == nullptr) return VMDB_E_INVALID_PATH;

  // The keys first: new nodes may land inside the range being walked.
  std::vector<std::string> keys;
  VmdbDb_Lock(db);
  {
    RbTree tree = VmdbDbSchemaTree(db);
    size_t len = strlen(r);
    for (RbTreeNode *n = RbTree_LowerBound(&tree, r); n != nullptr; n = RbTree_Next(&tree, n)) {
      const char *key = RbTree_Key(&tree, n);
      // Relies on keys with a common prefix standing next to each other in the tree; the first
      // foreign key ends the range.
      if (strncmp(key, r, len) != 0) break;
      keys.emplace_back(key);
    }
  }
  VmdbDb_Unlock(db);

  for (const std::string &key : keys) {
    char rel[VMDB_PATH_BUF_SIZE], path[VMDB_PATH_BUF_SIZE], link[VMDB_PATH_BUF_SIZE];
    char srcRoot[VMDB_PATH_BUF_SIZE], copyRoot[VMDB_PATH_BUF_SIZE];
    const char *relPath = VmdbPathMakeRelative(key.c_str(), r, rel);
    const char *p = relPath != nullptr ? VmdbPathJoin(d, relPath, path) : nullptr;
    if (p == nullptr) return VMDB_E_INVALID_PATH;

    VmdbSchemaNodeInfo stored{};
    VmdbResult rc = VmdbDb_GetSchemaInfo(db, key.c_str(), &stored);
    if (rc != VMDB_S_OK) {
      VmdbDb_FreeSchemaInfo(db, &stored);
      return rc;
    }
    // A shallow copy: the strings still belong to stored, which may therefore be freed only after
    // the declaration, and info is never freed.
    VmdbSchemaNodeInfo info = stored;
    info.linkTarget = nullptr;
    if (stored.type == VMDB_TYPE_XREF && stored.linkTarget != nullptr) {
      // The stored target is relative to the original node. Made absolute here and relative to the
      // new path again in DeclareLocked, it keeps pointing at the same place after the copy.
      info.linkTarget = const_cast<char *>(VmdbPathJoin(key.c_str(), stored.linkTarget, link));
    }
    // Both roots are recorded relative to the new node, so each copied node can find its source
    // root and its copy root from its own path.
    info.copySourceRoot = const_cast<char *>(VmdbPathMakeRelativeKeepLeaf(r, p, srcRoot));
    info.copyRoot = const_cast<char *>(VmdbPathMakeRelativeKeepLeaf(d, p, copyRoot));
    if ((stored.type == VMDB_TYPE_XREF && info.linkTarget == nullptr) ||
        info.copySourceRoot == nullptr || info.copyRoot == nullptr) {
      rc = VMDB_E_INVALID_PATH;
    } else {
      rc = VmdbDb_DeclareNew(db, p, &info);
    }
    VmdbDb_FreeSchemaInfo(db, &stored);
    // VMDB_S_FALSE passes, so nodes that were already copied do not stop the loop.
    if (rc < 0) return rc;
  }
  return VMDB_S_OK;
}

// Replaces the protection of each node whose key begins with path, the whole range under one lock.
// A path that matches nothing still returns VMDB_S_OK.
VmdbResult VmdbDb_SetProtection(VmdbDb *db, const char *path, int protection) {
  char buf[VMDB_PATH_BUF_SIZE];
  const char *prefix = VmdbPathJoin("/", path, buf);
  if (prefix == nullptr) return VMDB_E_INVALID_PATH;
  size_t len = strlen(prefix);
  VmdbDb_Lock(db);
  RbTree tree = VmdbDbSchemaTree(db);
  for (RbTreeNode *n = RbTree_LowerBound(&tree, prefix); n != nullptr; n = RbTree_Next(&tree, n)) {
    if (strncmp(RbTree_Key(&tree, n), prefix, len) != 0) break;
    NodeAt(db, n->value)->protection = protection;
  }
  VmdbDb_Unlock(db);
  return VMDB_S_OK;
}

// Copies the node out under the lock, so the result stays valid when the schema changes later. The
// copy belongs to the caller and goes back through VmdbDb_FreeSchemaInfo with the same database,
// whose allocator made it.
VmdbResult VmdbDb_GetSchemaInfo(VmdbDb *db, const char *path, VmdbSchemaNodeInfo *info) {
  // Cleared first, so that info holds no stray pointers when the lookup fails.
  memset(info, 0, sizeof *info);
  VmdbDb_Lock(db);
  VmdbSchemaNode *node = nullptr;
  VmdbResult rc = VmdbDbFindSchemaNode(db, path, &node);
  if (rc == VMDB_S_OK && VmdbSchemaInfoCopyOut(&db->allocator, node, info) != 0) {
    VmdbSchemaInfoFree(&db->allocator, info);
    rc = VMDB_E_MEMORY;
  }
  VmdbDb_Unlock(db);
  return rc;
}

void VmdbDb_FreeSchemaInfo(VmdbDb *db, VmdbSchemaNodeInfo *info) {
  VmdbSchemaInfoFree(&db->allocator, info);
}

bool VmdbDb_IsDeclared(VmdbDb *db, const char *path) {
  VmdbDb_Lock(db);
  VmdbSchemaNode *node = nullptr;
  bool declared = VmdbDbFindSchemaNode(db, path, &node) == VMDB_S_OK;
  VmdbDb_Unlock(db);
  return declared;
}

VmdbResult VmdbDb_CheckProtection(VmdbDb *db, const char *path, int bits) {
  VmdbDb_Lock(db);
  VmdbSchemaNode *node = nullptr;
  VmdbResult rc = VmdbDbFindSchemaNode(db, path, &node);
  // One common bit is enough: with protection 1 a request for bits 3 passes, and a request for 0
  // is always denied.
  if (rc == VMDB_S_OK && (node->protection & bits) == 0) rc = VMDB_E_PERMISSION_DENIED;
  VmdbDb_Unlock(db);
  return rc;
}
