/*
 * Turns a set of a command's op into a database search and writes the results back under the same
 * element. Init clones a context, hooks the update callback to it and claims the enabled flag; the
 * callback then passes set statements one by one to the serving function. Two contexts take part:
 * the server's own reads the inputs and writes outputs and status in one transaction, while a
 * short-lived one with the asker's identity searches and reads values. On an error that
 * transaction is aborted and a second one records the code. Relative paths depend on each
 * context's current path, so the order of the path changes matters.
 */
#include "vmdb/vmdbinfocmd.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "runtime/log.h"
#include "vmdb/vmdbctx.h"
#include "vmdb/vmdbquery.h"

struct VmdbInfoCmd {
  VmdbCtx *ctx = nullptr;
};

namespace {

constexpr const char *kCmdEnabled = "/db/info/cmdEnabled";
constexpr const char *kOpPattern = "/db/info/cmd/##/op/";

// Runs the query of the command element; 1 on success, else a negative code.
VmdbResult VmdbInfoCmdQuery(VmdbCtx *ctx, const char *element) {
  VmdbCmdAuthInfo auth = {nullptr, nullptr};
  VmdbResult ret = Vmdb_GetCmdAuthInfo(ctx, nullptr, element, &auth);
  free(auth.userValue);
  if (ret < 0) {
    free(auth.connectionUser);
    return ret;
  }
  // A command whose connection is gone has nobody to answer for.
  if (ret == VMDB_S_NOT_FOUND) return VMDB_E_NOT_FOUND;
  // The query runs as the connection's user, none included, and reads
  // with a peer's rights: what is never published stays unread.
  VmdbCtx *qctx = nullptr;
  ret = VmdbCtx_AllocEx(VmdbCtx_GetDb(ctx), 0, auth.connectionUser, &qctx);
  free(auth.connectionUser);
  if (ret < 0) return ret;
  VmdbCtxSetPeerReads(qctx, true);

  VmdbQuery *query = nullptr;
  char *filter = nullptr;
  std::string text;
  char searchPath[VMDB_PATH_BUF_SIZE] = "";
  ret = Vmdb_SetCurrentPath(ctx, element);
  // Relative to the element just set. The in/ and out/ paths below resolve under op/query from
  // here on.
  if (ret >= 0) ret = Vmdb_SetCurrentPath(ctx, "op/query");
  if (ret >= 0) ret = Vmdb_Get(ctx, "in/searchPath", searchPath, sizeof searchPath);
  if (ret >= 0) ret = Vmdb_GetAlloc(ctx, nullptr, "in/filter", &filter);
  if (ret >= 0) {
    try {
      // With search path /a/#/ and no filter this gives "SELECT FROM $/a/#/ WHERE $/ = $/", whose
      // condition compares a path with itself and so excludes nothing.
      text = std::string("SELECT FROM $") + searchPath + " WHERE " +
             (filter != nullptr ? filter : "$/ = $/");
    } catch (const std::bad_alloc &) {
      ret = VMDB_E_MEMORY;
    }
  }
  if (ret >= 0) {
    query = VmdbQuery_New();
    if (query == nullptr) ret = VMDB_E_MEMORY;
  }
  if (ret >= 0 && VmdbQuery_Parse(query, text.c_str(), nullptr) != 0) ret = VMDB_E_FAIL;
  if (ret >= 0) ret = VmdbQuery_Exec(query, qctx, nullptr);

  // The outputs are the same query's work: each match and each value read
  // for it counts against what the search left of the budget.
  int visits = VmdbQuery_Visits(query);
  // Counts first, then compares: with the search one visit short of the limit, the next charge
  // passes and the one after it fails the command.
  auto charge = [&visits]() {
    return ++visits <= VMDB_QUERY_MAX_VISITS ? VMDB_S_OK : VMDB_E_TIMEOUT;
  };
  char match[VMDB_PATH_BUF_SIZE];
  // Matches are numbered from 1 in hexadecimal, so the tenth is written under out/match/#a.
  for (uint64_t n = 1; ret >= 0 && VmdbQuery_NextMatch(query, match) == 0; n++) {
    ret = charge();
    if (ret < 0) break;
    char path[VMDB_PATH_BUF_SIZE];
    if (snprintf(path, sizeof path, "out/match/#%" PRIx64 "/path", n) >= VMDB_PATH_BUF_SIZE) {
      ret = VMDB_E_INVALID_PATH;
      break;
    }
    ret = Vmdb_Set(ctx, path, match);
    // Tuple paths are read relative to the match, with the asker's context and not the server's.
    if (ret >= 0) ret = Vmdb_SetCurrentPath(qctx, match);
    // Both the cursor and the result of Vmdb_ChildNext: the bare # starts the walk, and each child
    // found is where the next step continues.
    char child[VMDB_PATH_BUF_SIZE] = "in/tuplePath/#";
    while (ret >= 0) {
      VmdbResult next = Vmdb_ChildNext(ctx, child, child);
      // A negative code fails the command; another code that is not VMDB_S_OK just ends the list.
      if (next < 0) ret = next;
      if (next != VMDB_S_OK) break;
      char tuplePath[VMDB_PATH_BUF_SIZE];
      char leaf[VMDB_PATH_BUF_SIZE];
      char *value = nullptr;
      ret = charge();
      if (ret >= 0) ret = Vmdb_Get(ctx, child, tuplePath, sizeof tuplePath);
      if (ret >= 0) ret = Vmdb_GetAlloc(qctx, nullptr, tuplePath, &value);
      if (ret >= 0) ret = VmdbPath_Leaf(child, leaf);
      // The output keeps the index of its request: the value for in/tuplePath/#3 at the first
      // match goes to out/match/#1/tupleValue/#3.
      if (ret >= 0 && snprintf(path, sizeof path, "out/match/#%" PRIx64 "/tupleValue/%s", n,
                               leaf) >= VMDB_PATH_BUF_SIZE) {
        ret = VMDB_E_INVALID_PATH;
      }
      // A null value writes no output, yet its read has been charged.
      if (ret >= 0) ret = value != nullptr ? Vmdb_Set(ctx, path, value) : VMDB_S_OK;
      free(value);
    }
  }
  if (ret >= 0) ret = 1;
  free(filter);
  VmdbQuery_Free(query);
  VmdbCtx_Free(qctx);
  return ret;
}

// Marks the element failed with code in a fresh transaction.
VmdbResult MarkFailed(VmdbCtx *ctx, const char *element, VmdbResult code) {
  VmdbResult ret = Vmdb_TxBegin(ctx);
  if (ret >= 0) ret = Vmdb_SetCurrentPath(ctx, element);
  if (ret >= 0) ret = Vmdb_Set(ctx, "status", "error");
  if (ret >= 0) ret = Vmdb_SetInt(ctx, "status/error/errCode", code);
  if (ret >= 0) return Vmdb_TxEnd(ctx, 1);
  // The caller gets the error of the step that failed, not the result of the abort.
  Vmdb_TxEnd(ctx, 0);
  return ret;
}

void VmdbInfoCmdServe(VmdbCtx *ctx, const VmdbStatement *s) {
  char element[VMDB_PATH_BUF_SIZE];
  if (s->path == nullptr || VmdbPath_Join(s->path, "..", element) < 0) {
    Log_Printf("VmdbInfoCmd: command %s dropped: no element path\n",
               s->path != nullptr ? s->path : "(none)");
    return;
  }
  VmdbResult ret = Vmdb_TxBegin(ctx);
  if (ret < 0) {
    Log_Printf("VmdbInfoCmd: command %s not served: %d\n", element, ret);
    return;
  }
  // A null value or an op other than "query" takes the same failure path as a failed query, so the
  // console still gets a status.
  VmdbResult code =
      s->value != nullptr && strcmp(s->value, "query") == 0 ? VmdbInfoCmdQuery(ctx, element)
                                                             : VMDB_E_INVALID_ARG;
  // The query left the current path at op/query; without this step the status would land there.
  if (code >= 0) code = Vmdb_SetCurrentPath(ctx, element);
  if (code >= 0) code = Vmdb_Set(ctx, "status", "done");
  if (code >= 0) {
    // A failed commit also lands in code, so it is reported like a failed query.
    code = Vmdb_TxEnd(ctx, 1);
  } else {
    Vmdb_TxEnd(ctx, 0);
  }
  if (code < 0) {
    // The outputs went with the aborted transaction; only the status goes.
    VmdbResult marked = MarkFailed(ctx, element, code);
    if (marked < 0) {
      Log_Printf("VmdbInfoCmd: command %s failed (%d), status not written (%d)\n", element, code,
                 marked);
    }
  }
  Vmdb_LocalArrayUnset(ctx, element, 0);
  // The context serves the next command too, so it must not stay inside the element just dropped.
  Vmdb_SetCurrentPath(ctx, "/");
}

void VmdbInfoCmdUpdateCb(void *clientData, void *, VmdbStatement *updates) {
  auto *server = static_cast<VmdbInfoCmd *>(clientData);
  for (const VmdbStatement *s = updates; s != nullptr; s = s->next) {
    if (s->op != VMDB_OP_SET) continue;
    VmdbInfoCmdServe(server->ctx, s);
  }
}

}  // namespace

VmdbResult VmdbInfoCmd_Init(VmdbCtx *ctx, VmdbPollOps *pollOps, VmdbInfoCmd **out) {
  auto *server = new (std::nothrow) VmdbInfoCmd;
  if (server == nullptr) return VMDB_E_MEMORY;
  VmdbResult ret = VmdbCtx_Clone(ctx, VMDB_CLONE_USER, &server->ctx);
  if (ret < 0) {
    delete server;
    return ret;
  }
  VmdbCtx *c = server->ctx;
  ret = Vmdb_SetPollOps(c, pollOps);
  if (ret >= 0) ret = Vmdb_SetCtxOption(c, VMDB_CTXOPT_UPDATE_CB, reinterpret_cast<uintptr_t>(VmdbInfoCmdUpdateCb));
  if (ret >= 0) ret = Vmdb_SetCtxOption(c, VMDB_CTXOPT_CLIENT_DATA, reinterpret_cast<uintptr_t>(server));
  // Registered before the flag is set, so a console that sees the flag finds the callback in
  // place.
  if (ret >= 0) ret = Vmdb_RegisterCallback(c, kOpPattern, VMDB_CB_KEEP_CHANGES, nullptr);
  if (ret >= 0) ret = Vmdb_TxBegin(c);
  if (ret >= 0) {
    uint8_t enabled = 0;
    ret = Vmdb_GetBool(c, kCmdEnabled, &enabled);
    // The flag is tested and set in one transaction: a server already announced shows here, one
    // that gets in between shows as stale data at the commit.
    if (ret >= 0 && enabled) ret = VMDB_E_EXISTS;
    if (ret >= 0) ret = Vmdb_SetBool(c, kCmdEnabled, 1);
    if (ret >= 0) {
      ret = Vmdb_TxEnd(c, 1);
      // Another server announced itself meanwhile.
      if (ret == VMDB_E_STALE_DATA) ret = VMDB_E_EXISTS;
    } else {
      Vmdb_TxEnd(c, 0);
    }
  }
  // Failures after the clone end here, with *out left untouched.
  if (ret < 0) {
    VmdbCtx_Free(c);
    delete server;
    return ret;
  }
  *out = server;
  return 0;
}

void VmdbInfoCmd_Free(VmdbInfoCmd *server) {
  if (server == nullptr) return;
  // The context goes first, because its client data points at the server.
  VmdbCtx_Free(server->ctx);
  delete server;
}
