/*
 * Runs the commands the console writes into the database and reports how they ended. Registration
 * fills a map of maps, from command array to operation name to handler, with one watch per array;
 * TesselCmdDispatch looks a written operation up there, runs its handler as a busy operation on a
 * cloned context and writes the final status. A handler that depends on the peer calls
 * TesselAwaitCmdCompletion, which keeps dispatching messages until a TesselCmdAnswer ends the
 * wait. The map must exist before the first registration, and the single shared wait record allows
 * one wait at a time.
 */
#include "tessel/cmd.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "ipc/orkfer.h"
#include "misc/fatal.h"
#include "runtime/log.h"
#include "tessel/busy.h"
#include "tessel/clock.h"
#include "tessel/db.h"
#include "tessel/peer.h"
#include "vmdb/rbtree.h"

// Fatal texts name this file by its fixed number, as the product's support
// tables know it.
#undef SOURCE_FILE_ID
#define SOURCE_FILE_ID 4426

namespace {

// Every command array's one watch: changes kept, held while a busy
// operation holds the main context.
constexpr int kHeld = VMDB_CB_KEEP_CHANGES | VMDB_CB_NOT_WHILE_HOLDING;

// The map from command array ("<element>cmd/", absolute) to its operation
// map (operation name to TesselCmdHandler); none before the set-up.
RbTree *gMap = nullptr;

// The command map holds one operation map per command array.
void FreeOpMap(uintptr_t value) { RbTree_Destroy(reinterpret_cast<RbTree *>(value)); }

// The command wait: the command whose completion message is awaited (none
// outside the wait) and the start of its window.
struct CmdWait {
  std::optional<std::string> pendingCmdPath;
  int64_t waitStartUs = 0;  // monotonic
};
CmdWait gWait;

int64_t NowMs() { return TesselClock_NowUs() / 1000; }

// The three paths a registration derives from the absolute operation path.
struct OpPaths {
  char op[VMDB_PATH_BUF_SIZE];
  char name[VMDB_PATH_BUF_SIZE];
  char watch[VMDB_PATH_BUF_SIZE];
  char array[VMDB_PATH_BUF_SIZE];
};

// For /vm/#1/cmd/##/op/start this gives the name start, the watch on /vm/#1/cmd/##/op/ and the
// array /vm/#1/cmd/. TesselCmdDispatch must reach the same array string from a written value's
// path, because that string is the map's key.
VmdbResult DeriveOpPaths(const char *relOpPath, OpPaths *p) {
  VmdbResult rc = Vmdb_ResolvePath(TesselCtxMain(), relOpPath, p->op);
  if (rc >= 0) rc = VmdbPath_Leaf(p->op, p->name);
  if (rc >= 0) rc = VmdbPath_Parent(p->op, p->watch);
  if (rc >= 0) rc = VmdbPath_Join(p->op, "../../../", p->array);
  return rc;
}

RbTree *OpMap(const char *array) {
  RbTreeNode *node = RbTree_Find(gMap, array);
  return node != nullptr ? reinterpret_cast<RbTree *>(node->value) : nullptr;
}

}  // namespace

VmdbResult TesselCmd_CreateMap() {
  ASSERT(gMap == nullptr);
  gMap = RbTree_Create();
  if (gMap == nullptr) return VMDB_E_MEMORY;
  // The map owns its operation maps: removing an array's node or destroying the map frees them, so
  // no caller frees one that was inserted.
  RbTree_SetValueFree(gMap, FreeOpMap);
  return VMDB_S_OK;
}

void TesselCmd_FreeMap() {
  if (gMap != nullptr) RbTree_Destroy(gMap);
  gMap = nullptr;
}

VmdbResult TesselCmd_Register(const char *relOpPath, TesselCmdHandler handler) {
  OpPaths p;
  VmdbResult rc = gMap != nullptr ? DeriveOpPaths(relOpPath, &p) : VMDB_E_MEMORY;
  RbTreeNode *arrayNode = nullptr, *entry = nullptr;
  RbTree *ops = nullptr;
  if (rc >= 0) {
    arrayNode = RbTree_Find(gMap, p.array);
    if (arrayNode == nullptr) {
      ops = RbTree_Create();
      if (ops != nullptr) arrayNode = RbTree_Insert(gMap, p.array, reinterpret_cast<uintptr_t>(ops));
      if (arrayNode == nullptr) {
        if (ops != nullptr) RbTree_Destroy(ops);
        rc = VMDB_E_MEMORY;
      }
    } else {
      ops = reinterpret_cast<RbTree *>(arrayNode->value);
    }
  }
  if (rc >= 0) {
    entry = RbTree_Insert(ops, p.name, reinterpret_cast<uintptr_t>(handler));
    if (entry == nullptr) rc = VMDB_E_MEMORY;
  }
  // Only the array's first operation registers the watch; later ones are reached through the same
  // watch and the map.
  if (rc >= 0 && RbTree_Count(ops) == 1) {
    rc = Vmdb_RegisterCallback(TesselCtxMain(), p.watch, kHeld,
                               reinterpret_cast<void *>(TesselCmdDispatch));
  }
  if (rc < 0) {
    Log_Printf("TesselCmd_Register: failed %s\n", Vmdb_ErrorText(rc));
    // Undoes just this registration: its entry goes, and the array's node only when no other
    // operation is left in it.
    if (entry != nullptr) RbTree_Remove(ops, entry);
    if (arrayNode != nullptr && RbTree_Count(ops) == 0) RbTree_Remove(gMap, arrayNode);
  }
  return rc;
}

VmdbResult TesselCmd_Unregister(const char *relOpPath) {
  OpPaths p;
  VmdbResult rc = gMap != nullptr ? DeriveOpPaths(relOpPath, &p) : VMDB_E_MEMORY;
  if (rc < 0) {
    Log_Printf("TesselCmd_Unregister: failed %s\n", Vmdb_ErrorText(rc));
    return rc;
  }
  RbTreeNode *arrayNode = RbTree_Find(gMap, p.array);
  RbTree *ops = arrayNode != nullptr ? reinterpret_cast<RbTree *>(arrayNode->value) : nullptr;
  RbTreeNode *entry = ops != nullptr ? RbTree_Find(ops, p.name) : nullptr;
  if (entry == nullptr) return VMDB_S_FALSE;
  RbTree_Remove(ops, entry);
  if (RbTree_Count(ops) == 0) {
    // ops is freed along with the array's node, so it must not be used after the removal. Should
    // unregistering the watch fail, dispatch finds no such array and ignores its changes.
    RbTree_Remove(gMap, arrayNode);
    rc = Vmdb_UnregisterCallback(TesselCtxMain(), p.watch,
                                 reinterpret_cast<void *>(TesselCmdDispatch));
    if (rc < 0) Log_Printf("TesselCmd_Unregister: failed %s\n", Vmdb_ErrorText(rc));
  }
  return rc < 0 ? rc : VMDB_S_OK;
}

void TesselCmdDispatch(VmdbStatement *changes) {
  for (VmdbStatement *s = changes; s != nullptr; s = s->next) {
    if (s->op != VMDB_OP_SET || s->value == nullptr || s->value[0] == '\0') continue;
    // The value is the console's: it names an operation, never a path.
    if (strchr(s->value, '/') != nullptr) continue;
    char opPath[VMDB_PATH_BUF_SIZE], array[VMDB_PATH_BUF_SIZE];
    if (VmdbPath_Join(s->path, s->value, opPath) < 0) continue;
    if (VmdbPath_Join(s->path, "../..", array) < 0) continue;
    RbTree *ops = gMap != nullptr ? OpMap(array) : nullptr;
    RbTreeNode *entry = ops != nullptr ? RbTree_Find(ops, s->value) : nullptr;
    if (entry == nullptr) continue;
    auto handler = reinterpret_cast<TesselCmdHandler>(entry->value);

    TesselOwnedCtx clone;
    int result = clone.CloneOf(TesselCtxMain());
    if (result >= 0) {
      if (Vmdb_SetCurrentPath(clone, opPath) < 0) NOT_IMPLEMENTED();
      TesselBeginBusyOp(TESSEL_BUSY_COMMAND, opPath);
      result = handler(clone, opPath);
      // The busy operation ends before the dispatcher writes a status, and with code 0 whatever
      // the handler returned; the handler's result is reported below.
      TesselEndBusyOp(opPath, 0, true);
    }
    clone.reset();
    if (result == 1) continue;
    if (result < 0) {
      Log_Printf("Cmd %s failed: %s\n", opPath, Vmdb_ErrorText(result));
      TesselCmdSetStatusError(TesselCtxMain(), opPath, result, true, "%s", Vmdb_ErrorText(result));
    } else {
      TesselCmdSetStatusDone(TesselCtxMain(), opPath, true);
    }
  }
}

// Works on the command's element, two levels above opPath, and restores the current path on every
// return. It commits or rolls back only a transaction it began; one opened by the caller stays
// open.
VmdbResult TesselCmdSetStatus(VmdbCtx *ctx, const char *opPath, int kind, int errorCode,
                              const char *errorText, int percentDone, bool remove) {
  int closed = Vmdb_TxIsClosed(ctx);
  if (closed < 0) NOT_IMPLEMENTED();
  bool ownTx = closed != 0;
  if (ownTx && Vmdb_TxBegin(ctx) < 0) NOT_IMPLEMENTED();
  char saved[VMDB_PATH_BUF_SIZE];
  if (Vmdb_GetCurrentPath(ctx, saved) < 0) NOT_IMPLEMENTED();

  char status[256] = "";
  VmdbResult rc = Vmdb_SetCurrentPath(ctx, opPath);
  if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, "../..");
  if (rc >= 0) {
    // A command already dropped from the local tree (a handler reported and
    // removed it) gets nothing more: a write would make it anew.
    char element[VMDB_PATH_BUF_SIZE];
    if (Vmdb_GetCurrentPath(ctx, element) >= 0 && Vmdb_TestExists(ctx, element) == VMDB_S_FALSE) {
      if (Vmdb_SetCurrentPath(ctx, saved) < 0) NOT_IMPLEMENTED();
      if (ownTx && Vmdb_TxEnd(ctx, 0) < 0) NOT_IMPLEMENTED();
      return VMDB_S_OK;
    }
    rc = Vmdb_Get(ctx, "status", status, sizeof status);
    if (rc < 0) {
      if (Vmdb_SetCurrentPath(ctx, saved) < 0) NOT_IMPLEMENTED();
      if (ownTx && Vmdb_TxEnd(ctx, 0) < 0) NOT_IMPLEMENTED();
      return rc;
    }
  }
  // Empty and inProgress may still be overwritten; done, error or any other text is final. A final
  // status blocks the write but not the removal further down, which is how a handler's own error
  // text survives the dispatcher's report.
  bool final = status[0] != '\0' && strcmp(status, "inProgress") != 0;
  if (rc >= 0 && !final) {
    switch (kind) {
      case TESSEL_CMD_STATUS_DONE:
        rc = Vmdb_Set(ctx, "status", "done");
        break;
      case TESSEL_CMD_STATUS_ERROR:
        rc = Vmdb_Set(ctx, "status", "error");
        if (rc >= 0) rc = Vmdb_SetInt(ctx, "status/error/errCode", errorCode);
        if (rc >= 0) rc = Vmdb_Set(ctx, "status/error/errMsg", errorText != nullptr ? errorText : "");
        break;
      case TESSEL_CMD_STATUS_PROGRESS:
        rc = Vmdb_Set(ctx, "status", "inProgress");
        if (rc >= 0) rc = Vmdb_SetInt(ctx, "status/inProgress/percentDone", percentDone);
        break;
      default:
        break;
    }
  }
  if (rc >= 0 && remove && (final || kind == TESSEL_CMD_STATUS_DONE || kind == TESSEL_CMD_STATUS_ERROR)) {
    rc = Vmdb_LocalArrayUnset(ctx, "", 0);
  }
  if (rc < 0) Log_Warn("TesselCmdSetStatus: failed. VMDB error = %d.\n", rc);
  if (Vmdb_SetCurrentPath(ctx, saved) < 0) NOT_IMPLEMENTED();
  // A failed commit is treated as fatal, as the status would be lost while rc reports success; a
  // failed rollback after an earlier error is tolerated.
  if (ownTx && Vmdb_TxEnd(ctx, rc >= 0 ? 1 : 0) < 0 && rc >= 0) NOT_IMPLEMENTED();
  return rc;
}

VmdbResult TesselCmdSetStatusDone(VmdbCtx *ctx, const char *opPath, bool remove) {
  return TesselCmdSetStatus(ctx, opPath, TESSEL_CMD_STATUS_DONE, 0, nullptr, 0, remove);
}

VmdbResult TesselCmdSetStatusError(VmdbCtx *ctx, const char *opPath, int errorCode, bool remove,
                                   const char *format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return TesselCmdSetStatus(ctx, opPath, TESSEL_CMD_STATUS_ERROR, errorCode, text, 0, remove);
}

VmdbResult TesselCmdSetStatusProgress(VmdbCtx *ctx, const char *opPath, int percentDone) {
  return TesselCmdSetStatus(ctx, opPath, TESSEL_CMD_STATUS_PROGRESS, 0, nullptr, percentDone,
                            false);
}

int TesselCmdNotImplemented(VmdbCtx *, const char *) { return VMDB_E_NOT_IMPLEMENTED; }

int TesselAwaitCmdCompletion(VmdbCtx *ctx, const char *opPath) {
  CmdWait &st = gWait;
  // One wait at a time: it runs inside the one busy command, and no other
  // command is dispatched from its nested passes.
  ASSERT(!st.pendingCmdPath);
  st.pendingCmdPath = opPath;
  st.waitStartUs = TesselClock_NowUs();
  bool completed = false;
  int result = VMDB_E_TIMEOUT;
  for (;;) {
    ORKfer_Dispatch(true);
    // Tested before the peer's loss and the time limit, so a completion that came in the same pass
    // still counts.
    if (!st.pendingCmdPath) {
      completed = true;
      break;
    }
    // The peer's last frames have run without the completion: none can come.
    if (TesselPeerLossReported()) {
      result = VMDB_E_NO_PEER;
      break;
    }
    // Started at 5,000,000 microseconds, the wait ends once the clock reads 45,000 milliseconds,
    // unless TesselRestartCmdWait has moved the start meanwhile.
    if (NowMs() - st.waitStartUs / 1000 >= TESSEL_CMD_WAIT_MS) break;
  }
  if (completed) {
    char status[256] = "";
    VmdbResult rc = Vmdb_Get(ctx, "../../status", status, sizeof status);
    // The cleared path only tells that an answer came; whether the command failed is read from its
    // element's status, where TesselCmdAnswer::Finish puts an error.
    result = rc < 0 ? rc : strcmp(status, "error") == 0 ? VMDB_E_FAIL : 0;
  }
  // Also clears a wait that timed out or lost its peer, so a late answer finds nothing awaited and
  // is ignored.
  st.pendingCmdPath.reset();
  return result;
}

void TesselRestartCmdWait() { gWait.waitStartUs = TesselClock_NowUs(); }

void TesselCmdCompleted(bool success) {
  TesselCmdAnswer answer;
  if (!answer.awaited()) return;
  // A context that could not be set up outranks the peer's verdict, so even a reported success
  // then ends in an error status.
  answer.Finish(answer.setup() < 0 ? answer.setup() : success ? 0 : VMDB_E_FAIL);
}

TesselCmdAnswer::TesselCmdAnswer() {
  CmdWait &st = gWait;
  awaited_ = st.pendingCmdPath && *st.pendingCmdPath == TesselBusyPath();
  if (!awaited_) return;
  path_ = *st.pendingCmdPath;
  setup_ = ctx_.Open();
  if (setup_ >= 0) setup_ = Vmdb_SetCurrentPath(ctx_, path_.c_str());
}

void TesselCmdAnswer::Finish(int code) {
  if (!awaited_ || code >= 0) return;
  const char *text = TesselBusyErrorTextOr(code);
  Log_Printf("Cmd %s failed: %s\n", path_.c_str(), text);
  // Falls back to the main context so that a failure to set up ctx_ can itself be reported. The
  // element is kept, because the waiting handler still has to read its status.
  TesselCmdSetStatusError(setup_ >= 0 ? ctx_ : TesselCtxMain(), path_.c_str(), code, false, "%s",
                          text);
}

// Clearing the pending path is what releases TesselAwaitCmdCompletion, so a handler must write its
// status while the frame is alive.
TesselCmdAnswer::~TesselCmdAnswer() {
  if (!awaited_) return;
  ctx_.reset();
  gWait.pendingCmdPath.reset();
}

// The pointer belongs to the wait's own string and is valid only until the wait ends.
const char *TesselPendingCmdPath() {
  return gWait.pendingCmdPath ? gWait.pendingCmdPath->c_str() : nullptr;
}

void TesselCmd_Reset() { gWait = CmdWait(); }
