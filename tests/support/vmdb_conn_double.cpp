/*
 * Answers the engine's connection questions from plain fields of fake connections and notes its
 * requests in the same fakes. Each table function casts the VmdbCnx pointer straight back to a
 * FakeVmdbCnx, so no real connection may reach it while the double is installed. Tests enter fakes
 * by address into the database's connection and mount trees under the database lock, and a fake
 * has to outlive its entries. The constructor installs the table and the destructor puts the
 * replaced one back.
 */
#include "support/vmdb_conn_double.h"

#include <cstring>

namespace {

// The table's functions get no context argument, so teardown order reaches the installed double
// through this pointer.
VmdbConnDouble *gDouble = nullptr;

FakeVmdbCnx *Fake(const VmdbCnx *cnx) {
  return reinterpret_cast<FakeVmdbCnx *>(const_cast<VmdbCnx *>(cnx));
}

// A stubborn fake is counted and listed but keeps its tree entry, so the caller faces a connection
// that did not leave.
void ReleaseAtTeardown(VmdbDb *db, VmdbCnx *cnx) {
  FakeVmdbCnx *f = Fake(cnx);
  f->teardowns++;
  if (gDouble != nullptr) gDouble->teardownOrder.push_back(f);
  if (f->stubborn) return;
  RbTree tree = VmdbDbCnxTree(db);
  RbTree_Remove(&tree, RbTree_Find(&tree, f->node.c_str()));
}

VmdbResult CommitRemote(VmdbCnx *cnx, VmdbDb *, const char *mount, VmdbStatement *list,
                        VmdbOffset) {
  FakeVmdbCnx *f = Fake(cnx);
  f->remoteMount = mount;
  for (VmdbStatement *s = list; s != nullptr; s = s->next) f->remotePaths.push_back(s->path);
  return f->remoteAnswer;
}

// An uncovered path leaves buf empty and gives VMDB_S_FALSE. Otherwise buf must have room for the
// node path and its zero byte.
VmdbResult GetMountCnxPath(VmdbDb *db, const char *path, char *buf) {
  VmdbXrefTree mounts = VmdbDbMountTree(db);
  RbTreeNode *n = VmdbXrefTree_FindCovering(&mounts, path);
  buf[0] = '\0';
  if (n == nullptr) return VMDB_S_FALSE;
  const std::string &node = Fake(VmdbDbPtr<VmdbCnx>(db, n->value))->node;
  memcpy(buf, node.c_str(), node.size() + 1);
  return VMDB_S_OK;
}

VmdbResult SetUser(VmdbDb *, VmdbCnx *cnx, const char *user) {
  FakeVmdbCnx *f = Fake(cnx);
  // Keeps "no user" apart from an empty name, since both leave the string empty.
  f->hasUser = user != nullptr;
  f->user = user != nullptr ? user : "";
  return VMDB_S_OK;
}

}  // namespace

VmdbConnDouble::VmdbConnDouble() {
  ops_.releaseAtTeardown = ReleaseAtTeardown;
  ops_.isPublisher = [](const VmdbCnx *c) { return Fake(c)->publisher; };
  ops_.isClosed = [](const VmdbCnx *c) { return Fake(c)->closed; };
  ops_.ignoresUnknownPaths = [](const VmdbCnx *c) { return Fake(c)->ignoresUnknown; };
  ops_.retain = [](VmdbCnx *c) { Fake(c)->retained++; };
  ops_.release = [](VmdbDb *, VmdbCnx *c) { Fake(c)->retained--; };
  ops_.commitRemote = CommitRemote;
  ops_.getMountCnxPath = GetMountCnxPath;
  ops_.schemaDeclared = [](VmdbDb *, VmdbCnx *c, const char *path) {
    Fake(c)->schemaNews.push_back(path);
  };
  ops_.getUser = [](const VmdbCnx *c) -> const char * {
    return Fake(c)->hasUser ? Fake(c)->user.c_str() : nullptr;
  };
  ops_.setUser = SetUser;
  ops_.getName = [](const VmdbCnx *c) -> const char * { return Fake(c)->node.c_str(); };
  previous_ = VmdbConnSeam_Install(&ops_);
  gDouble = this;
}

VmdbConnDouble::~VmdbConnDouble() {
  VmdbConnSeam_Install(previous_);
  gDouble = nullptr;
}

bool VmdbConnDouble::Add(VmdbDb *db, FakeVmdbCnx *cnx) {
  VmdbDb_Lock(db);
  RbTree tree = VmdbDbCnxTree(db);
  bool ok = RbTree_Insert(&tree, cnx->node.c_str(), reinterpret_cast<uintptr_t>(cnx)) != nullptr;
  VmdbDb_Unlock(db);
  return ok;
}

bool VmdbConnDouble::Mount(VmdbDb *db, const char *path, FakeVmdbCnx *cnx) {
  VmdbDb_Lock(db);
  VmdbXrefTree mounts = VmdbDbMountTree(db);
  bool ok = VmdbXrefTree_Insert(&mounts, path, reinterpret_cast<uintptr_t>(cnx)) != nullptr;
  VmdbDb_Unlock(db);
  return ok;
}

void VmdbConnDouble::ClearMounts(VmdbDb *db) {
  VmdbDb_Lock(db);
  VmdbXrefTree mounts = VmdbDbMountTree(db);
  VmdbXrefTree_Clear(&mounts);
  VmdbDb_Unlock(db);
}
