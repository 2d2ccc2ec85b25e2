/*
 * Hands small action records to virtual processors through one queue per VCPU in the group's
 * shared area. An added record goes into the queue's ring, into this process's overflow list, or
 * by message to the group's main process; under the queue's lock the same call sets a status bit
 * and the pending byte and wakes the VCPU if it waits. Flagging does that signalling without a
 * record. Refill runs on the VCPU's own thread and moves overflow records into the ring. A queue
 * can be used once Attach has filled the process's pointer array; Create attaches first, then
 * prepares locks and semaphores.
 */
#include "runtime/monaction.h"

#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#include "misc/fatal.h"
#include "runtime/config.h"
#include "runtime/drovo.h"
#include "runtime/groupareaseam.h"
#include "runtime/ipcseam.h"
#include "runtime/log.h"
#include "runtime/panic.h"
#include "runtime/procglobals.h"
#include "runtime/vthread.h"

// 4 bytes of action plus 20 of data. The processes of a group share these bytes, so they must
// agree on where a record lies.
static_assert(sizeof(MonitorActionRecord) == 24, "action record is 24 bytes");
static_assert(offsetof(MonitorActionQueue, prohibit) == 8, "layout");
static_assert(offsetof(MonitorActionQueue, lock) == 24, "layout");
static_assert(offsetof(MonitorActionQueue, ring) == 40, "layout");
// The ring starts at 40 and holds 32 records of 24 bytes: 40 + 768 = 808.
static_assert(offsetof(MonitorActionQueue, head) == 808, "layout");
static_assert(offsetof(MonitorActionQueue, waiting) == 816, "layout");
static_assert(offsetof(MonitorActionQueue, sem) == 820, "layout");
// A queue that grew past this point would overwrite the monitor word that SignalVcpu reads.
static_assert(GROUP_AREA_ACTION_QUEUE_OFFSET + sizeof(MonitorActionQueue) <=
                  GROUP_AREA_MONITOR_WORD_OFFSET,
              "the queue ends before the VCPU's monitor word");

namespace {

// With numvcpus at 2, threads 4 and 5 run VCPUs 0 and 1.
constexpr int kFirstVcpuThread = 4;
constexpr int kMessageAddIPC = 640;

// The overflow lists live in this process's heap: pointers into it would
// mean nothing to the other processes of the group, so they are kept here
// rather than in the shared queue (the queue's lock still guards them).
std::deque<MonitorActionRecord> overflow[MON_ACTION_MAX_VCPUS];

struct ActionBit {
  int action;
  int bit;
};
// Actions with a status bit of their own; all others share bit 10.
const ActionBit kActionBits[] = {
    {1, 4},   {2, 5},   {3, 6},   {4, 7},   {5, 8},   {7, 1},   {8, 2},   {15, 11},
    {18, 12}, {26, 9},  {27, 14}, {28, 15}, {29, 16}, {30, 3},  {33, 17}, {40, 19},
    {41, 18}, {42, 20}, {48, 22}, {49, 13}, {50, 0},  {52, 21}, {61, 23},
};
constexpr int kSharedBit = 10;

// Actions that also notify the VCPU's monitor.
const int kNotifyActions[] = {1, 2, 3, 4, 5, 18, 28, 30, 32};

// Null until MonitorAction_Attach has set the slot. After a Detach the array is still there but
// its entries are null, so callers test both.
MonitorActionQueue **Queues() {
  return static_cast<MonitorActionQueue **>(ProcessGlobals_GetSlot(PROCESS_GLOBALS_MON_ACTION));
}

bool VcpuValid(int vcpu, const char *what) {
  if (vcpu >= 0 && vcpu < MON_ACTION_MAX_VCPUS && Queues() != nullptr &&
      Queues()[vcpu] != nullptr) {
    return true;
  }
  Log_Printf("MonitorAction: %s for VCPU %d refused\n", what, vcpu);
  return false;
}

// Clamped to 1..8, the size of the queue array: a setting of 12 gives 8, and 0 gives 1.
int NumVcpus() {
  int n = Config_GetLong(1, "numvcpus");
  if (n < 1) return 1;
  return n > MON_ACTION_MAX_VCPUS ? MON_ACTION_MAX_VCPUS : n;
}

bool IsVcpuThread(int tid) { return tid >= kFirstVcpuThread && tid < kFirstVcpuThread + NumVcpus(); }

// Threads that may push to the overflow list in this process's heap; AddRecord forwards the
// records of other threads when the ring cannot take them.
bool MayUseHeap(int tid) { return tid == 0 || tid == 1 || IsVcpuThread(tid); }

bool Notifies(int action) {
  for (int a : kNotifyActions) {
    if (a == action) return true;
  }
  return false;
}

// Steps shared by adding and flagging, under the queue's lock: the status
// bit, the prohibit check, waking the VCPU and notifying its monitor.
void SignalVcpu(MonitorActionQueue *q, int action, int vcpu) {
  // The bit goes up before pending, so a poller that sees pending set also finds the bit.
  __atomic_fetch_or(&q->status, 1u << MonitorAction_BitOf(action), __ATOMIC_SEQ_CST);
  __atomic_store_n(&q->pending, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&q->prohibit, __ATOMIC_SEQ_CST) != 0) {
    MonitorAction_DumpAndPanic(MON_ACTION_PROHIBITED_BUG);
  }
  // A VCPU that signals itself is already running and needs no post.
  if (q->waiting && VThread_CurID() != kFirstVcpuThread + vcpu) MX_SemPost(&q->sem);
  volatile uint32_t *word = GroupArea_VcpuMonitorWord(vcpu);
  if (Notifies(action) && word != nullptr && *word != 255) Drovo_NotifyMonitor();
}

bool AddRecord(const MonitorActionRecord *record, int vcpu, bool local) {
  if (!VcpuValid(vcpu, "action")) return false;
  MonitorActionQueue *q = Queues()[vcpu];
  int tid = VThread_CurID();
  bool stored = false;
  MX_LockTake(&q->lock);
  // The place behind the last queued record, wrapping round: head 30 with 5 queued gives 35 % 32 =
  // 3.
  uint32_t slot = (q->head + q->count) % MON_ACTION_RING;
  // While older records wait in this process's overflow list the ring is not used, since a new
  // record placed there would overtake them. A local record skips the ring even when it has room.
  if (!local && q->count < MON_ACTION_RING && q->ring[slot].action == MON_ACTION_FREE &&
      overflow[vcpu].empty()) {
    q->ring[slot] = *record;
    q->count++;
    stored = true;
  } else if (local || MayUseHeap(tid)) {
    overflow[vcpu].push_back(*record);
    stored = true;
  }
  // Done even when nothing was stored, so the status bit is already up when the record is
  // forwarded below.
  SignalVcpu(q, record->action, vcpu);
  MX_LockGive(&q->lock);
  if (stored || local || tid == 0 || tid == 1) return stored;
  // Another process's thread: the group's main process keeps the list.
  IPCThread *main = IPC_FindThreadByType(1);
  if (main == nullptr) {
    Log_Printf("MonitorAction: action %d for VCPU %d dropped: no main process\n", record->action,
               vcpu);
    return false;
  }
  // Sent after the lock is released, so other users of the queue need not wait for the message.
  ORKfer_Send(kMessageAddIPC, main, static_cast<const void *>(record),
              static_cast<int>(sizeof *record), vcpu);
  return true;
}

}  // namespace

bool MonitorAction_Attach() {
  auto **queues = Queues();
  // Detach clears the entries but leaves the array in its slot, so a later Attach reuses it.
  if (queues == nullptr) {
    queues = new (std::nothrow) MonitorActionQueue *[MON_ACTION_MAX_VCPUS];
    VERIFY_MEM_ALLOC(queues);
    ProcessGlobals_SetSlot(PROCESS_GLOBALS_MON_ACTION, queues);
  }
  for (int i = 0; i < MON_ACTION_MAX_VCPUS; i++) {
    queues[i] = static_cast<MonitorActionQueue *>(GroupArea_VcpuActionQueue(i));
  }
  return true;
}

bool MonitorAction_Create() {
  MonitorAction_Attach();
  // Attach alone leaves the shared contents as they are; this loop empties them, so running it on
  // queues in use would discard their records.
  for (int i = 0; i < MON_ACTION_MAX_VCPUS; i++) {
    MonitorActionQueue *q = Queues()[i];
    ASSERT_NOT_IMPLEMENTED(q != nullptr);
    q->head = 0;
    q->count = 0;
    // AddRecord takes a slot only if it is marked free; in zeroed memory action 0 would read as
    // taken.
    for (MonitorActionRecord &r : q->ring) r.action = MON_ACTION_FREE;
    MX_LockCreate(&q->lock, 0xFFFF);
    MX_SemCreate("monAction", 0, &q->sem);
    q->waiting = 0;
    overflow[i].clear();
  }
  return true;
}

void MonitorAction_Detach() {
  auto **queues = Queues();
  if (queues == nullptr) return;
  for (int i = 0; i < MON_ACTION_MAX_VCPUS; i++) queues[i] = nullptr;
}

void MonitorAction_Destroy() {
  auto **queues = Queues();
  if (queues != nullptr) {
    // The semaphores and locks are reached through the pointers that MonitorAction_Detach clears,
    // so they are deleted first.
    for (int i = 0; i < MON_ACTION_MAX_VCPUS; i++) {
      if (queues[i] == nullptr) continue;
      MX_SemDelete(&queues[i]->sem);
      // The lock's slot goes back too: the group has only 50 of them.
      MX_LockDelete(&queues[i]->lock);
      overflow[i].clear();
    }
  }
  MonitorAction_Detach();
}

bool MonitorAction_Add(const MonitorActionRecord *record, int vcpu) {
  return AddRecord(record, vcpu, false);
}

bool MonitorAction_AddToSet(const MonitorActionRecord *record, uint32_t vcpuSet) {
  bool result = false;
  for (int i = 0; i < MON_ACTION_MAX_VCPUS; i++) {
    if (vcpuSet & (1u << i)) result = MonitorAction_Add(record, i);
  }
  return result;
}

bool MonitorAction_AddHere(const MonitorActionRecord *record) {
  return MonitorAction_Add(record, MonitorActionCurrentVcpu());
}

// Goes straight to the overflow list without the MayUseHeap check, so the caller must run in the
// process whose list is meant.
bool MonitorAction_AddLocal(const MonitorActionRecord *record, int vcpu) {
  return AddRecord(record, vcpu, true);
}

void MonitorAction_AppendOverflow(const MonitorActionRecord *record, int vcpu) {
  if (!VcpuValid(vcpu, "overflow")) return;
  overflow[vcpu].push_back(*record);
}

void MonitorAction_Flag(int action, int vcpu) {
  if (!VcpuValid(vcpu, "flag")) return;
  MonitorActionQueue *q = Queues()[vcpu];
  MX_LockTake(&q->lock);
  SignalVcpu(q, action, vcpu);
  MX_LockGive(&q->lock);
}

void MonitorAction_FlagSet(int action, uint32_t vcpuSet) {
  for (int i = 0; i < MON_ACTION_MAX_VCPUS; i++) {
    if (vcpuSet & (1u << i)) MonitorAction_Flag(action, i);
  }
}

// Actions without a bit of their own cannot be told apart: flagging action 6 makes this true for
// action 9 as well, since both use bit 10.
bool MonitorAction_IsFlagged(int action, int vcpu) {
  if (!VcpuValid(vcpu, "status")) return false;
  return (__atomic_load_n(&Queues()[vcpu]->status, __ATOMIC_SEQ_CST) &
          (1u << MonitorAction_BitOf(action))) != 0;
}

bool MonitorAction_IsFlaggedHere(int action) {
  return MonitorAction_IsFlagged(action, MonitorActionCurrentVcpu());
}

void MonitorAction_Refill(int) {
  int vcpu = VThread_CurID() - kFirstVcpuThread;
  if (!VcpuValid(vcpu, "refill")) return;
  MonitorActionQueue *q = Queues()[vcpu];
  MX_LockTake(&q->lock);
  // Oldest first, so overflow records keep their order; what does not fit stays for a later call.
  while (q->count < MON_ACTION_RING && !overflow[vcpu].empty()) {
    q->ring[(q->head + q->count) % MON_ACTION_RING] = overflow[vcpu].front();
    overflow[vcpu].pop_front();
    q->count++;
  }
  // The shared bit is raised whatever actions were moved, and even when none were.
  __atomic_fetch_or(&q->status, 1u << kSharedBit, __ATOMIC_SEQ_CST);
  __atomic_store_n(&q->pending, 1, __ATOMIC_SEQ_CST);
  MX_LockGive(&q->lock);
}

// A counter in VCPU 0's queue rather than a switch: nested calls add up, and a false without an
// earlier true would wrap the unsigned count.
void MonitorAction_Prohibit(bool on) {
  MonitorActionQueue *q = MonitorAction_Queue(0);
  ASSERT(q != nullptr);
  if (on) {
    __atomic_fetch_add(&q->prohibit, 1, __ATOMIC_SEQ_CST);
  } else {
    __atomic_fetch_sub(&q->prohibit, 1, __ATOMIC_SEQ_CST);
  }
}

bool MonitorAction_Allowed() {
  MonitorActionQueue *q = MonitorAction_Queue(0);
  // Before Attach there is no counter to read, which counts as allowed.
  return q == nullptr || __atomic_load_n(&q->prohibit, __ATOMIC_SEQ_CST) == 0;
}

void MonitorAction_DumpAndPanic(int code) {
  int n = NumVcpus();
  for (int v = 0; v < n; v++) {
    MonitorActionQueue *q = MonitorAction_Queue(v);
    if (q == nullptr) continue;
    uint32_t expected = 0;
    // One try instead of a wait: SignalVcpu comes here holding its own queue's lock, and waiting
    // for that would not end. If the lock is taken, the dump goes on without it and says so.
    bool taken = __atomic_compare_exchange_n(&q->lock.count, &expected, 1, false,
                                             __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
    if (!taken) Log_Printf("Reading/Dumping unlocked\n");
    Log_Printf("VCPU %d: actionStatus = 0x%x\n", v, q->status);
    if (q->status != 0) {
      // The second bound keeps the dump to one pass round the ring whatever count holds.
      for (uint32_t i = 0; i < q->count && i < MON_ACTION_RING; i++) {
        const MonitorActionRecord &r = q->ring[(q->head + i) % MON_ACTION_RING];
        Log_Printf("VCPU %d: Q[%d] has %d, Data: ", v, 0, r.action);
        for (uint8_t b : r.data) Log_Printf("%#x ", b);
        Log_Printf("\n");
      }
    }
    if (taken) MX_LockGive(&q->lock);
  }
  if (code != 0) Panic_Exit("Action added when prohibited (%d)\n", code);
}

int MonitorAction_BitOf(int action) {
  for (const ActionBit &b : kActionBits) {
    if (b.action == action) return b.bit;
  }
  return kSharedBit;
}

void MonitorAction_DumpStats(unsigned number) {
  // The module keeps no counters: its name list holds only its end marker.
  static const char *const kNames[] = {"left_Last"};
  static const int kCounters[1] = {0};
  // The end marker is left out: with one name, 0 + 1 < 1 is false and nothing is printed.
  for (size_t i = 0; i + 1 < sizeof kNames / sizeof kNames[0]; i++) {
    if (kCounters[i] != 0) Log_Printf("STAT %u %-26s %10d\n", number, kNames[i], kCounters[i]);
  }
}

MonitorActionQueue *MonitorAction_Queue(int vcpu) {
  if (vcpu < 0 || vcpu >= MON_ACTION_MAX_VCPUS || Queues() == nullptr) return nullptr;
  return Queues()[vcpu];
}

// For threads that run no VCPU, the functions ending in Here therefore act on VCPU 0.
int MonitorActionCurrentVcpu() {
  int tid = VThread_CurID();
  return IsVcpuThread(tid) ? tid - kFirstVcpuThread : 0;
}

size_t MonitorActionOverflowLength(int vcpu) {
  if (vcpu < 0 || vcpu >= MON_ACTION_MAX_VCPUS) return 0;
  return overflow[vcpu].size();
}
