// The host data of VM mode: the host element's name, product, platform,
// memory, settings, configuration limits and help topics, asked of the
// legacy peer once the Tessel module has connected. Called by the Tessel
// module's init, which ignores the result.
#pragma once

#include "vmdb/vmdb.h"

VmdbResult TesselInitHostData();
// The host platform the peer reported (TesselHostPlatformKind, state.h):
// 0 until the host data is written, 1 Linux, 2 Windows.
int TesselHostPlatform();
