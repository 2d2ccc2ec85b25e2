/*
 * Maps the general options of a virtual machine's configuration, and its shared folders, between
 * configuration keys and nodes of the database tree. Most options are rows of constant tables:
 * ReadRows and WriteRows walk a table, and ReadRow and WriteRow pick the typed accessor for the
 * row's kind. Keys are reached through the caller's VmdbVmCfgOps and nodes by paths relative to
 * the context's current path, so the caller must have entered the right subtree first. Writers
 * pass a shared changed flag down to the setters. Numbered lists go through helpers that tie the
 * hexadecimal index in an element's name to the decimal number in its keys, so a list that was
 * read goes back under the same numbers.
 */
#include "vmcfg/vmdbvmcfggeneral.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "runtime/log.h"

namespace {

// Selects the accessor in ReadRow and WriteRow, so a new kind needs a case in both. GuestOs is a
// text whose old names are translated on reading and tolerated on writing.
enum class Kind { String, Bool, Long, Enum, GuestOs };

// One general key: the node below the section's group, the key, its kind,
// the default an absent key reads as and the one the writer compares with
// (texts; booleans and integers as numbers), the enumeration table, and
// whether the row is read and written at all.
struct Row {
  // Joined directly to the group, which brings its own trailing slash: "opt/" and "enableLogging"
  // give "opt/enableLogging".
  const char *node;
  const char *key;
  Kind kind;
  // Kept as text for each kind; BoolOf and LongOf turn it into a number where the kind needs one.
  // Null means no default for texts and enumerations.
  const char *readDefault;
  const char *writeDefault;
  // Set for Enum rows only; the other kinds ignore it.
  const VmdbVmCfgEnumMap *map;
  // A row with this off leaves its node untouched by a read, and one with write off leaves its key
  // untouched by a write.
  bool read;
  bool write;
  const char *writeKey;  // null: the key
};

// The two defaults are separate arguments: giving only rd leaves the writer with a null default to
// compare with.
constexpr Row Str(const char *node, const char *key, const char *rd = nullptr,
                  const char *wd = nullptr) {
  return {node, key, Kind::String, rd, wd, nullptr, true, true, nullptr};
}
// The writer skips such a row, so a change made to its node never reaches the configuration.
constexpr Row StrReadOnly(const char *node, const char *key, const char *rd = nullptr) {
  return {node, key, Kind::String, rd, nullptr, nullptr, true, false, nullptr};
}
// The reader skips such a row, so its node holds whatever the tree already had, not the key's
// value.
constexpr Row StrWriteOnly(const char *node, const char *key, const char *wd) {
  return {node, key, Kind::String, nullptr, wd, nullptr, false, true, nullptr};
}
// One default serves both directions, so a value that came from an absent key compares equal to
// the default when it is written back.
constexpr Row Bool(const char *node, const char *key, const char *d) {
  return {node, key, Kind::Bool, d, d, nullptr, true, true, nullptr};
}
constexpr Row Long(const char *node, const char *key, const char *d) {
  return {node, key, Kind::Long, d, d, nullptr, true, true, nullptr};
}
// The default is a text that goes to the enumeration accessors together with the map, and may be
// null.
constexpr Row Enum(const char *node, const char *key, const VmdbVmCfgEnumMap *map,
                   const char *d) {
  return {node, key, Kind::Enum, d, d, map, true, true, nullptr};
}
// A boolean row that can spell its key differently when writing; without writeKey both directions
// use key.
constexpr Row Iso(const char *node, const char *key, const char *d,
                  const char *writeKey = nullptr) {
  return {node, key, Kind::Bool, d, d, nullptr, true, true, writeKey};
}

// The guest system's old names and the ones they read as.
const VmdbVmCfgEnumMap kGuestOsRenames[] = {
    {"nt4", "winNT"},
    {"win2000", "win2000Pro"},
    {"winxp", "winXPHome"},
    {"whistler", "winXPHome"},
    {nullptr, nullptr},
};

// "guestOS" is compared with its read default on both sides, so that a
// configuration without it is not given one by an accessor whose gets do
// not remember defaults.
const Row kMisc[] = {
    {"guestOS", "guestOS", Kind::GuestOs, "other", "other", nullptr, true, true, nullptr},
    Str("annotation", "annotation"),
    Str("uuid/location", "uuid.location"),
    Str("uuid/bios", "uuid.bios"),
    Str("logFileName", "log.fileName"),
    StrReadOnly("nvramFileName", "nvram", "nvram"),
    Str("migrateHostlog", "migrate.hostlog"),
    Enum("autostart", "autostart", VmdbVmCfgAutostartMap, "none"),
    Enum("autostop", "autostop", VmdbVmCfgAutostopMap, "poweroff"),
    Long("autostartOrder", "autostart.order", "0"),
    Long("autostopOrder", "autostop.order", "0"),
    Long("autostartDelay", "autostart.delay", "-1"),
    Long("autostopDelay", "autostop.delay", "-1"),
    Bool("autostartContinueWhenToolsRun", "autostartContinueWhenToolsRun", "1"),
};

// The order here is the order of reading only. WriteOpt follows kOptWriteOrder and finds rows by
// node name, so a row added here must also be named there or it is read but never written.
const Row kOpt[] = {
    Str("redoLogDir", "redoLogDir"),
    Bool("exitAtPowerOff", "gui.exitAtPowerOff", "0"),
    Bool("exitOnCliHlt", "gui.exitOnCLIHLT", "0"),
    Bool("fullScreenAtPowerOn", "gui.fullScreenAtPowerOn", "0"),
    Bool("powerOnAtStartup", "gui.powerOnAtStartup", "0"),
    Bool("enableLogging", "logging", "1"),
    Bool("runWithDebugInfo", "debug", "0"),
    Bool("hideTypeOfReadOnlyPartitions", "hard-disk.enableIBR", "0"),
    StrReadOnly("kvmDirectKey", "fullScreenSwitch.directKey"),
    Bool("disableAcceleration", "disable_acceleration", "0"),
    Bool("guiRestricted", "gui.restricted", "0"),
    Bool("legacyRepeatableResume", "resume.repeatable", "0"),
    StrWriteOnly("suspendDirectory", "suspend.Directory", "."),
    StrWriteOnly("checkpointCptConfigName", "checkpoint.cptConfigName", "KSNF"),
};
// The options writer's own order (it decides where new keys land).
const char *const kOptWriteOrder[] = {
    "redoLogDir",          "exitAtPowerOff",      "fullScreenAtPowerOn",
    "powerOnAtStartup",    "exitOnCliHlt",        "enableLogging",
    "runWithDebugInfo",    "hideTypeOfReadOnlyPartitions",
    "disableAcceleration", "suspendDirectory",    "checkpointCptConfigName",
    "guiRestricted",       "legacyRepeatableResume", nullptr,
};

// No default on either side: the enumeration accessors get null for an absent key.
const Row kPriority[] = {
    Enum("grabbed", "priority.grabbed", VmdbVmCfgPriorityMap, nullptr),
    Enum("ungrabbed", "priority.ungrabbed", VmdbVmCfgPriorityMap, nullptr),
};

// The two booleans default to off, while the action has no default and is passed on as null.
const Row kUndopoint[] = {
    Bool("protected", "undopoint.protected", "0"),
    Bool("disabled", "undopoint.disableSnapshots", "0"),
    Enum("action", "undopoint.action", VmdbVmCfgUndopointActionMap, nullptr),
};

// The scripts default to off on both sides, so a configuration without these keys reads as four
// zeros.
const Row kToolScripts[] = {
    Bool("afterPowerOn", "toolScripts.afterPowerOn", "0"),
    Bool("afterResume", "toolScripts.afterResume", "0"),
    Bool("beforeSuspend", "toolScripts.beforeSuspend", "0"),
    Bool("beforePowerOff", "toolScripts.beforePowerOff", "0"),
};

// The four power operations share one map and the default "soft".
const Row kPowerType[] = {
    Enum("powerOff", "powerType.powerOff", VmdbVmCfgPowerTypeMap, "soft"),
    Enum("powerOn", "powerType.powerOn", VmdbVmCfgPowerTypeMap, "soft"),
    Enum("suspend", "powerType.suspend", VmdbVmCfgPowerTypeMap, "soft"),
    Enum("reset", "powerType.reset", VmdbVmCfgPowerTypeMap, "soft"),
};

// Configuration keys ignore case, so the writer's spelling of the GUI
// options key names the reader's key.
const Row kIsolation[] = {
    Iso("dndDisable", "isolation.tools.dnd.disable", "0"),
    Iso("nqfsDisable", "isolation.tools.nqfs.disable", "0"),
    Iso("getMhzDisable", "isolation.tools.getMhz.disable", "0"),
    Iso("apmFunctionDisable", "isolation.tools.apmFunction.disable", "0"),
    Iso("getDiskGeoDisable", "isolation.tools.getDiskGeo.disable", "0"),
    Iso("getPtrLocationDisable", "isolation.tools.getPtrLocation.disable", "0"),
    Iso("setPtrLocationDisable", "isolation.tools.setPtrLocation.disable", "0"),
    Iso("copyDisable", "isolation.tools.copy.disable", "0"),
    Iso("pasteDisable", "isolation.tools.paste.disable", "0"),
    Iso("getVersionDisable", "isolation.tools.getVersion.disable", "0"),
    Iso("getGuiOptionsDisable", "isolation.tools.getGuiOptions.disable", "0"),
    Iso("setGuiOptionsDisable", "isolation.tools.setGuiOptions.disable", "0", "isolation.tools.setGUIOptions.disable"),
    Iso("getScreenSizeDisable", "isolation.tools.getScreenSize.disable", "0"),
    Iso("osNotFoundDisable", "isolation.tools.osNotFound.disable", "0"),
    Iso("getUUIdDisable", "isolation.tools.getUUId.disable", "0"),
    Iso("getMemSizeDisable", "isolation.tools.getMemSize.disable", "0"),
    Iso("hostCopyDisable", "isolation.tools.hostCopy.disable", "0"),
    Iso("getOS2IntCursorDisable", "isolation.tools.getOS2IntCursor.disable", "0"),
    Iso("getTimeDisable", "isolation.tools.getTime.disable", "0"),
    Iso("stopCatchupDisable", "isolation.tools.stopCatchup.disable", "0"),
    Iso("initScsiIopromDisable", "isolation.tools.initScsiIoprom.disable", "0"),
    Iso("Int13Disable", "isolation.tools.Int13.disable", "0"),
    Iso("messageDisable", "isolation.tools.message.disable", "0"),
    Iso("rsvd0Disable", "isolation.tools.rsvd0.disable", "0"),
    Iso("rsvd1Disable", "isolation.tools.rsvd1.disable", "0"),
    Iso("rsvd2Disable", "isolation.tools.rsvd2.disable", "0"),
    Iso("ACPIDDisable", "isolation.tools.ACPI.disable", "0"),
    Iso("diskWiperDisable", "isolation.tools.diskWiper.disable", "0"),
    Iso("diskShrinkDisable", "isolation.tools.diskShrink.disable", "0"),
    Iso("removeImageDisable", "isolation.tools.removeImage.disable", "0"),
    Iso("logDisable", "isolation.tools.log.disable", "0"),
    Iso("getMachineIdDisable", "isolation.tools.getMachineId.disable", "0"),
    Iso("haltRebootDisable", "isolation.tools.haltReboot.disable", "0"),
    Iso("haltRebootStatusDisable", "isolation.tools.haltRebootStatus.disable", "0"),
    Iso("setVersionDisable", "isolation.tools.setVersion.disable", "0"),
    Iso("updateToolsDisable", "isolation.tools.updateTools.disable", "0"),
    Iso("autoConnectDisable", "isolation.tools.autoConnect.disable", "0"),
    Iso("getInfoDisable", "isolation.tools.getInfo.disable", "0"),
    Iso("setInfoDisable", "isolation.tools.setInfo.disable", "0"),
    Iso("unifiedLoopDisable", "isolation.tools.unifiedLoop.disable", "0"),
    Iso("setOptionDisable", "isolation.tools.setOption.disable", "0"),
    Iso("osStateChangeStatusDisable", "isolation.tools.osStateChangeStatus.disable", "0"),
    Iso("osStateChangeDisable", "isolation.tools.osStateChange.disable", "0"),
    Iso("vmdbpipeSendDisable", "isolation.tools.vmdbpipeSend.disable", "0"),
    Iso("monitorControlDisable", "isolation.monitor.control.disable", "1"),
};

// The guest system a text reads as: an old name's new one, else the text.
const char *GuestOsReading(const char *text) {
  // The table ends at the entry with a null cfgValue. A null text skips the loop and comes back as
  // null.
  for (const VmdbVmCfgEnumMap *r = kGuestOsRenames; text != nullptr && r->cfgValue; ++r) {
    // Case is ignored, so "WinXP" reads as "winXPHome". The result points into the constant table
    // here, but is the caller's own pointer below, so it must not be used after the text passed in
    // is gone.
    if (strcasecmp(text, r->cfgValue) == 0) return r->vmdbValue;
  }
  return text;
}

// Only a number other than zero counts as true: "1" gives 1, while "0", null and a word such as
// "true" give 0, since atoi finds no digits in it.
uint8_t BoolOf(const char *text) { return text != nullptr && atoi(text) != 0 ? 1 : 0; }
// Null reads as 0; a sign is honoured, so "-1" gives -1 for the delay rows.
int32_t LongOf(const char *text) { return text != nullptr ? atoi(text) : 0; }

// Sets one node from its key, or from the row's read default when the key is absent. The result is
// that of the accessor, negative on failure.
VmdbResult ReadRow(VmdbCtx *ctx, const VmdbVmCfgOps *ops, const std::string &group,
                   const Row &row) {
  std::string path = group + row.node;
  // Points into path, which therefore has to stay unchanged until the accessor returns.
  const char *p = path.c_str();
  switch (row.kind) {
    case Kind::String:
      return VmdbVmCfgReadString(ctx, p, ops, row.key, row.readDefault);
    case Kind::Bool:
      return VmdbVmCfgReadBool(ctx, p, ops, row.key, BoolOf(row.readDefault));
    case Kind::Long:
      return VmdbVmCfgReadLong(ctx, p, ops, row.key, LongOf(row.readDefault));
    case Kind::Enum:
      return VmdbVmCfgReadEnum(ctx, p, ops, row.key, row.readDefault, row.map);
    case Kind::GuestOs: {
      // The old names are replaced before the node is set, so that reading
      // the same configuration again writes nothing.
      VmdbVmCfgText os = VmdbVmCfgGetString(ops, row.readDefault, row.key);
      // GuestOsReading may hand back a pointer into os, which lives until the end of this block
      // and so covers the call.
      return VmdbVmCfgSetVmdbString(ctx, p, GuestOsReading(os.c_str()));
    }
  }
  // Reached only by a kind without a case above, since each case returns.
  return VMDB_E_FAIL;
}

// Brings one key in line with its node. The setters receive the write default to compare with and
// the changed flag, which this function itself never clears.
VmdbResult WriteRow(VmdbCtx *ctx, const VmdbVmCfgOps *ops, const std::string &group,
                    const Row &row, uint8_t *changed) {
  std::string path = group + row.node;
  const char *p = path.c_str();
  // Only the writer looks at writeKey; ReadRow uses key throughout.
  const char *key = row.writeKey != nullptr ? row.writeKey : row.key;
  switch (row.kind) {
    case Kind::String:
      return VmdbVmCfgWriteString(ctx, p, ops, key, row.writeDefault, changed);
    case Kind::GuestOs: {
      // A key holding an old name keeps it while the node holds its new one.
      char *value = nullptr;
      // The value is fetched here rather than by VmdbVmCfgWriteString because the comparison with
      // the key needs the renaming applied first.
      VmdbResult ret = Vmdb_GetAlloc(ctx, nullptr, p, &value);
      if (ret < 0) return ret;
      VmdbVmCfgSetCfgReading(
          ops, key, row.writeDefault, value,
          [value](const char *current) {
            // Tells whether the key's present text already means the node's value. With "winxp" in
            // the key and "winXPHome" in the node the renamed text equals the value, so the old
            // spelling counts as a match.
            return VmdbVmCfgStrEqual(GuestOsReading(current), value) != 0;
          },
          changed);
      // The lambda above holds this pointer and not a copy of the text, so the release has to
      // follow the setter call.
      free(value);
      return ret;
    }
    case Kind::Bool:
      return VmdbVmCfgWriteBool(ctx, p, ops, key, BoolOf(row.writeDefault), changed);
    case Kind::Long:
      return VmdbVmCfgWriteLong(ctx, p, ops, key, LongOf(row.writeDefault), changed);
    case Kind::Enum:
      return VmdbVmCfgWriteEnum(ctx, p, ops, key, row.writeDefault, row.map, changed);
  }
  return VMDB_E_FAIL;
}

// The table's length comes from the array type, so tables need no end marker, but a plain pointer
// to rows cannot be passed. failedLine is used as a format and must take exactly one text
// argument; null means a failure is returned without a log line.
template <size_t N>
VmdbResult ReadRows(VmdbCtx *ctx, const VmdbVmCfgOps *ops, const char *group,
                    const Row (&rows)[N], const char *failedLine) {
  VmdbResult ret = VMDB_S_OK;
  for (const Row &row : rows) {
    if (!row.read) continue;
    ret = ReadRow(ctx, ops, group, row);
    // Nodes set by earlier rows stay set; nothing is rolled back here.
    if (ret < 0) break;
  }
  if (ret < 0 && failedLine != nullptr) Log_Printf(failedLine, Vmdb_ErrorText(ret));
  return ret;
}

// Stops at the first failure without logging it. Keys changed by earlier rows stay changed in the
// accessor's target, so after an error the caller must not treat that target as complete.
template <size_t N>
VmdbResult WriteRows(VmdbCtx *ctx, const VmdbVmCfgOps *ops, const char *group,
                     const Row (&rows)[N], uint8_t *changed) {
  for (const Row &row : rows) {
    if (!row.write) continue;
    VmdbResult ret = WriteRow(ctx, ops, group, row, changed);
    if (ret < 0) return ret;
  }
  return VMDB_S_OK;
}

}  // namespace

namespace {

// The number an element's index names in hexadecimal ("sharedFolder/#1f/"
// names 31), or -1.
long long IndexNumber(const std::string &el) {
  // The last '#' counts, so for an array inside another one the innermost index is taken:
  // "a/#2/b/#1f/" gives 31.
  size_t hash = el.rfind('#');
  if (hash == std::string::npos) return -1;
  size_t end = el.find('/', hash);
  // Without a slash after the index the rest of the text is taken, so "sharedFolder/#1f" also
  // gives 31.
  std::string ix = el.substr(hash + 1, end == std::string::npos ? end : end - hash - 1);
  // At most 15 hexadecimal digits make 60 bits, which always fit a positive long long, so -1 stays
  // free to mean no number. The character check turns away signs, blanks and a "0x" prefix that
  // strtoull would accept.
  if (ix.empty() || ix.size() > 15 ||
      ix.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return -1;
  }
  return static_cast<long long>(strtoull(ix.c_str(), nullptr, 16));
}

}  // namespace

// Collects the paths of an array's elements, where array is a prefix such as "sharedFolder/#".
// Paths are appended to out without clearing it, and those found before a failure stay there.
VmdbResult VmdbVmCfgElements(VmdbCtx *ctx, const std::string &array,
                             std::vector<std::string> *out) {
  char path[VMDB_PATH_BUF_SIZE];
  // Equal length is refused too, since the copy below needs one more byte for the terminator.
  if (array.size() >= sizeof path) return VMDB_E_INVALID_PATH;
  strcpy(path, array.c_str());
  for (;;) {
    // The same buffer is input and output: each call starts from the element the previous one
    // stored, and the first from the array prefix itself.
    VmdbResult ret = Vmdb_ChildNext(ctx, path, path);
    if (ret < 0) return ret;
    // A result that is neither an error nor VMDB_S_OK ends the list. It is reported as success, so
    // an empty array is one too.
    if (ret != VMDB_S_OK) return VMDB_S_OK;
    out->push_back(path);
  }
}

// Orders by the value of the index and not by its text: "#9/", "#a/" and "#10/" stay in that
// order, being 9, 10 and 16. Elements without a readable index come last, sorted by text.
void VmdbVmCfgSortByIndex(std::vector<std::string> *elements) {
  std::stable_sort(elements->begin(), elements->end(),
                   [](const std::string &a, const std::string &b) {
                     long long na = IndexNumber(a);
                     long long nb = IndexNumber(b);
                     // Exactly one of the two has a number, and that one goes first.
                     if ((na < 0) != (nb < 0)) return na >= 0;
                     if (na != nb) return na < nb;
                     // Equal numbers such as "#1/" and "#01/", or two elements without one, fall
                     // back to the text, so the order does not depend on how the elements were
                     // listed.
                     return a < b;
                   });
}

// Gives each element a distinct number, in the order of elements. The first pass keeps usable
// indexes and the second fills the gaps: indexes 0, 2 and an unreadable one first give 0, 2, -1
// and then 0, 2, 1.
std::vector<int32_t> VmdbVmCfgListNumbers(const std::vector<std::string> &elements) {
  std::vector<int32_t> numbers(elements.size(), -1);
  std::vector<bool> taken(VMDB_VMCFG_MAX_COUNT, false);
  for (size_t i = 0; i < elements.size(); ++i) {
    long long n = IndexNumber(elements[i]);
    // An index at or above the limit, or one already claimed by an earlier element, is treated
    // like a missing one. The range tests have to come before the lookup in taken, which has no
    // entry outside them.
    if (n < 0 || n >= VMDB_VMCFG_MAX_COUNT || taken[static_cast<size_t>(n)]) continue;
    taken[static_cast<size_t>(n)] = true;
    numbers[i] = static_cast<int32_t>(n);
  }
  // Moves only forward, so a number handed out below cannot be handed out twice even though it is
  // not marked in taken.
  int32_t next = 0;
  for (int32_t &n : numbers) {
    if (n >= 0) continue;
    while (next < VMDB_VMCFG_MAX_COUNT && taken[static_cast<size_t>(next)]) ++next;
    // Past the limit the numbers go on: more elements than a read makes
    // are the console's own doing.
    n = next++;
  }
  return numbers;
}

// Writes an array of elements as numbered items plus a count key. writeItem stores one element
// under the number it is given, and presentKey names the key that marks a number as in use. A
// failing item ends the write at once, before the count and the presence of removed items are
// updated.
VmdbResult VmdbVmCfgWriteNumberedList(
    VmdbCtx *ctx, const VmdbVmCfgOps *ops, const char *array, const char *countKey,
    const std::function<std::string(int32_t n)> &presentKey,
    const std::function<VmdbResult(const std::string &el, int32_t n)> &writeItem,
    uint8_t *changed) {
  std::vector<std::string> elements;
  // The whole array is listed before any key is touched, so a failed listing leaves the
  // configuration as it was.
  VmdbResult listed = VmdbVmCfgElements(ctx, array, &elements);
  if (listed < 0) return listed;
  // Each item keeps the number its element is named by, so that an
  // unchanged list is written as it was read; items the console named
  // otherwise take the lowest free numbers.
  VmdbVmCfgSortByIndex(&elements);
  // Parallel to elements: numbers[i] belongs to elements[i], so neither vector may be reordered
  // after this.
  std::vector<int32_t> numbers = VmdbVmCfgListNumbers(elements);
  // Both forms of the count are needed: the stated one decides whether the key must grow, and the
  // clamped one bounds the clearing loop. With a stated 3 and elements 0 and 2, the count stays 3
  // and item 1 is marked as not present.
  int32_t stated = ops->getLong(ops->context, 0, countKey);
  int32_t count = VmdbVmCfgClampCount(stated, countKey);
  int32_t end = 0;
  for (size_t i = 0; i < elements.size(); ++i) {
    VmdbResult ret = writeItem(elements[i], numbers[i]);
    if (ret < 0) return ret;
    // One past the highest number in use, not the number of elements: items 0 and 4 need a count
    // of 5, or a reader would stop before item 4.
    end = std::max(end, numbers[i] + 1);
  }
  // The count grows to take a new item, and is otherwise left as stated.
  if (end > std::max(stated, 0)) VmdbVmCfgSetCfgLong(ops, countKey, 0, end, changed);
  // An item whose element is gone is no longer present; its other keys
  // stay as they are.
  for (int32_t n = 0; n < count; ++n) {
    // Numbers still in use were handled by writeItem, which also decides what their present key
    // says.
    if (std::find(numbers.begin(), numbers.end(), n) != numbers.end()) continue;
    VmdbVmCfgSetCfgBool(ops, presentKey(n).c_str(), 0, 0, changed);
  }
  return VMDB_S_OK;
}

// Accepts 0 and the maximum itself. A value outside is logged and moved to the nearer end, so -5
// becomes 0; this keeps a damaged count from driving the item loops through a huge range.
int32_t VmdbVmCfgClampCount(int32_t count, const char *key) {
  if (count >= 0 && count <= VMDB_VMCFG_MAX_COUNT) return count;
  int32_t clamped = count < 0 ? 0 : VMDB_VMCFG_MAX_COUNT;
  Log_Printf("VmdbVmCfg: %s = %d taken as %d\n", key, count, clamped);
  return clamped;
}

// Reads the display name and the ungrouped options. An absent "displayName" reads as cfgPath; with
// a null cfgPath the name node is left alone and only the table is read.
VmdbResult VmdbVmCfgReadMisc(VmdbCtx *ctx, const char *cfgPath, const VmdbVmCfgOps *ops) {
  VmdbResult ret = VMDB_S_OK;
  if (cfgPath != nullptr) ret = VmdbVmCfgReadString(ctx, "name", ops, "displayName", cfgPath);
  if (ret < 0) {
    Log_Printf("VmdbVmCfgReadMisc failed ret = %s\n", Vmdb_ErrorText(ret));
    return ret;
  }
  // The group is empty, so these nodes lie directly below the current path.
  return ReadRows(ctx, ops, "", kMisc, "VmdbVmCfgReadMisc failed ret = %s\n");
}

// Unlike the read, this handles the name even when cfgPath is null, which then goes to the setter
// as a null default.
VmdbResult VmdbVmCfgWriteMisc(VmdbCtx *ctx, const char *cfgPath, const VmdbVmCfgOps *ops,
                              uint8_t *changed) {
  // Compared with what an absent "displayName" reads as, the path, so that
  // the name a read gave from it is not written back as a new key.
  VmdbResult ret = VmdbVmCfgWriteString(ctx, "name", ops, "displayName", cfgPath, changed);
  if (ret < 0) return ret;
  return WriteRows(ctx, ops, "", kMisc, changed);
}

// Reads in table order, including "kvmDirectKey", which the writer leaves out; the two write-only
// rows are skipped.
VmdbResult VmdbVmCfgReadOpt(VmdbCtx *ctx, const VmdbVmCfgOps *ops) {
  return ReadRows(ctx, ops, "opt/", kOpt, "VmdbVmCfgReadOpt failed ret = %s\n");
}

// Walks the name list instead of the table, because the order of the calls decides where new keys
// land in the file.
VmdbResult VmdbVmCfgWriteOpt(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  for (const char *const *name = kOptWriteOrder; *name != nullptr; ++name) {
    const Row *row = std::find_if(std::begin(kOpt), std::end(kOpt),
                                  [name](const Row &r) { return strcmp(r.node, *name) == 0; });
    // A name without a row, or with a row that is not written, is passed over silently, so a
    // misspelt name in the list shows up only as a key that is never written.
    if (row == std::end(kOpt) || !row->write) continue;
    VmdbResult ret = WriteRow(ctx, ops, "opt/", *row, changed);
    if (ret < 0) return ret;
  }
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfgReadPriority(VmdbCtx *ctx, const VmdbVmCfgOps *ops) {
  return ReadRows(ctx, ops, "priority/", kPriority, "VmdbVmCfgReadPriority failed ret = %s\n");
}

// Writes in table order, as the remaining groups below do; only the options have an order of their
// own.
VmdbResult VmdbVmCfgWritePriority(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  return WriteRows(ctx, ops, "priority/", kPriority, changed);
}

VmdbResult VmdbVmCfgReadUndopoint(VmdbCtx *ctx, const VmdbVmCfgOps *ops) {
  return ReadRows(ctx, ops, "undopoint/", kUndopoint, "VmdbVmCfgReadUndopoint failed ret = %s\n");
}

VmdbResult VmdbVmCfgWriteUndopoint(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  return WriteRows(ctx, ops, "undopoint/", kUndopoint, changed);
}

VmdbResult VmdbVmCfgReadToolScripts(VmdbCtx *ctx, const VmdbVmCfgOps *ops) {
  return ReadRows(ctx, ops, "toolScripts/", kToolScripts,
                  "VmdbVmCfgReadToolScripts failed ret = %s\n");
}

VmdbResult VmdbVmCfgWriteToolScripts(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  return WriteRows(ctx, ops, "toolScripts/", kToolScripts, changed);
}

VmdbResult VmdbVmCfgReadPowerType(VmdbCtx *ctx, const VmdbVmCfgOps *ops) {
  return ReadRows(ctx, ops, "powerType/", kPowerType, "VmdbVmCfgReadPowerType failed ret = %s\n");
}

VmdbResult VmdbVmCfgWritePowerType(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  return WriteRows(ctx, ops, "powerType/", kPowerType, changed);
}

// A null log line is passed, so a failure here is reported by the result alone.
VmdbResult VmdbVmCfgReadIsolation(VmdbCtx *ctx, const VmdbVmCfgOps *ops) {
  return ReadRows(ctx, ops, "guestIsolation/", kIsolation, nullptr);
}

// The one group where a row's writeKey differs from its key, so a newly written key for
// "setGuiOptionsDisable" takes the writer's spelling.
VmdbResult VmdbVmCfgWriteIsolation(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  return WriteRows(ctx, ops, "guestIsolation/", kIsolation, changed);
}

/*
 * Shared folders.
 */

namespace {

// Each name serves as both the node below the folder's element and the suffix of its key.
// "present" is not in the list because the reader tests it to decide whether the folder gets an
// element at all, and the writer handles it separately.
const char *const kFolderBools[] = {"enabled", "readAccess", "writeAccess"};
const char *const kFolderStrings[] = {"hostPath", "guestName"};

// Fills one element from the keys of folder i. The element path must end in a slash, since names
// are appended to it directly: "sharedFolder/#2/" takes its "hostPath" from
// "sharedFolder2.hostPath".
VmdbResult ReadFolder(VmdbCtx *ctx, const VmdbVmCfgOps *ops, int i, const std::string &el) {
  VmdbResult ret = VMDB_S_OK;
  for (const char *name : kFolderBools) {
    ret = VmdbVmCfgReadBool(ctx, (el + name).c_str(), ops,
                            VMDB_VMCFG_KEY("sharedFolder%d.%s", i, name).c_str(), 0);
    if (ret < 0) return ret;
  }
  for (const char *name : kFolderStrings) {
    ret = VmdbVmCfgReadString(ctx, (el + name).c_str(), ops,
                              VMDB_VMCFG_KEY("sharedFolder%d.%s", i, name).c_str(), nullptr);
    if (ret < 0) return ret;
  }
  // An absent expiration goes to the accessor with a null default; the write side puts "never" for
  // an empty one.
  return VmdbVmCfgReadEnum(ctx, (el + "expiration").c_str(), ops,
                           VMDB_VMCFG_KEY("sharedFolder%d.expiration", i).c_str(), nullptr,
                           VmdbVmCfgExpirationMap);
}

// Stores one element under number n, which comes from the list numbering and can differ from the
// index in el when that index is unusable or already taken.
VmdbResult WriteFolder(VmdbCtx *ctx, const VmdbVmCfgOps *ops, const std::string &el, int n,
                       uint8_t *changed) {
  VmdbResult ret = VmdbVmCfgWriteBool(ctx, (el + "present").c_str(), ops,
                                      VMDB_VMCFG_KEY("sharedFolder%d.present", n).c_str(), 0,
                                      changed);
  for (const char *name : kFolderBools) {
    // Checks the step before, so the first pass tests the "present" write and a failure ends the
    // function before another key is touched.
    if (ret < 0) return ret;
    ret = VmdbVmCfgWriteBool(ctx, (el + name).c_str(), ops,
                             VMDB_VMCFG_KEY("sharedFolder%d.%s", n, name).c_str(), 0, changed);
  }
  // A text without a value is the empty one, so that a folder given the
  // number of an older one keeps nothing of it.
  for (const char *name : kFolderStrings) {
    if (ret < 0) return ret;
    std::string text;
    ret = VmdbVmCfgGetText(ctx, el + name, &text);
    if (ret >= 0) {
      // Set directly with a null default and not through VmdbVmCfgWriteString, so that an empty
      // text reaches the key and replaces one left there by an earlier folder.
      VmdbVmCfgSetCfgString(ops, VMDB_VMCFG_KEY("sharedFolder%d.%s", n, name).c_str(), nullptr,
                            text.c_str(), changed);
    }
  }
  if (ret < 0) return ret;
  // Fetched as text first so that an empty value can be replaced before it is mapped to its
  // configuration form.
  std::string expiration;
  ret = VmdbVmCfgGetText(ctx, el + "expiration", &expiration);
  if (ret < 0) return ret;
  // A folder without an expiration is one that never expires, which is
  // also what an absent key reads as.
  if (expiration.empty()) expiration = "never";
  return VmdbVmCfgSetCfgEnum(ops, VMDB_VMCFG_KEY("sharedFolder%d.expiration", n).c_str(), nullptr,
                             VmdbVmCfgExpirationMap, expiration.c_str(), changed);
}

}  // namespace

// Makes the tree's folders match the configuration: present folders are read into their elements,
// then the elements of all others are removed. A failed read skips the removal, so no element is
// dropped on the strength of a partial pass.
VmdbResult VmdbVmCfgReadSharedFolders(VmdbCtx *ctx, const VmdbVmCfgOps *ops) {
  int32_t count = VmdbVmCfgClampCount(ops->getLong(ops->context, 0, "sharedFolder.maxNum"),
                                      "sharedFolder.maxNum");
  std::set<std::string> seen;
  VmdbResult ret = VMDB_S_OK;
  for (int i = 0; i < count && ret >= 0; ++i) {
    // A folder that is not present never enters seen, so an element left from an earlier read is
    // removed below.
    if (ops->getBool(ops->context, 0, VMDB_VMCFG_KEY("sharedFolder%d.present", i).c_str()) == 0) {
      continue;
    }
    // The element's index is hexadecimal while the keys use decimal: folder 31 is
    // "sharedFolder/#1f/" but "sharedFolder31.present". IndexNumber relies on this when the list
    // is written back.
    std::string el = VMDB_VMCFG_PATH("sharedFolder/#%x/", i);
    seen.insert(el);
    ret = ReadFolder(ctx, ops, i, el);
  }
  // The folders are rebuilt from the configuration: every other element
  // goes (only those, so that reading an unchanged configuration again
  // writes nothing).
  char path[VMDB_PATH_BUF_SIZE] = "sharedFolder/#";
  while (ret >= 0) {
    // The walk goes on from the path in the buffer, even when that element was just removed.
    ret = Vmdb_ChildNext(ctx, path, path);
    if (ret != VMDB_S_OK) break;
    // Compared as text, so an element spelt differently, such as "#01/" beside folder 1, counts as
    // not seen and goes.
    if (seen.count(path) == 0) ret = Vmdb_Unset(ctx, path);
  }
  if (ret < 0) {
    Log_Printf("VmdbVmCfgReadSharedFolders failed ret = %s\n", Vmdb_ErrorText(ret));
    return ret;
  }
  return VMDB_S_OK;
}

// The shared list code does the numbering, the count and the clearing of removed folders; the
// lambdas only supply the key names and the folder's contents. They capture the arguments by
// reference, which is enough because the callbacks are used only during this call.
VmdbResult VmdbVmCfgWriteSharedFolders(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  return VmdbVmCfgWriteNumberedList(
      ctx, ops, "sharedFolder/#", "sharedFolder.maxNum",
      [](int32_t n) { return VMDB_VMCFG_KEY("sharedFolder%d.present", n); },
      [&](const std::string &el, int32_t n) { return WriteFolder(ctx, ops, el, n, changed); },
      changed);
}
