#include "tessel/busy.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

#include "misc/fatal.h"
#include "runtime/log.h"
#include "runtime/panic.h"
#include "runtime/poll.h"
#include "tessel/db.h"
#include "vmdb/vmdbpath.h"

namespace {

// A request of one delivery that waits for the busy operation to end: the
// watch that serves it and its statement.
struct QueuedRequest {
  TesselServeFn serve;
  std::string path;
  std::string value;
};

// The one busy operation and the requests that wait for it.
struct BusyState {
  int type = TESSEL_BUSY_NONE;
  std::string path;       // absolute; at most 254 characters
  std::string errorText;  // at most TESSEL_BUSY_ERROR_MAX - 1 bytes
  std::deque<QueuedRequest> queued;
  bool draining = false;
  bool drainScheduled = false;
};
BusyState gBusy;

// Serves the queued requests while no busy operation is recorded. Runs from
// the main loop only: an end reached inside a nested pass (a progress
// report, a completion during a command wait) must not start the next
// request there.
void Drain(void *) {
  BusyState &st = gBusy;
  st.drainScheduled = false;
  if (st.draining) return;
  st.draining = true;
  while (st.type == TESSEL_BUSY_NONE && !st.queued.empty()) {
    QueuedRequest r = std::move(st.queued.front());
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
  BusyState &st = gBusy;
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

// Whether the X/new link of the request's state (ctx at the request) still
// names the request: the console may have pointed it at another request,
// which is served once this one has ended, or unset it.
VmdbResult NewNamesRequest(VmdbCtx *ctx, const std::string &request, bool *names) {
  *names = false;
  char newPath[VMDB_PATH_BUF_SIZE], value[VMDB_PATH_BUF_SIZE] = "", named[VMDB_PATH_BUF_SIZE];
  VmdbResult rc = VmdbPath_Join(request.c_str(), "../../new", newPath);
  if (rc >= 0) rc = Vmdb_Get(ctx, newPath, value, sizeof value);
  // A value too long for a path names no request.
  if (rc == VMDB_E_BUFFER) return VMDB_S_OK;
  if (rc < 0 || value[0] == '\0') return rc;
  *names = VmdbPath_Join(newPath, value, named) >= 0 && request == named;
  return VMDB_S_OK;
}

}  // namespace

void TesselBusyQueueRequests(VmdbStatement *changes, TesselServeFn serve) {
  BusyState &st = gBusy;
  for (VmdbStatement *s = changes; s != nullptr; s = s->next) {
    if (s->op != VMDB_OP_SET || s->path == nullptr || s->value == nullptr) continue;
    st.queued.push_back({serve, s->path, s->value});
  }
  // Served now when nothing is busy: the delivery runs from the main loop.
  if (st.type == TESSEL_BUSY_NONE && !st.draining) Drain(nullptr);
}

size_t TesselBusyQueuedCount() { return gBusy.queued.size(); }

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
      TesselOwnedCtx ctx;
      if (ctx.Open() >= 0) Vmdb_Unset(ctx, statement->path);
      return VMDB_E_INVALID_PATH;
    }
  } else if (type == TESSEL_BUSY_JOB) {
    rc = VmdbPath_Join(statement->path, "..", path);
  }
  TesselOwnedCtx ctx;
  if (rc >= 0) rc = ctx.Open();
  if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, path);
  if (rc < 0) {
    Panic_Exit("TesselBeginBusyOpFromVmdbUpdate failed: ret = %s\n", Vmdb_ErrorText(rc));
  }
  *ctxOut = ctx.release();
  TesselBeginBusyOp(type, path);
  return 0;
}

TesselOwnedCtx TesselBeginRequest(VmdbStatement *one, char *reqPath) {
  VmdbCtx *ctx = nullptr;
  int begun = TesselBeginBusyOpFromVmdbUpdate(TESSEL_BUSY_STATE_REQUEST, one, reqPath, &ctx);
  TesselOwnedCtx owned(ctx);
  if (begun != 0) owned.reset();
  return owned;
}

int TesselBeginBusyOp(int type, const char *path) {
  // One busy operation at a time: while one is recorded the main context
  // holds the deliveries that would begin another.
  ASSERT(gBusy.type == TESSEL_BUSY_NONE);
  ASSERT(type != TESSEL_BUSY_NONE);
  ASSERT(strlen(path) < VMDB_PATH_BUF_SIZE);
  Vmdb_HoldUpdates(TesselCtxMain(), 1);
  BusyState &b = gBusy;
  b.type = type;
  b.path = path;
  b.errorText.clear();
  return 0;
}

int TesselEndBusyOp(const char *path, int errorCode, bool success, VmdbCtx *tx) {
  BusyState &b = gBusy;
  if (b.type == TESSEL_BUSY_NONE) return 1;
  if (b.path != path) {
    Log_Printf("TesselEndBusyOp: busy op mismatch:\n   '%s' (path) != '%s' (busyOp.Path)\n"
               "   ignoring...\n",
               path, b.path.c_str());
    return 1;
  }
  VmdbResult rc = VMDB_S_OK;
  if (b.type != TESSEL_BUSY_COMMAND) {
    TesselOwnedCtx own;
    VmdbCtx *ctx = tx;
    char status[64] = "";
    if (ctx == nullptr) {
      rc = own.Open();
      if (rc >= 0) rc = Vmdb_TxBegin(own);
      ctx = own;
    }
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
    // A state's X/new tells the console the request has ended; one that
    // names another request by now is that request's, served next.
    bool names = b.type != TESSEL_BUSY_STATE_REQUEST;
    if (rc >= 0 && !names) rc = NewNamesRequest(ctx, b.path, &names);
    if (rc >= 0 && names) {
      rc = Vmdb_Unset(ctx, b.type == TESSEL_BUSY_STATE_REQUEST ? "../../new" : "run");
    }
    if (rc >= 0 && tx == nullptr) rc = Vmdb_TxEnd(ctx, 1);
    own.reset();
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

int TesselBusyType() { return gBusy.type; }
const char *TesselBusyPath() { return gBusy.path.c_str(); }
const char *TesselBusyErrorText() { return gBusy.errorText.c_str(); }

const char *TesselBusyErrorTextOr(int code) {
  return gBusy.errorText.empty() ? Vmdb_ErrorText(code) : gBusy.errorText.c_str();
}

void TesselBusyNoteError(const char *text) {
  if (gBusy.type == TESSEL_BUSY_NONE) return;
  gBusy.errorText.assign(text, strnlen(text, TESSEL_BUSY_ERROR_MAX - 1));
}

void TesselBusy_Reset() { gBusy = BusyState(); }
