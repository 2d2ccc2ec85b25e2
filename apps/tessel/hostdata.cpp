#include "tessel/hostdata.h"

#include "tessel/leastform.h"
#include "tessel/state.h"

VmdbResult TesselInitHostData() {
  TesselLeastForm("TesselInitHostData");
  return VMDB_S_OK;
}

int TesselHostPlatform() { return TesselStateGet().host.platform; }
