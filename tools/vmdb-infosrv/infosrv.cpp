// vmdb-infosrv: the info command server's side on a descriptor. It makes a
// database with a small /vm/# array (three elements with a power state and
// a name), starts the info command server, publishes the database on one
// descriptor (--fd N, or a socketpair it makes with --spawn PROGRAM ARGS,
// the child getting "--fd N" after its arguments) to a console whose
// connection carries the user "console", and serves until the connection
// ends. Exit status 0 when it ended, 1 on a set-up failure.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/peerspawn.h"
#include "runtime/poll.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbcnx.h"
#include "vmdb/vmdbinfocmd.h"
#include "vmdb/vmdbpipestreams.h"

namespace {

const char kHelp[] =
    "usage: vmdb-infosrv (--fd N | --spawn PROGRAM ARGS...)\n"
    "Publishes a small database (/vm/# with three elements, each a power\n"
    "state and a name) with the info command server, to a console whose\n"
    "connection carries the user \"console\"; serves until it ends.\n"
    "  --fd N            publish on descriptor N (inherited, open)\n"
    "  --spawn PROG ARGS run PROG on the far end of a new socketpair; it gets\n"
    "                    \"--fd N\" after ARGS (the rest of the line)\n"
    "  --help            this text\n"
    "Exit status: 0 when the connection ended, 1 on a usage or set-up error.\n";

int Usage(const std::string &why) {
  fprintf(stderr, "vmdb-infosrv: %s\n%s", why.c_str(), kHelp);
  return 1;
}

bool Declare(VmdbDb *db, const char *path, int type, int protection) {
  VmdbSchemaNodeInfo info{};
  info.protection = protection;
  info.type = type;
  return VmdbDb_DeclareNew(db, path, &info) >= 0;
}

}  // namespace

int main(int argc, char **argv) {
  PeerArgs args;
  std::string why;
  if (!PeerArgs_Parse(argc, argv, false, &args, &why)) return Usage(why);
  if (args.help) {
    fputs(kHelp, stdout);
    return 0;
  }
  int fd = args.fd;
  pid_t child = -1;
  if (!args.spawn.empty()) {
    fd = PeerSpawn_Start(args.spawn, PeerSpawnFd::kAppended, &child, &why);
    if (fd < 0) {
      fprintf(stderr, "vmdb-infosrv: %s\n", why.c_str());
      return 1;
    }
  }
  if (fd < 0) return Usage("needs --fd N or --spawn PROGRAM");

  Poll_Setup(0);
  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;
  if (VmdbDb_AllocOnHeap(&db) < 0 || VmdbCtx_AllocNoUser(db, &ctx) < 0) return 1;
  bool ok = Declare(db, "/vm/", VMDB_TYPE_NONE, VMDB_PROT_GET) &&
            Declare(db, "/vm/#/", VMDB_TYPE_NONE, VMDB_PROT_GET) &&
            Declare(db, "/vm/#/power/", VMDB_TYPE_STRING, VMDB_PROT_GET) &&
            Declare(db, "/vm/#/name/", VMDB_TYPE_STRING, VMDB_PROT_GET);
  if (!ok) return 1;
  Vmdb_TxBegin(ctx);
  Vmdb_Set(ctx, "/vm/#1/power", "on");
  Vmdb_Set(ctx, "/vm/#1/name", "one");
  Vmdb_Set(ctx, "/vm/#2/power", "off");
  Vmdb_Set(ctx, "/vm/#2/name", "two");
  Vmdb_Set(ctx, "/vm/#3/power", "on");
  if (Vmdb_TxEnd(ctx, 1) < 0) return 1;

  VmdbPollOps *ops = VmdbPollOps_New(POLL_CS_MAIN_AND_NESTED);
  VmdbInfoCmd *server = nullptr;
  if (VmdbInfoCmd_Init(ctx, ops, &server) < 0) return 1;

  char node[VMDB_PATH_BUF_SIZE] = "";
  VmdbPipeStreams *stream = VmdbPipeStreams_New(static_cast<uintptr_t>(fd), 0);
  if (stream == nullptr) return 1;
  stream->ops.retain(stream);
  VmdbResult rc = VmdbCnx_ConnectAsUser(db, VMDB_CNX_PUBLISHER, stream, ops, "console", node);
  stream->ops.release(stream);
  if (rc < 0) {
    fprintf(stderr, "vmdb-infosrv: connect failed (%d)\n", rc);
    return 1;
  }
  while (VmdbCnx_Find(db, node) != nullptr) Poll_Run(false, nullptr, 0, 20000);

  VmdbInfoCmd_Free(server);
  ops->release(ops);
  VmdbCtx_Free(ctx);
  VmdbDb_Release(db);
  Poll_Exit();
  if (child > 0) {
    int ws = 0;
    waitpid(child, &ws, 0);
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 1;
  }
  return 0;
}
