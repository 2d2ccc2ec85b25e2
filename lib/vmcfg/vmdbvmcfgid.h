// The ids that name a virtual machine's element /vm/#<VmId>/ and the host's
// element /host2/#<HostId>/: 16 lower-case hexadecimal digits made from a
// SHA-1 digest, and the two path formatters built on them. Called by the
// bridge when it parses its database arguments and lists the host server's
// virtual machines. Pure computation but for the canonical path of a
// configuration file; it never touches a database.
#pragma once

#include "vmdb/vmdb.h"

// Size of the buffer VmdbVmCfgHashToBuffer fills.
constexpr int VMDBVMCFG_HASH_BUF_SIZE = 32;

// The id of first followed directly by second (either may be null, which
// adds nothing), as a new malloc'ed text the caller frees; null only when
// the copy cannot be allocated.
char *VmdbVmCfg_HashStrings(const char *first, const char *second);
// The same id in buffer, which is cleared first.
void VmdbVmCfgHashToBuffer(const char *first, const char *second,
                           char buffer[VMDBVMCFG_HASH_BUF_SIZE]);
// The id of a configuration file: its canonical path (or the path as given,
// logged, when that cannot be formed) followed by second. Null for a null
// path or when no memory is left. The caller frees the result.
char *VmdbVmCfg_HashConfigFile(const char *path, const char *second);
// "/vm/#<id>/" of the configuration file into buffer (VMDB_PATH_BUF_SIZE
// bytes): -6 without a path, -7 when no id could be made, else 0.
VmdbResult VmdbVmCfg_VmPath(const char *path, const char *second, char *buffer);
// "/host2/#<id>/" of the host UUID into buffer (VMDB_PATH_BUF_SIZE bytes).
VmdbResult VmdbVmCfg_HostPath(const char *hostUuid, char *buffer);
