// The configuration limits and help topics of the host element: the tables
// the console offers guest operating systems, memory sizes and device
// counts from, the computation of the limits for a host's memory, and the
// two writers that put limits and help topics below the host element once,
// when the host data is written in VM mode. The tables are data read by one
// small interpreter each; the writers touch nothing outside cfgLimits/ and
// setup/help/, and leave the context's current path as they found it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vmdb/vmdb.h"

// One guest operating system the console may choose; the index of its row
// is its element number under cfgLimits/guest/.
struct CfgLimitsGuestRow {
  const char *family;
  const char *key;  // null ends the table
  const char *name;
  bool supported;
  bool defaultScsiDisk;
  bool defaultLsiAdapter;
  int64_t defaultDiskSizeMb;
  int32_t defaultColorDepth;
};
constexpr size_t CFG_LIMITS_GUESTS = 37;
extern const std::array<CfgLimitsGuestRow, CFG_LIMITS_GUESTS + 1> CfgLimitsGuestTable;

// One memory band of a guest: applies when the host has at least minHostMb.
// A maxMb of 0 or below is relative: the host's memory plus maxMb.
struct CfgLimitsMemoryRow {
  const char *key;  // null ends the table
  uint32_t minHostMb;
  int32_t minMb;
  int32_t maxMb;
  int32_t defaultMb;
  bool warning;
};
constexpr size_t CFG_LIMITS_MEMORY_ROWS = 298;
// Grouped by guest key in guest-table order, each group by rising minHostMb.
extern const std::array<CfgLimitsMemoryRow, CFG_LIMITS_MEMORY_ROWS + 1> CfgLimitsMemoryTable;

// The limits for all virtual machines together, by host memory: minMb 0
// stands for the host's memory, maxMb and defaultMb of 0 or below are
// relative to it.
struct CfgLimitsHostMemoryRow {
  uint32_t hostMb;  // 0 ends the table
  int32_t minMb;
  int32_t maxMb;
  int32_t defaultMb;
  int32_t overheadMb;
};
extern const std::array<CfgLimitsHostMemoryRow, 9> CfgLimitsHostMemoryTable;

// Device maxima by product type; the other types write none.
struct CfgLimitsDevRow {
  const char *productType;  // null ends the table
  int32_t scsiMaxCtlr;
  int32_t scsiMaxPerCtlr;
  int32_t nicMax;
};
extern const std::array<CfgLimitsDevRow, 3> CfgLimitsDevTable;

// The memory limits a host of hostMb megabytes gets, as the writer puts
// them in the database; no applying band leaves applies false. Values are
// worked out in 64 bits and held to the int range.
struct CfgLimitsMemory {
  bool applies = false;
  int32_t minMb = 0;
  int32_t maxMb = 0;
  int32_t defaultMb = 0;
  bool warning = false;
};
struct CfgLimitsGuestMemory {
  bool hasRows = false;    // the key has memory rows at all
  int32_t minHostMb = 0;   // the smallest minHostMb of its rows
  CfgLimitsMemory memory;  // from the last row the host attains
};
struct CfgLimitsAllVmMemory {
  bool applies = false;
  int32_t minMb = 0;
  int32_t maxMb = 0;
  int32_t defaultMb = 0;
  int32_t overheadMb = 0;
};
struct CfgLimitsComputed {
  std::vector<CfgLimitsGuestMemory> guests;  // one per guest row, in order
  CfgLimitsAllVmMemory allVm;
};
// A negative host memory counts as 0.
CfgLimitsComputed TesselComputeCfgLimits(int64_t hostMb);
// The device row of a product type, or null.
const CfgLimitsDevRow *TesselCfgLimitsDevFor(const char *productType);

// Writes cfgLimits/ below the context's current path (the host element)
// from info/memory/sizeMb and setup/product/type: guest/# anew, the all-VM
// and per-VM memory limits, the device maxima. Returns the last result, or
// the first failure (the rest is then not written).
VmdbResult TesselInitCfgLimits(VmdbCtx *ctx);

// One help topic the console can open; ids are the information pages'.
struct TesselHelpTopic {
  int32_t id;
  const char *name;
};
constexpr size_t TESSEL_HELP_TOPICS = 33;
extern const std::array<TesselHelpTopic, TESSEL_HELP_TOPICS> TesselHelpTopicTable;

// Adds one setup/help/url/# element per topic below the context's current
// path (the host element) with name, id and address (the topic's
// information page, or the empty text for a topic without one). Returns
// the last result, or the first failure (the rest is then not written).
VmdbResult TesselWriteHelpTopics(VmdbCtx *ctx);
