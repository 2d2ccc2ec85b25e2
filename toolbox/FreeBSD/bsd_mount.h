// BsdMount: the one call the FreeBSD partition list makes to the system, the
// mount-information call in its no-wait mode, and the fields it reads. On
// FreeBSD the names map 1:1 onto getmntinfo and struct statfs; elsewhere a
// stand-in reads an mtab-format table (/proc/self/mounts, or a fixture) so
// that the FreeBSD form builds and is tested here.
// Callers: nativeBSD only.
// Never: ask a file system for fresh statistics (no-wait mode only).
#pragma once

#ifdef __FreeBSD__

#include <sys/param.h>
#include <sys/mount.h>
#include <sys/ucred.h>

using BsdStatfs = struct statfs;
constexpr int BSD_MNT_NOWAIT = MNT_NOWAIT;
constexpr unsigned long BSD_MNT_RDONLY = MNT_RDONLY;
constexpr unsigned long BSD_MNT_LOCAL = MNT_LOCAL;

inline int Bsd_GetMntInfo(BsdStatfs **list, int mode) { return getmntinfo(list, mode); }

#else

#include <cstdint>

// The fields of FreeBSD's statfs that the partition list reads, with its
// field names and sizes.
struct BsdStatfs {
  uint64_t f_flags;
  char f_fstypename[16];
  char f_mntfromname[1024];
  char f_mntonname[1024];
};
constexpr int BSD_MNT_NOWAIT = 2;
constexpr unsigned long BSD_MNT_RDONLY = 0x1;
constexpr unsigned long BSD_MNT_LOCAL = 0x1000;

// The mounted file systems into storage owned by the call (valid until the
// next call); the count, or 0 when the table cannot be read. An entry is
// read-only when its options hold "ro", and local unless its type is a
// network one (nfs, nfs4, smbfs, cifs).
int Bsd_GetMntInfo(BsdStatfs **list, int mode);

// Internal seam: the table the stand-in reads ("/proc/self/mounts");
// nullptr restores it.
void BsdMountSetTable(const char *path);

#endif
