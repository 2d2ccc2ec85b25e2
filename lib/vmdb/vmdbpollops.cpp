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

VmdbPollOps *VmdbPollOps_New(uint32_t classSet) {
  auto *ops = static_cast<VmdbPollOps *>(calloc(1, sizeof(VmdbPollOps)));
  if (ops == nullptr) return nullptr;
  ops->retain = VmdbPollOpsRetain;
  ops->release = VmdbPollOpsRelease;
  ops->registerCb = VmdbPollOpsRegister;
  ops->unregisterCb = VmdbPollOpsUnregister;
  ops->classSet = classSet;
  ops->refCount = 1;
  return ops;
}
