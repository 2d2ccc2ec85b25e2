// The bridge's libraries and its orderly end: preferences, the log, the SSL
// libraries and the message dictionary at start-up, and the exit that takes
// everything down in order when the peer's link is lost or the console's
// connection entry disappears from the published database. Called by the
// start-up sequence, which also registers the two triggers below; the exit
// never returns.
#pragma once

#include "ipc/ipcthread.h"
#include "vmdb/vmdb.h"

// Sets the libraries up; language is the message language (empty: the
// untranslated texts). True.
bool TesselSetupLibraries(const char *language);
[[noreturn]] void TesselExit();

// Disconnect callback of the peer thread: the orderly exit, except while
// TesselConnect itself is still connecting (the start-up then fails).
void TesselPeerLost(IPCThread *thread, void *clientData, bool unexpected);
// The watch on "/db/connection": the orderly exit once the published
// connection's element is gone; a database error is fatal.
void TesselCbDbConnection(VmdbStatement *changes);
