#include "tessel/busy.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "ipc/orkfer.h"
#include "misc/fatal.h"
#include "runtime/log.h"
#include "runtime/panic.h"
#include "runtime/poll.h"
#include "tessel/clock.h"
#include "tessel/cmd.h"
#include "tessel/db.h"
#include "tessel/state.h"

namespace {

TesselBusyOp &Busy() { return TesselStateGet().busy; }
TesselBusyState &St() { return TesselStateGet().busyState; }

bool IsSuspended(int32_t value) {
  return value >= TESSEL_APPSTATE_SUSPENDED_FIRST && value <= TESSEL_APPSTATE_SUSPENDED_LAST;
}

int64_t NowMs() { return TesselClock_NowUs() / 1000; }

// Serves the queued requests while no busy operation is recorded. Runs from
// the main loop only: an end reached inside a nested pass (a progress
// report, a completion during a command wait) must not start the next
// request there.
void Drain(void *) {
  TesselBusyState &st = St();
  st.drainScheduled = false;
  if (st.draining) return;
  st.draining = true;
  while (Busy().type == TESSEL_BUSY_NONE && !st.queued.empty()) {
    TesselQueuedRequest r = std::move(st.queued.front());
    st.queued.pop_front();
    VmdbStatement one = {};
    one.op = VMDB_OP_SET;
    one.path = r.path.data();
    one.value = r.value.data();
    r.serve(&one);
  }
  st.draining = false;
}

void ScheduleDrain() {
  TesselBusyState &st = St();
  if (st.drainScheduled || st.queued.empty()) return;
  st.drainScheduled = true;
  Poll_AddCallback(POLL_CS_MAIN, 0, Drain, nullptr, POLL_REALTIME, 0, nullptr);
}

// The request element a state's X/new may name: req/#N of the same state.
bool IsOwnRequest(const char *newPath, const char *request) {
  char state[VMDB_PATH_BUF_SIZE], stripped[VMDB_PATH_BUF_SIZE], want[VMDB_PATH_BUF_SIZE];
  if (VmdbPath_Join(newPath, "..", state) < 0) return false;
  size_t n = strlen(state);
  if (strncmp(request, state, n) != 0 || strncmp(request + n, "req/#", 5) != 0) return false;
  if (VmdbPath_StripIndices(request, stripped) < 0) return false;
  if (VmdbPath_StripIndices(state, want) < 0) return false;
  return std::string(stripped) == std::string(want) + "req/#/";
}

}  // namespace

void TesselWaitPump(uint32_t *remainingMs) {
  if (*remainingMs == UINT32_MAX) {
    ORKfer_Dispatch(false);
    return;
  }
  int64_t start = TesselClock_NowUs();
  ORKfer_Dispatch(false);
  int64_t elapsedMs = (TesselClock_NowUs() - start) / 1000;
  if (elapsedMs < 0) elapsedMs = 0;
  *remainingMs = elapsedMs >= *remainingMs ? 0 : *remainingMs - static_cast<uint32_t>(elapsedMs);
}

void TesselUpdateCallback(void *, void *cookie, VmdbStatement *changes) {
  reinterpret_cast<TesselWatchFn>(cookie)(changes);
}

void Tessel_ChangeStateCallback(int variable, int32_t oldValue, int32_t newValue, void *) {
  // The peer's variable number indexes four slots.
  if (variable < 0 || variable >= 4) {
    Log_Printf("Tessel_ChangeStateCallback: variable %d ignored\n", variable);
    return;
  }
  if (variable >= 2) return;
  TesselBusyState &st = St();
  VmdbCtx *ctx = nullptr;
  VmdbResult rc = TesselNewCtx(nullptr, nullptr, &ctx);
  bool end = false, record = false;
  if (rc >= 0 && variable == 0) {
    if (newValue == TESSEL_APPSTATE_POWERED_OFF) {
      if (IsSuspended(st.lastExecValue)) {
        // A suspended machine's process ends: it stays "suspended".
      } else if (st.resetPending) {
        // A reset passes through powered off without showing it.
        st.resetPending = false;
        Vmdb_Unset(ctx, "ork/remDev");
        Vmdb_Unset(ctx, "ork/guestTools/runningStatus");
        end = record = true;
      } else {
        rc = Vmdb_Set(ctx, "ork/execState/val", "poweredOff");
        end = record = true;
      }
    } else if (newValue == TESSEL_APPSTATE_POWERED_ON) {
      rc = Vmdb_Set(ctx, "ork/execState/val", "poweredOn");
      end = record = true;
    } else {
      record = true;
    }
  } else if (rc >= 0) {
    if (IsSuspended(newValue)) {
      rc = Vmdb_Set(ctx, "ork/execState/val", "suspended");
      if (rc >= 0) rc = Vmdb_SetBool(ctx, "ork/caps/hasSuspendedDisk", 1);
      end = record = true;
    } else {
      rc = Vmdb_SetBool(ctx, "ork/caps/hasSuspendedDisk",
                        oldValue == TESSEL_APPSTATE_SUSPENDED_DISK ? 1 : 0);
    }
  }
  VmdbCtx_Free(ctx);
  if (rc < 0) {
    Log_Printf("Tessel_ChangeStateCallback failed: ret = %s\n", Vmdb_ErrorText(rc));
    return;
  }
  if (end) Tessel_EndCurrentExecReq();
  if (record) st.lastExecValue = newValue;
}

void Tessel_EndCurrentExecReq() {
  VmdbCtx *ctx = nullptr;
  char value[VMDB_PATH_BUF_SIZE] = "";
  char request[VMDB_PATH_BUF_SIZE] = "";
  char current[64] = "", wanted[64] = "";
  VmdbResult rc = TesselNewCtx(nullptr, nullptr, &ctx);
  if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, "ork/execState/new");
  if (rc >= 0) rc = Vmdb_Get(ctx, "", value, sizeof value);
  bool pending = rc >= 0 && value[0] != '\0';
  if (pending) rc = Vmdb_ResolvePath(ctx, value, request);
  if (pending && rc >= 0) rc = Vmdb_SetCurrentPath(ctx, request);
  if (pending && rc >= 0) rc = Vmdb_Get(ctx, "../../val", current, sizeof current);
  if (pending && rc >= 0) rc = Vmdb_Get(ctx, "val", wanted, sizeof wanted);
  VmdbCtx_Free(ctx);
  if (rc < 0) {
    Log_Printf("Tessel_EndCurrentExecReq failed: ret = %s\n", Vmdb_ErrorText(rc));
    return;
  }
  if (!pending) return;
  // The state differs and the peer said why: the request failed.
  if (strcmp(current, wanted) != 0 && TesselBusyErrorText()[0] != '\0') {
    TesselEndBusyOp(request, VMDB_E_FAIL, false);
  } else {
    TesselEndBusyOp(request, 0, true);
  }
}

void TesselSetResetPending(bool pending) { St().resetPending = pending; }
bool TesselIsResetPending() { return St().resetPending; }

void TesselBusyQueueRequests(VmdbStatement *changes, TesselServeFn serve) {
  TesselBusyState &st = St();
  for (VmdbStatement *s = changes; s != nullptr; s = s->next) {
    if (s->op != VMDB_OP_SET || s->path == nullptr || s->value == nullptr) continue;
    st.queued.push_back({serve, s->path, s->value});
  }
  // Served now when nothing is busy: the delivery runs from the main loop.
  if (Busy().type == TESSEL_BUSY_NONE && !st.draining) Drain(nullptr);
}

size_t TesselBusyQueuedCount() { return St().queued.size(); }

int TesselBeginBusyOpFromVmdbUpdate(int type, VmdbStatement *statement, char *path,
                                    VmdbCtx **ctxOut) {
  *ctxOut = nullptr;
  if (statement->op != VMDB_OP_SET) return 1;
  VmdbResult rc = VMDB_S_OK;
  if (type == TESSEL_BUSY_STATE_REQUEST) {
    rc = VmdbPath_Join(statement->path, statement->value != nullptr ? statement->value : "", path);
    if (rc < 0 || statement->value == nullptr || statement->value[0] == '\0' ||
        !IsOwnRequest(statement->path, path)) {
      // The console wrote the link: one that names no request of this state
      // is dropped, so that the slot is free for the next request.
      Log_Printf("TesselBeginBusyOpFromVmdbUpdate: %s names no request (\"%s\"); dropped\n",
                 statement->path, statement->value != nullptr ? statement->value : "");
      VmdbCtx *ctx = nullptr;
      if (TesselNewCtx(nullptr, nullptr, &ctx) >= 0) Vmdb_Unset(ctx, statement->path);
      VmdbCtx_Free(ctx);
      return VMDB_E_INVALID_PATH;
    }
  } else if (type == TESSEL_BUSY_JOB) {
    rc = VmdbPath_Join(statement->path, "..", path);
  }
  VmdbCtx *ctx = nullptr;
  if (rc >= 0) rc = TesselNewCtx(nullptr, nullptr, &ctx);
  if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, path);
  if (rc < 0) {
    Panic_Exit("TesselBeginBusyOpFromVmdbUpdate failed: ret = %s\n", Vmdb_ErrorText(rc));
  }
  *ctxOut = ctx;
  TesselBeginBusyOp(type, path);
  return 0;
}

int TesselBeginBusyOp(int type, const char *path) {
  ASSERT(strlen(path) < VMDB_PATH_BUF_SIZE);
  Vmdb_HoldUpdates(TesselCtxMain(), 1);
  TesselBusyOp &b = Busy();
  b.type = type;
  b.path = path;
  b.errorText.clear();
  return 0;
}

int TesselEndBusyOp(const char *path, int errorCode, bool success) {
  TesselBusyOp &b = Busy();
  if (b.type == TESSEL_BUSY_NONE) return 1;
  if (b.path != path) {
    Log_Printf("TesselEndBusyOp: busy op mismatch:\n   '%s' (path) != '%s' (busyOp.Path)\n"
               "   ignoring...\n",
               path, b.path.c_str());
    return 1;
  }
  VmdbResult rc = VMDB_S_OK;
  if (b.type != TESSEL_BUSY_COMMAND) {
    VmdbCtx *ctx = nullptr;
    char status[64] = "";
    rc = TesselNewCtx(nullptr, nullptr, &ctx);
    if (rc >= 0) rc = Vmdb_TxBegin(ctx);
    if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, b.path.c_str());
    if (rc >= 0) rc = Vmdb_Get(ctx, "status", status, sizeof status);
    if (rc >= 0 && (status[0] == '\0' || strcmp(status, "progress") == 0)) {
      if (success) {
        rc = Vmdb_Set(ctx, "status", "done");
      } else if (errorCode == VMDB_E_CANCELLED) {
        rc = Vmdb_Set(ctx, "status", "canceled");
      } else {
        rc = Vmdb_Set(ctx, "status", "error");
        if (rc >= 0) rc = Vmdb_SetInt(ctx, "status/error/id", errorCode);
        if (rc >= 0 && !b.errorText.empty()) {
          rc = Vmdb_Set(ctx, "status/error/text", b.errorText.c_str());
        }
      }
    }
    if (rc >= 0) rc = Vmdb_Unset(ctx, b.type == TESSEL_BUSY_STATE_REQUEST ? "../../new" : "run");
    if (rc >= 0) rc = Vmdb_TxEnd(ctx, 1);
    VmdbCtx_Free(ctx);
    if (rc < 0) Log_Printf("TesselEndBusyOp failed: ret = %s\n", Vmdb_ErrorText(rc));
  }
  // Cleared even when the writes failed: a record left behind would hold
  // every later request and command for good.
  b.type = TESSEL_BUSY_NONE;
  b.path.clear();
  b.errorText.clear();
  Vmdb_HoldUpdates(TesselCtxMain(), 0);
  ScheduleDrain();
  return rc;
}

int TesselAwaitCmdCompletion(VmdbCtx *ctx, const char *opPath) {
  TesselBusyState &st = St();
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

void TesselRestartCmdWait() { St().waitStartUs = TesselClock_NowUs(); }

void TesselCmdCompleted(bool success) {
  TesselCmdAnswer answer;
  if (!answer.awaited()) return;
  answer.Finish(answer.setup() < 0 ? answer.setup() : success ? 0 : VMDB_E_FAIL);
}

TesselCmdAnswer::TesselCmdAnswer() {
  TesselBusyState &st = St();
  awaited_ = st.pendingCmdPath && *st.pendingCmdPath == Busy().path;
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
  St().pendingCmdPath.reset();
}

const char *TesselPendingCmdPath() {
  return St().pendingCmdPath ? St().pendingCmdPath->c_str() : nullptr;
}

int TesselBusyType() { return Busy().type; }
const char *TesselBusyPath() { return Busy().path.c_str(); }
const char *TesselBusyErrorText() { return Busy().errorText.c_str(); }

const char *TesselBusyErrorTextOr(int code) {
  return Busy().errorText.empty() ? Vmdb_ErrorText(code) : Busy().errorText.c_str();
}

void TesselBusyNoteError(const char *text) {
  if (Busy().type == TESSEL_BUSY_NONE) return;
  Busy().errorText.assign(text, strnlen(text, TESSEL_BUSY_ERROR_MAX - 1));
}
