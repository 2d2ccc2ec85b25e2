// A subscriber receiving whatever a publisher sends once a mount of /f/ at
// /m/ stands: the input goes to the live connection in pieces, with the
// Poll loop running between them. Nothing outside the mount may change.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../tests/support/wire_codec.h"
#include "runtime/poll.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbcnx.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

void Drain(int fd) {
  char buf[65536];
  struct pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, 0) > 0 && read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = false;
  if (!started) {
    signal(SIGPIPE, SIG_IGN);  // the harness writes on after the peer closed
    Poll_Setup(0);
    started = true;
  }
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
  VmdbPipeStreams *s = VmdbPipeStreams_New(static_cast<uintptr_t>(sv[0]), 0);
  s->ops.retain(s);
  VmdbPollOps *ops = VmdbPollOps_New(POLL_CS_MAIN_AND_NESTED);
  char node[VMDB_PATH_BUF_SIZE];
  Check(VmdbCnx_Connect(db, VMDB_CNX_SUBSCRIBER, s, ops, node) == 0);
  s->ops.release(s);
  ops->release(ops);
  VmdbCnx *cnx = VmdbCnx_Find(db, node);
  Check(cnx != nullptr);
  // ... and to the subscription.
  answer = wire::Msg().T("PUBLISH").NL().NL().Bytes();
  Check(write(sv[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()));
  Check(VmdbCnxMount(cnx, VmdbCnxPathTree{{"/m/", "/f/"}}) == 0);
  Drain(sv[1]);

  size_t off = 0;
  while (off < size) {
    size_t piece = std::min<size_t>(1 + (off * 13) % 512, size - off);
    if (write(sv[1], data + off, piece) < 0) break;
    off += piece;
    for (int i = 0; i < 3; ++i) Poll_Run(false, nullptr, 0, 0);
    Drain(sv[1]);
  }
  char buf[64];
  Check(Vmdb_Get(ctx, "/keep", buf, sizeof buf) >= 0 && strcmp(buf, "kept") == 0);
  close(sv[1]);
  for (int i = 0; i < 5; ++i) Poll_Run(false, nullptr, 0, 0);
  VmdbCtx_Free(ctx);
  VmdbDb_Release(db);
  return 0;
}
