// A publisher receiving whatever a console sends: the input goes to a live
// connection over a socketpair one message at a time, in pieces, the Poll
// loop running between them. The process must survive and answer or skip;
// data the input cannot reach by its protection stays; a message whose
// change lists were all refused (no STATUS 0) leaves every value as it was
// (versions included), and an accepted change list reads back. The hash
// indexes hold exactly the keys of their trees after every message.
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

// A console's relative path in this database: its private indexes carry
// the connection's prefix. The section's path is taken as it is.
bool Resolve(const std::string &prefix, const std::string &arg, const std::string &rel,
             std::string *path) {
  std::string mapped;
  for (size_t i = 0; i < rel.size(); ++i) {
    bool start = i == 0 || rel[i - 1] == '/';
    if (start && rel.compare(i, 2, "##") == 0) {
      mapped += "##" + prefix;
      ++i;
      continue;
    }
    mapped += rel[i];
  }
  char out[VMDB_PATH_BUF_SIZE];
  if (arg.empty() || arg[0] != '/' || arg.size() > VMDB_PATH_MAX || mapped.size() > VMDB_PATH_MAX) {
    return false;
  }
  if (VmdbPathJoin(arg.c_str(), mapped.c_str(), out) == nullptr) return false;
  *path = out;
  return true;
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
  Check(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0, "socketpair");
  char node[VMDB_PATH_BUF_SIZE];
  Connect(db, VMDB_CNX_PUBLISHER, sv[0], node);
  // The connection's prefix: its index and an underscore.
  std::string prefix = std::string(node).substr(std::string(node).rfind('#') + 1);
  prefix.back() = '_';

  for (const std::string &message : Messages(data, size)) {
    Values before = AllValues(db);
    wire::Decoder answers;
    Feed(db, node, sv[0], sv[1], message, 7, &answers);
    std::vector<int> statuses = Statuses(&answers);
    Values after = AllValues(db);
    Check(VmdbDbIndexDisagreement(db) == nullptr, "an index disagrees with its tree");
    bool accepted = false;
    for (int s : statuses) accepted = accepted || s >= 0;
    if (!HasToken(message, "TUPLES") || !accepted) {
      Check(after == before, "a refused change left the database changed");
      continue;
    }
    std::string arg;
    std::vector<Change> changes;
    auto resolve = [&](const std::string &a, const std::string &rel, std::string *path) {
      return Resolve(prefix, a, rel, path);
    };
    if (statuses.size() == 1 && statuses[0] == 0 && message.back() == '\0' &&
        OneTuplesSection(message, &arg, &changes, resolve)) {
      Check(ReadsBack(db, changes, after), "an accepted change does not read back");
    }
  }
  for (int i = 0; i < 5; ++i) Poll_Run(false, nullptr, 0, 0);
  Drain(sv[1]);
  char buf[64];
  Check(Vmdb_Get(ctx, "/f/keep", buf, sizeof buf) >= 0 && strcmp(buf, "kept") == 0, "kept");
  Check(Vmdb_Get(ctx, "/f/c/##9_1/op", buf, sizeof buf) >= 0 && strcmp(buf, "other's") == 0,
        "another connection's element");
  close(sv[1]);
  for (int i = 0; i < 20 && VmdbCnx_Find(db, node) != nullptr; ++i) Poll_Run(false, nullptr, 0, 0);
  VmdbCtx_Free(ctx);
  VmdbDb_Release(db);
  Settle();
  return 0;
}
