#include "tessel/cfgstate.h"

#include "tessel/leastform.h"

int TesselCmdSetCfgState(VmdbCtx *, const char *) {
  TesselLeastForm("TesselCmdSetCfgState");
  return VMDB_E_NOT_IMPLEMENTED;
}

int TesselCmdSetHostSettings(VmdbCtx *, const char *) {
  TesselLeastForm("TesselCmdSetHostSettings");
  return VMDB_E_NOT_IMPLEMENTED;
}

void TesselCbVmOrkCfgState(VmdbStatement *) { TesselLeastForm("TesselCbVmOrkCfgState"); }

VmdbResult TesselLoadConfig() {
  TesselLeastForm("TesselLoadConfig");
  return VMDB_S_OK;
}
