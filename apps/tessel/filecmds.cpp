#include "tessel/filecmds.h"

#include "tessel/leastform.h"

int TesselCmdLs(VmdbCtx *, const char *) {
  TesselLeastForm("TesselCmdLs");
  return VMDB_E_NOT_IMPLEMENTED;
}

int TesselCmdMkdir(VmdbCtx *, const char *) {
  TesselLeastForm("TesselCmdMkdir");
  return VMDB_E_NOT_IMPLEMENTED;
}

int TesselCmdCreateFloppy(VmdbCtx *, const char *) {
  TesselLeastForm("TesselCmdCreateFloppy");
  return VMDB_E_NOT_IMPLEMENTED;
}

int TesselCmdGetVmMaxMb(VmdbCtx *, const char *) {
  TesselLeastForm("TesselCmdGetVmMaxMb");
  return VMDB_E_NOT_IMPLEMENTED;
}

int TesselFileBrowseDone(bool, const char *const *, int32_t, bool) {
  TesselLeastForm("TesselFileBrowseDone");
  return 0;
}

void TesselFreeSpaceDone(uint32_t, uint32_t) { TesselLeastForm("TesselFreeSpaceDone"); }
