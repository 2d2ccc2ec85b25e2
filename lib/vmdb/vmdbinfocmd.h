// The info command server: answers the queries that a connected console
// writes under /db/info/cmd/##, running each with the user identity of the
// console's connection (none when it has none) and a peer's read rights (a
// node without the get bit is refused), and writing the matching paths (and the values asked
// for at each) into the command's output, then marking it done or failed and
// dropping its own copy of the element. One server per database, announced
// by /db/info/cmdEnabled. Started and stopped by the bridge's database
// set-up and exit. A command that cannot be served fails alone; the server
// never ends the process over a peer's command, and a command's search and
// outputs together stay within the query's visit budget (past it the command
// fails with VMDB_E_TIMEOUT), so no command holds the loop for long.
#pragma once

#include "vmdb/vmdb.h"

struct VmdbInfoCmd;

// 0 with the server in *out; -5 when a server already runs on the database;
// -7 when out of memory; or the context's failure.
VmdbResult VmdbInfoCmd_Init(VmdbCtx *ctx, VmdbPollOps *pollOps, VmdbInfoCmd **out);
// Accepts null. /db/info/cmdEnabled stays as it is.
void VmdbInfoCmd_Free(VmdbInfoCmd *server);
