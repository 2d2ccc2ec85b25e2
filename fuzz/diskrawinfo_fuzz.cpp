// The raw disk information a peer sends with its disk answers.
#include "disk_fuzz.h"
#include "tessel/diskinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  DiskFuzzRoundTrip(data, size, TesselDiskUnmarshalRawInfo, TesselDiskMarshalRawInfo,
                    diskref::ReadRaw, diskref::WriteRaw);
  return 0;
}
