/*
 * Holds a static table of message-number maps, newest first, and runs the two exchanges that
 * settle with a peer which protocol and which row of the table apply. The row a peer accepts is
 * stored in the thread's versionRow, and the lookups turn a number into its counterpart through
 * such a row, with -1 for none. Both exchanges register a thread reference while they wait for a
 * reply, because the thread may be destroyed before the reply is back.
 */
#include "ipc/ipcversion.h"

#include <cstdlib>
#include <cstring>

#include "ipc/ipcmsgrows.h"
#include "ipc/ipcthread.h"
#include "ipc/ipcversionmaps.h"
#include "ipc/orkfer.h"
#include "misc/fatal.h"
#include "misc/str.h"
#include "runtime/log.h"

namespace {

constexpr int kNegotiationMajor = 2;
constexpr int kNegotiationMinor = 1;

// 11.4 is this table's own numbering: one identity map serves both ways.
struct IdentityMap {
  // Entries left at -1 have no message row, so a gap in the numbering gives the same answer as a
  // number beyond the map.
  int16_t entries[kIPCVersionMapSize];
  IdentityMap() {
    for (int16_t &e : entries) e = -1;
    for (const IPCMessageRowData &r : kIPCMessageRows) entries[r.number] = static_cast<int16_t>(r.number);
  }
};

const IdentityMap &Identity() {
  static const IdentityMap map;
  return map;
}

const IPCVersionRow *Table() {
  // Built on first use and kept until the process ends, so a thread can hold a row pointer without
  // owning it. The order matters: negotiation offers rows from the top, and walks stop at major 0.
  static const IPCVersionRow rows[] = {
      {11, 4, Identity().entries, kIPCVersionMapSize, Identity().entries, kIPCVersionMapSize},
      {10, 34, kIPCOut_10_34, kIPCVersionMapSize, kIPCIn_10_34, kIPCInCount_10_34},
      {9, 11, kIPCOut_9_11, kIPCVersionMapSize, kIPCIn_9_11, kIPCInCount_9_11},
      {8, 10, kIPCOut_8_10, kIPCVersionMapSize, kIPCIn_8_10, kIPCInCount_8_10},
      {6, 20, kIPCOut_6_20, kIPCVersionMapSize, kIPCIn_6_20, kIPCInCount_6_20},
      {4, 2, kIPCOut_4_2, kIPCVersionMapSize, kIPCIn_4_2, kIPCInCount_4_2},
      {2, 0, kIPCOut_2_0, kIPCVersionMapSize, kIPCIn_2_0, kIPCInCount_2_0},
      {0, 0, nullptr, 0, nullptr, 0},
  };
  return rows;
}

}  // namespace

const IPCVersionRow *IPCVersionTable() { return Table(); }
const IPCVersionRow *IPCVersionNewest() { return &Table()[0]; }

// Only an exact pair matches: 10.34 finds its row, 10.33 gives null.
const IPCVersionRow *IPCVersionFind(int major, int minor) {
  for (const IPCVersionRow *r = Table(); r->major != 0; r++) {
    if (r->major == major && r->minor == minor) return r;
  }
  return nullptr;
}

// The closing row has null maps but counts of 0, so the range test answers -1 before a map is
// touched.
int IPCVersionOutgoing(const IPCVersionRow *row, int n) {
  return n >= 0 && n < row->outgoingCount ? row->outgoing[n] : -1;
}

int IPCVersionIncoming(const IPCVersionRow *row, int n) {
  return n >= 0 && n < row->incomingCount ? row->incoming[n] : -1;
}

bool IPC_CheckInitial(IPCThread *thread) {
  int32_t minor = 0, major = 0;
  IPCThread *ref = thread;
  bool pushed = IPC_PushThreadRef(&ref);
  IPCSendStatus status = ORKfer_Send(IPC_MSG_INITIAL, thread, &minor, &major);
  if (pushed) IPC_PopThreadRef();
  // The reference is tested before it is followed: it turns null when the thread is destroyed
  // during the wait.
  if (status != IPC_SEND_REPLIED || ref == nullptr || ref->vanished) {
    Log_Printf("IPC_CheckInitial: IPC protocol version negotiation failed because thread "
               "disconnected.\n");
    return false;
  }
  // Answers 2.1 and 2.0 are both accepted; 2.2 or 1.1 is a mismatch.
  if (major == kNegotiationMajor && (minor == 1 || minor == 0)) return true;
  Log_Printf("IPC version negotiation version mismatch: %s: %d.%d, %s: %d.%d\n",
             IPC_MyThreadName(), kNegotiationMajor, kNegotiationMinor, thread->threadName, major,
             minor);
  return false;
}

bool IPC_VersionNegotiateThread(IPCThread *thread, const char *interfaceName, int *major,
                                int *minor) {
  *major = 0;
  *minor = 0;
  int32_t ansMajor = 0, ansMinor = 0, third = 0;
  IPCThread *ref = thread;
  bool pushed = IPC_PushThreadRef(&ref);
  bool accepted = false;
  // The first row accepted wins. A peer that refuses 11.4 and accepts 10.34 leaves the loop with
  // the 10.34 row, and older rows are never offered.
  for (const IPCVersionRow *row = Table(); row->major != 0; row++) {
    char ok = 0;
    IPCSendStatus status = ORKfer_Send(IPC_MSG_QUERY_INTERFACE, thread, interfaceName, row->major,
                                       row->minor, &ansMajor, &ansMinor, &third, &ok);
    // A lost link leaves both outputs at 0 and the thread's earlier name and row as they were.
    if (status != IPC_SEND_REPLIED || ref == nullptr || ref->vanished) {
      if (pushed) IPC_PopThreadRef();
      Log_Printf("IPC_VersionNegotiateThread: IPC version negotiation failed because thread "
                 "disconnected.\n");
      return false;
    }
    if (ok != 0) {
      free(thread->interfaceName);
      thread->interfaceName = UTIL_SAFE_STRDUP(interfaceName);
      thread->versionRow = row;
      *major = ansMajor;
      *minor = ansMinor;
      accepted = true;
      break;
    }
  }
  if (pushed) IPC_PopThreadRef();
  if (accepted) return true;
  *major = ansMajor;
  *minor = ansMinor;
  // When every row is refused, any earlier agreement is dropped too, and the outputs carry the
  // peer's last answer.
  free(thread->interfaceName);
  thread->interfaceName = nullptr;
  thread->versionRow = nullptr;
  Log_Printf("IPC %s version: %s tried %d.%d which %s rejected with %d.%d\n",
             interfaceName != nullptr ? interfaceName : "(null)", IPC_MyThreadName(), 11, 4,
             thread->threadName, ansMajor, ansMinor);
  return false;
}

// Needs a negotiated row; without one the check fails. minor may be null.
int IPC_GetThreadVersion(IPCThread *thread, int *minor) {
  ASSERT(thread->versionRow != nullptr);
  if (minor != nullptr) *minor = thread->versionRow->minor;
  return thread->versionRow->major;
}

// The sign gives the order, major first: 10.34 against 9.11 gives 1, and 8.10 against 8.2 gives 8.
int IPC_CompareVersions(int major1, int minor1, int major2, int minor2) {
  return major1 != major2 ? major1 - major2 : minor1 - minor2;
}
