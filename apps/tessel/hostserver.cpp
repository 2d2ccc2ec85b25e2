#include "tessel/hostserver.h"

#include "tessel/leastform.h"

bool TesselConnectServer() {
  TesselLeastForm("TesselConnectServer");
  return true;
}
