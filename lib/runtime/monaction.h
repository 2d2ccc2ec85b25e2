// Monitor-action queues: one queue per virtual processor (VCPU) in the
// group's shared area, through which any thread or process of a
// virtual-machine process group hands work to a VCPU and wakes it; each
// action also sets a status bit the VCPU polls. The MonitorAction row of the
// PowerOn module table starts and stops it. It never takes a VCPU number
// outside 0..7 (such calls are refused with a log line) and never lets a
// thread of another process touch this process's overflow list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/mx.h"

constexpr int MON_ACTION_MAX_VCPUS = 8;
constexpr int MON_ACTION_RING = 32;
constexpr int MON_ACTION_DATA = 20;
constexpr int32_t MON_ACTION_FREE = -1;
constexpr int MON_ACTION_MAX_ACTION = 61;
// The fatal code of an action added while adding is prohibited.
constexpr int MON_ACTION_PROHIBITED_BUG = 10871;

struct MonitorActionRecord {
  int32_t action;
  uint8_t data[MON_ACTION_DATA];
};

// The shared layout, at a VCPU's page + 732; the same in every process.
struct MonitorActionQueue {
  uint32_t status;  // action status bits, changed by locked OR
  uint8_t pending;
  uint8_t pad0[3];
  uint32_t prohibit;
  uint8_t pad1[12];
  MXLock lock;
  MonitorActionRecord ring[MON_ACTION_RING];
  uint32_t head;
  uint32_t count;
  uint8_t waiting;
  uint8_t pad2[3];
  MXSemaphore sem;
  // The overflow list is process-local (see monaction.cpp); these 8 bytes
  // keep the place it has in the layout.
  uint8_t overflowPlace[8];
};

bool MonitorAction_Attach();
bool MonitorAction_Create();
void MonitorAction_Detach();
void MonitorAction_Destroy();

// True when the record was stored (ring or overflow list) or forwarded.
bool MonitorAction_Add(const MonitorActionRecord *record, int vcpu);
bool MonitorAction_AddToSet(const MonitorActionRecord *record, uint32_t vcpuSet);
bool MonitorAction_AddHere(const MonitorActionRecord *record);
bool MonitorAction_AddLocal(const MonitorActionRecord *record, int vcpu);
void MonitorAction_AppendOverflow(const MonitorActionRecord *record, int vcpu);
void MonitorAction_Flag(int action, int vcpu);
void MonitorAction_FlagSet(int action, uint32_t vcpuSet);
bool MonitorAction_IsFlagged(int action, int vcpu);
bool MonitorAction_IsFlaggedHere(int action);
void MonitorAction_Refill(int subQueue);
void MonitorAction_Prohibit(bool on);
bool MonitorAction_Allowed();
void MonitorAction_DumpAndPanic(int code);
int MonitorAction_BitOf(int action);
void MonitorAction_DumpStats(unsigned number);

// The queue of a VCPU once attached, else null (also outside 0..7).
MonitorActionQueue *MonitorAction_Queue(int vcpu);
// The VCPU of the calling thread: thread id - 4 for VCPU threads, else 0.
int MonitorActionCurrentVcpu();
// How many records wait in a VCPU's overflow list in this process.
size_t MonitorActionOverflowLength(int vcpu);
