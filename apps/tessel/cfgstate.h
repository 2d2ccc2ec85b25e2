// Configuration state, host settings and configuration loading: the
// setCfgState command and the watch that serves configuration-state and
// host-settings requests, the setHostSettings command, and the reload of
// the running virtual machine's configuration that the peer's generation
// changes ask for. Registered by the command framework's table and called
// by the handlers of the legacy peer's reports.
#pragma once

#include "vmdb/vmdb.h"

int TesselCmdSetCfgState(VmdbCtx *ctx, const char *opPath);
int TesselCmdSetHostSettings(VmdbCtx *ctx, const char *opPath);
// ork/cfgState/new and the host's settingsState/new.
void TesselCbVmOrkCfgState(VmdbStatement *changes);
// Maps the peer's configuration into ork/cfgState/val again.
VmdbResult TesselLoadConfig();
