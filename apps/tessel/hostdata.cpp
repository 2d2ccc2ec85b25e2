#include "tessel/hostdata.h"

#include "tessel/leastform.h"

VmdbResult TesselInitHostData() {
  TesselLeastForm("TesselInitHostData");
  return VMDB_S_OK;
}
