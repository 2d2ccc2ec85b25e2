#include "tessel/dialog.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>

#include "ipc/marshal.h"
#include "ipc/orkfer.h"
#include "runtime/log.h"
#include "runtime/msg.h"
#include "runtime/panic.h"
#include "tessel/busy.h"
#include "tessel/cmd.h"
#include "tessel/db.h"
#include "tessel/ipcnames.h"
#include "tessel/ipcsend.h"
#include "tessel/owned.h"
#include "tessel/power.h"

namespace {

constexpr int kMsgDialogReply = TesselMsgNumber("PUI_DialogReply");
constexpr const char *kPersistentMode = "because the device is in persistent mode";

// What the bridge knows of an event it made.
struct MadeEvent {
  // Its waiting callback still waits.
  bool waiting = false;
  // The answer watch has not taken its answer yet: only then does an
  // answer go to the peer, once.
  bool awaiting = false;
  // One of the peer's own dialogs (Tessel_DialogQueue): the only events the
  // peer's revoke looks at. An element a console made under msg/event/#,
  // or an event of the waiting callbacks, reads a seq too.
  bool peerDialog = false;
  // A revoke wrote its answer and the answer watch has not heard of that
  // write yet: its delivery is the bridge's own write, not a console's
  // answer, and the purge leaves the event until the watch has heard of
  // it.
  bool revokeWritten = false;
  // Once nothing awaits: the answer taken, the one the peer got (or the
  // revoke wrote). The database keeps it: a later answer is set back.
  std::string answer;
  // A later answer has been set back and logged (once an event: a console
  // could write any number of them).
  bool setBackLogged = false;
};

// Message-event numbering: events are msg/event/#_ork<n>, n counting up
// from 1.
struct Numbering {
  uint64_t newest = 0;  // the last event number issued
  uint64_t oldest = 0;  // the lowest number that may still exist
  // The events this bridge made (committed) and has not purged, by
  // number: only these are revoked, purged or answered.
  std::map<uint64_t, MadeEvent> made;
  // An answer to anything else has been logged (once: a console could
  // write any number of them).
  bool strayLogged = false;
};
Numbering gEvents;

// The event numbered n, when this bridge made it and has not purged it.
MadeEvent *Made(uint64_t n) {
  auto it = gEvents.made.find(n);
  return it != gEvents.made.end() ? &it->second : nullptr;
}

// A fresh record of event n, just committed.
MadeEvent &NewRecord(uint64_t n) { return gEvents.made[n] = MadeEvent(); }

// base followed by leaf; -16 when the path would be too long to be one.
VmdbResult Below(const char *base, const char *leaf, std::string *out) {
  *out = std::string(base) + leaf;
  return out->size() > VMDB_PATH_MAX ? VMDB_E_INVALID_PATH : VMDB_S_OK;
}

// "msg/event/#_ork<n>", relative to the VM element.
void EventPath(uint64_t n, char *buf, size_t size) {
  snprintf(buf, size, "msg/event/#_ork%" PRIx64, n);
}

// Whether event (an absolute element path) is exactly the VM's
// msg/event/#_ork<n>/ for a number n this bridge issued, which *number
// receives.
bool IssuedEvent(const char *event, uint64_t *number) {
  const char *at = strrchr(event, '#');
  if (at == nullptr || strncmp(at, "#_ork", 5) != 0) return false;
  uint64_t n = strtoull(at + 5, nullptr, 16);
  if (n == 0 || n > gEvents.newest) return false;
  char rel[VMDB_PATH_BUF_SIZE];
  EventPath(n, rel, sizeof rel);
  std::string expected = std::string(TesselVmPath()) + rel + "/";
  std::string actual = event;
  if (actual.empty() || actual.back() != '/') actual += '/';
  if (actual != expected) return false;
  *number = n;
  return true;
}

// A whole decimal int, nothing before or after it.
bool ParseInt(const char *text, int32_t *out) {
  if (text == nullptr || *text == '\0') return false;
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (*end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Whether choice is one of the choices the event at ctx offers.
bool IsEventChoice(VmdbCtx *ctx, int32_t choice) {
  char type[64] = "";
  if (Vmdb_Get(ctx, "choiceType", type, sizeof type) < 0 || choice < 0) return false;
  if (strcmp(type, "ok") == 0) return choice == 0;
  if (strcmp(type, "yesNo") == 0 || strcmp(type, "okCancel") == 0 ||
      strcmp(type, "retryCancel") == 0 || strcmp(type, "retryAbort") == 0) {
    return choice <= 1;
  }
  if (strcmp(type, "custom") == 0) {
    char path[VMDB_PATH_BUF_SIZE];
    snprintf(path, sizeof path, "choiceType/custom/choice/#%x", static_cast<unsigned>(choice));
    if (Vmdb_TestExists(ctx, path) == VMDB_S_OK) return true;
    int32_t cancel = -1;
    return Vmdb_GetInt(ctx, "cancelChoice", &cancel) >= 0 && cancel == choice;
  }
  return false;
}

VmdbResult SetChoices(VmdbCtx *ctx, const char *type, const char *choiceType, int defaultChoice,
                      int cancelChoice) {
  VmdbResult rc = type != nullptr ? Vmdb_Set(ctx, "type", type) : VMDB_S_OK;
  if (rc >= 0) rc = Vmdb_Set(ctx, "choiceType", choiceType);
  if (rc >= 0 && defaultChoice >= 0) rc = Vmdb_SetInt(ctx, "defaultChoice", defaultChoice);
  if (rc >= 0 && cancelChoice >= 0) rc = Vmdb_SetInt(ctx, "cancelChoice", cancelChoice);
  return rc;
}

const char *PostType(int severity) {
  switch (severity) {
    case 0:
    case 1:
      return "info";
    case 2:
    case 4:
      return "warning";
    case 3:
    case 5:
    case 6:
      return "error";
    default:
      return nullptr;
  }
}

// The localised texts of the button ids, compared ignoring case. Made at
// the first question, once the message dictionary of the -E language is
// loaded; the dictionary does not change afterwards.
class ButtonNames {
 public:
  ButtonNames() {
    static const char *const kIds[] = {"@&!*@*@(button.yes)Yes", "@&!*@*@(button.no)No",
                                       "@&!*@*@(button.ok)OK", "@&!*@*@(button.cancel)Cancel",
                                       "@&!*@*@(button.retry)Retry", "@&!*@*@(button.abort)Abort"};
    for (size_t i = 0; i < kCount; ++i) names_[i] = Msg_LocalizeToLocale(kIds[i]);
  }
  ~ButtonNames() {
    for (char *n : names_) free(n);
  }
  ButtonNames(const ButtonNames &) = delete;
  ButtonNames &operator=(const ButtonNames &) = delete;
  enum Id { kYes, kNo, kOk, kCancel, kRetry, kAbort, kCount };
  bool Is(const char *button, Id id) const { return strcasecmp(button, names_[id]) == 0; }
  // Whether buttons are exactly these, in this order.
  bool Are(const std::vector<const char *> &buttons, std::initializer_list<Id> ids) const {
    if (buttons.size() != ids.size()) return false;
    size_t i = 0;
    for (Id id : ids) {
      if (!Is(buttons[i++], id)) return false;
    }
    return true;
  }

 private:
  char *names_[kCount];
};

// Writes the part of a dialog of kind (TesselDialogKind) that follows its
// kind at the current event.
VmdbResult FillEvent(VmdbCtx *ctx, int kind, int severityOrHint, const char *text,
                     const char *const *buttons) {
  switch (kind) {
    case TESSEL_DIALOG_POST:
      return TesselQueuePost(ctx, severityOrHint, text);
    case TESSEL_DIALOG_HINT:
      return TesselQueueHint(ctx, text, severityOrHint);
    case TESSEL_DIALOG_QUESTION:
      return TesselQueueQuestion(ctx, buttons);
    default:
      return VMDB_S_OK;
  }
}

// The modes of a progress report, by its percentage: the start of an
// operation's progress (its text, whether it may be cancelled), its end,
// and the percentage done so far.
enum class ProgressMode { Start, End, Percent };
constexpr int kProgressStart = -1;
constexpr int kProgressEnd = 101;
// The dispatch passes run after each report, so that the console's
// connection is served while the reporting operation goes on.
constexpr int kProgressPasses = 20;

ProgressMode ModeOf(int percent) {
  if (percent == kProgressStart) return ProgressMode::Start;
  if (percent == kProgressEnd) return ProgressMode::End;
  return ProgressMode::Percent;
}

// The busy operation a progress report lands on, if any.
struct ProgressTarget {
  int type = TESSEL_BUSY_NONE;
  std::string busyPath;
  // The operation's own status element: the request or job itself, or the
  // command element above the operation node; empty when it cannot be
  // formed.
  std::string statusElement;
  bool stateOrJob = false;
  // The VM's status shows the report: without an operation, or for one of
  // the VM element's own.
  bool vmStatus = false;

  bool active() const { return type != TESSEL_BUSY_NONE; }
  std::string At(const char *rel) const { return statusElement + rel; }
};

ProgressTarget CurrentTarget() {
  ProgressTarget t;
  t.type = TesselBusyType();
  t.busyPath = TesselBusyPath();
  t.stateOrJob = t.type == TESSEL_BUSY_STATE_REQUEST || t.type == TESSEL_BUSY_JOB;
  char schemaPath[VMDB_PATH_BUF_SIZE] = "";
  t.vmStatus = !t.active() || (VmdbPath_StripIndices(t.busyPath.c_str(), schemaPath) >= 0 &&
                               strncmp(schemaPath, "/vm/#/", 6) == 0);
  t.statusElement = t.busyPath;
  if (t.type == TESSEL_BUSY_COMMAND) {
    char element[VMDB_PATH_BUF_SIZE];
    t.statusElement = VmdbPath_Join(t.busyPath.c_str(), "../..", element) >= 0 ? element : "";
  }
  return t;
}

// The VM's status (ctx on the VM element): busy with the report's text and
// the request it serves at the start, the percentage while it runs,
// running at the end.
VmdbResult WriteVmStatus(VmdbCtx *ctx, ProgressMode mode, const char *text, int percent,
                         const ProgressTarget &t) {
  VmdbResult rc = VMDB_S_OK;
  switch (mode) {
    case ProgressMode::Start:
      rc = Vmdb_Set(ctx, "status", "busy");
      if (rc >= 0) rc = Vmdb_Set(ctx, "status/busy/text", text);
      if (rc >= 0) {
        rc = t.stateOrJob ? Vmdb_Set(ctx, "status/busy/op", t.busyPath.c_str())
                          : Vmdb_Unset(ctx, "status/busy/op");
      }
      break;
    case ProgressMode::End:
      rc = Vmdb_Set(ctx, "status", "running");
      break;
    case ProgressMode::Percent:
      rc = Vmdb_TestEqual(ctx, "status", "busy");
      if (rc == VMDB_S_FALSE) rc = Vmdb_Set(ctx, "status", "busy");
      if (rc >= 0) rc = Vmdb_SetInt(ctx, "status/busy/progress", percent);
      break;
  }
  return rc;
}

// Ends the operation as cancelled. A request or job gets "canceled" from
// the end itself, in its own transaction: one written here would not be
// seen by it, and it would write "done". A command gets its error here.
VmdbResult CancelOperation(VmdbCtx *ctx, const ProgressTarget &t) {
  if (t.stateOrJob) {
    int ended = TesselEndBusyOp(t.busyPath.c_str(), VMDB_E_CANCELLED, false);
    return ended < 0 ? ended : VMDB_S_OK;
  }
  VmdbResult rc = Vmdb_Set(ctx, t.At("status").c_str(), "error");
  if (rc >= 0) rc = Vmdb_SetInt(ctx, t.At("status/error/errCode").c_str(), VMDB_E_CANCELLED);
  if (rc >= 0) TesselEndBusyOp(t.busyPath.c_str(), VMDB_E_CANCELLED, false);
  return rc;
}

// The operation's own progress: at the start whether it may be cancelled
// and that it runs; afterwards its percentage, unless the console asked to
// cancel it and it may be, when it ends cancelled (*cancelled). A
// percentage restarts the command wait's window.
VmdbResult WriteOperationProgress(VmdbCtx *ctx, ProgressMode mode, int percent, bool cancelable,
                                  const ProgressTarget &t, bool *cancelled) {
  if (mode == ProgressMode::Start) {
    VmdbResult rc = Vmdb_SetBool(ctx, t.At("allowCancel").c_str(), cancelable ? 1 : 0);
    const char *running = t.stateOrJob ? "progress" : "inProgress";
    if (rc >= 0) rc = Vmdb_Set(ctx, t.At("status").c_str(), running);
    return rc;
  }
  TesselRestartCmdWait();
  uint8_t cancel = 0, allowCancel = 0;
  VmdbResult rc = Vmdb_GetBool(ctx, t.At("cancel").c_str(), &cancel);
  if (rc >= 0) rc = Vmdb_GetBool(ctx, t.At("allowCancel").c_str(), &allowCancel);
  if (rc < 0) return rc;
  if (cancel != 0 && allowCancel != 0) {
    rc = CancelOperation(ctx, t);
    *cancelled = rc >= 0;
    return rc;
  }
  return t.stateOrJob ? Vmdb_SetInt(ctx, t.At("status/progress").c_str(), percent)
                      : Vmdb_SetInt(ctx, t.At("status/inProgress/percentDone").c_str(), percent);
}

// The waiting callbacks: write the whole event in one transaction, wait for
// the console's answer, read it. Returns the choice or -1.
int AskAndWait(int kind, int severityOrKind, const char *const *buttons, const char *text,
               const char *msgId, bool *showAgain) {
  static const char *const kFailure[] = {"Tessel_Post failed: ret = %s\n",
                                         "TesselHint failed: ret = %s\n",
                                         "TesselQuestion failed: ret = %s\n"};
  TesselOwnedCtx ctx;
  uint64_t number = 0;
  int32_t choice = -1;
  VmdbResult rc = ctx.Open();
  if (rc >= 0) rc = Vmdb_TxBegin(ctx);
  if (rc >= 0) {
    rc = TesselNewEvent(ctx, text, kind == TESSEL_DIALOG_HINT ? nullptr : msgId, 0);
    number = gEvents.newest;
  }
  if (rc >= 0) rc = FillEvent(ctx, kind, severityOrKind, text, buttons);
  if (rc >= 0) rc = Vmdb_SetBool(ctx, "prompt", 1);
  if (rc >= 0) rc = Vmdb_TxEnd(ctx, 1);
  if (rc >= 0) {
    MadeEvent &e = NewRecord(number);
    e.waiting = true;
    e.awaiting = true;
    rc = Vmdb_AwaitValue(ctx, "input/choice", "", 0, UINT32_MAX);
    if (MadeEvent *e = Made(number)) e->waiting = false;
  }
  if (rc >= 0 && kind != TESSEL_DIALOG_POST) rc = TesselEventChoice(ctx, &choice);
  if (rc >= 0 && kind == TESSEL_DIALOG_HINT) {
    uint8_t suppress = 0;
    rc = Vmdb_GetBool(ctx, "input/suppress", &suppress);
    if (rc >= 0) *showAgain = suppress == 0;
  }
  if (rc < 0) {
    Log_Printf(kFailure[kind], Vmdb_ErrorText(rc));
    return -1;
  }
  return choice;
}

// The event's answer as it stands, whole.
VmdbResult ReadAnswer(VmdbCtx *ctx, std::string *answer) {
  char *value = nullptr;
  VmdbResult rc = Vmdb_GetAlloc(ctx, nullptr, "input/choice", &value);
  if (rc >= 0) *answer = value != nullptr ? value : "";
  free(value);
  return rc;
}

// A change of the answer of an event whose answer was taken (event: its
// absolute element path): while the event exists, its answer is set back
// to the one taken, so that consoles and the peer agree on what was
// answered. Logged once an event.
void KeepTakenAnswer(const char *event, MadeEvent *e) {
  TesselOwnedCtx ctx;
  VmdbResult rc = ctx.Open();
  if (rc >= 0) rc = Vmdb_TxBegin(ctx);
  // Gone (purged, or unset by a console): it takes no answer any more.
  if (rc >= 0) rc = Vmdb_TestExists(ctx, event);
  if (rc == VMDB_S_OK) rc = Vmdb_SetCurrentPath(ctx, event);
  bool setBack = false;
  if (rc == VMDB_S_OK) {
    // An unset answer would read as the default: asked for on its own.
    rc = Vmdb_TestExists(ctx, "input/choice");
    if (rc == VMDB_S_OK) rc = Vmdb_TestEqual(ctx, "input/choice", e->answer.c_str());
    setBack = rc == VMDB_S_FALSE;
    if (setBack) rc = Vmdb_Set(ctx, "input/choice", e->answer.c_str());
  }
  if (rc >= 0) rc = Vmdb_TxEnd(ctx, 1);
  if (rc < 0) {
    Log_Printf("TesselCbVmMsgEventInputChoice: the answer of %s could not be kept: %s\n", event,
               Vmdb_ErrorText(rc));
  } else if (setBack && !e->setBackLogged) {
    // A console chooses the answer's length: the log shows its start.
    Log_Printf("TesselCbVmMsgEventInputChoice: %s was answered already; a later answer is set "
               "back to \"%.64s\" (further ones to it are not logged)\n",
               event, e->answer.c_str());
    e->setBackLogged = true;
  }
}

}  // namespace

std::vector<const char *> TesselPeerButtons(const std::vector<const char *> &buttons) {
  std::vector<const char *> out;
  for (size_t i = 0; i < buttons.size() && i < TESSEL_MAX_BUTTONS; ++i) {
    out.push_back(buttons[i] != nullptr ? buttons[i] : "");
  }
  out.push_back(nullptr);
  return out;
}

VmdbResult TesselNewEvent(VmdbCtx *ctx, const char *text, const char *msgId, int32_t seq) {
  Numbering &d = gEvents;
  char path[VMDB_PATH_BUF_SIZE];
  std::string choice;
  VmdbResult rc = VMDB_S_OK;
  // Answered events among the oldest make room; an unanswered one stays,
  // and so does everything after it.
  while (d.newest - d.oldest > TESSEL_EVENTS_KEPT - 1) {
    EventPath(d.oldest, path, sizeof path);
    // Only an event this bridge made: what a console wrote at a number
    // whose event was never made is not the bridge's to remove.
    const MadeEvent *e = Made(d.oldest);
    // A revoke's write the answer watch has not heard of yet would reach
    // it as a stray answer once the record is gone.
    if (e != nullptr && e->revokeWritten) break;
    rc = e != nullptr ? Vmdb_TestExists(ctx, path) : VMDB_S_FALSE;
    if (rc < 0) break;
    if (rc == VMDB_S_OK) {
      // Answered is what the answer watch took as an answer: any value,
      // the empty one too (the peer then got the cancel choice). A waiting
      // callback's own event waits for a choice that is not empty.
      // An answer the answer watch has not taken yet stays until it has.
      if (e->waiting || e->awaiting) break;
      rc = Below(path, "/input/choice", &choice);
      if (rc >= 0) rc = Vmdb_TestExists(ctx, choice.c_str());
      if (rc != VMDB_S_OK) break;
      rc = Vmdb_Unset(ctx, path);
      if (rc < 0) break;
    }
    // Gone or purged: no answer of it can come any more.
    d.made.erase(d.oldest);
    rc = VMDB_S_OK;
    d.oldest++;
  }
  if (rc >= 0) {
    d.newest++;
    EventPath(d.newest, path, sizeof path);
    char absolute[VMDB_PATH_BUF_SIZE];
    rc = Vmdb_ResolvePath(ctx, path, absolute);
    // A console may have written below the number before the bridge issued
    // it: the event starts empty, with no answer planted ahead of it.
    if (rc >= 0) rc = Vmdb_TestExists(ctx, absolute);
    if (rc == VMDB_S_OK) rc = Vmdb_Unset(ctx, absolute);
    if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, absolute);
  }
  if (rc >= 0 && msgId != nullptr && msgId[0] != '\0') rc = Vmdb_Set(ctx, "id", msgId);
  if (rc >= 0) rc = Vmdb_Set(ctx, "text", text != nullptr ? text : "");
  if (rc >= 0) rc = Vmdb_SetInt(ctx, "seq", seq);
  if (rc >= 0 && TesselBusyType() != TESSEL_BUSY_NONE) rc = Vmdb_Set(ctx, "op", TesselBusyPath());
  if (rc < 0) Log_Printf("TesselNewEvent failed: ret = %s\n", Vmdb_ErrorText(rc));
  return rc;
}

VmdbResult TesselQueuePost(VmdbCtx *ctx, int severity, const char *text) {
  if (text != nullptr && strstr(text, kPersistentMode) != nullptr) {
    // The peer refused the request and says why: the text must be the
    // operation's before the request ends, or it would end "done".
    TesselBusyNoteError(text);
    Tessel_EndCurrentExecReq();
  }
  VmdbResult rc = SetChoices(ctx, PostType(severity), "ok", 0, 0);
  if (rc < 0) Log_Printf("TesselQueuePost failed: ret = %s\n", Vmdb_ErrorText(rc));
  return rc;
}

VmdbResult TesselQueueHint(VmdbCtx *ctx, const char *, int kind) {
  VmdbResult rc = kind == 0 ? SetChoices(ctx, "hint", "ok", 0, 0)
                            : SetChoices(ctx, "hintQuestion", "okCancel", 0, 1);
  if (rc < 0) Log_Printf("TesselQueueHint failed: ret = %s\n", Vmdb_ErrorText(rc));
  return rc;
}

VmdbResult TesselQueueQuestion(VmdbCtx *ctx, const char *const *buttons) {
  std::vector<const char *> list;
  for (size_t i = 0; buttons != nullptr && buttons[i] != nullptr; ++i) list.push_back(buttons[i]);
  static const ButtonNames b;
  using N = ButtonNames;
  VmdbResult rc;
  if (b.Are(list, {N::kYes, N::kNo})) {
    rc = SetChoices(ctx, "question", "yesNo", 0, 1);
  } else if (b.Are(list, {N::kOk})) {
    rc = SetChoices(ctx, "question", "ok", 0, 0);
  } else if (b.Are(list, {N::kOk, N::kCancel})) {
    rc = SetChoices(ctx, "question", "okCancel", 0, 1);
  } else if (b.Are(list, {N::kRetry, N::kCancel})) {
    rc = SetChoices(ctx, "question", "retryCancel", 0, 1);
  } else if (b.Are(list, {N::kRetry, N::kAbort})) {
    rc = SetChoices(ctx, "question", "retryAbort", 0, -1);
  } else {
    int cancel = -1;
    for (size_t i = 0; i < list.size() && cancel < 0; ++i) {
      if (b.Is(list[i], N::kCancel)) cancel = static_cast<int>(i);
    }
    rc = SetChoices(ctx, "question", "custom", -1, cancel);
    for (size_t i = 0; i < list.size() && rc >= 0; ++i) {
      if (static_cast<int>(i) == cancel) continue;
      char path[VMDB_PATH_BUF_SIZE];
      snprintf(path, sizeof path, "choiceType/custom/choice/#%zx/id", i);
      rc = Vmdb_SetInt(ctx, path, static_cast<int32_t>(i));
      snprintf(path, sizeof path, "choiceType/custom/choice/#%zx/text", i);
      if (rc >= 0) rc = Vmdb_Set(ctx, path, list[i]);
    }
  }
  if (rc < 0) Log_Printf("TesselQueueQuestion failed: ret = %s\n", Vmdb_ErrorText(rc));
  return rc;
}

VmdbResult TesselEventChoice(VmdbCtx *ctx, int32_t *choice) {
  char answer[VMDB_PATH_BUF_SIZE] = "";
  VmdbResult rc = Vmdb_Get(ctx, "input/choice", answer, sizeof answer);
  if (rc == VMDB_E_BUFFER) {
    strcpy(answer, "(too long)");
    rc = VMDB_S_OK;
  }
  if (rc < 0) return rc;
  if (ParseInt(answer, choice) && IsEventChoice(ctx, *choice)) return VMDB_S_OK;
  int32_t cancel = -1;
  rc = Vmdb_GetInt(ctx, "cancelChoice", &cancel);
  if (rc < 0) return rc;
  char event[VMDB_PATH_BUF_SIZE] = "";
  Vmdb_GetCurrentPath(ctx, event);
  Log_Printf("TesselEventChoice: answer \"%s\" of %s is not one of its choices; taken as %d\n",
             answer, event, cancel);
  *choice = cancel;
  return VMDB_S_OK;
}

uint64_t TesselNewestEvent() { return gEvents.newest; }

void TesselDialog_Reset() { gEvents = Numbering(); }

size_t TesselDialogRecordsForTest() { return gEvents.made.size(); }

void Tessel_Post(int severity, const char *text, const char *msgId) {
  AskAndWait(TESSEL_DIALOG_POST, severity, nullptr, text, msgId, nullptr);
}

char *TesselChooseFile(const char *, const char *) {
  Log_Printf("The client side of Msg_ChooseFile is not implemented. Returning NULL\n");
  return nullptr;
}

int TesselQuestion(const char *const *buttons, const char *text, const char *msgId) {
  return AskAndWait(TESSEL_DIALOG_QUESTION, 0, buttons, text, msgId, nullptr);
}

int TesselHint(const char *text, int kind, bool *showAgain) {
  return AskAndWait(TESSEL_DIALOG_HINT, kind, nullptr, text, nullptr, showAgain);
}

int TesselProgress(const char *text, int percent, bool cancelable) {
  ProgressTarget target = CurrentTarget();
  ProgressMode mode = ModeOf(percent);
  int result = 0;
  TesselOwnedCtx ctx;
  VmdbResult rc = ctx.Open();
  if (rc >= 0 && target.active() && target.statusElement.empty()) rc = VMDB_E_INVALID_PATH;
  if (rc >= 0) rc = Vmdb_TxBegin(ctx);
  if (rc >= 0 && target.vmStatus) rc = WriteVmStatus(ctx, mode, text, percent, target);
  bool cancelled = false;
  if (rc >= 0 && target.active() && mode != ProgressMode::End) {
    rc = WriteOperationProgress(ctx, mode, percent, cancelable, target, &cancelled);
  }
  if (rc >= 0 && cancelled) {
    // Cancelled, the operation no longer keeps the machine busy.
    rc = Vmdb_Set(ctx, "status", "running");
    if (rc >= 0) result = 1;
  }
  if (rc >= 0) rc = Vmdb_TxEnd(ctx, 1);
  ctx.reset();
  if (rc < 0) {
    Log_Printf("TesselProgress failed: ret = %s\n", Vmdb_ErrorText(rc));
    return result;
  }
  // Cancelled: the answer goes to the peer before the console is served
  // again, so a console that closes on seeing "canceled" cannot end the
  // process before the peer has heard of the cancel.
  if (result == 1) return result;
  // The caller's long operation goes on: let the console's connection be
  // served meanwhile.
  for (int i = 0; i < kProgressPasses; ++i) ORKfer_DispatchPass(false, false);
  return result;
}

void Tessel_DialogQueue(int kind, int severityOrHint, const char *text, const char *msgId,
                        const char *const *buttons, int32_t seq) {
  if (text == nullptr) text = "";
  TesselOwnedCtx ctx;
  VmdbResult rc = ctx.Open();
  if (rc >= 0) rc = Vmdb_TxBegin(ctx);
  if (rc >= 0) rc = TesselNewEvent(ctx, text, msgId, seq);
  // Noted before the post is filled in: filling it may end the request the
  // text explains.
  if (rc >= 0 && kind == TESSEL_DIALOG_POST) TesselBusyNoteError(text);
  if (rc >= 0) rc = FillEvent(ctx, kind, severityOrHint, text, buttons);
  if (rc >= 0) rc = Vmdb_TxEnd(ctx, 1);
  if (rc >= 0) {
    MadeEvent &e = NewRecord(gEvents.newest);
    e.awaiting = true;
    e.peerDialog = true;
  }
  if (rc < 0) Log_Printf("Tessel_DialogQueue failed: ret = %s\n", Vmdb_ErrorText(rc));
}

void Tessel_ReplyDialog(int32_t seq, int32_t choice, bool suppress) {
  TesselOwnedCtx ctx;
  VmdbResult rc = ctx.Open();
  if (rc >= 0) rc = Vmdb_TxBegin(ctx);
  uint64_t answered = 0;
  char value[16];
  snprintf(value, sizeof value, "%d", choice);
  // Oldest first. The bridge's own waiting questions are the console's to
  // answer, and an element a console made is no dialog of the peer's.
  for (auto it = gEvents.made.begin(); rc >= 0 && it != gEvents.made.end(); ++it) {
    if (!it->second.peerDialog) continue;
    char event[VMDB_PATH_BUF_SIZE];
    EventPath(it->first, event, sizeof event);
    std::string path;
    int32_t eventSeq = 0;
    rc = Vmdb_TestExists(ctx, event);
    if (rc != VMDB_S_OK) continue;
    rc = Below(event, "/seq", &path);
    if (rc >= 0) rc = Vmdb_GetInt(ctx, path.c_str(), &eventSeq);
    if (rc < 0 || eventSeq != seq) continue;
    rc = Below(event, "/input/choice", &path);
    // Answered already (an empty answer too): nothing changes.
    if (rc >= 0) rc = Vmdb_TestExists(ctx, path.c_str());
    if (rc == VMDB_S_FALSE) {
      answered = it->first;
      rc = Vmdb_Set(ctx, path.c_str(), value);
      if (rc >= 0) rc = Below(event, "/revoked", &path);
      if (rc >= 0) rc = Vmdb_SetBool(ctx, path.c_str(), 1);
      if (rc >= 0) rc = Below(event, "/input/suppress", &path);
      if (rc >= 0) rc = Vmdb_SetBool(ctx, path.c_str(), suppress ? 1 : 0);
    }
    break;
  }
  if (rc >= 0) rc = Vmdb_TxEnd(ctx, 1);
  if (rc < 0) {
    // Not revoked: the event is still the console's to answer.
    Log_Printf("Tessel_ReplyDialog failed. ret = %s\n", Vmdb_ErrorText(rc));
  } else if (MadeEvent *e = answered != 0 ? Made(answered) : nullptr) {
    // Answered on the peer's behalf: nothing goes back to it. The write
    // reaches the answer watch after the commit, never during it.
    e->awaiting = false;
    e->revokeWritten = true;
    e->answer = value;
  }
}

void Tessel_RegisterOBCallbacks(VmdbCtx *ctx) {
  VmdbResult rc = Vmdb_RegisterCallback(ctx, "msg/event/#/input/choice", VMDB_CB_KEEP_CHANGES,
                                        reinterpret_cast<void *>(TesselCbVmMsgEventInputChoice));
  if (rc < 0) Panic_Exit("Tessel_RegisterOBCallbacks failed: ret = %s\n", Vmdb_ErrorText(rc));
}

void TesselCbVmMsgEventInputChoice(VmdbStatement *changes) {
  // Every answer of the delivery: the console may have answered several
  // events before one delivery.
  for (VmdbStatement *s = changes; s != nullptr; s = s->next) {
    char event[VMDB_PATH_BUF_SIZE];
    uint64_t number = 0;
    VmdbResult rc = VmdbPath_Join(s->path, "../..", event);
    MadeEvent *ours = rc >= 0 && IssuedEvent(event, &number) ? Made(number) : nullptr;
    // Heard of the revoke's write: this delivery holds it, or a later
    // change of the same answer that replaced it.
    if (ours != nullptr) ours->revokeWritten = false;
    if (ours != nullptr && !ours->awaiting) {
      // Answered already or revoked: the database keeps what the peer got.
      KeepTakenAnswer(event, ours);
      continue;
    }
    if (s->op != VMDB_OP_SET) continue;
    if (rc >= 0 && ours == nullptr) {
      // Not an event this bridge made: no dialog of the peer's waits on it.
      if (!gEvents.strayLogged) {
        Log_Printf("TesselCbVmMsgEventInputChoice: the answer at %s answers no event that waits "
                   "for one; left alone (further ones are not logged)\n",
                   s->path);
        gEvents.strayLogged = true;
      }
      continue;
    }
    TesselOwnedCtx ctx;
    uint8_t prompt = 0, revoked = 0, suppress = 0;
    int32_t seq = 0, choice = -1;
    if (rc >= 0) rc = ctx.Open();
    if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, event);
    // A waiting callback's event waits for an answer that is not empty.
    if (rc >= 0 && ours->waiting &&
        Vmdb_TestEqual(ctx, "input/choice", "") == VMDB_S_OK) {
      continue;
    }
    if (rc >= 0) rc = ReadAnswer(ctx, &ours->answer);
    if (rc >= 0) ours->awaiting = false;
    if (rc >= 0) rc = Vmdb_GetBool(ctx, "prompt", &prompt);
    if (rc >= 0) rc = Vmdb_GetBool(ctx, "revoked", &revoked);
    bool send = rc >= 0 && prompt != 0 && revoked == 0;
    if (send) rc = Vmdb_GetInt(ctx, "seq", &seq);
    if (send && rc >= 0) rc = TesselEventChoice(ctx, &choice);
    if (send && rc >= 0) rc = Vmdb_GetBool(ctx, "input/suppress", &suppress);
    ctx.reset();
    if (rc < 0) Panic_Exit("TesselCbVmMsgEventInputChoice failed: ret = %s\n", Vmdb_ErrorText(rc));
    // Without a peer (a refused one, a link already gone) nothing is sent
    // (logged); the answer still ends the wait of its own event.
    if (send) TesselSend(kMsgDialogReply, seq, choice, suppress != 0 ? 1 : 0);
  }
}

void TesselOnGuiDialogRemote(IPCCall &call) {
  std::vector<const char *> buttons = TesselPeerButtons(call.StringArray(3));
  Tessel_DialogQueue(call.Int(0), call.Int(1), call.Str(2), nullptr, buttons.data(), call.Int(4));
}

void TesselOnGuiDialogRevoke(IPCCall &call) { Tessel_ReplyDialog(call.Int(0), call.Int(2), false); }

void TesselOnGuiWarnCollision(IPCCall &) {
  Msg_PostF(MSG_ERROR,
            "@&!*@*@(msg.gui.warncollision)You and another user of this virtual machine tried to "
            "apply your configuration changes at the same time.  Your changes have been "
            "discarded.\n");
}
