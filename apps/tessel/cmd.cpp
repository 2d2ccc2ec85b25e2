#include "tessel/cmd.h"

#include "tessel/leastform.h"

VmdbResult Tessel_RegisterCallbacks(VmdbCtx *) {
  TesselLeastForm("Tessel_RegisterCallbacks");
  return VMDB_S_OK;
}
