// The bridge's table of database watches, command handlers and timers: one
// row each, in registration order, with the element it sits below, the
// watch's flags and the function it runs, and the one small interpreter
// that registers the rows on the main context once at start-up (VM mode
// only). A row's behaviour is changed in the function it names, never in
// the table. Called by the start-up sequence.
#pragma once

#include "vmdb/vmdb.h"

// Registers every watch and command handler of the table on the main
// context and starts the users poll; a failure ends the process through
// the panic path.
VmdbResult Tessel_RegisterCallbacks(VmdbCtx *ctx);
