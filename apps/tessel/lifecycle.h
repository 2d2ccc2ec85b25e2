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
// The orderly exit: first what is held for the console is written out (a
// few seconds at most; what a console that does not read is left without
// is logged), then everything is taken down and the process ends with
// status 0, or 1 when tessel itself dropped its console; after a failed
// start-up, or once a fatal error has entered the panic path, it ends at
// once with status 1. The log is removed unless it is to be kept: marked
// so, the peer's link lost for a fault (a limit, a malformed frame, a
// failed handshake), results the console never got, or a console tessel
// dropped. Its last line says why tessel ended.
[[noreturn]] void TesselExit();
// Notes that the start-up has failed (why: one phrase), before the user is
// told: from then on every way out ends with status 1, and TesselExit (the
// console gone before it acknowledged the failure) keeps the log.
void TesselMarkStartupFailed(const char *why);
bool TesselStartupHasFailed();
// The test build's seam for that wait (three seconds otherwise): a test on
// a loaded machine gives a console that reads late the time it needs.
void TesselSetExitDeliveryLimit(int ms);

// Disconnect callback of the peer thread, which the IPC library runs once
// the peer's last frames have run: the orderly exit, from the main loop
// (so that a command waiting for the peer's completion writes its final
// status first), except while TesselConnect itself is still connecting
// (the start-up then fails).
void TesselPeerLost(IPCThread *thread, void *clientData, bool unexpected);
// The watch on "/db/connection": the orderly exit once the published
// connection's element is gone (told as tessel's own cut when it dropped
// the console); a database error is fatal.
void TesselCbDbConnection(VmdbStatement *changes);
