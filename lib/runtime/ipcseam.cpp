// No peer is ever connected through this form of the seam: nothing is found,
// nothing is closed, and a send has nowhere to go.
#include "runtime/ipcseam.h"

#include <cstdarg>

#include "misc/fatal.h"
#include "runtime/log.h"

namespace {

uint32_t gMyRoleSet = 0;

// Module-progress wait state: set while a report waits for BarrierDone.
bool gProgressBusy = false;
int32_t gProgressReply = 0;

constexpr int kMsgBarrierFirst = 410;
constexpr int kMsgBarrierLast = 411;
constexpr int kMsgBarrierBarrier = 412;
constexpr int kMsgBarrierFail = 413;

// The rows of the messages the runtime sends, for the send's own log line.
struct SeamMessageRow {
  int number;
  const char *name;
  uint32_t destTypeMask;
};
constexpr SeamMessageRow kRows[] = {
    {401, "AppState_QueryState", 1}, {410, "BarrierFirst", 1},
    {411, "BarrierLast", 1},         {412, "BarrierBarrier", 1},
    {413, "BarrierFail", 1},         {430, "ConfigGetString", 1},
    {433, "ConfigGetPathName", 1},   {434, "ConfigGetLong", 1},
    {436, "ConfigGetBool", 1},       {633, "Log_SetAlwaysKeep", 0},
};

const SeamMessageRow *FindRow(int number) {
  for (const SeamMessageRow &row : kRows) {
    if (row.number == number) return &row;
  }
  return nullptr;
}

// One dispatch step of the IPC library. Without a peer no report is ever
// sent, so no wait reaches here.
void SeamDispatchOnce() { NOT_REACHED(); }

int32_t ProgressWait(int msgNumber, const char *name, const char *step) {
  bool saved = gProgressBusy;
  gProgressBusy = true;
  int32_t myId = 0;
  if (step != nullptr) {
    ORKfer_Send(msgNumber, nullptr, name, step, myId);
  } else {
    ORKfer_Send(msgNumber, nullptr, name, myId);
  }
  while (gProgressBusy) {
    SeamDispatchOnce();
  }
  // A nested report restores the outer wait's flag.
  gProgressBusy = saved;
  return gProgressReply;
}

}  // namespace

IPCThread *IPC_FindThreadByType(uint32_t) { return nullptr; }

uint32_t IPC_MyThreadRoleSet() { return gMyRoleSet; }

void IPC_CloseAllExcept(IPCThread *) {}

void ORKfer_Send(int msgNumber, IPCThread *dest, ...) {
  // No thread can exist yet, so no destination can have been named.
  ASSERT(dest == nullptr);
  const SeamMessageRow *row = FindRow(msgNumber);
  Log_Warn("Cannot find a thread of type %d for msg '%s'\n",
           row != nullptr ? static_cast<int>(row->destTypeMask) : 0,
           row != nullptr ? row->name : "?");
  NOT_IMPLEMENTED();
}

void ModuleProgress_Begin(const char *name) { ProgressWait(kMsgBarrierFirst, name, nullptr); }

int32_t ModuleProgress_End(const char *name) {
  return ProgressWait(kMsgBarrierLast, name, nullptr);
}

int32_t ModuleProgress_Step(const char *name, const char *step) {
  return ProgressWait(kMsgBarrierBarrier, name, step);
}

void ModuleProgress_Fail(const char *name) { ORKfer_Send(kMsgBarrierFail, nullptr, name); }

void BarrierDone(int32_t value) {
  gProgressBusy = false;
  gProgressReply = value;
}

void IPCSeamDeclareMyRoleSet(uint32_t roleSet) { gMyRoleSet = roleSet; }
