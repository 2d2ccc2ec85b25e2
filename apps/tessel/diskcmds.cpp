#include "tessel/diskcmds.h"

#include "tessel/leastform.h"

int TesselCmdGetDiskInfo(VmdbCtx *, const char *) {
  TesselLeastForm("TesselCmdGetDiskInfo");
  return VMDB_E_NOT_IMPLEMENTED;
}

int TesselCmdCreateDisk(VmdbCtx *, const char *) {
  TesselLeastForm("TesselCmdCreateDisk");
  return VMDB_E_NOT_IMPLEMENTED;
}

int TesselCmdGetDiskPartitions(VmdbCtx *, const char *) {
  TesselLeastForm("TesselCmdGetDiskPartitions");
  return VMDB_E_NOT_IMPLEMENTED;
}

int TesselCmdDefragmentDisk(VmdbCtx *, const char *) {
  TesselLeastForm("TesselCmdDefragmentDisk");
  return VMDB_E_NOT_IMPLEMENTED;
}

int TesselDiskInfoDone(bool, int32_t, int32_t, const char *, int32_t) {
  TesselLeastForm("TesselDiskInfoDone");
  return 0;
}
