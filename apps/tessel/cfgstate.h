// Configuration state, host settings and configuration loading: the
// setCfgState command and the watch that serves configuration-state and
// host-settings requests, the setHostSettings command, and the loading of
// the running virtual machine's configuration and of the host settings from
// the legacy peer into the database, and the configuration generation the
// peer last reported. Registered by the watch table and called by the host
// data and the handlers of the legacy peer's reports. Every change goes to
// the peer as one change set followed by a save; nothing here reads or
// writes a file.
#pragma once

#include <cstdint>

#include "vmdb/vmdb.h"

int TesselCmdSetCfgState(VmdbCtx *ctx, const char *opPath);
int TesselCmdSetHostSettings(VmdbCtx *ctx, const char *opPath);
// ork/cfgState/new and the host's settingsState/new.
void TesselCbVmOrkCfgState(VmdbStatement *changes);
// Maps the peer's configuration into ork/cfgState/val again.
VmdbResult TesselLoadConfig();
// Maps the peer's host settings into the host's settingsState/val (its
// generationNo goes up by one).
VmdbResult TesselLoadSettings();

// The configuration generation the peer last reported (0 before any): the
// peer's reports and the configuration writes store what they learn.
int32_t TesselCfgGeneration();
void TesselSetCfgGeneration(int32_t generation);
// Forgets the generation (tests).
void TesselCfgState_Reset();
