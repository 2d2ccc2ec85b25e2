// The reference-counted poll-operations object through which the database
// library registers its descriptors with the application's event loop; the
// objects made here forward to Poll in one class set. The library never
// calls Poll directly.
#pragma once

#include <cstdint>

#include "vmdb/vmdbresult.h"

// Direction bits of a registration.
constexpr int VMDB_POLL_READ = 1;
constexpr int VMDB_POLL_WRITE = 2;

typedef void (*VmdbPollFn)(void *clientData);

// Loop callbacks without a descriptor. The main class is the lowest class
// of the object's set.
constexpr int VMDB_LOOP_SOON = 0;         // once, from the next pass of any class of the set,
                                          // which then does not wait on its descriptors first
constexpr int VMDB_LOOP_MAIN_PASS = 1;    // at the start of every pass of the main class
constexpr int VMDB_LOOP_OTHER_PASS = 2;   // at the start of every pass of the set's other
                                          // classes (nothing when it has none)
constexpr int VMDB_LOOP_BEFORE_WAIT = 3;  // once, when the pass running now (of a class of
                                          // the set) is done, before it waits: after what
                                          // the application's own links send then. Refused
                                          // outside such a pass: the caller acts at once.

struct VmdbPollOps {
  VmdbPollOps *(*retain)(VmdbPollOps *ops);
  void (*release)(VmdbPollOps *ops);
  VmdbResult (*registerCb)(VmdbPollOps *ops, int direction, VmdbPollFn fn, void *clientData,
                           int fd);
  bool (*unregisterCb)(VmdbPollOps *ops, int direction, VmdbPollFn fn, void *clientData);
  // Empty in the objects made here; users test them before calling.
  VmdbResult (*timerAdd)(VmdbPollOps *ops, VmdbPollFn fn, void *clientData, int64_t periodUs);
  bool (*timerRemove)(VmdbPollOps *ops, VmdbPollFn fn, void *clientData);
  uint32_t classSet;
  int refCount;
  // Loop callbacks by kind; empty in objects made elsewhere, whose users
  // then wake their loop through descriptors only.
  VmdbResult (*registerLoopCb)(VmdbPollOps *ops, int kind, VmdbPollFn fn, void *clientData);
  bool (*unregisterLoopCb)(VmdbPollOps *ops, int kind, VmdbPollFn fn, void *clientData);
};

// A new object with reference count 1 forwarding to Poll in classSet; null
// when out of memory.
VmdbPollOps *VmdbPollOps_New(uint32_t classSet);

// The operations of the objects made by VmdbPollOps_New.
VmdbPollOps *VmdbPollOpsRetain(VmdbPollOps *ops);
void VmdbPollOpsRelease(VmdbPollOps *ops);
VmdbResult VmdbPollOpsRegister(VmdbPollOps *ops, int direction, VmdbPollFn fn, void *clientData,
                               int fd);
bool VmdbPollOpsUnregister(VmdbPollOps *ops, int direction, VmdbPollFn fn, void *clientData);
VmdbResult VmdbPollOpsRegisterLoop(VmdbPollOps *ops, int kind, VmdbPollFn fn, void *clientData);
bool VmdbPollOpsUnregisterLoop(VmdbPollOps *ops, int kind, VmdbPollFn fn, void *clientData);
// The Poll flags of a direction: periodic, plus read and/or write.
uint32_t VmdbPollOpsFlags(int direction);
