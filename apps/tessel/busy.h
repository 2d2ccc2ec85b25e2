// The bridge's one busy operation and its waits: the record of the console
// request being carried out (type, path, the error text collected from the
// peer's posted messages), the requests of one delivery that wait for it,
// the application-state change callback that turns the peer's state into
// the execution state, the reset flag, the wait function of every
// short-lived context, the update callback of the two long-lived ones and
// the command wait for the peer's completion message. Called by the
// database set-up, the command framework, the dialogs, the watches and the
// handlers of the legacy peer's reports; it never writes a message event.
//
// A watch that serves state requests (X/new of a state pattern) hands its
// delivery to TesselBusyQueueRequests with its serve function; the serve
// function gets one set statement at a time, begins the busy operation with
// TesselBeginBusyOpFromVmdbUpdate and ends it with TesselEndBusyOp (at
// once, or when the peer reports the outcome). A command handler that waits
// for the peer's completion message calls TesselAwaitCmdCompletion; the
// completion handlers call TesselCmdCompleted.
#pragma once

#include <cstdint>
#include <string>

#include "tessel/state.h"
#include "vmdb/vmdb.h"

// Milliseconds a command waits for the peer's completion message; each
// progress report restarts the window.
constexpr int64_t TESSEL_CMD_WAIT_MS = 40000;

// Application-state values the peer reports.
enum TesselAppStateValue : int32_t {
  TESSEL_APPSTATE_POWERED_OFF = 1870,
  TESSEL_APPSTATE_POWERING = 1871,
  TESSEL_APPSTATE_POWERED_ON = 1872,
  TESSEL_APPSTATE_SUSPENDED_FIRST = 1874,
  TESSEL_APPSTATE_SUSPENDED_DISK = 1875,
  TESSEL_APPSTATE_SUSPENDED_LAST = 1876,
};

// Wait function of the contexts TesselNewCtx opens: one nested IPC dispatch
// pass in which only the peer's synchronous calls run; a limited budget
// (milliseconds; UINT32_MAX means none) shrinks by the time the pass took.
void TesselWaitPump(uint32_t *remainingMs);
// Update callback of the main and pipe contexts: runs the watch registered
// as the cookie (a TesselWatchFn) with the delivered changes.
void TesselUpdateCallback(void *clientData, void *cookie, VmdbStatement *changes);

// The application-state change callback: variable 0 and 1 become
// ork/execState/val and ork/caps/hasSuspendedDisk and end the pending
// execution-state request; variables 2 and 3 change nothing; any other
// variable number is logged and ignored.
void Tessel_ChangeStateCallback(int variable, int32_t oldValue, int32_t newValue,
                                void *clientData);
// Ends the execution-state request ork/execState/new names, if any.
void Tessel_EndCurrentExecReq();

void TesselSetResetPending(bool pending);
bool TesselIsResetPending();

// Queues every set statement of a state-request watch's delivery, in list
// order, and serves them one at a time: serve gets a list of one statement
// and begins (and ends) its busy operation; the next one is served from the
// main loop once no busy operation is recorded.
void TesselBusyQueueRequests(VmdbStatement *changes, TesselServeFn serve);
// The requests still waiting (tests).
size_t TesselBusyQueuedCount();

// Begins a busy operation of type 1 (state request: the request the set
// X/new names) or 2 (job: the element whose node changed) for a statement
// and hands out a new context on its path (path receives it, at least
// VMDB_PATH_BUF_SIZE bytes). 1 (no context) when the statement is not a set;
// 0 when begun. A statement that names no request of its own state (outside
// input) is logged, its X/new unset, and the result is negative.
int TesselBeginBusyOpFromVmdbUpdate(int type, VmdbStatement *statement, char *path,
                                    VmdbCtx **ctxOut);
// Records the busy operation and holds the main context's deliveries; 0.
int TesselBeginBusyOp(int type, const char *path);
// Ends the recorded operation: 1 when nothing (or another path) is
// recorded, else 0 or the code of a failing database write. A request's or
// job's status is written unless it already holds an end; the record is
// cleared and the hold released in every case.
int TesselEndBusyOp(const char *path, int errorCode, bool success);

// The command wait: 0 completed, -1 completed with status "error", -41 when
// the window ran out, or the code of a failed read. ctx is positioned at the
// command's operation node, opPath.
int TesselAwaitCmdCompletion(VmdbCtx *ctx, const char *opPath);
// Restarts the command wait's window (progress reports).
void TesselRestartCmdWait();
// The peer's completion of the awaited command: nothing unless the awaited
// command is the busy one; a failure writes the command's error status.
void TesselCmdCompleted(bool success);
// The command whose completion is awaited, or null.
const char *TesselPendingCmdPath();

// The frame of every handler of a peer's answer that completes the awaited
// command: it acts only while a command awaits the answer and that command
// is the busy one; ctx() is then a new context at the awaited operation
// path. Finish(code) reports a negative code in the command's status (the
// busy operation's error text when the peer posted one, else the code's
// name; the element kept); the frame's end frees the context and ends the
// wait.
class TesselCmdAnswer {
 public:
  TesselCmdAnswer();
  ~TesselCmdAnswer();
  TesselCmdAnswer(const TesselCmdAnswer &) = delete;
  TesselCmdAnswer &operator=(const TesselCmdAnswer &) = delete;

  // False when the answer is not awaited (it is then ignored).
  bool awaited() const { return awaited_; }
  VmdbCtx *ctx() const { return ctx_; }
  const std::string &path() const { return path_; }
  // The code of setting the context up: 0 when it is ready.
  VmdbResult setup() const { return setup_; }
  void Finish(int code);

 private:
  bool awaited_ = false;
  VmdbResult setup_ = VMDB_S_OK;
  std::string path_;
  VmdbCtx *ctx_ = nullptr;
};

// Read access to the record (type 0 when none is recorded).
int TesselBusyType();
const char *TesselBusyPath();
const char *TesselBusyErrorText();
// The error text when the peer posted one during the operation, else the
// code's name: the text of a failed request or command.
const char *TesselBusyErrorTextOr(int code);
// The text of the last message the peer posted while the operation ran
// (kept to its first TESSEL_BUSY_ERROR_MAX - 1 bytes); nothing without one.
void TesselBusyNoteError(const char *text);
