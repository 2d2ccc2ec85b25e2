/*
 * Makes an id of 16 hexadecimal digits from one or two texts and builds the database paths of a
 * virtual machine and of the host from it. Both path functions end in VmdbVmCfgHashToBuffer; a
 * configuration file is first brought to its canonical path, so that two spellings that share that
 * path get one id.
 */
#include "vmcfg/vmdbvmcfgid.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "misc/sha1.h"
#include "misc/util.h"
#include "runtime/log.h"

namespace {

void FeedText(Sha1Context *ctx, const char *text) {
  if (text != nullptr) Sha1_Feed(ctx, text, static_cast<uint32_t>(strlen(text)));
}

}  // namespace

void VmdbVmCfgHashToBuffer(const char *first, const char *second,
                           char buffer[VMDBVMCFG_HASH_BUF_SIZE]) {
  Sha1Context ctx;
  uint8_t digest[SHA1_HASH_LEN];
  Sha1_Start(&ctx);
  // The texts run on without a separator or a length, so "ab" with "c" gives the same id as "a"
  // with "bc".
  FeedText(&ctx, first);
  FeedText(&ctx, second);
  Sha1_Finish(digest, &ctx);
  // The first eight digest bytes, least significant first.
  uint64_t id = 0;
  // Digest bytes 01 02 03 04 05 06 07 08 give "0807060504030201": the loop starts at byte 7, so
  // byte 0 ends lowest.
  for (int i = 7; i >= 0; --i) id = (id << 8) | digest[i];
  memset(buffer, 0, VMDBVMCFG_HASH_BUF_SIZE);
  snprintf(buffer, VMDBVMCFG_HASH_BUF_SIZE, "%.16" PRIx64, id);
}

char *VmdbVmCfg_HashStrings(const char *first, const char *second) {
  char buf[VMDBVMCFG_HASH_BUF_SIZE];
  VmdbVmCfgHashToBuffer(first, second, buf);
  return strdup(buf);
}

char *VmdbVmCfg_HashConfigFile(const char *path, const char *second) {
  if (path == nullptr) return nullptr;
  char *canonical = Util_CanonicalPath(path);
  if (canonical == nullptr) {
    Log_Warn("VmdbVmCfg_HashConfigFile: using input path in place of canonical path\n");
    return VmdbVmCfg_HashStrings(path, second);
  }
  char *id = VmdbVmCfg_HashStrings(canonical, second);
  free(canonical);
  return id;
}

VmdbResult VmdbVmCfg_VmPath(const char *path, const char *second, char *buffer) {
  if (path == nullptr) return VMDB_E_INVALID_ARG;
  char *id = VmdbVmCfg_HashConfigFile(path, second);
  if (id == nullptr) return VMDB_E_MEMORY;
  snprintf(buffer, VMDB_PATH_MAX + 1, "/vm/#%s/", id);
  free(id);
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfg_HostPath(const char *hostUuid, char *buffer) {
  char id[VMDBVMCFG_HASH_BUF_SIZE];
  VmdbVmCfgHashToBuffer(hostUuid, nullptr, id);
  snprintf(buffer, VMDB_PATH_MAX + 1, "/host2/#%s/", id);
  return VMDB_S_OK;
}
