// The bridge's libraries and its orderly end: preferences, the log, the SSL
// libraries and the message dictionary at start-up, and the exit that takes
// everything down in order when the peer's link or the console's connection
// goes away. Called by the entry, the peer's disconnect callback and the
// database's connection watch; the exit never returns.
#pragma once

bool TesselSetupLibraries();
[[noreturn]] void TesselExit();
