// Debugging aids of the database library: its private debug log file and
// dumps of callback registrations, mounts, value tuples and statement
// lists. Nothing in the system calls them; they read the database's records
// directly, never take the database lock (callers hold it) and never change
// anything.
#pragma once

#include <cstdio>

#include "vmdb/vmdbctx.h"

void VmdbDebugLog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void VmdbDebugLogConnection(VmdbCnx *cnx, int outgoing, const char *text);
int VmdbCountCallbacks(VmdbDb *db);
void VmdbDumpCallbacks(VmdbDb *db);
void VmdbDumpXrefs(FILE *stream, VmdbDb *db);
void VmdbDumpTuples(FILE *stream, const char *path, VmdbDb *db);
VmdbResult VmdbDumpTuplesToLog(VmdbCtx *ctx, const char *path);
void VmdbDumpStatements(FILE *stream, VmdbStatement *first, VmdbDb *db);

// Test seam: closes the debug log and forgets it, so that the next
// VmdbDebugLog opens a new file. Never called by the system itself.
void VmdbDebugLogReset();
// The path of the open debug log file, or null (test seam).
const char *VmdbDebugLogPath();
