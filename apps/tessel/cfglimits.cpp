/*
 * Builds the tables of guest systems, memory sizes, device maxima and help topics, and writes what
 * applies to the current host into the database. The guest memory rows are expanded from compact
 * rules while compiling, so a rule set that breaks its checks does not build. At run time
 * TesselComputeCfgLimits turns a host's memory into limits without touching the database, and
 * TesselInitCfgLimits stores them beside the fixed guest data. Both writers pass their steps
 * through CfgWrites, which stops at the first failure, and move the context with paths relative to
 * the host element, so they must return there after each element.
 */
#include "tessel/cfglimits.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "misc/url.h"

namespace {

// Counted in megabytes; WriteGuest stores bytes, and 4096 * 1048576 = 4294967296 no longer fits 32
// bits, which is why the size is 64 bits wide from here on.
constexpr int64_t kDefaultDiskSizeMb = 4096;

}  // namespace

// Memory rows are matched to these rows by key, with case, not by position. A key changed here but
// not in kGuestMemory leaves that guest with hasRows false and no memory values. Moving a row
// changes the element number under which the guest is written.
const std::array<CfgLimitsGuestRow, CFG_LIMITS_GUESTS + 1> CfgLimitsGuestTable = {{
    {"windows", "win31", "Windows 3.1", true, false, false, kDefaultDiskSizeMb, 8},
    {"windows", "win95", "Windows 95", true, false, false, kDefaultDiskSizeMb, 8},
    {"windows", "win98", "Windows 98", true, false, false, kDefaultDiskSizeMb, 8},
    {"windows", "winMe", "Windows Me", true, false, false, kDefaultDiskSizeMb, 8},
    {"windows", "winNT", "Windows NT", true, true, false, kDefaultDiskSizeMb, 8},
    {"windows", "win2000Pro", "Windows 2000 Professional", true, true, false, kDefaultDiskSizeMb, 8},
    {"windows", "win2000Serv", "Windows 2000 Server", true, true, false, kDefaultDiskSizeMb, 8},
    {"windows", "win2000AdvServ", "Windows 2000 Advanced Server", true, true, false,
     kDefaultDiskSizeMb, 8},
    {"windows", "winXPHome", "Windows XP Home Edition", true, false, false, kDefaultDiskSizeMb, 8},
    {"windows", "winXPPro", "Windows XP Professional", true, false, false, kDefaultDiskSizeMb, 8},
    {"windows", "winNetWeb", "Windows Server 2003 Web Edition", true, true, true,
     kDefaultDiskSizeMb, 8},
    {"windows", "winNetStandard", "Windows Server 2003 Standard Edition", true, true, true,
     kDefaultDiskSizeMb, 8},
    {"windows", "winNetEnterprise", "Windows Server 2003 Enterprise Edition", true, true, true,
     kDefaultDiskSizeMb, 8},
    {"windows", "longhorn", "Longhorn (experimental)", false, true, true, kDefaultDiskSizeMb, 8},
    {"linux", "redhat", "Red Hat Linux", false, true, false, kDefaultDiskSizeMb, 16},
    {"linux", "rhel2", "Red Hat Enterprise Linux 2", false, true, false, kDefaultDiskSizeMb, 16},
    {"linux", "rhel3", "Red Hat Enterprise Linux 3", false, true, true, kDefaultDiskSizeMb, 16},
    {"linux", "suse", "SUSE Linux", false, true, false, kDefaultDiskSizeMb, 16},
    {"linux", "sles", "SUSE Linux Enterprise Server", false, true, false, kDefaultDiskSizeMb, 16},
    {"linux", "mandrake", "Mandrake Linux", false, true, false, kDefaultDiskSizeMb, 16},
    {"linux", "turbolinux", "Turbolinux", false, true, false, kDefaultDiskSizeMb, 16},
    {"linux", "other24xlinux", "Other Linux 2.4.x kernel", false, true, false, kDefaultDiskSizeMb,
     16},
    {"linux", "other26xlinux", "Other Linux 2.6.x kernel", false, true, false, kDefaultDiskSizeMb,
     16},
    {"linux", "otherlinux", "Other Linux", false, true, false, kDefaultDiskSizeMb, 16},
    {"linux", "linux", "Linux", true, true, false, kDefaultDiskSizeMb, 16},
    {"netware", "netware4", "NetWare 4", true, false, false, kDefaultDiskSizeMb, 8},
    {"netware", "netware5", "NetWare 5", true, false, false, kDefaultDiskSizeMb, 8},
    {"netware", "netware6", "NetWare 6", true, true, true, kDefaultDiskSizeMb, 8},
    {"solaris", "solaris6", "Solaris 6", false, false, false, kDefaultDiskSizeMb, 16},
    {"solaris", "solaris7", "Solaris 7", false, false, false, kDefaultDiskSizeMb, 16},
    {"solaris", "solaris8", "Solaris 8", false, false, false, kDefaultDiskSizeMb, 16},
    {"solaris", "solaris9", "Solaris 9", false, false, false, kDefaultDiskSizeMb, 16},
    {"solaris", "solaris10", "Solaris 10", false, false, false, kDefaultDiskSizeMb, 16},
    {"other", "dos", "MS-DOS", true, false, false, kDefaultDiskSizeMb, 8},
    {"other", "freeBSD", "FreeBSD", true, false, false, kDefaultDiskSizeMb, 16},
    {"other", "other", "Other", true, false, false, kDefaultDiskSizeMb, 16},
    {"other", "os2", "OS2", false, false, false, kDefaultDiskSizeMb, 16},
    {nullptr, nullptr, nullptr, false, false, false, 0, 0},
}};

namespace {

/*
 * The memory table is made from rules kept here as data:
 *
 * - the bands (minimum host memory) and the largest guest memory each
 *   allows; the 96 MB band allows 64 MB to a guest whose own minimum is
 *   above 32 MB and 32 MB to the others; the 768 MB band is relative;
 * - per guest key: the first band it has rows from, the guest's own
 *   minimum and its recommended memory;
 * - the one exception to a band's maximum (MS-DOS at 512 MB).
 *
 * A row's minMb is the guest's minimum, held to the band's maximum; its
 * defaultMb is the recommended memory held to half the band plus 32 MB and
 * to the band's maximum, but never below minMb; it warns when the band's
 * maximum is below the guest's minimum. For the relative band the maximum
 * compared is the one at the band's own host memory (768 - 144).
 */
struct MemoryBand {
  uint32_t hostMb;
  // A negative value marks the relative band: it is added to the host's memory, so -144 gives 880
  // on a 1024 MB host.
  int32_t maxMb;
  int32_t maxMbLargeGuest;  // for a guest whose minimum is above 32 MB
};
// Keep the bands by rising hostMb. TesselComputeCfgLimits lets each later row the host attains
// replace the one before, so a smaller band placed after a larger one would win on big hosts.
constexpr MemoryBand kBands[] = {
    {32, 16, 16},    {64, 32, 32},    {96, 32, 64},    {128, 64, 64},   {192, 128, 128},
    {256, 176, 176}, {384, 272, 272}, {512, 368, 368}, {768, -144, -144},
};
// The comparison is strict: win95, with a minimum of exactly 32, gets 32 MB in the 96 MB band,
// while winXPPro, with 128, gets 64.
constexpr int32_t kLargeGuestMb = 32;

struct GuestMemoryRule {
  const char *key;
  // Bands below this one yield no row at all. With 384, netware5 gets just the 384, 512 and 768 MB
  // rows, and a 256 MB host has no memory limits for it.
  uint32_t firstBandMb;
  int32_t minimumMb;
  int32_t recommendedMb;
};
// In guest-table order.
constexpr GuestMemoryRule kGuestMemory[CFG_LIMITS_GUESTS] = {
    {"win31", 32, 16, 16},           {"win95", 32, 32, 64},
    {"win98", 64, 32, 96},           {"winMe", 64, 32, 128},
    {"winNT", 64, 32, 128},          {"win2000Pro", 64, 64, 128},
    {"win2000Serv", 64, 128, 256},   {"win2000AdvServ", 64, 128, 256},
    {"winXPHome", 64, 128, 256},     {"winXPPro", 64, 128, 256},
    {"winNetWeb", 64, 128, 256},     {"winNetStandard", 64, 128, 256},
    {"winNetEnterprise", 64, 128, 256}, {"longhorn", 64, 256, 512},
    {"redhat", 32, 32, 192},         {"rhel2", 32, 64, 256},
    {"rhel3", 32, 128, 256},         {"suse", 32, 32, 192},
    {"sles", 32, 64, 256},           {"mandrake", 32, 32, 192},
    {"turbolinux", 32, 32, 192},     {"other24xlinux", 32, 32, 192},
    {"other26xlinux", 32, 64, 256},  {"otherlinux", 32, 32, 192},
    {"linux", 32, 32, 192},          {"netware4", 64, 32, 64},
    {"netware5", 384, 256, 256},     {"netware6", 768, 512, 512},
    {"solaris6", 64, 64, 128},       {"solaris7", 64, 64, 128},
    {"solaris8", 64, 64, 256},       {"solaris9", 64, 128, 256},
    {"solaris10", 64, 256, 512},     {"dos", 32, 16, 16},
    {"freeBSD", 64, 32, 128},        {"other", 64, 32, 128},
    {"os2", 64, 32, 64},
};

struct MaxMbException {
  const char *key;
  uint32_t bandMb;
  int32_t maxMb;
};
// Looked up before the band's own columns, so MS-DOS gets 386 MB at 512 MB where the band would
// give 368.
constexpr MaxMbException kMaxMbExceptions[] = {{"dos", 512, 386}};

// Compares the characters through string_view because strcmp cannot be used in a constant
// expression. Neither argument may be null, so callers must skip a table's end row first.
constexpr bool SameKey(const char *a, const char *b) { return std::string_view(a) == b; }

constexpr int32_t BandMax(const GuestMemoryRule &guest, const MemoryBand &band) {
  for (const MaxMbException &e : kMaxMbExceptions) {
    if (SameKey(e.key, guest.key) && e.bandMb == band.hostMb) return e.maxMb;
  }
  return guest.minimumMb > kLargeGuestMb ? band.maxMbLargeGuest : band.maxMb;
}

// Keeps maxMb as the band states it, even when negative, because the real host memory is known
// only at run time; ceiling serves the comparisons here. For winXPPro at 256 MB: ceiling 176, half
// the band plus 32 is 160, minMb min(128, 176) = 128, defaultMb max(128, min(256, 160, 176)) =
// 160, no warning.
constexpr CfgLimitsMemoryRow MemoryRow(const GuestMemoryRule &guest, const MemoryBand &band) {
  int32_t maxMb = BandMax(guest, band);
  // The cast comes before the addition because hostMb is unsigned and a negative maxMb would wrap.
  // The relative band gives 768 - 144 = 624.
  int32_t ceiling = maxMb > 0 ? maxMb : static_cast<int32_t>(band.hostMb) + maxMb;
  int32_t halfPlus = static_cast<int32_t>(band.hostMb / 2) + 32;
  int32_t minMb = std::min(guest.minimumMb, ceiling);
  // The outer max keeps the default from falling below minMb where half the band is small:
  // win2000Serv at 192 MB has 96 + 32 = 128, just its minimum, and netware6 at 768 MB has 416,
  // which is raised to 512.
  int32_t defaultMb = std::max(minMb, std::min({guest.recommendedMb, halfPlus, ceiling}));
  return {guest.key, band.hostMb, minMb, maxMb, defaultMb, ceiling < guest.minimumMb};
}

// Walks guests outside and bands inside, which yields the grouping by key and the rising minHostMb
// that the header promises. The count follows from the rules: 14 guests with 9 rows, 21 with 8,
// netware5 with 3 and netware6 with 1 make 298. Adding a guest or band, or changing a firstBandMb,
// therefore means changing CFG_LIMITS_MEMORY_ROWS too.
constexpr std::array<CfgLimitsMemoryRow, CFG_LIMITS_MEMORY_ROWS + 1> BuildMemoryTable() {
  std::array<CfgLimitsMemoryRow, CFG_LIMITS_MEMORY_ROWS + 1> rows{};
  size_t n = 0;
  for (const GuestMemoryRule &guest : kGuestMemory) {
    for (const MemoryBand &band : kBands) {
      // A surplus of rows cannot overrun unnoticed: in a constant expression, writing past the
      // array is a compile error, and one extra row that lands in the end slot is caught by the
      // count check.
      if (band.hostMb >= guest.firstBandMb) rows[n++] = MemoryRow(guest, band);
    }
  }
  // n stays below the array's size only when the rules give exactly the
  // table's rows; the last row is the end mark.
  if (n != CFG_LIMITS_MEMORY_ROWS) throw "the rules do not give 298 memory rows";
  rows[n] = {nullptr, 0, 0, 0, 0, false};
  return rows;
}

// Rows every table built from the rules must hold as they are.
constexpr CfgLimitsMemoryRow kFixedMemoryRows[] = {
    {"win31", 32, 16, 16, 16, false},      {"win31", 768, 16, -144, 16, false},
    {"winXPPro", 64, 32, 32, 32, true},    {"winXPPro", 256, 128, 176, 160, false},
    {"winXPPro", 768, 128, -144, 256, false}, {"redhat", 32, 16, 16, 16, true},
    {"redhat", 512, 32, 368, 192, false},  {"netware5", 384, 256, 272, 256, false},
    {"netware6", 768, 512, -144, 512, false}, {"dos", 512, 16, 386, 16, false},
};

// Looks each fixed row up by key and band, then compares the remaining fields, so both a missing
// row and a changed value give false.
constexpr bool HoldsFixedRows(const std::array<CfgLimitsMemoryRow, CFG_LIMITS_MEMORY_ROWS + 1> &t) {
  for (const CfgLimitsMemoryRow &f : kFixedMemoryRows) {
    bool found = false;
    for (const CfgLimitsMemoryRow &r : t) {
      // The null test must come first, since the end row's key would otherwise reach string_view.
      if (r.key != nullptr && SameKey(r.key, f.key) && r.minHostMb == f.minHostMb) {
        found = r.minMb == f.minMb && r.maxMb == f.maxMb && r.defaultMb == f.defaultMb &&
                r.warning == f.warning;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

// Being constexpr forces the build to happen in the compiler, where the throw in BuildMemoryTable
// becomes a compile error. The extern declaration in the header still gives the table external
// linkage.
constexpr std::array<CfgLimitsMemoryRow, CFG_LIMITS_MEMORY_ROWS + 1> CfgLimitsMemoryTable =
    BuildMemoryTable();
static_assert(HoldsFixedRows(CfgLimitsMemoryTable), "the memory rules break a fixed row");

// Like the guest bands, the last row the host attains wins, so the order must rise. A host below
// 64 MB attains none and gets no all-VM limits; one of 1024 MB takes the last band, with a maximum
// of 1024 - 96 = 928.
const std::array<CfgLimitsHostMemoryRow, 9> CfgLimitsHostMemoryTable = {{
    {64, 16, 32, 32, 0},
    {96, 16, 64, 64, 0},
    {128, 16, 96, 96, 0},
    {192, 16, 160, 160, 0},
    {256, 32, 224, 224, 16},
    {384, 32, 320, 320, 16},
    {512, 32, 416, 416, 16},
    {768, 32, -96, -96, 16},
    {0, 0, 0, 0, 0},
}};

const std::array<CfgLimitsDevRow, 3> CfgLimitsDevTable = {{
    {"kel-server", 2, 7, 4},
    {"rav-server", 4, 16, 4},
    {nullptr, 0, 0, 0},
}};

/*
 * Help topics: the console's help menu, each leading to the product's
 * information page of its id. "Contents" opens the console's own help and
 * has no page (id 0); two names lead to the networking page.
 */
const std::array<TesselHelpTopic, TESSEL_HELP_TOPICS> TesselHelpTopicTable = {{
    {0, "Contents"},
    {1, "Getting started"},
    {2, "Creating a virtual machine"},
    {3, "Guest operating systems"},
    {4, "Installing the guest tools"},
    {5, "Virtual machine memory"},
    {6, "Virtual disks"},
    {7, "Raw disks"},
    {8, "Recovering from a crash"},
    {9, "Undo points"},
    {10, "Removable devices"},
    {11, "CD-ROM drives"},
    {12, "Floppy drives"},
    {13, "USB devices"},
    {14, "Networking"},
    {14, "Virtual network adapters"},
    {15, "Bridged networking"},
    {16, "Host-only networking"},
    {17, "Network address translation"},
    {18, "Serial and parallel ports"},
    {19, "Sound"},
    {20, "Shared folders"},
    {21, "Power operations"},
    {22, "Suspend and resume"},
    {23, "Scripts run on power operations"},
    {24, "Time synchronization"},
    {25, "Shrinking a virtual disk"},
    {26, "Defragmenting a virtual disk"},
    {27, "Host settings"},
    {28, "Process priority"},
    {29, "Remote console"},
    {30, "Permissions and security"},
    {31, "Upgrading a virtual machine"},
}};

namespace {

// Saturates instead of wrapping, so an enormous host memory ends up as INT32_MAX and not as a
// negative limit.
int32_t HoldToInt(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// A value of 0 or below stands for the host's memory plus the value.
int32_t Relative(int64_t hostMb, int32_t value) {
  // The sum is formed in 64 bits before it is held to the int range. Callers pass a hostMb of 0 or
  // more, so adding a value of 0 or below cannot overflow.
  return HoldToInt(value > 0 ? value : hostMb + value);
}

}  // namespace

// For winXPPro on a 1024 MB host the rows from 64 to 768 MB all apply in turn and the last stays:
// minimum 128, maximum 1024 - 144 = 880, default 256.
CfgLimitsComputed TesselComputeCfgLimits(int64_t hostMb) {
  if (hostMb < 0) hostMb = 0;
  CfgLimitsComputed out;
  out.guests.resize(CFG_LIMITS_GUESTS);
  for (size_t g = 0; g < CFG_LIMITS_GUESTS; g++) {
    CfgLimitsGuestMemory &guest = out.guests[g];
    for (const CfgLimitsMemoryRow &row : CfgLimitsMemoryTable) {
      if (row.key == nullptr) break;
      if (strcmp(row.key, CfgLimitsGuestTable[g].key) != 0) continue;
      int32_t rowMin = HoldToInt(row.minHostMb);
      // Done before the host's memory is tested, so a guest the host is too small for still
      // reports how much it needs: netware5 on a 256 MB host has minHostMb 384 with applies false.
      guest.minHostMb = guest.hasRows ? std::min(guest.minHostMb, rowMin) : rowMin;
      guest.hasRows = true;
      if (hostMb < row.minHostMb) continue;
      // A later band the host attains replaces an earlier one.
      guest.memory = {true, row.minMb, Relative(hostMb, row.maxMb), row.defaultMb, row.warning};
    }
  }
  for (const CfgLimitsHostMemoryRow &row : CfgLimitsHostMemoryTable) {
    if (row.hostMb == 0) break;
    if (hostMb < row.hostMb) continue;
    out.allVm = {true, row.minMb != 0 ? row.minMb : HoldToInt(hostMb), Relative(hostMb, row.maxMb),
                 Relative(hostMb, row.defaultMb), row.overheadMb};
  }
  return out;
}

// A null or unlisted type gives null. The pointer leads into the static table, so the caller must
// not free it.
const CfgLimitsDevRow *TesselCfgLimitsDevFor(const char *productType) {
  for (const CfgLimitsDevRow &row : CfgLimitsDevTable) {
    if (row.productType == nullptr) break;
    if (productType != nullptr && strcmp(row.productType, productType) == 0) return &row;
  }
  return nullptr;
}

namespace {

// Runs the writes one after the other until one fails; Result() is the
// last result then, or the failure.
class CfgWrites {
 public:
  explicit CfgWrites(VmdbCtx *ctx) : ctx_(ctx) {}

  // A failed move also turns off the writes after it, which would otherwise land at whatever
  // element was current before.
  void Cd(const char *path) {
    if (ok()) ret_ = Vmdb_SetCurrentPath(ctx_, path);
  }
  void Int(const char *path, int32_t v) {
    if (ok()) ret_ = Vmdb_SetInt(ctx_, path, v);
  }
  void Bool(const char *path, bool v) {
    if (ok()) ret_ = Vmdb_SetBool(ctx_, path, v);
  }
  void Text(const char *path, const char *v) {
    if (ok()) ret_ = Vmdb_Set(ctx_, path, v);
  }
  void Unset(const char *path) {
    if (ok()) ret_ = Vmdb_Unset(ctx_, path);
  }
  // Keeps ret as a step's result; the call behind it was made whatever came before.
  void Record(VmdbResult ret) {
    if (ok()) ret_ = ret;
  }
  // Any result of 0 or above counts as success, so a positive code does not stop the sequence.
  bool ok() const { return ret_ >= 0; }
  VmdbResult Result() const { return ret_; }

 private:
  VmdbCtx *ctx_;
  VmdbResult ret_ = VMDB_S_OK;
};

// Expects the host element as current path and leaves the context on the guest's memory element
// when all goes well; the caller has to move back before the next guest.
void WriteGuest(VmdbCtx *ctx, CfgWrites &w, size_t index, const CfgLimitsGuestMemory &memory) {
  const CfgLimitsGuestRow &row = CfgLimitsGuestTable[index];
  char path[VMDB_PATH_BUF_SIZE];
  // The index is written as at least four hexadecimal digits, so guest 26 becomes #001a and guest
  // 36 becomes #0024.
  snprintf(path, sizeof path, "cfgLimits/guest/#%.4zx/", index);
  w.Cd(path);
  if (!w.ok()) return;
  // The console lists a guest whatever becomes of one of these.
  Vmdb_Set(ctx, "family", row.family);
  // These calls bypass w on purpose of the rule above: their results are dropped, and a failure
  // here does not stop the remaining guests.
  Vmdb_Set(ctx, "key", row.key);
  Vmdb_Set(ctx, "name", row.name);
  Vmdb_SetBool(ctx, "supported", row.supported);
  Vmdb_SetBool(ctx, "defaultScsiDisk", row.defaultScsiDisk);
  Vmdb_SetBool(ctx, "defaultLsiAdapter", row.defaultLsiAdapter);
  Vmdb_SetInt64(ctx, "defaultDiskSize", row.defaultDiskSizeMb * 1048576);
  Vmdb_SetInt(ctx, "defaultColorDepth", row.defaultColorDepth);
  w.Cd("memory");
  // Written apart from the limits, so that a host below the guest's first band still stores the
  // memory it would need.
  if (memory.hasRows) w.Int("minHostMb", memory.minHostMb);
  if (memory.memory.applies) {
    w.Int("minMb", memory.memory.minMb);
    w.Int("maxMb", memory.memory.maxMb);
    w.Int("defaultMb", memory.memory.defaultMb);
    w.Bool("warning", memory.memory.warning);
  }
}

}  // namespace

VmdbResult TesselInitCfgLimits(VmdbCtx *ctx) {
  char host[VMDB_PATH_BUF_SIZE];
  // Remembered because every path below is relative to it, and because it must be restored at the
  // end.
  VmdbResult ret = Vmdb_GetCurrentPath(ctx, host);
  if (ret < 0) return ret;

  CfgWrites w(ctx);
  int64_t hostMb = 0;
  w.Record(Vmdb_GetInt64(ctx, "info/memory/sizeMb", &hostMb));
  CfgLimitsComputed limits = TesselComputeCfgLimits(hostMb);
  // Clears the whole list first, so no element of an earlier run survives beside the new ones.
  w.Unset("cfgLimits/guest/");
  for (size_t g = 0; g < CFG_LIMITS_GUESTS && w.ok(); g++) {
    WriteGuest(ctx, w, g, limits.guests[g]);
    w.Cd(host);
  }

  w.Cd("cfgLimits/allVMMemoryLimit/");
  w.Int("hostLimitMb", -1);
  if (limits.allVm.applies) {
    w.Int("minMb", limits.allVm.minMb);
    w.Int("maxMb", limits.allVm.maxMb);
    w.Int("defaultMb", limits.allVm.defaultMb);
    w.Int("overheadMb", limits.allVm.overheadMb);
  }
  w.Cd(host);
  w.Int("cfgLimits/perVMMemoryLimit/vmLimitMb", -1);

  char type[40] = "";
  w.Record(Vmdb_Get(ctx, "setup/product/type", type, sizeof type));
  // The type is looked up only if all steps so far succeeded, since otherwise the buffer may not
  // hold the product type.
  if (const CfgLimitsDevRow *dev = w.ok() ? TesselCfgLimitsDevFor(type) : nullptr) {
    w.Int("cfgLimits/dev/scsiDev/maxCtlr", dev->scsiMaxCtlr);
    w.Int("cfgLimits/dev/scsiDev/maxPerCtlr", dev->scsiMaxPerCtlr);
    w.Int("cfgLimits/dev/nic/max", dev->nicMax);
  }

  // Called directly and not through w, whose Cd does nothing after a failure; the path is restored
  // either way. An earlier write failure takes precedence over a failure to restore.
  ret = Vmdb_SetCurrentPath(ctx, host);
  return w.ok() ? (ret < 0 ? ret : w.Result()) : w.Result();
}

// Adds new elements without clearing old ones, unlike the guest list, so the order of the table is
// the order in which they are created.
VmdbResult TesselWriteHelpTopics(VmdbCtx *ctx) {
  char host[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = Vmdb_GetCurrentPath(ctx, host);
  if (ret < 0) return ret;

  CfgWrites w(ctx);
  for (const TesselHelpTopic &topic : TesselHelpTopicTable) {
    char element[VMDB_PATH_BUF_SIZE];
    // If no element could be made, the recorded failure keeps Cd from reading the unfilled buffer.
    w.Record(Vmdb_NewArrayIndex(ctx, "setup/help/url/#", element));
    w.Cd(element);
    w.Text("name", topic.name);
    w.Int("id", topic.id);
    // Built even when an earlier step failed, and owned by this loop. The free below therefore
    // runs before the loop can break, and it accepts the null that stands for no address.
    char *address = InfoUrl_Build(static_cast<uint32_t>(topic.id), false);
    w.Text("address", address != nullptr ? address : "");
    free(address);
    w.Cd(host);
    if (!w.ok()) break;
  }
  ret = Vmdb_SetCurrentPath(ctx, host);
  return w.ok() ? (ret < 0 ? ret : w.Result()) : w.Result();
}
