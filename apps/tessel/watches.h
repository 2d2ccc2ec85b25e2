// The small watches of the bridge's table and the users poll: a request's
// final status passed on to the command that made it, the guest-tools
// installation request, the priority and acceleration settings forwarded to
// the legacy peer, and the ten-second list of users connected to the
// virtual machine. Registered by the watch table.
#pragma once

#include <cstddef>

#include "vmdb/vmdb.h"

// ork/execState/req/#/status and ork/cfgState/req/#/status (never held).
// A request whose status is final is removed once that status has gone out
// to the console (from the main loop, after its connection has nothing more
// to send); a progress report leaves it in place.
void TesselCbReqStatus(VmdbStatement *changes);
// The requests whose removal waits for the console (tests).
size_t TesselReqRemovalsWaiting();
// Forgets the waiting removals (tests).
void TesselWatches_Reset();
void TesselCbVmOrkGuestToolsInstallState(VmdbStatement *changes);
void TesselCbVmOrkPriority(VmdbStatement *changes);
void TesselCbVmOrkDisableAccel(VmdbStatement *changes);
// The Poll timer of the users poll (every ten seconds, main loop only).
void TesselPollConnectedUsers(void *clientData);
