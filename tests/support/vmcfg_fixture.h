// A database for tests of the configuration mapping: a schema the test
// declares, a working context whose current path is the value tree's root,
// and a watcher context whose callback on that root records every change
// committed below it, so that a test can tell "nothing was written".
#pragma once

#include <string>
#include <vector>

#include "support/vmdb_fixture.h"
#include "vmdb/vmdb.h"

// The value at path as ctx reads it ("<unset>" when unset without
// default, "<err N>" on error).
std::string VmCfgDb_Read(VmdbCtx *ctx, const std::string &path);

class VmCfgDb {
 public:
  typedef VmdbResult (*DeclareFn)(VmdbDb *db);
  VmCfgDb(DeclareFn declare, const std::string &root);
  ~VmCfgDb();
  VmCfgDb(const VmCfgDb &) = delete;
  VmCfgDb &operator=(const VmCfgDb &) = delete;

  // The changes committed below the root since the last call (delivers
  // pending updates first).
  std::vector<VmdbChange> Changes();
  // Value below the root ("<unset>" when unset without default,
  // "<err N>" on error).
  std::string Get(const std::string &rel);
  // Sets below the root; the result of Vmdb_Set.
  VmdbResult Set(const std::string &rel, const char *value);
  // The working context's current path.
  std::string CurrentPath();

  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;
  VmdbCtx *watcher = nullptr;
  VmdbRecorder rec;
  std::string root;
  VmdbResult setupResult = 0;
};
