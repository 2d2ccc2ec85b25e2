// A subscriber receiving whatever a publisher sends once a mount of /f/ at
// /m/ stands: the input goes to the live connection one message at a time,
// in pieces, with the Poll loop running between them. Nothing outside the
// mount may change; a message without a change list or an END changes no
// value; a message that is one change list is taken whole or not at all: a
// refused one leaves every value as it was, an accepted one reads back. The
// hash indexes hold exactly the keys of their trees after every message.
#include <cstdint>
#include <cstring>
#include <string>

#include "vmdbcnx_fuzz_link.h"

using namespace cnxfuzz;

namespace {

// A publisher's relative path under the mount: it must stay below it.
bool Resolve(const std::string &arg, const std::string &rel, std::string *path) {
  if (arg != "/f/") return false;  // the one mount, by its publisher path
  if (!rel.empty() && rel[0] == '/') return false;
  for (size_t i = 0; i < rel.size();) {
    size_t slash = rel.find('/', i);
    std::string part = rel.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
    if (part == "..") return false;
    if (slash == std::string::npos) break;
    i = slash + 1;
  }
  char out[VMDB_PATH_BUF_SIZE];
  if (rel.size() > VMDB_PATH_MAX || VmdbPathJoin("/m/", rel.c_str(), out) == nullptr) return false;
  *path = out;
  return true;
}

}  // namespace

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
  Check(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0, "socketpair");
  // The publisher's answer to the version, in advance.
  std::string answer = wire::Msg().T("VERSION").NL().Rec({"1", "2"}).NL().T("STATUS").T("0")
                           .NL().NL().Bytes();
  Check(write(sv[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()), "write");
  char node[VMDB_PATH_BUF_SIZE];
  Connect(db, VMDB_CNX_SUBSCRIBER, sv[0], node);
  VmdbCnx *cnx = VmdbCnx_Find(db, node);
  Check(cnx != nullptr, "connection");
  // ... and to the subscription.
  answer = wire::Msg().T("PUBLISH").NL().NL().Bytes();
  Check(write(sv[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()), "write");
  Check(VmdbCnxMount(cnx, VmdbCnxPathTree{{"/m/", "/f/"}}) == 0, "mount");
  Drain(sv[1]);

  for (const std::string &message : Messages(data, size)) {
    Values before = AllValues(db);
    Feed(db, node, sv[0], sv[1], message, 13, nullptr);
    Values after = AllValues(db);
    Check(VmdbDbIndexDisagreement(db) == nullptr, "an index disagrees with its tree");
    Check(after.count("/keep/") == 1 && after["/keep/"] == before["/keep/"], "outside the mount");
    if (HasToken(message, "END")) continue;
    if (!HasToken(message, "TUPLES")) {
      Check(after == before, "a message without changes changed the database");
      continue;
    }
    std::string arg;
    std::vector<Change> changes;
    if (message.back() == '\0' && OneTuplesSection(message, &arg, &changes, Resolve)) {
      Check(after == before || ReadsBack(db, changes, after), "a change list taken in part");
    }
  }
  char buf[64];
  Check(Vmdb_Get(ctx, "/keep", buf, sizeof buf) >= 0 && strcmp(buf, "kept") == 0, "kept");
  close(sv[1]);
  for (int i = 0; i < 5; ++i) Poll_Run(false, nullptr, 0, 0);
  VmdbCtx_Free(ctx);
  VmdbDb_Release(db);
  Settle();
  return 0;
}
