// Debugging aids of the database library: its private debug log file and
// dumps of callback registrations, mounts, value tuples and statement
// lists. Nothing in the system calls them; they read the database's records
// directly, never take the database lock (callers hold it) and never change
// anything.
#pragma once

#include <cstdio>

// The operations are declared in vmdbint.h.
#include "vmdb/vmdbint.h"

// Test seam: closes the debug log and forgets it, so that the next
// VmdbDebugLog opens a new file. Never called by the system itself.
void VmdbDebugLogReset();
// The path of the open debug log file, or null (test seam).
const char *VmdbDebugLogPath();
