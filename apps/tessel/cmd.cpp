#include "tessel/cmd.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "ipc/orkfer.h"
#include "misc/fatal.h"
#include "runtime/log.h"
#include "runtime/panic.h"
#include "runtime/poll.h"
#include "tessel/busy.h"
#include "tessel/cfgstate.h"
#include "tessel/clock.h"
#include "tessel/db.h"
#include "tessel/devconnect.h"
#include "tessel/diskcmds.h"
#include "tessel/filecmds.h"
#include "tessel/power.h"
#include "tessel/state.h"
#include "tessel/watches.h"
#include "vmdb/rbtree.h"

namespace {

constexpr int kHeld = VMDB_CB_KEEP_CHANGES | VMDB_CB_NOT_WHILE_HOLDING;  // 6
constexpr int kHeldBelow = VMDB_CB_BELOW | VMDB_CB_NOT_WHILE_HOLDING;   // 5
constexpr int kNeverHeld = VMDB_CB_KEEP_CHANGES;                       // 2
constexpr int32_t kUsersPollUs = 10000000;

// The command wait: the command whose completion message is awaited (none
// outside the wait) and the start of its window.
struct CmdWait {
  std::optional<std::string> pendingCmdPath;
  int64_t waitStartUs = 0;  // monotonic
};
CmdWait gWait;

int64_t NowMs() { return TesselClock_NowUs() / 1000; }

// One row of the registration table.
enum class TesselRegKind { Watch, Command, Timer };
enum class TesselRegWhere { Vm, Host };
struct TesselRegRow {
  TesselRegWhere where;
  TesselRegKind kind;
  const char *path;  // relative to the element; none for the timer
  int flags;         // watches
  void (*watch)(VmdbStatement *changes);
  TesselCmdHandler command;
  void (*timer)(void *clientData);
};

using W = TesselRegWhere;
using K = TesselRegKind;

constexpr TesselRegRow Watch(W where, const char *path, int flags, void (*fn)(VmdbStatement *)) {
  return {where, K::Watch, path, flags, fn, nullptr, nullptr};
}
constexpr TesselRegRow Command(W where, const char *path, TesselCmdHandler fn) {
  return {where, K::Command, path, kHeld, nullptr, fn, nullptr};
}
constexpr TesselRegRow Timer(void (*fn)(void *)) {
  return {W::Vm, K::Timer, nullptr, 0, nullptr, nullptr, fn};
}

// The bridge's watches and commands, in registration order.
constexpr TesselRegRow kTable[] = {
    Watch(W::Vm, "ork/execState/new", kHeld, TesselCbVmOrkExecState),
    Watch(W::Vm, "ork/guestTools/installState/new", kHeld, TesselCbVmOrkGuestToolsInstallState),
    Watch(W::Vm, "ork/cfgState/new", kHeld, TesselCbVmOrkCfgState),
    Watch(W::Vm, "ork/remDev/#/connectState/new", kHeld, TesselCbVmOrkRemDevConnectState),
    Watch(W::Vm, "ork/usbDev/#/connectState/new", kHeld, TesselCbVmOrkUsbDevConnectState),
    Watch(W::Vm, "ork/cfgState/val/priority", kHeldBelow, TesselCbVmOrkPriority),
    Watch(W::Vm, "ork/cfgState/val/opt/disableAcceleration", kHeld, TesselCbVmOrkDisableAccel),
    Command(W::Vm, "cmd/##/op/powerOn", TesselCmdPower),
    Command(W::Vm, "cmd/##/op/powerOff", TesselCmdPower),
    Command(W::Vm, "cmd/##/op/reset", TesselCmdPower),
    Command(W::Vm, "cmd/##/op/suspend", TesselCmdPower),
    Command(W::Vm, "cmd/##/op/resume", TesselCmdPower),
    Command(W::Vm, "cmd/##/op/setCfgState", TesselCmdSetCfgState),
    Watch(W::Vm, "ork/execState/req/#/status", kNeverHeld, TesselCbReqStatus),
    Watch(W::Vm, "ork/cfgState/req/#/status", kNeverHeld, TesselCbReqStatus),
    Command(W::Host, "util/disk/cmd/##/op/getDiskInfo", TesselCmdGetDiskInfo),
    Command(W::Host, "util/disk/cmd/##/op/createDisk", TesselCmdCreateDisk),
    Command(W::Host, "util/disk/cmd/##/op/getDiskPartitions", TesselCmdGetDiskPartitions),
    Command(W::Host, "util/disk/cmd/##/op/defragmentDisk", TesselCmdDefragmentDisk),
    Command(W::Host, "util/disk/cmd/##/op/reparentDisk", TesselCmdNotImplemented),
    Command(W::Host, "util/vm/cmd/##/op/createVMCfg", TesselCmdNotImplemented),
    Command(W::Host, "util/floppy/cmd/##/op/createFloppy", TesselCmdCreateFloppy),
    Command(W::Host, "util/cdrom/cmd/##/op/getRawSupport", TesselCmdNotImplemented),
    Command(W::Host, "util/tip/cmd/##/op/getNextTip", TesselCmdNotImplemented),
    Command(W::Host, "util/memory/cmd/##/op/getVmMaxMb", TesselCmdGetVmMaxMb),
    Command(W::Host, "util/file/cmd/##/op/ls", TesselCmdLs),
    Command(W::Host, "util/file/cmd/##/op/mkdir", TesselCmdMkdir),
    Command(W::Host, "cmd/##/op/setHostSettings", TesselCmdSetHostSettings),
    Watch(W::Host, "settingsState/new", kHeld, TesselCbVmOrkCfgState),
    Timer(TesselPollConnectedUsers),
};

RbTree *CmdMap() { return TesselStateGet().db.cmdMap; }

// The three paths a registration derives from the absolute operation path.
struct OpPaths {
  char op[VMDB_PATH_BUF_SIZE];
  char name[VMDB_PATH_BUF_SIZE];
  char watch[VMDB_PATH_BUF_SIZE];
  char array[VMDB_PATH_BUF_SIZE];
};

VmdbResult DeriveOpPaths(const char *relOpPath, OpPaths *p) {
  VmdbResult rc = Vmdb_ResolvePath(TesselCtxMain(), relOpPath, p->op);
  if (rc >= 0) rc = VmdbPath_Leaf(p->op, p->name);
  if (rc >= 0) rc = VmdbPath_Parent(p->op, p->watch);
  if (rc >= 0) rc = VmdbPath_Join(p->op, "../../../", p->array);
  return rc;
}

RbTree *OpMap(const char *array) {
  RbTreeNode *node = RbTree_Find(CmdMap(), array);
  return node != nullptr ? reinterpret_cast<RbTree *>(node->value) : nullptr;
}

}  // namespace

VmdbResult TesselCmd_Register(const char *relOpPath, TesselCmdHandler handler) {
  OpPaths p;
  VmdbResult rc = CmdMap() != nullptr ? DeriveOpPaths(relOpPath, &p) : VMDB_E_MEMORY;
  RbTreeNode *arrayNode = nullptr, *entry = nullptr;
  RbTree *ops = nullptr;
  if (rc >= 0) {
    arrayNode = RbTree_Find(CmdMap(), p.array);
    if (arrayNode == nullptr) {
      ops = RbTree_Create();
      if (ops != nullptr) arrayNode = RbTree_Insert(CmdMap(), p.array, reinterpret_cast<uintptr_t>(ops));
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
  if (rc >= 0 && RbTree_Count(ops) == 1) {
    rc = Vmdb_RegisterCallback(TesselCtxMain(), p.watch, kHeld,
                               reinterpret_cast<void *>(TesselCmdDispatch));
  }
  if (rc < 0) {
    Log_Printf("TesselCmd_Register: failed %s\n", Vmdb_ErrorText(rc));
    if (entry != nullptr) RbTree_Remove(ops, entry);
    if (arrayNode != nullptr && RbTree_Count(ops) == 0) RbTree_Remove(CmdMap(), arrayNode);
  }
  return rc;
}

VmdbResult TesselCmd_Unregister(const char *relOpPath) {
  OpPaths p;
  VmdbResult rc = CmdMap() != nullptr ? DeriveOpPaths(relOpPath, &p) : VMDB_E_MEMORY;
  if (rc < 0) {
    Log_Printf("TesselCmd_Unregister: failed %s\n", Vmdb_ErrorText(rc));
    return rc;
  }
  RbTreeNode *arrayNode = RbTree_Find(CmdMap(), p.array);
  RbTree *ops = arrayNode != nullptr ? reinterpret_cast<RbTree *>(arrayNode->value) : nullptr;
  RbTreeNode *entry = ops != nullptr ? RbTree_Find(ops, p.name) : nullptr;
  if (entry == nullptr) return VMDB_S_FALSE;
  RbTree_Remove(ops, entry);
  if (RbTree_Count(ops) == 0) {
    RbTree_Remove(CmdMap(), arrayNode);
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
    RbTree *ops = CmdMap() != nullptr ? OpMap(array) : nullptr;
    RbTreeNode *entry = ops != nullptr ? RbTree_Find(ops, s->value) : nullptr;
    if (entry == nullptr) continue;
    auto handler = reinterpret_cast<TesselCmdHandler>(entry->value);

    VmdbCtx *clone = nullptr;
    int result = VmdbCtx_Clone(TesselCtxMain(), VMDB_CLONE_USER, &clone);
    if (result >= 0) {
      if (Vmdb_SetCurrentPath(clone, opPath) < 0) NOT_IMPLEMENTED();
      TesselBeginBusyOp(TESSEL_BUSY_COMMAND, opPath);
      result = handler(clone, opPath);
      TesselEndBusyOp(opPath, 0, true);
    }
    VmdbCtx_Free(clone);
    if (result == 1) continue;
    if (result < 0) {
      Log_Printf("Cmd %s failed: %s\n", opPath, Vmdb_ErrorText(result));
      TesselCmdSetStatusError(TesselCtxMain(), opPath, result, true, "%s", Vmdb_ErrorText(result));
    } else {
      TesselCmdSetStatusDone(TesselCtxMain(), opPath, true);
    }
  }
}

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
  st.pendingCmdPath = opPath;
  st.waitStartUs = TesselClock_NowUs();
  bool completed = false;
  for (;;) {
    ORKfer_Dispatch(true);
    if (!st.pendingCmdPath) {
      completed = true;
      break;
    }
    if (NowMs() - st.waitStartUs / 1000 >= TESSEL_CMD_WAIT_MS) break;
  }
  int result = VMDB_E_TIMEOUT;
  if (completed) {
    char status[256] = "";
    VmdbResult rc = Vmdb_Get(ctx, "../../status", status, sizeof status);
    result = rc < 0 ? rc : strcmp(status, "error") == 0 ? VMDB_E_FAIL : 0;
  }
  st.pendingCmdPath.reset();
  return result;
}

void TesselRestartCmdWait() { gWait.waitStartUs = TesselClock_NowUs(); }

void TesselCmdCompleted(bool success) {
  TesselCmdAnswer answer;
  if (!answer.awaited()) return;
  answer.Finish(answer.setup() < 0 ? answer.setup() : success ? 0 : VMDB_E_FAIL);
}

TesselCmdAnswer::TesselCmdAnswer() {
  CmdWait &st = gWait;
  awaited_ = st.pendingCmdPath && *st.pendingCmdPath == TesselBusyPath();
  if (!awaited_) return;
  path_ = *st.pendingCmdPath;
  setup_ = TesselNewCtx(nullptr, nullptr, &ctx_);
  if (setup_ >= 0) setup_ = Vmdb_SetCurrentPath(ctx_, path_.c_str());
}

void TesselCmdAnswer::Finish(int code) {
  if (!awaited_ || code >= 0) return;
  const char *text = TesselBusyErrorTextOr(code);
  Log_Printf("Cmd %s failed: %s\n", path_.c_str(), text);
  TesselCmdSetStatusError(setup_ >= 0 ? ctx_ : TesselCtxMain(), path_.c_str(), code, false, "%s",
                          text);
}

TesselCmdAnswer::~TesselCmdAnswer() {
  if (!awaited_) return;
  VmdbCtx_Free(ctx_);
  gWait.pendingCmdPath.reset();
}

const char *TesselPendingCmdPath() {
  return gWait.pendingCmdPath ? gWait.pendingCmdPath->c_str() : nullptr;
}

void TesselCmdWait_Reset() { gWait = CmdWait(); }

VmdbResult Tessel_RegisterCallbacks(VmdbCtx *ctx) {
  const char *element[] = {TesselVmPath(), TesselHostPath()};
  VmdbResult rc = Vmdb_SetCurrentPath(ctx, TesselVmPath());
  W at = W::Vm;
  for (const TesselRegRow &r : kTable) {
    if (rc < 0) break;
    if (r.kind != K::Timer && r.where != at) {
      at = r.where;
      rc = Vmdb_SetCurrentPath(ctx, element[static_cast<int>(at)]);
      if (rc < 0) break;
    }
    switch (r.kind) {
      case K::Watch:
        rc = Vmdb_RegisterCallback(ctx, r.path, r.flags, reinterpret_cast<void *>(r.watch));
        break;
      case K::Command:
        rc = TesselCmd_Register(r.path, r.command);
        break;
      case K::Timer:
        Poll_AddCallback(PollClassSetOf(0), POLL_FLAG_PERIODIC, r.timer, nullptr, POLL_REALTIME,
                         kUsersPollUs, nullptr);
        break;
    }
  }
  if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, TesselVmPath());
  if (rc < 0) Panic_Exit("Tessel_RegisterCallbacks failed: ret = %s\n", Vmdb_ErrorText(rc));
  return rc;
}
