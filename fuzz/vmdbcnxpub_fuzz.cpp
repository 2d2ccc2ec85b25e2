// A publisher receiving whatever a console sends: the input goes to a live
// connection over a socketpair in pieces, the Poll loop runs between them.
// The process must survive, answer or skip, and keep data the input could
// not reach by its protection.
#include <cstdint>
#include <cstring>

#include "vmdbcnx_fuzz_link.h"

namespace {

using namespace cnxfuzz;

void Declare(VmdbDb *db, const char *path, int protection, int type, const char *def = nullptr) {
  VmdbSchemaNodeInfo info{};
  info.protection = protection;
  info.type = type;
  info.defaultValue = const_cast<char *>(def);
  VmdbDb_DeclareNew(db, path, &info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  SetUpOnce();
  VmdbDb *db = nullptr;
  if (VmdbDb_AllocOnHeap(&db) < 0) return 0;
  Declare(db, "/f/", VMDB_PROT_GET, VMDB_TYPE_NONE);
  Declare(db, "/f/keep/", VMDB_PROT_GET, VMDB_TYPE_STRING);
  Declare(db, "/f/w/", VMDB_PROT_ALL, VMDB_TYPE_STRING);
  Declare(db, "/f/n/", VMDB_PROT_ALL, VMDB_TYPE_INT, "0");
  Declare(db, "/f/a/", VMDB_PROT_ALL, VMDB_TYPE_NONE);
  Declare(db, "/f/a/#/", VMDB_PROT_ALL, VMDB_TYPE_NONE);
  Declare(db, "/f/a/#/v/", VMDB_PROT_ALL, VMDB_TYPE_STRING);
  Declare(db, "/f/c/", VMDB_PROT_ALL, VMDB_TYPE_NONE);
  Declare(db, "/f/c/##/", VMDB_PROT_ALL, VMDB_TYPE_NONE);
  Declare(db, "/f/c/##/op/", VMDB_PROT_ALL, VMDB_TYPE_STRING);
  VmdbCtx *ctx = nullptr;
  VmdbCtx_AllocNoUser(db, &ctx);
  Vmdb_Set(ctx, "/f/keep", "kept");
  Vmdb_Set(ctx, "/f/c/##9_1/op", "other's");
  int sv[2];
  Check(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
  char node[VMDB_PATH_BUF_SIZE];
  Connect(db, VMDB_CNX_PUBLISHER, sv[0], node);

  Feed(sv[1], data, size, 7);
  for (int i = 0; i < 5; ++i) Poll_Run(false, nullptr, 0, 0);
  Drain(sv[1]);
  char buf[64];
  Check(Vmdb_Get(ctx, "/f/keep", buf, sizeof buf) >= 0 && strcmp(buf, "kept") == 0);
  Check(Vmdb_Get(ctx, "/f/c/##9_1/op", buf, sizeof buf) >= 0 && strcmp(buf, "other's") == 0);
  close(sv[1]);
  for (int i = 0; i < 20 && VmdbCnx_Find(db, node) != nullptr; ++i) Poll_Run(false, nullptr, 0, 0);
  VmdbCtx_Free(ctx);
  VmdbDb_Release(db);
  return 0;
}
