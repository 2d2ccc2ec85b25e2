// The command framework: the map from command arrays to operation handlers,
// the dispatch of the commands the console writes, their status, and the
// table of database watches and command handlers built once at start-up.
// Called by the database set-up in VM mode; it never sends IPC itself.
#pragma once

#include "vmdb/vmdb.h"

// Registers every watch and command handler on the main context; a failure
// ends the process through the panic path.
VmdbResult Tessel_RegisterCallbacks(VmdbCtx *ctx);
