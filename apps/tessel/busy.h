// The bridge's one busy operation and its waits: the record of the console
// request being carried out (type, path, the error text collected from the
// peer's posted messages), the application-state change callback, the wait
// function of every short-lived context and the update callback of the two
// long-lived ones. Called by the database set-up, the dialogs and the
// handlers of the legacy peer's reports; it never writes a message event.
#pragma once

#include <cstdint>

#include "vmdb/vmdb.h"

// Wait function of the contexts TesselNewCtx opens: one nested IPC dispatch
// pass in which only the peer's synchronous calls run; a limited budget
// (milliseconds; UINT32_MAX means none) shrinks by the time the pass took.
void TesselWaitPump(uint32_t *remainingMs);
// Update callback of the main and pipe contexts: runs the watch registered
// as the cookie (a TesselWatchFn) with the delivered changes.
void TesselUpdateCallback(void *clientData, void *cookie, VmdbStatement *changes);

void Tessel_ChangeStateCallback(int variable, int32_t oldValue, int32_t newValue,
                                void *clientData);
void Tessel_EndCurrentExecReq();
void TesselRestartCmdWait();
// 1 when nothing (or another path) is recorded, else 0 or a failing code.
int TesselEndBusyOp(const char *path, int errorCode, bool success);

// Read access to the record (type 0 when none is recorded).
int TesselBusyType();
const char *TesselBusyPath();
const char *TesselBusyErrorText();
// The text of the last message the peer posted while the operation ran
// (kept to its first TESSEL_BUSY_ERROR_MAX - 1 bytes); nothing without one.
void TesselBusyNoteError(const char *text);
