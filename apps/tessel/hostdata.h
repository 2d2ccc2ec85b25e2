// The host data of VM mode: the host element's name, the legacy peer's
// product, version and build with the product type and user-interface level
// derived from them, the host platform and memory, the host settings, the
// configuration limits, a remote capability and the help topics, asked of
// the legacy peer once the Tessel module has connected. Called by the
// Tessel module's init, which ignores the result; it writes nothing outside
// the host element.
#pragma once

#include <cstdint>

#include "vmdb/vmdb.h"

// The host platform as the legacy peer reports it.
enum TesselHostPlatformKind : int {
  TESSEL_HOST_UNKNOWN = 0,
  TESSEL_HOST_LINUX = 1,
  TESSEL_HOST_WINDOWS = 2,
};

VmdbResult TesselInitHostData();
// The host platform the peer reported: unknown until the host data is
// written.
int TesselHostPlatform();
// Records a platform as the host data does (tests).
void TesselSetHostPlatform(int platform);
// Forgets the platform (tests).
void TesselHostData_Reset();

// The build number of the peer's product: from a peer without the extended
// version message the number after the first " build-" of the version
// text, else the number after the build text's first six characters; -1
// when the text is missing, too short or holds no number there (held to the
// int range).
int32_t TesselHostBuildNumber(int major, const char *version, const char *build);
// "rav-server" for a product name holding "RAV", else "kel-server" for one
// holding "KEL", else the empty text.
const char *TesselHostProductType(const char *productName);
// The console's user-interface level for a peer's interface major and build.
int32_t TesselHostUiVersion(int major, int32_t buildNum);
