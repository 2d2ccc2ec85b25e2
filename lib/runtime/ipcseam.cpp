// The peerless form answers as a process that was never connected; the IPC
// library's form forwards to its operations.
#include "runtime/ipcseam.h"

#include <cstdarg>

#include "misc/fatal.h"
#include "runtime/log.h"

namespace {

uint32_t gMyRoleSet = 0;
const IPCSeamOps *gOps = nullptr;

// Module-progress wait state: set while a report waits for BarrierDone.
bool gProgressBusy = false;
int32_t gProgressReply = 0;

constexpr int kMsgBarrierFirst = 410;
constexpr int kMsgBarrierLast = 411;
constexpr int kMsgBarrierBarrier = 412;
constexpr int kMsgBarrierFail = 413;
constexpr uint32_t kOrkTypeMask = 1;

// The rows of the messages the runtime sends, for the peerless send's log line.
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

int32_t ProgressWait(int msgNumber, const char *name, const char *step) {
  bool saved = gProgressBusy;
  gProgressBusy = true;
  gProgressReply = 0;
  IPCThread *peer = IPC_FindThreadByType(kOrkTypeMask);
  IPCSendStatus status;
  int32_t myId = gOps != nullptr ? gOps->myThreadId() : 0;
  if (step != nullptr) {
    status = ORKfer_Send(msgNumber, nullptr, name, step, myId);
  } else {
    status = ORKfer_Send(msgNumber, nullptr, name, myId);
  }
  // The peer's BarrierDone ends the wait; a peer that goes away ends it as a
  // failure instead of leaving it waiting forever.
  while (gProgressBusy && status == IPC_SEND_REPLIED && gOps != nullptr && peer != nullptr &&
         gOps->threadAlive(peer)) {
    gOps->dispatchOnce();
  }
  int32_t reply = gProgressBusy ? 0 : gProgressReply;
  // A nested report restores the outer wait's flag.
  gProgressBusy = saved;
  return reply;
}

}  // namespace

IPCThread *IPC_FindThreadByType(uint32_t mask) {
  return gOps != nullptr ? gOps->findThreadByType(mask) : nullptr;
}

uint32_t IPC_MyThreadRoleSet() { return gOps != nullptr ? gOps->myThreadRoleSet() : gMyRoleSet; }

void IPC_CloseAllExcept(IPCThread *keep) {
  if (gOps != nullptr) gOps->closeAllExcept(keep);
}

IPCSendStatus ORKfer_SendV(int msgNumber, IPCThread *dest, va_list args) {
  if (gOps != nullptr) {
    va_list copy;
    va_copy(copy, args);
    IPCSendStatus status = gOps->sendV(msgNumber, dest, &copy);
    va_end(copy);
    return status;
  }
  // No thread can exist yet, so no destination can have been named.
  ASSERT(dest == nullptr);
  const SeamMessageRow *row = FindRow(msgNumber);
  Log_Warn("Cannot find a thread of type %d for msg '%s'\n",
           row != nullptr ? static_cast<int>(row->destTypeMask) : 0,
           row != nullptr ? row->name : "?");
  NOT_IMPLEMENTED();
}

IPCSendStatus ORKfer_Send(int msgNumber, IPCThread *dest, ...) {
  va_list args;
  va_start(args, dest);
  IPCSendStatus status = ORKfer_SendV(msgNumber, dest, args);
  va_end(args);
  return status;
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

void IPCSeamInstall(const IPCSeamOps *ops) { gOps = ops; }
