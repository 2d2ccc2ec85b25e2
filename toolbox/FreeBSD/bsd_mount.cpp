/*
 * Builds a FreeBSD-style mount list on other systems by reading the table afresh on each call. The
 * entries sit in one static vector that the next call clears, so callers must not free the list or
 * share it between threads.
 */
#include "bsd_mount.h"

#ifndef __FreeBSD__

#include <cstdio>
#include <cstring>
#include <mntent.h>
#include <string>
#include <vector>

namespace {

constexpr const char *kDefaultTable = "/proc/self/mounts";
std::string gTable = kDefaultTable;
std::vector<BsdStatfs> gEntries;

const char *const kNetworkTypes[] = {"nfs", "nfs4", "smbfs", "cifs"};

// Text too long for the field is cut: a 16-byte field keeps 15 characters and the terminating
// zero.
void BsdCopy(char *field, size_t size, const char *text) {
  snprintf(field, size, "%s", text);
}

}  // namespace

void BsdMountSetTable(const char *path) { gTable = path != nullptr ? path : kDefaultTable; }

int Bsd_GetMntInfo(BsdStatfs **list, int /*mode*/) {
  gEntries.clear();
  FILE *table = setmntent(gTable.c_str(), "r");
  if (table == nullptr) return 0;
  while (struct mntent *entry = getmntent(table)) {
    BsdStatfs fs{};
    if (hasmntopt(entry, "ro") != nullptr) fs.f_flags |= BSD_MNT_RDONLY;
    bool network = false;
    for (const char *type : kNetworkTypes) network = network || strcmp(entry->mnt_type, type) == 0;
    if (!network) fs.f_flags |= BSD_MNT_LOCAL;
    // getmntent may reuse its buffer for the next entry, so the texts are copied out here.
    BsdCopy(fs.f_fstypename, sizeof fs.f_fstypename, entry->mnt_type);
    BsdCopy(fs.f_mntfromname, sizeof fs.f_mntfromname, entry->mnt_fsname);
    BsdCopy(fs.f_mntonname, sizeof fs.f_mntonname, entry->mnt_dir);
    gEntries.push_back(fs);
  }
  endmntent(table);
  *list = gEntries.data();
  return static_cast<int>(gEntries.size());
}

#endif
