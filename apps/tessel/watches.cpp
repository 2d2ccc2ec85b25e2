#include "tessel/watches.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/msg.h"
#include "runtime/poll.h"
#include "tessel/busy.h"
#include "tessel/cmd.h"
#include "tessel/db.h"
#include "tessel/ipcsend.h"
#include "tessel/owned.h"
#include "vmdb/vmdbcnx.h"

namespace {

constexpr const char *kTools = "Pellor Tools";

// The command element a request names in param/cmdPath, accepted only when
// it is one of this virtual machine's own commands and exists: the console
// writes the request, and the bridge writes with its own rights where it
// points.
bool OwnCommand(VmdbCtx *ctx, const std::string &cmdPath) {
  char stripped[VMDB_PATH_BUF_SIZE];
  std::string own = std::string(TesselVmPath()) + "cmd/##";
  return cmdPath.size() < VMDB_PATH_BUF_SIZE &&
         VmdbPath_StripIndices(cmdPath.c_str(), stripped) >= 0 &&
         strcmp(stripped, "/vm/#/cmd/##/") == 0 && cmdPath.compare(0, own.size(), own) == 0 &&
         Vmdb_TestExists(ctx, cmdPath.c_str()) == VMDB_S_OK;
}

// The code of a request's status/error/id: a decimal number, -1 when there
// is none or it reads as 0.
int ErrorCode(const char *id) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(id, &end, 10);
  if (id[0] == '\0' || errno != 0 || v < INT_MIN || v > INT_MAX || v == 0) return VMDB_E_FAIL;
  return static_cast<int>(v);
}

// Requests whose final status must reach the console before they go: they
// are removed once the console's connection holds nothing more to send
// (their status went out), not in the pass that passed the status on. A
// removal sent with the status would take it along unseen.
struct Removals {
  std::vector<std::string> requests;
  bool scheduled = false;
  int32_t retryUs = 0;  // the next wait while the console is behind
};
Removals gRemovals;

// How soon a removal is tried again while the console has not taken what
// was sent to it: soon at first, then less often for a console that does
// not read for a while.
constexpr int32_t kRemovalRetryFirstUs = 20000;
constexpr int32_t kRemovalRetryMaxUs = 1000000;

// The final statuses of a request; progress (or nothing yet) leaves it in
// place, where the console can still follow and cancel it.
bool IsFinal(const char *status) {
  return strcmp(status, "done") == 0 || strcmp(status, "error") == 0 ||
         strcmp(status, "canceled") == 0;
}

// Whether every change committed so far has been handed to the console's
// connection (written out, or queued on its stream behind what went
// before): what is pending is written now when the pipe can take it.
bool ConsoleHasItAll() {
  VmdbDb *db = VmdbCtx_GetDb(TesselCtxMain());
  const char *cnx = TesselCnxPath();
  if (db == nullptr || cnx == nullptr || cnx[0] == '\0') return true;
  // Hands over at once what the end of this pass would write, without
  // waiting for a console that is behind.
  VmdbCnx_WritePending(db);
  uint64_t pending = 0;
  // No connection: nobody to tell.
  return VmdbCnx_CountPending(db, cnx, &pending) < 0 || pending == 0;
}

void RemoveDelivered(void *);

void ScheduleRemovals(int32_t delayUs) {
  if (gRemovals.scheduled || gRemovals.requests.empty()) return;
  gRemovals.scheduled = true;
  Poll_AddCallback(POLL_CS_MAIN, 0, RemoveDelivered, nullptr, POLL_REALTIME, delayUs, nullptr);
}

// Main loop only: the removals are the main context's writes.
void RemoveDelivered(void *) {
  gRemovals.scheduled = false;
  if (gRemovals.requests.empty()) return;
  if (!ConsoleHasItAll()) {
    Removals &r = gRemovals;
    r.retryUs = r.retryUs == 0 ? kRemovalRetryFirstUs : std::min(2 * r.retryUs, kRemovalRetryMaxUs);
    ScheduleRemovals(r.retryUs);
    return;
  }
  gRemovals.retryUs = 0;
  std::vector<std::string> requests;
  requests.swap(gRemovals.requests);
  TesselOwnedCtx clone;
  VmdbResult rc = clone.CloneOf(TesselCtxMain());
  for (const std::string &request : requests) {
    VmdbResult r = rc >= 0 ? Vmdb_Unset(clone, request.c_str()) : rc;
    if (r < 0) Log_Printf("TesselCbReqStatus failed: %s\n", Vmdb_ErrorText(r));
  }
}

// Passes one request's status to its command; true when the request is to
// be removed (its status is final).
VmdbResult PassStatus(VmdbCtx *ctx, const std::string &request, bool *remove) {
  *remove = false;
  char *cmdPath = nullptr;
  char status[64] = "";
  VmdbResult rc = Vmdb_SetCurrentPath(ctx, request.c_str());
  if (rc >= 0) rc = Vmdb_GetAlloc(ctx, nullptr, "param/cmdPath", &cmdPath);
  std::string cmd = cmdPath != nullptr ? cmdPath : "";
  free(cmdPath);
  if (rc >= 0) rc = Vmdb_Get(ctx, "status", status, sizeof status);
  if (rc == VMDB_E_BUFFER) rc = VMDB_S_OK, status[0] = '\0';
  if (rc < 0) return rc;
  bool final = IsFinal(status);
  if (cmd.empty()) {
    *remove = final;
    return rc;
  }
  if (cmd.back() != '/') cmd += '/';
  if (!OwnCommand(ctx, cmd)) {
    if (final) {
      Log_Printf("TesselCbReqStatus: %s names no command of this virtual machine; removed\n",
                 request.c_str());
    }
    *remove = final;
    return VMDB_S_OK;
  }
  char name[64] = "";
  rc = Vmdb_Get(ctx, (cmd + "op").c_str(), name, sizeof name);
  if (rc == VMDB_E_BUFFER) rc = VMDB_S_OK, name[0] = '\0';
  if (rc < 0) return rc;
  if (name[0] == '\0') {
    Log_Warn("TesselCbReqStatus cmdName is empty. reqPath: %s cmdPath: %s\n", request.c_str(),
             (cmd + "op").c_str());
    *remove = final;
    return VMDB_S_OK;
  }
  std::string op = cmd + "op/" + name + "/";
  if (strcmp(status, "done") == 0) {
    rc = TesselCmdSetStatusDone(ctx, op.c_str(), true);
  } else if (strcmp(status, "error") == 0) {
    char id[64] = "";
    char *text = nullptr;
    rc = Vmdb_Get(ctx, "status/error/id", id, sizeof id);
    if (rc == VMDB_E_BUFFER) rc = VMDB_S_OK, id[0] = '\0';
    if (rc >= 0) rc = Vmdb_GetAlloc(ctx, nullptr, "status/error/text", &text);
    int code = ErrorCode(id);
    std::string message = text != nullptr && text[0] != '\0' ? text : Vmdb_ErrorText(code);
    free(text);
    if (rc >= 0) rc = TesselCmdSetStatusError(ctx, op.c_str(), code, true, "%s", message.c_str());
  } else if (strcmp(status, "canceled") == 0) {
    rc = TesselCmdSetStatusError(ctx, op.c_str(), VMDB_E_CANCELLED, true, "%s",
                                 Vmdb_ErrorText(VMDB_E_CANCELLED));
  } else if (strcmp(status, "progress") == 0) {
    int32_t percent = 0;
    rc = Vmdb_GetInt(ctx, "status/progress", &percent);
    if (rc >= 0) rc = TesselCmdSetStatusProgress(ctx, op.c_str(), percent);
    return rc;
  } else {
    return VMDB_S_OK;
  }
  *remove = rc >= 0;
  return rc;
}

void ServeInstall(VmdbStatement *one) {
  char request[VMDB_PATH_BUF_SIZE];
  TesselOwnedCtx ctx = TesselBeginRequest(one, request);
  if (ctx == nullptr) return;
  char current[64] = "", wanted[64] = "";
  VmdbResult rc = Vmdb_Get(ctx, "../../val", current, sizeof current);
  if (rc >= 0) rc = Vmdb_Get(ctx, "val", wanted, sizeof wanted);
  ctx.reset();
  if (rc < 0) {
    Log_Printf("TesselCbVmOrkGuestToolsInstallState Failed: %s\n", Vmdb_ErrorText(rc));
    TesselEndBusyOp(request, rc, false);
    return;
  }
  bool failed = false;
  if (strcmp(current, wanted) != 0) {
    if (strcmp(wanted, "none") == 0) {
      TesselSend(TESSEL_MSG_TOOL_INSTALL_END);
    } else {
      static const char *const kButtons[] = {"@&!*@*@(button.toolInstall.cancel)Cancel",
                                             "@&!*@*@(button.toolInstall.install)Install",
                                             nullptr};
      char *cancel = Msg_LocalizeToLocale("@&!*@*@(button.cancel)Cancel");
      int answer = Msg_QuestionF(
          kButtons, 0,
          "@&!*@*@(msg.orkvmdbCb.startInstallTools)Installing the %s package will greatly "
          "enhance graphics and mouse performance in your virtual machine.\n\nWARNING: You "
          "cannot install the %s package until the guest operating system is running.  If "
          "your guest operating system is not running, select %s and install the %s package "
          "later.",
          kTools, kTools, cancel != nullptr ? cancel : "Cancel", kTools);
      free(cancel);
      // Only Install starts the installation; a question that could not be
      // asked is no answer.
      if (answer == 1) TesselSend(TESSEL_MSG_TOOL_INSTALL_BEGIN);
      failed = answer < 0;
    }
  }
  TesselEndBusyOp(request, failed ? VMDB_E_FAIL : 0, !failed);
}

}  // namespace

void TesselCbReqStatus(VmdbStatement *changes) {
  // Every request of the delivery: the console may end several at once.
  for (VmdbStatement *s = changes; s != nullptr; s = s->next) {
    if (s->op != VMDB_OP_SET || s->value == nullptr) continue;
    char request[VMDB_PATH_BUF_SIZE];
    if (VmdbPath_Join(s->path, "..", request) < 0) continue;
    TesselOwnedCtx clone;
    bool remove = false;
    VmdbResult rc = clone.CloneOf(TesselCtxMain());
    if (rc >= 0) rc = PassStatus(clone, request, &remove);
    if (rc >= 0 && remove) gRemovals.requests.push_back(request);
    if (rc < 0) Log_Printf("TesselCbReqStatus failed: %s\n", Vmdb_ErrorText(rc));
  }
  ScheduleRemovals(0);
}

size_t TesselReqRemovalsWaiting() { return gRemovals.requests.size(); }

void TesselWatches_Reset() {
  gRemovals.requests.clear();
  gRemovals.retryUs = 0;
}

void TesselCbVmOrkGuestToolsInstallState(VmdbStatement *changes) {
  TesselBusyQueueRequests(changes, ServeInstall);
}

void TesselCbVmOrkPriority(VmdbStatement *) {
  // The peer applies the configured priorities itself.
  TesselSend(TESSEL_MSG_MAIN_SET_PRIORITY, 0);
}

void TesselCbVmOrkDisableAccel(VmdbStatement *changes) {
  if (changes == nullptr || changes->op != VMDB_OP_SET || changes->value == nullptr) return;
  if (!TesselPeerOffers(TesselPeerFeature::AccelerationSetting)) return;
  int disable = strtol(changes->value, nullptr, 10) != 0 ? 1 : 0;
  TesselSend(TESSEL_MSG_MONITOR_DISABLE_ACCEL, disable);
}

void TesselPollConnectedUsers(void *) {
  int32_t columns = 0, count = 0;
  char **texts = nullptr;
  TesselSend(TESSEL_MSG_PUI_WHO, &columns, &texts, &count);
  TesselOwnedCtx ctx;
  VmdbResult rc = ctx.Open();
  if (rc >= 0) rc = Vmdb_TxBegin(ctx);
  if (rc >= 0) rc = Vmdb_Unset(ctx, "ork/connections");
  int rows = columns > 0 && count > 0 ? count / columns : 0;
  for (int r = 1; r < rows && rc >= 0; ++r) {
    char element[64];
    snprintf(element, sizeof element, "ork/connections/#%x/", r);
    const char *user = columns >= 2 ? texts[r * columns + 1] : nullptr;
    const char *address = columns >= 3 ? texts[r * columns + 2] : nullptr;
    // A missing column is an empty value: the element exists all the same.
    rc = Vmdb_Set(ctx, (std::string(element) + "username").c_str(), user != nullptr ? user : "");
    if (rc >= 0) {
      rc = Vmdb_Set(ctx, (std::string(element) + "ipAddress").c_str(),
                    address != nullptr ? address : "");
    }
  }
  if (rc >= 0) rc = Vmdb_TxEnd(ctx, 1);
  for (int32_t k = 0; k < count && texts != nullptr; ++k) free(texts[k]);
  free(texts);
  if (rc < 0) Log_Warn("TesselPollConnectedUsers failed: %s\n", Vmdb_ErrorText(rc));
}
