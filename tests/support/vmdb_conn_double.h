// A stand-in for the connection layer behind the engine's connection seam:
// fake connections that tests enter into a database's connection and mount
// trees, and record what the engine asks of them (teardown, retains, remote
// commits, schema news, identity). One double installed at a time.
#pragma once

#include <string>
#include <vector>

#include "vmdb/vmdbconnseam.h"

struct FakeVmdbCnx {
  std::string node;  // "/db/connection/#<id>/", its key in the connection tree
  bool publisher = false;
  bool ignoresUnknown = false;
  bool closed = false;
  bool stubborn = false;  // stays in the connection tree at teardown
  std::string user;
  bool hasUser = false;
  int teardowns = 0;
  int retained = 0;
  VmdbResult remoteAnswer = 0;
  std::string remoteMount;
  std::vector<std::string> remotePaths;
  std::vector<std::string> schemaNews;
};

inline VmdbCnx *AsVmdbCnx(FakeVmdbCnx *fake) { return reinterpret_cast<VmdbCnx *>(fake); }

class VmdbConnDouble {
 public:
  VmdbConnDouble();  // installs itself
  ~VmdbConnDouble();  // restores the previous table
  VmdbConnDouble(const VmdbConnDouble &) = delete;
  VmdbConnDouble &operator=(const VmdbConnDouble &) = delete;

  // Enters the connection under its node path; false when out of memory.
  static bool Add(VmdbDb *db, FakeVmdbCnx *cnx);
  // Makes the connection serve the subtree at path.
  static bool Mount(VmdbDb *db, const char *path, FakeVmdbCnx *cnx);
  // Removes every mount (before the database goes).
  static void ClearMounts(VmdbDb *db);

  // Fake connections in teardown order.
  std::vector<FakeVmdbCnx *> teardownOrder;

 private:
  VmdbConnSeamOps ops_{};
  const VmdbConnSeamOps *previous_ = nullptr;
};
