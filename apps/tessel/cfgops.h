// The IPC-backed configuration accessor: the configuration mapping's view of
// the running virtual machine's configuration, which the legacy peer owns.
// Reads always ask the peer; writes are collected in a caller's Dictionary
// of changes (sent later as one message by the configuration writer) or,
// without one, sent to the peer at once, one call each. Used by the
// configuration loading and writing of the bridge; it keeps no state.
#pragma once

#include "vmcfg/vmdbvmcfg.h"

struct Dictionary;

// Fills words 0 to 6 of ops (setRaw and forEach stay empty); changes, when
// given, must outlive ops. A read does not see the changes already collected.
void TesselCfgOpsInit(VmdbVmCfgOps *ops, Dictionary *changes);
