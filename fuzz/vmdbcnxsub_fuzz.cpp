// A subscriber receiving whatever a publisher sends once a mount of /f/ at
// /m/ stands: the input goes to the live connection in pieces, with the
// Poll loop running between them. Nothing outside the mount may change.
#include <cstdint>
#include <cstring>
#include <string>

#include "../tests/support/wire_codec.h"
#include "vmdbcnx_fuzz_link.h"

using namespace cnxfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  SetUpOnce();
  VmdbDb *db = nullptr;
  if (VmdbDb_AllocOnHeap(&db) < 0) return 0;
  VmdbSchemaNodeInfo info{};
  info.protection = VMDB_PROT_ALL;
  info.type = VMDB_TYPE_STRING;
  VmdbDb_DeclareNew(db, "/keep/", &info);
  VmdbCtx *ctx = nullptr;
  VmdbCtx_AllocNoUser(db, &ctx);
  Vmdb_Set(ctx, "/keep", "kept");
  int sv[2];
  Check(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
  // The publisher's answer to the version, in advance.
  std::string answer = wire::Msg().T("VERSION").NL().Rec({"1", "2"}).NL().T("STATUS").T("0")
                           .NL().NL().Bytes();
  Check(write(sv[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()));
  char node[VMDB_PATH_BUF_SIZE];
  Connect(db, VMDB_CNX_SUBSCRIBER, sv[0], node);
  VmdbCnx *cnx = VmdbCnx_Find(db, node);
  Check(cnx != nullptr);
  // ... and to the subscription.
  answer = wire::Msg().T("PUBLISH").NL().NL().Bytes();
  Check(write(sv[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()));
  Check(VmdbCnxMount(cnx, VmdbCnxPathTree{{"/m/", "/f/"}}) == 0);
  Drain(sv[1]);

  Feed(sv[1], data, size, 13);
  char buf[64];
  Check(Vmdb_Get(ctx, "/keep", buf, sizeof buf) >= 0 && strcmp(buf, "kept") == 0);
  close(sv[1]);
  for (int i = 0; i < 5; ++i) Poll_Run(false, nullptr, 0, 0);
  VmdbCtx_Free(ctx);
  VmdbDb_Release(db);
  return 0;
}
