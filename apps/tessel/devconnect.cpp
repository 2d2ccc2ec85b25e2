#include "tessel/devconnect.h"

#include "tessel/leastform.h"

void TesselCbVmOrkRemDevConnectState(VmdbStatement *) {
  TesselLeastForm("TesselCbVmOrkRemDevConnectState");
}

void TesselCbVmOrkUsbDevConnectState(VmdbStatement *) {
  TesselLeastForm("TesselCbVmOrkUsbDevConnectState");
}
