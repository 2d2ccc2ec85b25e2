/*
 * Turns declared schema nodes into text and compares that text with golden files. A listing first
 * gathers the keys below a path, then reads each node's declaration in a separate lookup and
 * prints one line for it. The comparison reports only the first difference, or rewrites the golden
 * file when the environment asks for it. A last helper commits a value as if a publishing peer had
 * sent it, using a connection double for the length of the call.
 */
#include "support/vmdb_schema_listing.h"

#include <cstdlib>
#include <sstream>
#include <vector>

#include "support/tempdir.h"
#include "support/vmdb_conn_double.h"
#include "vmdb/vmdbint.h"
#include "vmdb/vmdbtx.h"

namespace {

// The type number is the index into the names, so their order must follow the VMDB_TYPE values. A
// number outside 0 to 7 gives "?".
const char *TypeName(int type) {
  static const char *const kNames[] = {"none", "string", "int",   "bool",
                                       "enum", "xref",   "oneof", "binary"};
  return type >= 0 && type < 8 ? kNames[type] : "?";
}

int CollectKey(void *data, const char *, const char *key, uintptr_t) {
  static_cast<std::vector<std::string> *>(data)->emplace_back(key);
  return 0;
}

std::vector<std::string> Keys(VmdbDb *db, const char *path) {
  std::vector<std::string> keys;
  VmdbDbForEachBelow(db, path, 1, CollectKey, &keys);
  return keys;
}

// Cuts the path at the last "/support/", so ".../tests/support/x.cpp" gives ".../tests". This
// needs the compiler to be given a path with a directory before support.
std::string SourceTestsDir() {
  std::string file = __FILE__;  // .../tests/support/vmdb_schema_listing.cpp
  return file.substr(0, file.rfind("/support/"));
}

}  // namespace

std::string VmdbSchemaListing_Node(VmdbDb *db, const char *path) {
  VmdbSchemaNodeInfo info{};
  VmdbResult rc = VmdbDb_GetSchemaInfo(db, path, &info);
  // Any nonzero code counts as an error here, positive ones included. The info is freed on this
  // path too.
  if (rc != 0) {
    VmdbDb_FreeSchemaInfo(db, &info);
    return "<err " + std::to_string(rc) + ">";
  }
  // Optional parts appear only when present: an enum of red and green with default green reads
  // enum {red,green} ="green", followed by p and the protection number.
  std::string text = TypeName(info.type);
  if (info.type == VMDB_TYPE_ENUM) {
    text += " {";
    for (int i = 0; i < info.enumCount; ++i) {
      text += (i ? "," : "") + std::string(info.enumValues[i]);
    }
    text += "}";
  }
  if (info.linkTarget != nullptr) text += std::string(" -> ") + info.linkTarget;
  if (info.defaultValue != nullptr) text += std::string(" =\"") + info.defaultValue + "\"";
  text += " p" + std::to_string(info.protection);
  if (info.copySourceRoot != nullptr) text += std::string(" copy of ") + info.copySourceRoot;
  VmdbDb_FreeSchemaInfo(db, &info);
  return text;
}

std::string VmdbSchemaListing_Below(VmdbDb *db, const char *path) {
  std::string out;
  for (const std::string &key : Keys(db, path)) {
    out += key + " " + VmdbSchemaListing_Node(db, key.c_str()) + "\n";
  }
  return out;
}

int VmdbSchemaListing_Count(VmdbDb *db, const char *path) {
  return static_cast<int>(Keys(db, path).size());
}

std::string VmdbSchemaListing_CompareGolden(const std::string &text, const std::string &golden) {
  std::string file = SourceTestsDir() + "/" + golden;
  if (getenv("PELLOR_UPDATE_GOLDEN") != nullptr) {
    return WriteFileBytes(file, text) ? "" : "cannot write " + file;
  }
  if (!PathExists(file)) return "no golden file " + file;
  std::string want = ReadFileBytes(file);
  // The whole texts are compared first; the line loop below only locates a difference already
  // known to exist.
  if (want == text) return "";
  std::istringstream a(want), b(text);
  std::string la, lb;
  int line = 0;
  while (true) {
    ++line;
    bool ha = static_cast<bool>(std::getline(a, la));
    bool hb = static_cast<bool>(std::getline(b, lb));
    if (!ha && !hb) break;
    if (!ha || !hb || la != lb) {
      return golden + ":" + std::to_string(line) + ": want \"" + (ha ? la : "<end>") +
             "\", got \"" + (hb ? lb : "<end>") + "\"";
    }
  }
  // Reached when the lines agree but the bytes do not, as with a missing final newline, which
  // getline does not show.
  return "files differ";
}

VmdbResult VmdbSchemaListing_PeerSet(VmdbDb *db, const char *path, const char *value) {
  VmdbAllocator alloc = db->allocator;
  uint64_t version = 0;
  {
    // The new statement must be newer than the stored value: a tuple at version 5 gets 6, and a
    // path without a tuple gets 1.
    RbTree tuples = VmdbDbTupleTree(db);
    RbTreeNode *n = RbTree_Find(&tuples, path);
    if (n != nullptr) version = VmdbDbPtr<VmdbTuple>(db, n->value)->version;
  }
  VmdbStatement *s = VmdbStatementNew(&alloc, VMDB_OP_SET, path, value, version + 1);
  // Must be installed before the commit, because the engine's questions about pub have to reach
  // the fake's fields.
  VmdbConnDouble cnxDouble;
  FakeVmdbCnx pub;
  pub.publisher = true;
  VmdbResult rc = VmdbDb_Commit(db, s, nullptr, AsVmdbCnx(&pub));
  VmdbStatementFree(&alloc, s);
  return rc;
}
