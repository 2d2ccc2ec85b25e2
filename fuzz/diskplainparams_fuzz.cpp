// The plain disk parameters a peer sends with its file-parameter answers.
#include "disk_fuzz.h"
#include "tessel/diskinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  DiskFuzzRoundTrip(data, size, TesselDiskUnmarshalPlainParams, TesselDiskMarshalPlainParams,
                    diskref::ReadPlain, diskref::WritePlain);
  return 0;
}
