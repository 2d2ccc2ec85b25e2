// IPCVersion owns the interface-version table of legacy IPC (11.4 down to
// 2.0) with each version's outgoing and incoming message-number maps, the
// negotiation a connecting side runs and the answers an accepting side
// gives. Dispatch calls it to translate numbers; it never frames a message.
#pragma once

#include <cstdint>

struct IPCThread;

struct IPCVersionRow {
  int major;
  int minor;
  const int16_t *outgoing;
  int outgoingCount;
  const int16_t *incoming;
  int incomingCount;
};

// The table, newest first, ended by a row with major 0.
const IPCVersionRow *IPCVersionTable();
const IPCVersionRow *IPCVersionNewest();
const IPCVersionRow *IPCVersionFind(int major, int minor);
// The map entry, or -1 when the number is beyond the map.
int IPCVersionOutgoing(const IPCVersionRow *row, int n);
int IPCVersionIncoming(const IPCVersionRow *row, int n);

bool IPC_CheckInitial(IPCThread *thread);
bool IPC_VersionNegotiateThread(IPCThread *thread, const char *interfaceName, int *major,
                                int *minor);
int IPC_GetThreadVersion(IPCThread *thread, int *minor);
int IPC_CompareVersions(int major1, int minor1, int major2, int minor2);
