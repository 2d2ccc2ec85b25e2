// The host-server client of host mode: reaches the legacy host server over
// the -H descriptor during the database set-up, writes its list of virtual
// machines into the database, says farewell and closes the link. Called by
// the database set-up when no virtual machine is named.
#pragma once

// The host-mode step of the database set-up; its result is not used.
bool TesselConnectServer();
