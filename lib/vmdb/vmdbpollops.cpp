/*
 * Adapts the process's poll loop to a table of function pointers, so that its holder can register
 * descriptor and loop callbacks without naming the loop itself. The table carries one class set,
 * and each registration derives its classes and flags from it. Removal derives them again instead
 * of remembering them, so a callback has to be removed with the same direction or kind, function
 * and client data it was added with, and the class set must not change in between.
 */
#include "vmdb/vmdbpollops.h"

#include <cstdlib>

#include "runtime/poll.h"

uint32_t VmdbPollOpsFlags(int direction) {
  uint32_t flags = POLL_FLAG_PERIODIC;
  if (direction & VMDB_POLL_READ) flags |= POLL_FLAG_READ;
  if (direction & VMDB_POLL_WRITE) flags |= POLL_FLAG_WRITE;
  return flags;
}

VmdbPollOps *VmdbPollOpsRetain(VmdbPollOps *ops) {
  ops->refCount++;
  return ops;
}

// The last release frees the table itself, which VmdbPollOps_New took from calloc.
void VmdbPollOpsRelease(VmdbPollOps *ops) {
  if (--ops->refCount == 0) free(ops);
}

VmdbResult VmdbPollOpsRegister(VmdbPollOps *ops, int direction, VmdbPollFn fn, void *clientData,
                               int fd) {
  int rc = Poll_AddCallback(ops->classSet, VmdbPollOpsFlags(direction), fn, clientData,
                            POLL_DEVICE, fd, nullptr);
  switch (rc) {
    case 0:
      return VMDB_S_OK;
    case 2:
      return VMDB_E_MEMORY;
    case 4:
      return VMDB_E_INVALID_ARG;
    default:
      return VMDB_E_FAIL;
  }
}

bool VmdbPollOpsUnregister(VmdbPollOps *ops, int direction, VmdbPollFn fn, void *clientData) {
  return Poll_RemoveCallback(ops->classSet, VmdbPollOpsFlags(direction), fn, clientData,
                             POLL_DEVICE);
}

namespace {

// Where a loop callback of a kind goes: class set, flags and type.
bool LoopRegistration(const VmdbPollOps *ops, int kind, PollClassSet *set, uint32_t *flags,
                      PollCallbackType *type) {
  // The common bit is set aside so that only the distinguishing classes are split below; every set
  // built here gets it back.
  uint32_t classes = ops->classSet & ~POLL_CS_BIT;
  if (classes == 0) return false;
  // Isolates the lowest set bit: classes 0x6 give main 0x2, which leaves 0x4 for the other pass.
  uint32_t main = classes & (0u - classes);
  switch (kind) {
    case VMDB_LOOP_SOON:
      // A real-time timer due now: the pass that would wait on descriptors
      // first sees it pending and does not wait, whichever class it is of.
      *set = POLL_CS_BIT | classes;
      *flags = 0;
      *type = POLL_REALTIME;
      return true;
    case VMDB_LOOP_MAIN_PASS:
      *set = POLL_CS_BIT | main;
      break;
    case VMDB_LOOP_OTHER_PASS:
      // With a single class there is no other pass to run in.
      if ((classes & ~main) == 0) return false;
      *set = POLL_CS_BIT | (classes & ~main);
      break;
    default:
      return false;
  }
  *flags = POLL_FLAG_PERIODIC;
  *type = POLL_MAIN_LOOP;
  return true;
}

}  // namespace

// Ranks of the work done before a pass waits: the application's own peer
// links (IPC) write first, the database's streams after them.
constexpr int kBeforeWaitRank = 1;

VmdbResult VmdbPollOpsRegisterLoop(VmdbPollOps *ops, int kind, VmdbPollFn fn, void *clientData) {
  if (kind == VMDB_LOOP_BEFORE_WAIT) {
    return Poll_CallBeforeWait(ops->classSet, kBeforeWaitRank, fn, clientData) ? VMDB_S_OK
                                                                                : VMDB_E_FAIL;
  }
  PollClassSet set;
  uint32_t flags;
  PollCallbackType type;
  if (!LoopRegistration(ops, kind, &set, &flags, &type)) {
    // Having no other pass counts as success, with nothing registered; the matching unregister
    // then returns false.
    return kind == VMDB_LOOP_OTHER_PASS ? VMDB_S_OK : VMDB_E_INVALID_ARG;
  }
  Poll_AddCallback(set, flags, fn, clientData, type, 0, nullptr);
  return VMDB_S_OK;
}

bool VmdbPollOpsUnregisterLoop(VmdbPollOps *ops, int kind, VmdbPollFn fn, void *clientData) {
  // Looked up by function and client data alone; the class set plays no part here.
  if (kind == VMDB_LOOP_BEFORE_WAIT) return Poll_CancelBeforeWait(fn, clientData);
  PollClassSet set;
  uint32_t flags;
  PollCallbackType type;
  if (!LoopRegistration(ops, kind, &set, &flags, &type)) return false;
  return Poll_RemoveCallback(set, flags, fn, clientData, type);
}

VmdbPollOps *VmdbPollOps_New(uint32_t classSet) {
  auto *ops = static_cast<VmdbPollOps *>(calloc(1, sizeof(VmdbPollOps)));
  if (ops == nullptr) return nullptr;
  ops->retain = VmdbPollOpsRetain;
  ops->release = VmdbPollOpsRelease;
  ops->registerCb = VmdbPollOpsRegister;
  ops->unregisterCb = VmdbPollOpsUnregister;
  ops->registerLoopCb = VmdbPollOpsRegisterLoop;
  ops->unregisterLoopCb = VmdbPollOpsUnregisterLoop;
  ops->classSet = classSet;
  // The creator already holds this reference and gives it up with a release.
  ops->refCount = 1;
  return ops;
}
