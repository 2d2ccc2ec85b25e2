// The one place where the engine calls into the connection layer: releasing
// connections at teardown, a connection's role and flags, remote commits,
// mount lookups, schema news for publishers and a connection's identity.
// Called by the engine under the database lock (except the remote commit);
// the connection layer (vmdbcnx) is the body, and tests may install a double
// through VmdbConnSeam_Install. The seam never owns a connection.
#pragma once

#include <cstdint>

#include "vmdb/vmdbint.h"

// The table behind the seam's functions. A null entry behaves as the
// no-connection body.
struct VmdbConnSeamOps {
  // Disconnects the connection once and drops the database's reference to
  // it; must remove its node from the database's connection tree.
  void (*releaseAtTeardown)(VmdbDb *db, VmdbCnx *cnx);
  bool (*isPublisher)(const VmdbCnx *cnx);
  bool (*isClosed)(const VmdbCnx *cnx);
  bool (*ignoresUnknownPaths)(const VmdbCnx *cnx);
  void (*retain)(VmdbCnx *cnx);
  void (*release)(VmdbDb *db, VmdbCnx *cnx);
  // Sends a commit under a mount to the peer and waits for its answer.
  VmdbResult (*commitRemote)(VmdbCnx *cnx, VmdbDb *db, const char *mountPath,
                             VmdbStatement *list, VmdbOffset committingState);
  // 0 and the node path of the connection whose mount covers the path, or 1
  // with an empty buffer.
  VmdbResult (*getMountCnxPath)(VmdbDb *db, const char *path, char *buf);
  // A schema node was declared: a publisher adds it to the schema it still
  // has to send when its peer subscribed at or above it.
  void (*schemaDeclared)(VmdbDb *db, VmdbCnx *cnx, const char *schemaPath);
  // The connection's user identity (a string owned by the connection) or null.
  const char *(*getUser)(const VmdbCnx *cnx);
  // Replaces the user identity of the connection and of its context.
  VmdbResult (*setUser)(VmdbDb *db, VmdbCnx *cnx, const char *user);
  // The connection's name for debug lines (owned by the connection) or null.
  const char *(*getName)(const VmdbCnx *cnx);
};

// Installs a table (null: the connection layer's); returns the previous one.
const VmdbConnSeamOps *VmdbConnSeam_Install(const VmdbConnSeamOps *ops);

void VmdbConnSeamReleaseAtTeardown(VmdbDb *db, VmdbCnx *cnx);
bool VmdbConnSeamIsPublisher(const VmdbCnx *cnx);
bool VmdbConnSeamIsClosed(const VmdbCnx *cnx);
bool VmdbConnSeamIgnoresUnknownPaths(const VmdbCnx *cnx);
void VmdbConnSeamRetain(VmdbCnx *cnx);
void VmdbConnSeamRelease(VmdbDb *db, VmdbCnx *cnx);
VmdbResult VmdbConnSeamCommitRemote(VmdbCnx *cnx, VmdbDb *db, const char *mountPath,
                                    VmdbStatement *list, VmdbOffset committingState);
VmdbResult VmdbConnSeamGetMountCnxPath(VmdbDb *db, const char *path, char *buf);
// Tells every connection of the database's connection tree (lock held).
void VmdbConnSeamSchemaDeclared(VmdbDb *db, const char *schemaPath);
const char *VmdbConnSeamGetUser(const VmdbCnx *cnx);
VmdbResult VmdbConnSeamSetUser(VmdbDb *db, VmdbCnx *cnx, const char *user);
const char *VmdbConnSeamGetName(const VmdbCnx *cnx);
