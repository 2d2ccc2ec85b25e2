/*
 * Passes the engine's calls about connections on through one table of function pointers, so that a
 * test can put its own table in the way. Each forwarder checks the table and the entry it needs,
 * and without them gives a fixed answer: false, a null string, an error code or no action. The
 * table pointer is shared by the whole process and read with no lock, so it must be swapped while
 * no other thread is inside one of these calls.
 */
#include "vmdb/vmdbconnseam.h"

// The connection layer's table (vmdbcnx.cpp).
extern const VmdbConnSeamOps kVmdbCnxSeamOps;

namespace {

const VmdbConnSeamOps *gOps = &kVmdbCnxSeamOps;

}  // namespace

// The returned table can be passed in again to restore it. Only the pointer is kept, so an
// installed table must live until it is replaced.
const VmdbConnSeamOps *VmdbConnSeam_Install(const VmdbConnSeamOps *ops) {
  const VmdbConnSeamOps *old = gOps;
  gOps = ops != nullptr ? ops : &kVmdbCnxSeamOps;
  return old;
}

void VmdbConnSeamReleaseAtTeardown(VmdbDb *db, VmdbCnx *cnx) {
  if (gOps != nullptr && gOps->releaseAtTeardown != nullptr) gOps->releaseAtTeardown(db, cnx);
}

bool VmdbConnSeamIsPublisher(const VmdbCnx *cnx) {
  return gOps != nullptr && gOps->isPublisher != nullptr && gOps->isPublisher(cnx);
}

bool VmdbConnSeamIsClosed(const VmdbCnx *cnx) {
  return gOps != nullptr && gOps->isClosed != nullptr && gOps->isClosed(cnx);
}

bool VmdbConnSeamIgnoresUnknownPaths(const VmdbCnx *cnx) {
  return gOps != nullptr && gOps->ignoresUnknownPaths != nullptr && gOps->ignoresUnknownPaths(cnx);
}

void VmdbConnSeamRetain(VmdbCnx *cnx) {
  if (gOps != nullptr && gOps->retain != nullptr) gOps->retain(cnx);
}

void VmdbConnSeamRelease(VmdbDb *db, VmdbCnx *cnx) {
  if (gOps != nullptr && gOps->release != nullptr) gOps->release(db, cnx);
}

VmdbResult VmdbConnSeamCommitRemote(VmdbCnx *cnx, VmdbDb *db, const char *mountPath,
                                    VmdbStatement *list, VmdbOffset committingState) {
  if (gOps != nullptr && gOps->commitRemote != nullptr) {
    return gOps->commitRemote(cnx, db, mountPath, list, committingState);
  }
  // Without a connection layer no peer can take the commit.
  return VMDB_E_PIPE;
}

VmdbResult VmdbConnSeamGetMountCnxPath(VmdbDb *db, const char *path, char *buf) {
  if (gOps != nullptr && gOps->getMountCnxPath != nullptr) {
    return gOps->getMountCnxPath(db, path, buf);
  }
  // Terminates the caller's buffer, so that reading it after this result gives an empty path and
  // not leftover bytes.
  buf[0] = '\0';
  return VMDB_S_FALSE;
}

// The role is tested here, so the table's entry sees publishers only. The walk steps on from the
// current node after each call, so the entry must not remove that node from the tree.
void VmdbConnSeamSchemaDeclared(VmdbDb *db, const char *schemaPath) {
  if (gOps == nullptr || gOps->schemaDeclared == nullptr) return;
  RbTree tree = VmdbDbCnxTree(db);
  for (RbTreeNode *n = RbTree_First(&tree); n != nullptr; n = RbTree_Next(&tree, n)) {
    auto *cnx = VmdbDbPtr<VmdbCnx>(db, n->value);
    if (VmdbConnSeamIsPublisher(cnx)) gOps->schemaDeclared(db, cnx, schemaPath);
  }
}

const char *VmdbConnSeamGetUser(const VmdbCnx *cnx) {
  if (gOps != nullptr && gOps->getUser != nullptr) return gOps->getUser(cnx);
  return nullptr;
}

VmdbResult VmdbConnSeamSetUser(VmdbDb *db, VmdbCnx *cnx, const char *user) {
  if (gOps != nullptr && gOps->setUser != nullptr) return gOps->setUser(db, cnx, user);
  return VMDB_E_NOT_FOUND;
}

const char *VmdbConnSeamGetName(const VmdbCnx *cnx) {
  if (gOps != nullptr && gOps->getName != nullptr) return gOps->getName(cnx);
  return nullptr;
}
