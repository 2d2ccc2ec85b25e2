// Dialogs, questions and message events: every message, question, hint and
// progress report of the bridge or of the legacy peer becomes a message
// event under the virtual machine's msg/event/ (or its status), which the
// console shows and answers. Owns the event numbering and the record of
// the events it made, the message callbacks the TesselMsg module installs,
// the peer's dialog messages and the answer watch that sends the console's
// answers back to the peer. It never trusts an answer: one outside the
// event's choices is its cancel choice. Revoke, purge and answer act only
// on events it made; what a console writes elsewhere under msg/event/, or
// below a number before the event is made, answers nothing. An event's
// first answer taken (the one sent to the peer, or the revoke's) is the
// one its database keeps: a later one is set back.
#pragma once

#include <cstdint>
#include <vector>

#include "vmdb/vmdb.h"

class IPCCall;

// Most buttons one dialog carries.
constexpr size_t TESSEL_MAX_BUTTONS = 9;
// The events kept before the purge removes answered ones.
constexpr uint64_t TESSEL_EVENTS_KEPT = 20;

// Kinds of Tessel_DialogQueue.
enum TesselDialogKind : int {
  TESSEL_DIALOG_POST = 0,
  TESSEL_DIALOG_HINT = 1,
  TESSEL_DIALOG_QUESTION = 2,
};

// The message callbacks (installed by the TesselMsg module). The waiting
// ones return once the console has answered the event.
void Tessel_Post(int severity, const char *text, const char *msgId);
char *TesselChooseFile(const char *title, const char *suggestion);
// The chosen index, the event's cancel choice for an answer outside its
// choices, or -1 on failure.
int TesselQuestion(const char *const *buttons, const char *text, const char *msgId);
// 1 when the busy operation was cancelled by this report, else 0.
int TesselProgress(const char *text, int percent, bool cancelable);
int TesselHint(const char *text, int kind, bool *showAgain);

// A dialog of the peer, written without waiting. buttons: null-terminated
// (questions only).
void Tessel_DialogQueue(int kind, int severityOrHint, const char *text, const char *msgId,
                        const char *const *buttons, int32_t seq);
// The peer's revoke: the oldest of the peer's own dialogs (made by
// Tessel_DialogQueue) with sequence number seq is, unless already
// answered, answered on the peer's behalf and marked revoked; its answer
// goes back to no one.
void Tessel_ReplyDialog(int32_t seq, int32_t choice, bool suppress);

// The number of the newest message event (0 before the first).
uint64_t TesselNewestEvent();
// Back to no events issued (tests).
void TesselDialog_Reset();
// The events the module keeps a record of (tests): the purge removes a
// record with its event.
size_t TesselDialogRecordsForTest();

// Fillers: called inside an open transaction; TesselNewEvent leaves the
// context on the new event, made empty of anything written there before,
// the others write at the current event.
VmdbResult TesselNewEvent(VmdbCtx *ctx, const char *text, const char *msgId, int32_t seq);
VmdbResult TesselQueuePost(VmdbCtx *ctx, int severity, const char *text);
VmdbResult TesselQueueHint(VmdbCtx *ctx, const char *text, int kind);
VmdbResult TesselQueueQuestion(VmdbCtx *ctx, const char *const *buttons);

// The answer of the event at ctx's current path: input/choice when it is
// one of the event's choices, else (logged) its cancel choice.
VmdbResult TesselEventChoice(VmdbCtx *ctx, int32_t *choice);

// Registers the answer watch relative to ctx's current path (the VM
// element); a failure ends the process through the panic path.
void Tessel_RegisterOBCallbacks(VmdbCtx *ctx);
void TesselCbVmMsgEventInputChoice(VmdbStatement *changes);

// The peer's counted button array as a null-terminated list: at most
// TESSEL_MAX_BUTTONS entries, a null button as the empty text.
std::vector<const char *> TesselPeerButtons(const std::vector<const char *> &buttons);

// IPC handlers of the peer's dialog messages.
void TesselOnGuiDialogRemote(IPCCall &call);
void TesselOnGuiDialogRevoke(IPCCall &call);
void TesselOnGuiWarnCollision(IPCCall &call);
