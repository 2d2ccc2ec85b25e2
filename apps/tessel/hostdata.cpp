/*
 * Asks the connected peer for its product, platform and memory and writes the answers under the
 * host element of the database. TesselInitHostData is one chain in which rc carries the first
 * failure: later writes and requests are then skipped, and the failure is logged and returned. The
 * order matters, since the product type steers the memory step and the limits are worked out from
 * the memory. Three helpers without state derive the build number, product type and console level,
 * while gPlatform keeps the platform for later callers.
 */
#include "tessel/hostdata.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/config.h"
#include "runtime/log.h"
#include "tessel/cfglimits.h"
#include "tessel/cfgstate.h"
#include "tessel/db.h"
#include "tessel/ipcnames.h"
#include "tessel/ipcsend.h"
#include "tessel/owned.h"
#include "tessel/peerversion.h"

namespace {

// The platform the peer reported, for the device and utility commands.
int gPlatform = TESSEL_HOST_UNKNOWN;

constexpr int kMsgOrkVersion = TesselMsgNumber("ORK_Version");
constexpr int kMsgOrkVersionExtended = TesselMsgNumber("ORK_VersionExtended");
constexpr int kMsgPuiGetMemoryInfo = TesselMsgNumber("PUI_GetMemoryInfo");
constexpr int kMsgPuiGetMemoryInfo2 = TesselMsgNumber("PUI_GetMemoryInfo2");
constexpr int kMsgDeviceBrowseDevice = TesselMsgNumber("DeviceBrowse_Device");

// The host devices a Windows host lists, asked once each.
constexpr int kBrowsedDeviceTypes[] = {1, 2, 3, 4, 5, 7, 8, 9, 10, 11};

// What the console assumes of a host that tells no memory size.
constexpr int32_t kDefaultHostMemoryMb = 128;
constexpr uint32_t kMemoryWaitMs = 40000;
// The last build that, on the first interface with console level 3, still
// gets level 2.
constexpr int32_t kLastUiVersion2Build = 3123;

// The decimal number at text, held to the int range; -1 without one.
int32_t NumberAt(const char *text) {
  // The cast keeps isdigit defined for bytes above 127, which a signed char would pass as negative
  // values. The text must not be null; both callers check that first.
  if (!isdigit(static_cast<unsigned char>(*text))) return -1;
  long long n = 0;
  for (; isdigit(static_cast<unsigned char>(*text)); text++) {
    n = n * 10 + (*text - '0');
    // Tested after every digit, so n stays far below the range of long long however long the text
    // is: 2147483648 gives 2147483647.
    if (n > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(n);
}

}  // namespace

int32_t TesselHostBuildNumber(int major, const char *version, const char *build) {
  if (!TesselPeerHas(TesselPeerFeature::VersionExtended, major)) {
    const char *at = version != nullptr ? strstr(version, " build-") : nullptr;
    // "4.5.2 build-8848" gives 8848; a null version or one without the marker gives -1.
    return at != nullptr ? NumberAt(at + strlen(" build-")) : -1;
  }
  // The build text is the peer's: it may be missing or shorter than its
  // "build-" prefix.
  if (build == nullptr || strnlen(build, 7) < 7) return -1;
  // "build-3123" gives 3123. The first six characters are skipped, not compared.
  return NumberAt(build + 6);
}

const char *TesselHostProductType(const char *productName) {
  if (productName == nullptr) return "";
  if (strstr(productName, "RAV") != nullptr) return "rav-server";
  if (strstr(productName, "KEL") != nullptr) return "kel-server";
  return "";
}

int32_t TesselHostUiVersion(int major, int32_t buildNum) {
  if (!TesselPeerHas(TesselPeerFeature::ConsoleLevel2, major)) return 1;
  if (!TesselPeerHas(TesselPeerFeature::ConsoleLevel3, major)) return 2;
  // Only on this major does the build decide: 3123 gives 2 and 3124 gives 3. An unknown build, -1,
  // gives 2 as well.
  if (major == TesselPeerFirstMajor(TesselPeerFeature::ConsoleLevel3) &&
      buildNum <= kLastUiVersion2Build) {
    return 2;
  }
  return 3;
}

VmdbResult TesselInitHostData() {
  int major = TesselPeerMajor();
  TesselOwnedCtx ctx;
  VmdbResult rc = ctx.Open();
  if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, TesselHostPath());
  if (rc >= 0) rc = Vmdb_Set(ctx, "info/hostname", TesselHostName());

  // ORK_Version brings no platform, so a peer without the extended message is recorded as Linux.
  int32_t platform = TESSEL_HOST_LINUX;
  const char *type = "";
  if (rc >= 0) {
    // Null until answered, because a send without a peer leaves the reply variables untouched. A
    // missing name or version is then stored as an empty text and the build as -1.
    char *n = nullptr, *v = nullptr, *b = nullptr;
    if (!TesselPeerHas(TesselPeerFeature::VersionExtended, major)) {
      TesselSend(kMsgOrkVersion, &n, &v);
    } else {
      TesselSend(kMsgOrkVersionExtended, &n, &v, &b, &platform);
    }
    TesselOwnedText name(n), version(v), build(b);
    int32_t buildNum = TesselHostBuildNumber(major, version.get(), build.get());
    // Points to a literal, not into name, so it is still valid in the memory step after this block
    // ends.
    type = TesselHostProductType(name.get());
    const char *versionText = version != nullptr ? version.get() : "";
    if (rc >= 0) rc = Vmdb_SetInt(ctx, "setup/product/buildNum", buildNum);
    if (rc >= 0) rc = Vmdb_Set(ctx, "setup/product/name", name != nullptr ? name.get() : "");
    if (rc >= 0) rc = Vmdb_Set(ctx, "setup/product/versionString", versionText);
    // "4.5.2 build-8848" gives "4.5.2"; a version without a blank writes no versionDotted.
    if (const char *blank = strchr(versionText, ' '); blank != nullptr) {
      std::string dotted(versionText, static_cast<size_t>(blank - versionText));
      if (rc >= 0) rc = Vmdb_Set(ctx, "setup/product/versionDotted", dotted.c_str());
    }
    if (rc >= 0) rc = Vmdb_Set(ctx, "setup/product/type", type);
    if (rc >= 0) {
      rc = Vmdb_SetInt(ctx, "setup/product/uiVersion", TesselHostUiVersion(major, buildNum));
    }
  }

  if (rc >= 0) {
    // Reached only if the product writes succeeded; otherwise the platform keeps its earlier
    // value.
    gPlatform = platform;
    if (platform == TESSEL_HOST_LINUX) rc = Vmdb_Set(ctx, "info/os/type", "linux");
    if (rc >= 0 && platform == TESSEL_HOST_WINDOWS) rc = Vmdb_Set(ctx, "info/os/type", "win32");
  }

  if (rc >= 0) {
    int32_t hostMb = Config_GetLong(0, "policy.cfgDefaultVal.memory.host");
    // A configured size is used as it is; a rav-server without one gets 128 and is not asked.
    if (strcmp(type, "rav-server") == 0 || hostMb != 0) {
      int32_t mb = hostMb != 0 ? hostMb : kDefaultHostMemoryMb;
      rc = Vmdb_SetInt(ctx, "info/memory/sizeMb", mb);
    } else if (TesselPeerHas(TesselPeerFeature::MemoryNotAsked, major)) {
      rc = Vmdb_SetInt(ctx, "info/memory/sizeMb", kDefaultHostMemoryMb);
      Log_Warn("TesselInitHostData hostMem == 0: IPC version: %d\n", major);
    } else {
      if (!TesselPeerHas(TesselPeerFeature::MemoryInfo2, major)) {
        TesselSend(kMsgPuiGetMemoryInfo);
      } else {
        TesselSend(kMsgPuiGetMemoryInfo2, 0);
      }
      // The answer is written by its own handler; after the budget the
      // memory stays as it is and the limits are worked out with it.
      rc = Vmdb_AwaitValue(ctx, "info/memory/sizeMb", "0", 0, kMemoryWaitMs);
    }
  }

  if (rc >= 0) rc = TesselLoadSettings();
  if (rc >= 0) rc = TesselInitCfgLimits(ctx);
  if (rc >= 0 && platform == TESSEL_HOST_WINDOWS &&
      TesselPeerHas(TesselPeerFeature::HostDeviceBrowse, major)) {
    for (int device : kBrowsedDeviceTypes) TesselSend(kMsgDeviceBrowseDevice, device, 0);
  }
  if (rc >= 0) rc = Vmdb_SetBool(ctx, "remoteCaps/preMIRT4Disks", 1);
  if (rc >= 0) rc = TesselWriteHelpTopics(ctx);

  if (rc < 0) Log_Warn("TesselInitHostData failed: %s\n", Vmdb_ErrorText(rc));
  return rc;
}

int TesselHostPlatform() { return gPlatform; }
void TesselSetHostPlatform(int platform) { gPlatform = platform; }
void TesselHostData_Reset() { gPlatform = TESSEL_HOST_UNKNOWN; }
