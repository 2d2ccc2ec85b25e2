#include "tessel/power.h"

#include "tessel/leastform.h"

int TesselCmdPower(VmdbCtx *, const char *) {
  TesselLeastForm("TesselCmdPower");
  return VMDB_E_NOT_IMPLEMENTED;
}

void TesselCbVmOrkExecState(VmdbStatement *) { TesselLeastForm("TesselCbVmOrkExecState"); }
