#include "tessel/watches.h"

#include "tessel/leastform.h"

void TesselCbReqStatus(VmdbStatement *) { TesselLeastForm("TesselCbReqStatus"); }
void TesselCbVmOrkGuestToolsInstallState(VmdbStatement *) {
  TesselLeastForm("TesselCbVmOrkGuestToolsInstallState");
}
void TesselCbVmOrkPriority(VmdbStatement *) { TesselLeastForm("TesselCbVmOrkPriority"); }
void TesselCbVmOrkDisableAccel(VmdbStatement *) { TesselLeastForm("TesselCbVmOrkDisableAccel"); }
void TesselPollConnectedUsers(void *) { TesselLeastForm("TesselPollConnectedUsers"); }
