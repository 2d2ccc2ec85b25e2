/*
 * Runs callbacks for main-loop passes, timers and ready descriptors, grouped into classes that are
 * each served by their own loop. A registration is one entry with a node in every class of its
 * set; nodes wait on a class's pending list until the cleaning step of a pass files them by type.
 * Poll_Run then runs main-loop callbacks, timers and before-wait work, and sleeps in poll(2) until
 * a descriptor or the next real-time timer. Removal only marks an entry deleted, and cleaning
 * recycles it later. The state sits in a process-globals slot, so Poll_Setup must come first.
 */
#include "runtime/poll.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <vector>

#include "misc/fatal.h"
#include "runtime/hostinfo.h"
#include "runtime/log.h"
#include "runtime/procglobals.h"

namespace {

// Events requested in a descriptor row (the poll(2) values).
constexpr short POLL_EV_READ = POLLIN;
constexpr short POLL_EV_WRITE = POLLOUT;
// One list for each stored type. Clock timers have no list of their own: they are filed as
// real-time timers.
constexpr int POLL_NUM_TYPES = 4;

// One registration, shared by its nodes in all the classes of its set. nodeCount is the number of
// those nodes, and the entry goes to the free list when the last one is recycled, so a pointer to
// it stays good as long as some class holds a node.
struct PollEntry {
  PollEntry *nextFree;
  int nodeCount;
  PollClassSet classSet;
  bool deleted;
  int32_t type;
  uint32_t flags;
  PollerFunction f;
  void *clientData;
  // Absolute time in microseconds, on the monotonic clock for the real-time list and on the
  // virtual clock for the virtual one.
  int64_t due;
  int64_t periodOrFd;  // period (periodic real-time timers), descriptor, or -1
  // Caller's value for the clock-timer hooks. Zero makes the entry behave as a plain real-time
  // timer.
  int64_t extra;
  MXRecLock *lock;
};

// Linked both ways in a type list, but through next alone on a pending or free list, where prev
// means nothing. PollUnlink is therefore only for nodes in a type list.
struct PollListNode {
  PollListNode *next;
  PollListNode *prev;
  PollEntry *entry;
};

// A circular list with a sentinel, so that unlinking never needs the head.
struct PollList {
  // The sentinel has no entry, so a walk must compare with End() before it reads n->entry.
  PollListNode head;
  void Init() { head.next = head.prev = &head; head.entry = nullptr; }
  bool Empty() const { return head.next == &head; }
  PollListNode *First() { return head.next; }
  PollListNode *End() { return &head; }
};

// One row for each descriptor, however many directions are watched. The same entry can be both
// reader and writer.
struct PollFdRow {
  int fd;
  short events;
  short revents;
  PollEntry *reader;
  PollEntry *writer;
};

// depth counts nested passes of the class. The two deletion flags are separate because descriptor
// rows can be compacted at any depth, while list nodes may be unlinked only at depth 1, when no
// outer pass is standing on one.
struct PollClass {
  int depth;
  int owner;
  bool initialised;
  bool hasDeleted;
  bool deviceDeleted;
  PollList lists[POLL_NUM_TYPES];
  PollListNode *pending;  // newest first, linked through next
  // Nodes on the pending list, and the count at which those of deleted
  // entries are dropped from it without waiting for a pass of the class:
  // a class that never runs (or seldom does) would otherwise keep a node
  // of every one-shot callback of its sets that ran in another class.
  int pendingCount;
  int pendingPurgeAt;
  PollFdRow fds[POLL_MAX_FDS];
  int numFds;
  int waiters;
};

// A registration of Poll_CallBeforeWait.
struct PollBeforeWait {
  PollClassSet classSet;
  int rank;
  uint64_t order;
  PollerFunction f;
  void *clientData;
};

// Holds a std::vector, so it is created with new and destroyed with delete; it must not be cleared
// with memset as the classes and entries are.
struct PollState {
  int numClasses;
  PollClass classes[POLL_MAX_CLASSES];
  PollEntry *freeEntries;
  PollListNode *freeNodes;
  bool locking;
  uint32_t mode;
  PollVirtualClockFn virtualClock;
  PollVirtualTimerNoticeFn virtualNotice;
  PollRemainingTimeFn remainingTime;
  PollTimerChangeFn timerChange;
  PollClockDescriptorFn clockDescriptor;
  // The class of the innermost pass running, -1 outside any.
  int runningClass;
  std::vector<PollBeforeWait> beforeWait;
  uint64_t beforeWaitOrder;
  // Entries and nodes held by registrations (not on the free lists).
  int64_t entriesInUse;
  int64_t nodesInUse;
};

// A pending list is not purged below this many nodes.
constexpr int POLL_PENDING_PURGE_MIN = 64;

int64_t PollRealMonotonicUs() { return Hostinfo_MonotonicUs(); }

// Kept outside PollState, so a replaced clock or poll function stays in force across Poll_Setup
// and Poll_Exit.
PollPlatform pollPlatform = {PollRealMonotonicUs, ::poll};

// Null before Poll_Setup and after Poll_Exit. Callers that can run at such times use this one and
// test the result; the others use PollCheckedState.
inline PollState *PollGetState() {
  return static_cast<PollState *>(ProcessGlobals_GetSlot(PROCESS_GLOBALS_POLL));
}

inline PollState *PollCheckedState() {
  PollState *state = PollGetState();
  ASSERT(state != nullptr);
  return state;
}

inline bool PollClassInSet(PollClassSet set, int cls) { return (set & (1u << cls)) != 0; }

// Zeroing alone does not make a usable class: an empty list is one whose sentinel points to
// itself, so each list needs Init afterwards.
void PollClassInit(PollClass *c, int owner) {
  memset(static_cast<void *>(c), 0, sizeof *c);
  c->owner = owner;
  c->initialised = true;
  c->pendingPurgeAt = POLL_PENDING_PURGE_MIN;
  for (PollList &l : c->lists) {
    l.Init();
  }
}

// The node comes back unlinked but already counted in its entry, so each call must be matched by
// one PollNodeRecycle.
PollListNode *PollNodeAlloc(PollState *state, PollEntry *e) {
  PollListNode *node = state->freeNodes;
  if (node != nullptr) {
    state->freeNodes = node->next;
  } else {
    node = new (std::nothrow) PollListNode;
    VERIFY_MEM_ALLOC(node);
  }
  node->next = node->prev = nullptr;
  node->entry = e;
  e->nodeCount++;
  state->nodesInUse++;
  return node;
}

// Returns the node to the free list, and its entry with its last node.
void PollNodeRecycle(PollState *state, PollListNode *node) {
  PollEntry *e = node->entry;
  node->entry = nullptr;
  node->next = state->freeNodes;
  state->freeNodes = node;
  state->nodesInUse--;
  // An entry held by two classes has a count of 2: the first class to clean leaves it allocated
  // for the other, and the second frees it for reuse.
  if (e != nullptr && --e->nodeCount == 0) {
    e->nextFree = state->freeEntries;
    state->freeEntries = e;
    state->entriesInUse--;
  }
}

void PollUnlink(PollListNode *node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = node->prev = nullptr;
}

void PollInsertAfter(PollListNode *pos, PollListNode *node) {
  node->prev = pos;
  node->next = pos->next;
  pos->next->prev = node;
  pos->next = node;
}

// Timer lists are sorted by due time; a node goes ahead of equal due times.
// The scan starts at the back: new timers are mostly due after the others.
void PollInsertSorted(PollList *list, PollListNode *node) {
  PollListNode *pos = list->End()->prev;
  // Inserting 20 into 10, 20, 20 passes both 20s and stops at 10, so the new node comes first of
  // the equals. Pending lists are newest first, so timers filed together with equal due times
  // still run in the order they were registered.
  while (pos != list->End() && pos->entry->due >= node->entry->due) {
    pos = pos->prev;
  }
  PollInsertAfter(pos, node);
}

// The list a registration of this type lives in (clock timers: real-time).
int PollListIndex(int32_t type) { return type == POLL_CLOCKTIMER ? POLL_REALTIME : type; }

void PollWakeClass(PollState *state, PollClass *c) {
  // Only a locking-mode loop can have another thread waiting in poll(2).
  if (!state->locking || (c->owner == -1 && c->waiters == 0)) {
    return;
  }
  NOT_IMPLEMENTED();
}

// Returns false and leaves *due alone when no live entry of the type exists. The type list is
// sorted, so its first live node is enough; the pending list is not, so all of it is examined.
bool PollEarliestDue(PollClass *c, int32_t type, int64_t *due) {
  bool found = false;
  for (PollListNode *n = c->lists[type].First(); n != c->lists[type].End(); n = n->next) {
    if (!n->entry->deleted) {
      *due = n->entry->due;
      found = true;
      break;
    }
  }
  for (PollListNode *n = c->pending; n != nullptr; n = n->next) {
    PollEntry *e = n->entry;
    if (!e->deleted && e->type == type && (!found || e->due < *due)) {
      *due = e->due;
      found = true;
    }
  }
  return found;
}

// Registration asserts that due times are above 0, which leaves 0 free to mean that no virtual
// timer is waiting.
int64_t PollEarliestVirtualDue(PollClass *c) {
  int64_t due = 0;
  return PollEarliestDue(c, POLL_VIRTUALTIME, &due) ? due : 0;
}

// Merges directions into one row: a read registration and then a write registration for descriptor
// 7 give a single row asking for both events. A new row is made only for a descriptor not yet in
// the table.
void PollFdEnter(PollClass *c, PollEntry *e) {
  int fd = static_cast<int>(e->periodOrFd);
  PollFdRow *row = nullptr;
  for (int i = 0; i < c->numFds; i++) {
    if (c->fds[i].fd == fd) {
      row = &c->fds[i];
      break;
    }
  }
  if (row == nullptr) {
    ASSERT(c->numFds < POLL_MAX_FDS);
    row = &c->fds[c->numFds++];
    *row = PollFdRow{fd, 0, 0, nullptr, nullptr};
  }
  if (e->flags & POLL_FLAG_READ) {
    row->reader = e;
    row->events |= POLL_EV_READ;
  }
  if (e->flags & POLL_FLAG_WRITE) {
    row->writer = e;
    row->events |= POLL_EV_WRITE;
  }
}

// Clears the side of each row whose entry is deleted and drops rows left with neither side,
// closing the gaps in order. It reads the entries, so it has to run before they are recycled.
void PollFdCompact(PollClass *c) {
  int out = 0;
  for (int i = 0; i < c->numFds; i++) {
    PollFdRow row = c->fds[i];
    if (row.reader != nullptr && row.reader->deleted) {
      row.reader = nullptr;
      row.events &= ~POLL_EV_READ;
    }
    if (row.writer != nullptr && row.writer->deleted) {
      row.writer = nullptr;
      row.events &= ~POLL_EV_WRITE;
    }
    if (row.reader != nullptr || row.writer != nullptr) {
      c->fds[out++] = row;
    }
  }
  c->numFds = out;
}

void PollClean(PollState *state, PollClass *c) {
  // Rows go first, while the entries they point to still exist. An entry recycled earlier could be
  // reused and have its deleted mark cleared, and the old row would then look live.
  if (c->deviceDeleted) {
    c->deviceDeleted = false;
    PollFdCompact(c);
  }
  // In a nested pass the outer one may be in the middle of a callback from these lists, so
  // unlinking is put off and hasDeleted stays set until a pass at depth 1.
  if (c->depth == 1 && c->hasDeleted) {
    c->hasDeleted = false;
    for (PollList &l : c->lists) {
      PollListNode *n = l.First();
      while (n != l.End()) {
        PollListNode *next = n->next;
        if (n->entry->deleted) {
          PollUnlink(n);
          PollNodeRecycle(state, n);
        }
        n = next;
      }
    }
  }
  PollListNode *n = c->pending;
  c->pending = nullptr;
  c->pendingCount = 0;
  c->pendingPurgeAt = POLL_PENDING_PURGE_MIN;
  while (n != nullptr) {
    // Saved now because both recycling and inserting overwrite the node's next link.
    PollListNode *next = n->next;
    PollEntry *e = n->entry;
    if (e->deleted) {
      PollNodeRecycle(state, n);
    } else if (e->type == POLL_DEVICE || e->type == POLL_MAIN_LOOP) {
      // Inserted at the front. As the pending list is newest first, the entries filed together end
      // up in registration order, ahead of those already in the list.
      PollInsertAfter(c->lists[e->type].End(), n);
      if (e->type == POLL_DEVICE) {
        PollFdEnter(c, e);
      }
    } else {
      PollInsertSorted(&c->lists[e->type], n);
    }
    n = next;
  }
}

// Recycles the nodes of deleted entries on a class's pending list, keeping
// the order of the others; the next purge waits until the list has doubled,
// so a registration costs O(1) on average. Nothing walks a pending list
// while callbacks run, and its live nodes stay as they are, so this may run
// at any time, whether the class is running or not.
void PollPurgePending(PollState *state, PollClass *c) {
  // link is the address of the pointer that leads to the current node, so dropping the first node
  // needs no special case.
  PollListNode **link = &c->pending;
  int kept = 0;
  while (*link != nullptr) {
    PollListNode *n = *link;
    if (n->entry->deleted) {
      *link = n->next;
      PollNodeRecycle(state, n);
    } else {
      link = &n->next;
      kept++;
    }
  }
  c->pendingCount = kept;
  // Keeping 100 live nodes sets the next purge at 200, while keeping 10 leaves it at the minimum
  // of 64.
  c->pendingPurgeAt = kept * 2 > POLL_PENDING_PURGE_MIN ? kept * 2 : POLL_PENDING_PURGE_MIN;
}

// The cleaning step at the start of a pass.
void PollCleanIfNeeded(PollState *state, PollClass *c) {
  if (c->pending != nullptr || c->deviceDeleted || (c->depth == 1 && c->hasDeleted)) {
    PollClean(state, c);
  }
}

// Marks an entry deleted on every class of its own set (whatever set it was
// found through), so that it runs at most once more nowhere, and no class
// keeps a descriptor row or node for it once it is recycled.
void PollMarkDeleted(PollState *state, PollEntry *e, bool wake) {
  e->deleted = true;
  for (int i = 0; i < state->numClasses; i++) {
    if (!PollClassInSet(e->classSet, i)) {
      continue;
    }
    PollClass *c = &state->classes[i];
    c->hasDeleted = true;
    if (e->type == POLL_DEVICE) {
      c->deviceDeleted = true;
      if (wake) {
        PollWakeClass(state, c);
      }
    } else if (wake && e->type == POLL_VIRTUALTIME && state->timerChange != nullptr) {
      // Removing a virtual timer can move the earliest due time, so the hook is told the new one,
      // or 0 when none is left. A fired timer passes wake as false, because PollRunVirtualTimers
      // reports once after its whole batch.
      state->timerChange(PollEarliestVirtualDue(c));
    }
  }
}

// A one-shot entry runs at most once even when several classes hold it.
void PollMarkFired(PollState *state, PollEntry *e) { PollMarkDeleted(state, e, false); }

void PollRunEntry(PollState *state, PollEntry *e) {
  if (e->deleted) {
    return;
  }
  if (!(e->flags & POLL_FLAG_PERIODIC)) {
    // Marked before the call, so a nested pass inside the callback cannot run the entry again, and
    // the callback may register itself afresh. Removing it from within its own callback finds
    // nothing and returns false.
    PollMarkFired(state, e);
  }
  e->f(e->clientData);
}

void PollRunMainLoop(PollState *state, PollClass *c) {
  PollList &l = c->lists[POLL_MAIN_LOOP];
  for (PollListNode *n = l.First(); n != l.End();) {
    PollEntry *e = n->entry;
    PollRunEntry(state, e);
    // Read after the callback on purpose. During a Poll_Run pass the node is still linked, since
    // nested passes do not unlink, and newly filed entries go to the front, behind this walk.
    n = n->next;
  }
}

void PollRunVirtualTimers(PollState *state, PollClass *c, int64_t now) {
  // Read once, so timers that fall due while the callbacks run wait for a later pass. The caller
  // has checked that the clock hook is set.
  int64_t vnow = state->virtualClock();
  bool ran = false;
  PollList &l = c->lists[POLL_VIRTUALTIME];
  for (;;) {
    PollEntry *due = nullptr;
    // The search starts from the head again after every callback, because a nested pass may have
    // changed the list. One-shot entries that have run are marked deleted and so are passed over.
    for (PollListNode *n = l.First(); n != l.End() && n->entry->due <= vnow; n = n->next) {
      if (!n->entry->deleted) {
        due = n->entry;
        break;
      }
    }
    if (due == nullptr) {
      break;
    }
    ran = true;
    // Copied before the callback so that the notice below does not depend on the entry afterwards.
    int64_t extra = due->extra;
    PollRunEntry(state, due);
    // The hooks may have been taken away since the timer was registered.
    if (extra != 0 && state->virtualNotice != nullptr) {
      state->virtualNotice(extra, now, vnow);
    }
  }
  if (ran && state->timerChange != nullptr) {
    state->timerChange(PollEarliestVirtualDue(c));
  }
}

void PollRunRealTimers(PollState *state, PollClass *c, int64_t now) {
  PollList &l = c->lists[POLL_REALTIME];
  PollListNode *n = l.First();
  while (n != l.End()) {
    PollEntry *e = n->entry;
    // Periodic timers may run up to the slack early, so that close ones share a pass. A one-shot
    // timer inside the slack is skipped below and waits until it is really due.
    if (e->due > now + POLL_TIMER_SLACK_US) {
      break;
    }
    bool periodic = (e->flags & POLL_FLAG_PERIODIC) != 0;
    if (e->deleted || (!periodic && e->due > now)) {
      n = n->next;
      continue;
    }
    // Without the hooks (the PowerOn exit clears them) a clock-checked
    // timer is a plain real-time one.
    if (e->extra != 0 && state->remainingTime != nullptr) {
      int64_t remaining = state->remainingTime(e->extra, now);
      // The real-time delay is over but the virtual clock has not got there, so the node moves to
      // the virtual list. With 300 remaining at virtual time 5000 it becomes due at 5300. The
      // entry keeps its real-time type, which is why removal of a clock timer searches both lists.
      if (remaining > 0) {
        PollUnlink(n);
        // The clock is set whenever remainingTime is: Poll_SetVirtualClock refuses hooks without a
        // clock, and Poll_PowerOnExit clears them together.
        e->due = state->virtualClock() + remaining;
        PollInsertSorted(&c->lists[POLL_VIRTUALTIME], n);
        n = l.First();
        continue;
      }
    }
    if (periodic) {
      // Counted from this pass, not from the old due time, so a late loop does not fire a burst to
      // catch up. A 50000 us timer due at 1000000 and run at 1000200 is next due at 1050200.
      e->due = now + e->periodOrFd;
      PollUnlink(n);
      PollInsertSorted(&l, n);
    }
    PollRunEntry(state, e);
    // Starting over is safe for the list and still ends: a one-shot entry is now deleted, and a
    // periodic one has moved past the slack.
    n = l.First();
  }
}

// Result lies between 0 and maxWaitUs. With a limit of 10000, a timer due in 2500 gives 2500, an
// overdue one gives 0 and no timer gives 10000. Pending timers count too, so one registered by a
// callback of this pass shortens the wait. Virtual timers have no part in it.
int32_t PollComputeWait(PollClass *c, int32_t maxWaitUs) {
  if (maxWaitUs <= 0) {
    return 0;
  }
  int64_t due;
  if (!PollEarliestDue(c, POLL_REALTIME, &due)) {
    return maxWaitUs;
  }
  int64_t wait = due - pollPlatform.monotonicUs();
  if (wait < 0) {
    return 0;
  }
  return wait > maxWaitUs ? maxWaitUs : static_cast<int32_t>(wait);
}

// Runs the before-wait registrations of a class, by rank then age; those
// made meanwhile run too.
void PollRunBeforeWait(PollState *state, int cls) {
  std::vector<PollBeforeWait> &list = state->beforeWait;
  while (!list.empty()) {
    size_t best = list.size();
    for (size_t i = 0; i < list.size(); i++) {
      if (!PollClassInSet(list[i].classSet, cls)) continue;
      if (best == list.size() || list[i].rank < list[best].rank ||
          (list[i].rank == list[best].rank && list[i].order < list[best].order)) {
        best = i;
      }
    }
    if (best == list.size()) return;
    // Copied and erased before the call, since the callback may add or cancel registrations and so
    // move the vector's contents. A callback that always registered itself again would keep this
    // loop from ending.
    PollBeforeWait run = list[best];
    list.erase(list.begin() + static_cast<long>(best));
    run.f(run.clientData);
  }
}

void PollDumpClass(PollState *state, int cls) {
  PollClass *c = &state->classes[cls];
  Log_Printf("POLL class %d\n", cls);
  PollList &l = c->lists[POLL_DEVICE];
  for (PollListNode *n = l.First(); n != l.End(); n = n->next) {
    PollEntry *e = n->entry;
    int fd = static_cast<int>(e->periodOrFd);
    // Asking for the descriptor flags fails on a closed descriptor, which lets the log point out
    // the stale registration.
    bool good = fcntl(fd, F_GETFD) != -1;
    Log_Printf("POLL func %p(%p) flags %#x fd %d deleted %d %s\n",
               reinterpret_cast<void *>(e->f), e->clientData, e->flags, fd, e->deleted ? 1 : 0,
               good ? "good" : "bad");
  }
  for (int i = 0; i < c->numFds; i++) {
    PollFdRow &row = c->fds[i];
    Log_Printf("POLL c->fds[%d] %d %#x %c%c\n", i, row.fd, static_cast<unsigned>(row.events),
               (row.events & POLL_EV_READ) ? 'r' : '-', (row.events & POLL_EV_WRITE) ? 'w' : '-');
  }
}

void PollDeviceWait(PollState *state, int cls, int32_t waitUs) {
  PollClass *c = &state->classes[cls];
  // With a wait above zero and no descriptors the call still goes ahead, and poll(2) serves as a
  // plain sleep.
  if (c->numFds == 0 && waitUs == 0) {
    return;
  }
  // The table may change under the callbacks run below; they work from this
  // copy and skip entries removed meanwhile.
  struct pollfd pfds[POLL_MAX_FDS + 2];
  // The entries named in the copied rows outlive the callbacks of a pass, because this class still
  // holds a node for each until it is cleaned at depth 1.
  PollFdRow rows[POLL_MAX_FDS];
  int numRows = c->numFds;
  memcpy(rows, c->fds, sizeof rows[0] * numRows);
  for (int i = 0; i < numRows; i++) {
    pfds[i] = {rows[i].fd, rows[i].events, 0};
  }
  int count = numRows;
  int clockIndex = -1;
  bool clockAcquired = false;
  // poll(2) counts in whole milliseconds, so for short waits the hook may supply a descriptor to
  // wake on instead. The timeout then becomes 10 ms; for a wait of 15000 us that can end early,
  // which merely starts another pass.
  if (waitUs >= 1 && waitUs <= 19999 && state->clockDescriptor != nullptr) {
    int fd = state->clockDescriptor(1, waitUs, &clockAcquired);
    if (fd >= 0) {
      clockIndex = count;
      pfds[count++] = {fd, POLLIN, 0};
      waitUs = 10000;
    }
  }
  if (waitUs > 0) {
    c->waiters++;
  }
  // Rounded up: 1 us becomes 1 ms and 2500 us becomes 3 ms. Rounding down would turn 500 us into 0
  // and make the loop spin until the timer was due. The wider type keeps the addition from
  // overflowing.
  int timeoutMs = waitUs > 0 ? static_cast<int>((static_cast<int64_t>(waitUs) + 999) / 1000) : 0;
  int ready = pollPlatform.poll(pfds, count, timeoutMs);
  // Saved at once, since the clock hook and the logging below may change errno.
  int pollErrno = errno;
  if (waitUs > 0) {
    c->waiters--;
  }
  if (clockIndex >= 0 && ready > 0 &&
      (pfds[clockIndex].revents & (POLLIN | POLLERR | POLLHUP))) {
    // From here on ready counts only rows of the table, so the loop below can stop at the last one
    // that has events.
    ready--;
  }
  // The hook tells what it took; only that is given back.
  if (clockAcquired) {
    state->clockDescriptor(0, 0, nullptr);
  }
  // A device was removed earlier in the pass or during the wait, so the copied rows may be out of
  // date. Dropping the results loses nothing: poll(2) reports a condition again as long as it
  // lasts, and the next pass cleans the table first.
  if (c->deviceDeleted) {
    Log_Printf("POLL device deleted\n");
    return;
  }
  if (ready < 0 && pollErrno == EBADF) {
    PollDumpClass(state, cls);
    for (int i = 0; i < count; i++) {
      Log_Printf("POLL fd[%d] %d%s\n", i, pfds[i].fd, i == clockIndex ? " clock" : "");
    }
    ASSERT(false);
  }
  if (ready <= 0) {
    return;
  }
  for (int i = 0; i < numRows && ready > 0; i++) {
    short revents = pfds[i].revents;
    if (revents == 0) {
      continue;
    }
    ready--;
    PollEntry *reader = rows[i].reader;
    PollEntry *writer = rows[i].writer;
    if (revents & POLLNVAL) {
      Log_Printf("POLL invalid fds[%d] %d events %#x revents %#x reader %p writer %p\n", i,
                 pfds[i].fd, static_cast<unsigned>(pfds[i].events),
                 static_cast<unsigned>(revents), static_cast<void *>(reader),
                 static_cast<void *>(writer));
      PollDumpClass(state, cls);
      // An invalid descriptor is accepted only if the row's entries have all been removed
      // meanwhile; a live entry on a closed descriptor trips the assertion.
      bool removed = (reader == nullptr || reader->deleted) &&
                     (writer == nullptr || writer->deleted) && c->deviceDeleted;
      ASSERT(removed);
      continue;
    }
    // Errors and hang-ups go to both sides, so whichever callback is registered gets to see them.
    if (reader != nullptr && (revents & (POLLIN | POLLERR | POLLHUP))) {
      PollRunEntry(state, reader);
    }
    // An entry registered for both directions runs once for each report. If the reader's callback
    // removed the writer, PollRunEntry skips it.
    if (writer != nullptr && writer != reader && (revents & (POLLOUT | POLLERR | POLLHUP))) {
      PollRunEntry(state, writer);
    }
  }
}

// Marks every entry deleted, then gives every node (and entry) back.
void PollTearDownClass(PollState *state, PollClass *c) {
  for (PollList &l : c->lists) {
    for (PollListNode *n = l.First(); n != l.End(); n = n->next) {
      n->entry->deleted = true;
    }
  }
  for (PollListNode *n = c->pending; n != nullptr; n = n->next) {
    n->entry->deleted = true;
  }
  PollFdCompact(c);
  for (PollList &l : c->lists) {
    while (!l.Empty()) {
      PollListNode *n = l.First();
      PollUnlink(n);
      PollNodeRecycle(state, n);
    }
  }
  while (c->pending != nullptr) {
    PollListNode *n = c->pending;
    c->pending = n->next;
    PollNodeRecycle(state, n);
  }
  // This clears the list sentinels as well, so the slot needs PollClassInit before it can be used
  // again.
  memset(static_cast<void *>(c), 0, sizeof *c);
}

// Frees only what is on the free lists, so the classes must be torn down first or their nodes and
// entries would be left out.
void PollFreeLists(PollState *state) {
  while (state->freeEntries != nullptr) {
    PollEntry *e = state->freeEntries;
    state->freeEntries = e->nextFree;
    delete e;
  }
  while (state->freeNodes != nullptr) {
    PollListNode *n = state->freeNodes;
    state->freeNodes = n->next;
    delete n;
  }
}

void PollTearDownAll(PollState *state) {
  for (int i = 0; i < state->numClasses; i++) {
    PollTearDownClass(state, &state->classes[i]);
  }
}

void PollCreateStartClasses(PollState *state) {
  state->numClasses = POLL_START_CLASSES;
  for (int i = 0; i < POLL_START_CLASSES; i++) {
    PollClassInit(&state->classes[i], -1);
  }
}

}  // namespace

// Each member falls back to the real function by itself, so passing only a clock keeps the real
// poll(2), and passing null restores both.
void PollSetPlatform(const PollPlatform *platform) {
  pollPlatform.monotonicUs =
      platform != nullptr && platform->monotonicUs != nullptr ? platform->monotonicUs
                                                              : PollRealMonotonicUs;
  pollPlatform.poll = platform != nullptr && platform->poll != nullptr ? platform->poll : ::poll;
}

// Calling it again discards the previous state with all registrations, hooks and added classes.
void Poll_Setup(uint32_t mode) {
  if (PollGetState() != nullptr) {
    Poll_Exit();
  }
  // Value-initialised: every plain field zero.
  PollState *state = new (std::nothrow) PollState();
  VERIFY_MEM_ALLOC(state);
  state->mode = mode;
  state->runningClass = -1;
  PollCreateStartClasses(state);
  ProcessGlobals_SetSlot(PROCESS_GLOBALS_POLL, state);
}

// Fills an entry from the free list or the heap and puts a node for it on the pending list of each
// class in the set. Nothing enters the type lists or the descriptor table here, so it can be
// called from a callback while a pass is walking them; the entry takes effect at the class's next
// cleaning step.
int Poll_AddCallback(PollClassSet classSet, uint32_t flags, PollerFunction f, void *clientData,
                     PollCallbackType type, int32_t timeOrFd, MXRecLock *lock, int64_t extra) {
  PollState *state = PollCheckedState();
  ASSERT(type >= POLL_CLOCKTIMER && type <= POLL_MAIN_LOOP);
  ASSERT(type != POLL_VIRTUALTIME || state->virtualClock != nullptr);
  ASSERT(type != POLL_CLOCKTIMER ||
         (state->virtualNotice != nullptr && state->remainingTime != nullptr));
  // Poll_Run looks at virtual timers for class 0 alone.
  ASSERT((type != POLL_VIRTUALTIME && type != POLL_CLOCKTIMER) || classSet == POLL_CS_MAIN);

  PollEntry *e = state->freeEntries;
  if (e != nullptr) {
    state->freeEntries = e->nextFree;
  } else {
    e = new (std::nothrow) PollEntry;
    VERIFY_MEM_ALLOC(e);
  }
  state->entriesInUse++;
  memset(static_cast<void *>(e), 0, sizeof *e);
  bool periodic = (flags & POLL_FLAG_PERIODIC) != 0;
  if (type == POLL_CLOCKTIMER) {
    e->extra = extra;
    ASSERT(!periodic);
    // From here on only a non-zero extra tells a clock timer from a real-time one.
    type = POLL_REALTIME;
  }
  e->classSet = classSet;
  e->type = type;
  e->flags = flags;
  e->f = f;
  e->clientData = clientData;
  e->lock = lock;

  switch (type) {
    case POLL_REALTIME:
      // A period within the timer slack would be due again in the same pass,
      // which would then never end.
      ASSERT(!periodic || timeOrFd > POLL_TIMER_SLACK_US);
      e->periodOrFd = periodic ? timeOrFd : 0;
      e->due = pollPlatform.monotonicUs() + timeOrFd;
      break;
    case POLL_VIRTUALTIME:
      // PollRunVirtualTimers does not move the due time on, so a periodic entry would stay due and
      // its loop would not end.
      ASSERT(!periodic);
      e->due = state->virtualClock() + timeOrFd;
      break;
    case POLL_DEVICE:
      if (!(flags & (POLL_FLAG_READ | POLL_FLAG_WRITE))) {
        // Poll_RemoveCallback applies the same default, and must, because it compares the flags
        // for equality.
        e->flags |= POLL_FLAG_READ;
      }
      e->periodOrFd = timeOrFd;
      break;
    default:
      e->periodOrFd = -1;
      break;
  }
  if (type == POLL_REALTIME || type == POLL_VIRTUALTIME) {
    ASSERT(timeOrFd >= 0 && e->due > 0);
  }

  for (int i = 0; i < state->numClasses; i++) {
    if (!PollClassInSet(classSet, i)) {
      continue;
    }
    PollClass *c = &state->classes[i];
    // A class with an owner takes a one-shot entry only if it is the sole class in the set.
    ASSERT(c->owner == -1 || periodic || classSet == PollClassSetOf(i));
    // Finding the earliest due time costs a scan of the pending list; only
    // a timer-change hook or a locking-mode waiter can use the answer.
    bool notify = type == POLL_DEVICE;
    if ((type == POLL_VIRTUALTIME && state->timerChange != nullptr) ||
        (type == POLL_REALTIME && state->locking)) {
      int64_t earliest;
      // Worked out before the node joins the list, or the entry would be compared with itself.
      // With 5000 as the earliest, a timer due at 4000 notifies and one due at 6000 does not.
      notify = !PollEarliestDue(c, type, &earliest) || e->due < earliest;
    }
    PollListNode *node = PollNodeAlloc(state, e);
    node->next = c->pending;
    c->pending = node;
    if (++c->pendingCount > c->pendingPurgeAt) {
      PollPurgePending(state, c);
    }
    if (notify) {
      if (type == POLL_VIRTUALTIME) {
        state->timerChange(e->due);
      } else {
        PollWakeClass(state, c);
      }
    }
  }
  // A set that names no existing class would leave an entry without nodes, which nothing could run
  // or recycle.
  ASSERT(e->nodeCount > 0);
  return 0;
}

// Marks the first live match deleted and returns true, or returns false if there is none. The
// flags must equal those registered, including the periodic and power-off bits. A callback
// registered twice needs two calls, and one that has already fired is no longer found.
bool Poll_RemoveCallback(PollClassSet classSet, uint32_t flags, PollerFunction f,
                         void *clientData, PollCallbackType type) {
  PollState *state = PollCheckedState();
  ASSERT(type >= POLL_CLOCKTIMER && type <= POLL_MAIN_LOOP);
  if (type == POLL_DEVICE && !(flags & (POLL_FLAG_READ | POLL_FLAG_WRITE))) {
    flags |= POLL_FLAG_READ;
  }
  auto matches = [&](PollEntry *e) {
    return !e->deleted && e->flags == flags && e->f == f && e->clientData == clientData;
  };
  PollEntry *found = nullptr;
  for (int i = 0; i < state->numClasses && found == nullptr; i++) {
    if (!PollClassInSet(classSet, i)) {
      continue;
    }
    PollClass *c = &state->classes[i];
    int searched[2] = {PollListIndex(type), type == POLL_CLOCKTIMER ? POLL_VIRTUALTIME : -1};
    for (int li : searched) {
      if (li < 0 || found != nullptr) {
        continue;
      }
      PollList &l = c->lists[li];
      for (PollListNode *n = l.First(); n != l.End(); n = n->next) {
        if (matches(n->entry)) {
          found = n->entry;
          break;
        }
      }
    }
    for (PollListNode *n = c->pending; n != nullptr && found == nullptr; n = n->next) {
      if (matches(n->entry)) {
        found = n->entry;
      }
    }
  }
  if (found == nullptr) {
    return false;
  }
  PollMarkDeleted(state, found, true);
  return true;
}

// Makes one pass, or repeats until *exitFlag is set. The flag is tested between the steps, not
// between callbacks, so callbacks of a step already begun still run after one of them sets it.
// Passes may nest, in the same class or another.
void Poll_Run(bool loop, volatile bool *exitFlag, int cls, int32_t maxWaitUs) {
  PollState *state = PollCheckedState();
  ASSERT(cls >= 0 && cls < state->numClasses);
  PollClass *c = &state->classes[cls];
  c->depth++;
  if (exitFlag != nullptr && *exitFlag) {
    Log_Warn("Poll: Asked to return before even starting!\n");
    c->depth--;
    return;
  }
  // Saved so that Poll_CallBeforeWait goes back to judging by the outer class when a nested pass
  // ends.
  int outerClass = state->runningClass;
  state->runningClass = cls;
  do {
    PollCleanIfNeeded(state, c);
    PollRunMainLoop(state, c);
    if (exitFlag != nullptr && *exitFlag) {
      break;
    }
    int64_t now = pollPlatform.monotonicUs();
    if (cls == 0 && state->virtualClock != nullptr) {
      PollRunVirtualTimers(state, c, now);
    }
    PollRunRealTimers(state, c, now);
    if (exitFlag != nullptr && *exitFlag) {
      break;
    }
    // Runs before the wait is computed, so a timer registered by this work still shortens it.
    PollRunBeforeWait(state, cls);
    PollDeviceWait(state, cls, PollComputeWait(c, maxWaitUs));
  } while (loop && !(exitFlag != nullptr && *exitFlag));
  // What the last pass's callbacks left is not kept past the loop's end.
  PollRunBeforeWait(state, cls);
  state->runningClass = outerClass;
  c->depth--;
}

bool Poll_CallBeforeWait(PollClassSet classSet, int rank, PollerFunction f, void *clientData) {
  PollState *state = PollCheckedState();
  // False tells the caller that nothing was queued, because no pass is running or the innermost
  // one is of a class outside the set.
  if (state->runningClass < 0 || !PollClassInSet(classSet, state->runningClass)) {
    return false;
  }
  for (const PollBeforeWait &b : state->beforeWait) {
    // A repeat counts as success but changes nothing: the first registration keeps its rank, set
    // and place.
    if (b.f == f && b.clientData == clientData) return true;
  }
  state->beforeWait.push_back({classSet, rank, state->beforeWaitOrder++, f, clientData});
  return true;
}

// Usable without a poll state. False also covers a callback that has already run, since it is
// taken off the list before the call.
bool Poll_CancelBeforeWait(PollerFunction f, void *clientData) {
  PollState *state = PollGetState();
  if (state == nullptr) return false;
  std::vector<PollBeforeWait> &list = state->beforeWait;
  for (size_t i = 0; i < list.size(); i++) {
    if (list[i].f == f && list[i].clientData == clientData) {
      list.erase(list.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

void Poll_MainLoop(bool loop, volatile bool *exitFlag, int cls) {
  Poll_Run(loop, exitFlag, cls, POLL_MAIN_LOOP_WAIT_US);
}

PollUsage Poll_GetUsage() {
  PollState *state = PollCheckedState();
  return PollUsage{state->entriesInUse, state->nodesInUse};
}

// Drops every registration and added class but keeps the hooks and the mode. Not for use inside a
// callback: it frees the nodes a running pass is walking and resets the depth counts.
void Poll_Clear() {
  PollState *state = PollCheckedState();
  state->beforeWait.clear();
  PollTearDownAll(state);
  PollFreeLists(state);
  PollCreateStartClasses(state);
}

void Poll_Exit() {
  PollState *state = PollGetState();
  if (state == nullptr) {
    return;
  }
  // The slot is emptied first, so a lookup during the teardown finds no state instead of a
  // half-freed one.
  ProcessGlobals_SetSlot(PROCESS_GLOBALS_POLL, nullptr);
  PollTearDownAll(state);
  PollFreeLists(state);
  delete state;
}

// Returns the new class's index, whose bit in a class set selects it. The class lasts until
// Poll_PowerOnExit, Poll_Clear or Poll_Exit.
int Poll_AddClass(int owner) {
  PollState *state = PollCheckedState();
  ASSERT(state->numClasses < POLL_MAX_CLASSES);
  int cls = state->numClasses++;
  PollClassInit(&state->classes[cls], owner);
  return cls;
}

void Poll_SetLocking(bool on) {
  PollState *state = PollCheckedState();
  // Locking mode needs the process-wide lock of a virtual-machine process
  // and the MX library's locks and semaphores; neither exists here.
  ASSERT_NOT_IMPLEMENTED(!on);
  state->locking = false;
}

bool Poll_SetVirtualClock(const PollVirtualClock *hooks) {
  PollState *state = PollCheckedState();
  // notice and remaining come as a pair or not at all. A clock alone allows virtual timers, but
  // clock timers need all three.
  if (hooks == nullptr || hooks->clock == nullptr ||
      (hooks->notice == nullptr) != (hooks->remaining == nullptr)) {
    return false;
  }
  state->virtualClock = hooks->clock;
  state->virtualNotice = hooks->notice;
  state->remainingTime = hooks->remaining;
  return true;
}

void Poll_SetTimerChangeHook(PollTimerChangeFn hook) {
  PollState *state = PollCheckedState();
  state->timerChange = hook;
  if (hook != nullptr) {
    // Told at once, so the hook's owner learns of timers registered before it was set; 0 means
    // there are none.
    hook(PollEarliestVirtualDue(&state->classes[0]));
  }
}

void Poll_SetClockDescriptorHook(PollClockDescriptorFn hook) {
  PollCheckedState()->clockDescriptor = hook;
}

void Poll_ServiceDevices(int32_t waitUs) {
  PollState *state = PollCheckedState();
  PollRunMainLoop(state, &state->classes[0]);
  // Class 2 is served here and nowhere else, so it is cleaned here as a pass
  // would: without it a removed device is mourned on every call and never
  // served again, and a new one never enters the table.
  PollClass *shared = &state->classes[2];
  // Raising the depth to 1 is what lets the cleaning step unlink nodes of removed entries.
  shared->depth++;
  PollCleanIfNeeded(state, shared);
  PollDeviceWait(state, 2, waitUs);
  shared->depth--;
}

bool Poll_PowerOnInit() { return true; }

void Poll_PowerOnExit() {
  PollState *state = PollCheckedState();
  // With the hooks gone, clock-checked timers that survive count as plain real-time ones, and no
  // virtual timers run until a clock is set again.
  state->virtualClock = nullptr;
  state->virtualNotice = nullptr;
  state->remainingTime = nullptr;
  state->timerChange = nullptr;
  state->clockDescriptor = nullptr;
  for (int i = 0; i < state->numClasses; i++) {
    PollClass *c = &state->classes[i];
    for (PollList &l : c->lists) {
      for (PollListNode *n = l.First(); n != l.End(); n = n->next) {
        if (n->entry->flags & POLL_FLAG_REMOVE_AT_POWEROFF) {
          n->entry->deleted = true;
        }
      }
    }
    for (PollListNode *n = c->pending; n != nullptr; n = n->next) {
      if (n->entry->flags & POLL_FLAG_REMOVE_AT_POWEROFF) {
        n->entry->deleted = true;
      }
    }
    // Set on every class without checking for a match, before the added classes are torn down
    // below. That teardown also marks entries shared with the starting classes, which then know to
    // drop them at their next cleaning.
    c->hasDeleted = true;
    c->deviceDeleted = true;
    PollWakeClass(state, c);
  }
  for (int i = POLL_START_CLASSES; i < state->numClasses; i++) {
    PollTearDownClass(state, &state->classes[i]);
  }
  state->numClasses = POLL_START_CLASSES;
}

// The wrappers all carry the power-off flag, and the periodic bit on request.
static uint32_t PollWrapperFlags(uint32_t base, bool periodic) {
  return base | POLL_FLAG_REMOVE_AT_POWEROFF | (periodic ? POLL_FLAG_PERIODIC : 0);
}

// Without periodic the callback is gone after the first event and must be added again to hear of
// another.
void Poll_AddDevice(PollerFunction f, void *clientData, int fd, bool periodic) {
  Poll_AddCallback(POLL_CS_MAIN, PollWrapperFlags(POLL_FLAG_READ, periodic), f, clientData,
                   POLL_DEVICE, fd, nullptr);
}

bool Poll_RemoveDevice(PollerFunction f, void *clientData, bool periodic) {
  // Passes no direction; Poll_RemoveCallback fills in the read flag, which makes the flags equal
  // to those of Poll_AddDevice.
  return Poll_RemoveCallback(POLL_CS_MAIN, PollWrapperFlags(0, periodic), f, clientData,
                             POLL_DEVICE);
}

void Poll_AddDeviceShared(PollerFunction f, void *clientData, int fd, bool periodic) {
  // One entry with a node in both classes: whichever loop sees the event first runs a one-shot
  // callback, and the other then skips it.
  Poll_AddCallback(POLL_CS_MAIN_AND_SHARED, PollWrapperFlags(POLL_FLAG_READ, periodic), f,
                   clientData, POLL_DEVICE, fd, nullptr);
}

bool Poll_RemoveDeviceShared(PollerFunction f, void *clientData, bool periodic) {
  return Poll_RemoveCallback(POLL_CS_MAIN_AND_SHARED, PollWrapperFlags(POLL_FLAG_READ, periodic),
                             f, clientData, POLL_DEVICE);
}

// delayUs is also the period of a periodic timer, and must then be longer than the timer slack.
void Poll_AddRealTimer(PollerFunction f, void *clientData, int32_t delayUs, bool periodic,
                       MXRecLock *lock) {
  Poll_AddCallback(POLL_CS_MAIN, PollWrapperFlags(0, periodic), f, clientData, POLL_REALTIME,
                   delayUs, lock);
}

bool Poll_RemoveRealTimer(PollerFunction f, void *clientData, bool periodic) {
  return Poll_RemoveCallback(POLL_CS_MAIN, PollWrapperFlags(0, periodic), f, clientData,
                             POLL_REALTIME);
}

// Needs a clock from Poll_SetVirtualClock, and periodic must be false, as Poll_AddCallback asserts
// both.
void Poll_AddVirtualTimer(PollerFunction f, void *clientData, int32_t delayUs, bool periodic,
                          MXRecLock *lock) {
  Poll_AddCallback(POLL_CS_MAIN, PollWrapperFlags(0, periodic), f, clientData,
                   POLL_VIRTUALTIME, delayUs, lock);
}

bool Poll_RemoveVirtualTimer(PollerFunction f, void *clientData, bool periodic) {
  return Poll_RemoveCallback(POLL_CS_MAIN, PollWrapperFlags(0, periodic), f, clientData,
                             POLL_VIRTUALTIME);
}

// Waits delayUs of real time first and then asks the remaining-time hook about extra, so it runs
// once neither clock has time left. periodic must be false.
void Poll_AddClockTimer(PollerFunction f, void *clientData, int32_t delayUs, bool periodic,
                        MXRecLock *lock, int64_t extra) {
  Poll_AddCallback(POLL_CS_MAIN, PollWrapperFlags(0, periodic), f, clientData, POLL_CLOCKTIMER,
                   delayUs, lock, extra);
}

bool Poll_RemoveClockTimer(PollerFunction f, void *clientData, bool periodic) {
  return Poll_RemoveCallback(POLL_CS_MAIN, PollWrapperFlags(0, periodic), f, clientData,
                             POLL_CLOCKTIMER);
}
