// What the legacy peer offers from which IPC interface major version on: the
// one table of the version thresholds by which the bridge chooses a message,
// a record layout or a console level for the peer's negotiated major
// version. Read by every module that asks the peer something that older
// peers lack; it keeps no state.
#pragma once

#include <cstddef>
#include <iterator>

enum class TesselPeerFeature {
  VersionExtended,      // ORK_VersionExtended (build text, platform) for ORK_Version
  AccessChecks,         // the access questions once the peer has reported its paths
  HostDeviceBrowse,     // DeviceBrowse_Device for a Windows host's devices
  MemoryInfo2,          // PUI_GetMemoryInfo2 for PUI_GetMemoryInfo
  UsbDevices,           // Usb_EnumerateDevices and Usb_ConnectDevice
  CreateDir,            // PUI_CreateDir
  FloppyImageCreate2,   // PUI_FloppyImageCreate2 for PUI_FloppyImageCreate
  DiskInfo2,            // PUI_GetDiskInfo2 for PUI_GetDiskInfo
  DiskCreate2,          // Disk_CreatePlainDisk2 and PUI_DiskCOWCreate2
  DiskRecordHwVersion,  // the hardware-version word of the disk records
  VmQuery,              // Brannockd_VMQuery (the host server's display names)
  DiskInfo3,            // PUI_GetDiskInfo3
  DiskRecordReserved,   // the reserved word of the disk records
  NotificationClass24,  // notification class 24 of PUI_Register
  MemoryNotAsked,       // the host memory is no longer asked (a default stands in)
  ResumedSession,       // PUI_GetResumedSession for the variable-1 registration
  DiskDefragment,       // Disk_BigCOWDiskShrink
  ConsoleLevel2,        // the console's user-interface level 2
  ConsoleLevel3,        // level 3 (with major 9 only from a build past 3123)
  SoftStateChanges,     // soft power operations by ork/caps/softExecStateChange
  AccelerationSetting,  // MonitorControl_DisableAccel
};

struct TesselPeerFeatureRow {
  TesselPeerFeature feature;
  int firstMajor;
};

// One row per feature, in the enumeration's order.
inline constexpr TesselPeerFeatureRow kTesselPeerFeatures[] = {
    {TesselPeerFeature::VersionExtended, 6},
    {TesselPeerFeature::AccessChecks, 6},
    {TesselPeerFeature::HostDeviceBrowse, 6},
    {TesselPeerFeature::MemoryInfo2, 6},
    {TesselPeerFeature::UsbDevices, 6},
    {TesselPeerFeature::CreateDir, 6},
    {TesselPeerFeature::FloppyImageCreate2, 6},
    {TesselPeerFeature::DiskInfo2, 6},
    {TesselPeerFeature::DiskCreate2, 6},
    {TesselPeerFeature::DiskRecordHwVersion, 6},
    {TesselPeerFeature::VmQuery, 6},
    {TesselPeerFeature::DiskInfo3, 7},
    {TesselPeerFeature::DiskRecordReserved, 7},
    {TesselPeerFeature::NotificationClass24, 7},
    {TesselPeerFeature::MemoryNotAsked, 7},
    {TesselPeerFeature::ResumedSession, 8},
    {TesselPeerFeature::DiskDefragment, 8},
    {TesselPeerFeature::ConsoleLevel2, 8},
    {TesselPeerFeature::ConsoleLevel3, 9},
    {TesselPeerFeature::SoftStateChanges, 9},
    {TesselPeerFeature::AccelerationSetting, 9},
};

constexpr bool TesselPeerFeaturesInOrder() {
  for (size_t i = 0; i < std::size(kTesselPeerFeatures); i++) {
    if (static_cast<size_t>(kTesselPeerFeatures[i].feature) != i) return false;
  }
  return true;
}
static_assert(TesselPeerFeaturesInOrder(), "a feature's row stands at its enumeration value");

// The first interface major version that offers the feature.
constexpr int TesselPeerFirstMajor(TesselPeerFeature feature) {
  return kTesselPeerFeatures[static_cast<size_t>(feature)].firstMajor;
}
// Whether a peer of that negotiated major version offers the feature.
constexpr bool TesselPeerHas(TesselPeerFeature feature, int major) {
  return major >= TesselPeerFirstMajor(feature);
}
