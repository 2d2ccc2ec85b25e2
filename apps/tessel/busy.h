// The bridge's one busy operation: the record of the console request being
// carried out (type, path, the error text collected from the peer's posted
// messages), the hold of the main context's deliveries while it lasts, and
// the requests of one delivery that wait for it. Called by the command
// framework, the dialogs and every watch that serves state requests; it
// never sends IPC and never writes a command's status.
//
// A watch that serves state requests (X/new of a state pattern) hands its
// delivery to TesselBusyQueueRequests with its serve function; the serve
// function gets one set statement at a time, begins the busy operation with
// TesselBeginRequest (or TesselBeginBusyOpFromVmdbUpdate) and ends it with
// TesselEndBusyOp (at once, or when the peer reports the outcome).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessel/owned.h"
#include "vmdb/vmdb.h"

enum TesselBusyType : int {
  TESSEL_BUSY_NONE = 0,
  TESSEL_BUSY_STATE_REQUEST = 1,
  TESSEL_BUSY_JOB = 2,
  TESSEL_BUSY_COMMAND = 3,
};
// The error text keeps at most this many bytes with its terminator.
constexpr size_t TESSEL_BUSY_ERROR_MAX = 4096;

// The watch that serves one queued request: a list of one set statement.
typedef void (*TesselServeFn)(VmdbStatement *one);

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
// TesselBeginBusyOpFromVmdbUpdate for the state request one names, its
// context owned: null when no operation was begun.
TesselOwnedCtx TesselBeginRequest(VmdbStatement *one, char *reqPath);
// Records the busy operation and holds the main context's deliveries; 0.
// Only one operation is ever recorded: the held deliveries are what keep a
// second one from beginning.
int TesselBeginBusyOp(int type, const char *path);
// Ends the recorded operation: 1 when nothing (or another path) is
// recorded, else 0 or the code of a failing database write. A request's or
// job's status is written unless it already holds an end, and its state's
// X/new unset while it still names the request (a request the console
// linked meanwhile is served next); the record is cleared and the hold
// released in every case. With tx (a context whose transaction is open) the
// writes join that transaction, its current path moved to the operation's,
// and the caller commits them with its own; a negative result then means
// the caller's transaction holds only part of them.
int TesselEndBusyOp(const char *path, int errorCode, bool success, VmdbCtx *tx = nullptr);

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

// Forgets the record and the waiting requests (tests, before the bridge is
// set up); the main context's hold is left as it is.
void TesselBusy_Reset();
