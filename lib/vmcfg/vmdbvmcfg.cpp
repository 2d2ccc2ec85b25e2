#include "vmcfg/vmdbvmcfg.h"

#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/log.h"

/*
 * The Dictionary accessor.
 */

namespace {

char *DictGetString(void *context, const char *defaultValue, const char *key) {
  return Dictionary_GetStringF(static_cast<Dictionary *>(context), defaultValue, "%s", key);
}

void DictSetString(void *context, const char *value, const char *key) {
  Dictionary_SetStringF(static_cast<Dictionary *>(context), value, "%s", key);
}

// Numbers and booleans are parsed from the entry's text without converting
// the entry: a text that is no valid value is never complained about to the
// user (the mapping takes its default and logs it), and the raw tree sees
// every text as the file holds it. An entry whose text is no valid value is
// replaced as text for the same reason (a typed set would convert it first).
void LogInvalid(const char *key, const char *text, const char *used) {
  Log_Printf("VmdbVmCfg: invalid value \"%s\" of %s; %s used\n", text, key, used);
}

// The entry's text when the key is defined ("" for none), else null.
const char *DefinedText(Dictionary *dict, const char *key) {
  if (!Dictionary_IsDefined(dict, key)) return nullptr;
  const char *text = Dictionary_GetText(dict, key);
  return text != nullptr ? text : "";
}

int32_t DictGetLong(void *context, int32_t defaultValue, const char *key) {
  Dictionary *dict = static_cast<Dictionary *>(context);
  const char *text = DefinedText(dict, key);
  if (text == nullptr) return Dictionary_GetIntF(dict, defaultValue, "%s", key);
  int32_t value = 0;
  if (Dictionary_ParseInt(text, &value)) return value;
  LogInvalid(key, text, std::to_string(defaultValue).c_str());
  return defaultValue;
}

void DictSetLong(void *context, int32_t value, const char *key) {
  Dictionary *dict = static_cast<Dictionary *>(context);
  const char *text = DefinedText(dict, key);
  int32_t old = 0;
  if (text == nullptr || Dictionary_ParseInt(text, &old)) {
    Dictionary_SetIntF(dict, value, "%s", key);
  } else {
    Dictionary_SetText(dict, std::to_string(value).c_str(), key);
  }
}

uint8_t DictGetBool(void *context, uint8_t defaultValue, const char *key) {
  Dictionary *dict = static_cast<Dictionary *>(context);
  const char *text = DefinedText(dict, key);
  if (text == nullptr) return Dictionary_GetBoolF(dict, defaultValue != 0, "%s", key) ? 1 : 0;
  bool value = false;
  if (Dictionary_ParseBool(text, &value)) return value ? 1 : 0;
  LogInvalid(key, text, defaultValue != 0 ? "true" : "false");
  return defaultValue != 0 ? 1 : 0;
}

void DictSetBool(void *context, uint8_t value, const char *key) {
  Dictionary *dict = static_cast<Dictionary *>(context);
  const char *text = DefinedText(dict, key);
  bool old = false;
  if (text == nullptr || Dictionary_ParseBool(text, &old)) {
    Dictionary_SetBoolF(dict, value != 0, "%s", key);
  } else {
    Dictionary_SetText(dict, value != 0 ? "TRUE" : "FALSE", key);
  }
}

// As text, whatever type the entry took from an earlier typed read or set.
void DictSetRaw(void *context, const char *value, const char *key) {
  Dictionary_SetText(static_cast<Dictionary *>(context), value, key);
}

int DictForEach(void *context, VmdbVmCfgForEachCb fn, void *data, uint8_t includeDefaults) {
  return Dictionary_ForEach(static_cast<Dictionary *>(context), fn, data, includeDefaults != 0);
}

}  // namespace

void VmdbVmCfg_DictOpsInit(VmdbVmCfgOps *ops, Dictionary *dict) {
  memset(ops, 0, sizeof *ops);
  ops->context = dict;
  ops->getString = DictGetString;
  ops->setString = DictSetString;
  ops->getLong = DictGetLong;
  ops->setLong = DictSetLong;
  ops->getBool = DictGetBool;
  ops->setBool = DictSetBool;
  ops->setRaw = DictSetRaw;
  ops->forEach = DictForEach;
}

/*
 * Enumeration tables. Written back, a database value takes the first row
 * that holds it, so the preferred configuration spelling comes first.
 */

const VmdbVmCfgEnumMap VmdbVmCfgAutostopMap[] = {
    {"poweroff", "poweroff"},
    {"softpoweroff", "softpoweroff"},
    {"suspend", "suspend"},
    {"softsuspend", "softsuspend"},
    {nullptr, "poweroff"},
    {nullptr, nullptr},
};

const VmdbVmCfgEnumMap VmdbVmCfgAutostartMap[] = {
    {"poweron", "poweron"},
    {"true", "poweron"},
    {"resume", "poweron"},
    {"none", "none"},
    {"softpoweron", "softpoweron"},
    {nullptr, "none"},
    {nullptr, nullptr},
};

const VmdbVmCfgEnumMap VmdbVmCfgPipeEndPointMap[] = {
    {"client", "client"},
    {"server", "server"},
    {nullptr, "server"},
    {nullptr, nullptr},
};

const VmdbVmCfgEnumMap VmdbVmCfgPriorityMap[] = {
    {"high", "high"},
    {"normal", "normal"},
    {"idle", "low"},
    {nullptr, "normal"},
    {nullptr, nullptr},
};

const VmdbVmCfgEnumMap VmdbVmCfgExpirationMap[] = {
    {"never", "never"},
    {"session", "session"},
    {nullptr, "never"},
    {nullptr, nullptr},
};

const VmdbVmCfgEnumMap VmdbVmCfgDiskModeMap[] = {
    {"persistent", "persistent"},
    {"nonpersistent", "nonpersistent"},
    {"undoable", "undoable"},
    {"append", "append"},
    {"independent-persistent", "independent-persistent"},
    {"independent-nonpersistent", "independent-nonpersistent"},
    {nullptr, "persistent"},
    {nullptr, nullptr},
};

const VmdbVmCfgEnumMap VmdbVmCfgUndopointActionMap[] = {
    {"keep", "keep"},
    {"autoRevert", "autoRevert"},
    {"autoCommit", "autoCommit"},
    {"prompt", "prompt"},
    {nullptr, "default"},
    {nullptr, nullptr},
};

// No fallback row: a type no row holds leaves the node as it was.
const VmdbVmCfgEnumMap VmdbVmCfgMouseTypeMap[] = {
    {"autodetect", "autodetect"},
    {"ps2", "ps2"},
    {"PS/2", "ps2"},
    {"mouseman", "mouseman"},
    {"MouseMan serial", "mouseman"},
    {"mss", "mss"},
    {"Microsoft serial", "mss"},
    {"microsoft", "mss"},
    {"imps2", "imps2"},
    {"Intellimouse PS/2", "imps2"},
    {"imps/2", "imps2"},
    {"intellimouseps2", "imps2"},
    {"intellimouseps/2", "imps2"},
    {"mousesystems", "msc"},
    {"Mouse Systems", "msc"},
    {"mousemanplusps/2", "mmanplusps2"},
    {"Logitech MouseMan+ PS/2", "mmanplusps2"},
    {"explorerps/2", "explorerps2"},
    {"Intellimouse Explorer PS/2", "explorerps2"},
    {nullptr, nullptr},
};

const VmdbVmCfgEnumMap VmdbVmCfgPowerTypeMap[] = {
    {"default", "default"},
    {"hard", "hard"},
    {"soft", "soft"},
    {nullptr, "default"},
    {nullptr, nullptr},
};

const VmdbVmCfgEnumMap VmdbVmCfgHotkeyMap[] = {
    {"default", "unused"},
    {"true", "down"},
    {"false", "up"},
    {nullptr, "unused"},
    {nullptr, nullptr},
};

const char *VmdbVmCfgEnumToVmdb(const VmdbVmCfgEnumMap *table, const char *cfgValue) {
  for (const VmdbVmCfgEnumMap *row = table; row->vmdbValue != nullptr; ++row) {
    if (row->cfgValue == nullptr) return row->vmdbValue;
    if (cfgValue != nullptr && strcasecmp(cfgValue, row->cfgValue) == 0) return row->vmdbValue;
  }
  return nullptr;
}

const VmdbVmCfgEnumMap *VmdbVmCfgEnumFindVmdb(const VmdbVmCfgEnumMap *table,
                                             const char *vmdbValue) {
  if (vmdbValue == nullptr) return nullptr;
  for (const VmdbVmCfgEnumMap *row = table; row->vmdbValue != nullptr; ++row) {
    if (strcmp(row->vmdbValue, vmdbValue) == 0) return row;
  }
  return nullptr;
}

/*
 * Set-only-when-different primitives.
 */

int VmdbVmCfgStrEqual(const char *a, const char *b) {
  if (a == nullptr || *a == '\0') return b == nullptr || *b == '\0' ? 1 : 0;
  if (b == nullptr) return 0;
  return strcmp(a, b) == 0 ? 1 : 0;
}

namespace {

int SameText(const char *current, bool, void *data) {
  return VmdbVmCfgStrEqual(current, static_cast<const char *>(data));
}

// An integer node's text as Vmdb_GetInt reads it, for the plain decimal
// form of a 32-bit value only; any other text is left to Vmdb_GetInt.
bool PlainInt32(const char *text, int32_t *out) {
  if (text == nullptr) return false;
  const char *d = text[0] == '-' ? text + 1 : text;
  size_t n = strlen(d);
  if (n == 0 || n > 10 || (d[0] == '0' && (n > 1 || d != text))) return false;
  for (size_t i = 0; i < n; ++i) {
    if (d[i] < '0' || d[i] > '9') return false;
  }
  long long v = strtoll(text, nullptr, 10);
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// The node is kept when it holds the number itself (a node only reading
// its default is written once).
struct SameNumber {
  int32_t value;
  bool asBool;
};
int SameNumberFn(const char *current, bool present, void *data) {
  const auto *want = static_cast<const SameNumber *>(data);
  int32_t v = 0;
  if (!PlainInt32(current, &v)) return -1;
  if (want->asBool) v = v != 0 ? 1 : 0;
  return v == want->value && present ? 1 : 0;
}

}  // namespace

VmdbResult VmdbVmCfgSetVmdbString(VmdbCtx *ctx, const char *path, const char *value) {
  // Inside the caller's transaction the read and the set resolve the path
  // once, and nothing is copied out to compare.
  VmdbResult rc;
  if (Vmdb_TrySetUnlessSame(ctx, path, value, SameText, const_cast<char *>(value), &rc)) return rc;
  char *current = nullptr;
  if (Vmdb_GetAlloc(ctx, nullptr, path, &current) < 0) current = nullptr;
  int equal = VmdbVmCfgStrEqual(current, value);
  free(current);
  if (equal) return VMDB_S_OK;
  return Vmdb_Set(ctx, path, value);
}

VmdbResult VmdbVmCfgSetVmdbLong(VmdbCtx *ctx, const char *path, int32_t value) {
  SameNumber want{value, false};
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  VmdbResult ret;
  if (Vmdb_TrySetUnlessSame(ctx, path, text, SameNumberFn, &want, &ret)) return ret;
  int32_t current = 0;
  ret = Vmdb_GetInt(ctx, path, &current);
  if (ret < 0) return ret;
  // A node that only reads its schema default is still written once, so
  // the tree holds what the configuration says.
  if (current != value || Vmdb_TestExists(ctx, path) != VMDB_S_OK) {
    return Vmdb_SetInt(ctx, path, value);
  }
  return ret;
}

VmdbResult VmdbVmCfgSetVmdbBool(VmdbCtx *ctx, const char *path, uint8_t value) {
  value = value != 0 ? 1 : 0;
  SameNumber want{value, true};
  VmdbResult ret;
  if (Vmdb_TrySetUnlessSame(ctx, path, value != 0 ? "1" : "0", SameNumberFn, &want, &ret)) {
    return ret;
  }
  uint8_t current = 0;
  ret = Vmdb_GetBool(ctx, path, &current);
  if (ret < 0) return ret;
  if (current != value || Vmdb_TestExists(ctx, path) != VMDB_S_OK) {
    return Vmdb_SetBool(ctx, path, value);
  }
  return ret;
}

VmdbResult VmdbVmCfgSetCfgReading(const VmdbVmCfgOps *ops, const char *key,
                                  const char *defaultValue, const char *value,
                                  const std::function<bool(const char *current)> &readsAsValue,
                                  uint8_t *changed) {
  if (value == nullptr) return VMDB_S_OK;
  char *current = ops->getString(ops->context, defaultValue, key);
  if (!readsAsValue(current)) {
    ops->setString(ops->context, value, key);
    *changed = 1;
  }
  free(current);
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfgSetCfgString(const VmdbVmCfgOps *ops, const char *key,
                                 const char *defaultValue, const char *value, uint8_t *changed) {
  return VmdbVmCfgSetCfgReading(
      ops, key, defaultValue, value,
      [value](const char *current) { return VmdbVmCfgStrEqual(current, value) != 0; }, changed);
}

const char *VmdbVmCfgChoiceMatch(const char *text, const char *const *choices) {
  if (text == nullptr) return nullptr;
  for (const char *const *c = choices; *c != nullptr; ++c) {
    if (strcasecmp(*c, text) == 0) return *c;
  }
  return nullptr;
}

VmdbResult VmdbVmCfgSetCfgChoice(const VmdbVmCfgOps *ops, const char *key,
                                 const char *defaultValue, const char *value,
                                 const char *const *choices, uint8_t *changed) {
  return VmdbVmCfgSetCfgReading(
      ops, key, defaultValue, value,
      [&](const char *current) {
        // A text that names no choice reads as the default does.
        const char *reading = VmdbVmCfgChoiceMatch(current, choices);
        if (reading == nullptr) reading = VmdbVmCfgChoiceMatch(defaultValue, choices);
        return reading != nullptr && strcasecmp(reading, value) == 0;
      },
      changed);
}

VmdbResult VmdbVmCfgSetCfgBool(const VmdbVmCfgOps *ops, const char *key, uint8_t defaultValue,
                               uint8_t value, uint8_t *changed) {
  value = value != 0 ? 1 : 0;
  uint8_t current = ops->getBool(ops->context, defaultValue != 0 ? 1 : 0, key) != 0 ? 1 : 0;
  if (current != value) {
    ops->setBool(ops->context, value, key);
    *changed = 1;
  }
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfgSetCfgLong(const VmdbVmCfgOps *ops, const char *key, int32_t defaultValue,
                               int32_t value, uint8_t *changed) {
  if (ops->getLong(ops->context, defaultValue, key) != value) {
    ops->setLong(ops->context, value, key);
    *changed = 1;
  }
  return VMDB_S_OK;
}

const char *VmdbVmCfgChoiceOf(const char *text, const char *const *choices, const char *what) {
  const char *choice = VmdbVmCfgChoiceMatch(text, choices);
  if (choice == nullptr && text != nullptr) {
    Log_Printf("VmdbVmCfg: unknown value \"%s\" of %s ignored\n", text, what);
  }
  return choice;
}

VmdbResult VmdbVmCfgSetVmdbChoice(VmdbCtx *ctx, const char *path, const char *text,
                                  const char *const *choices) {
  const char *choice = VmdbVmCfgChoiceOf(text, choices, path);
  if (choice == nullptr) return VMDB_S_OK;
  return VmdbVmCfgSetVmdbString(ctx, path, choice);
}

/*
 * Leaf operations.
 */

VmdbResult VmdbVmCfgReadString(VmdbCtx *ctx, const char *path, const VmdbVmCfgOps *ops,
                               const char *key, const char *defaultValue) {
  char *text = ops->getString(ops->context, defaultValue, key);
  VmdbResult ret = VmdbVmCfgSetVmdbString(ctx, path, text);
  free(text);
  return ret;
}

VmdbResult VmdbVmCfgReadBool(VmdbCtx *ctx, const char *path, const VmdbVmCfgOps *ops,
                             const char *key, uint8_t defaultValue) {
  return VmdbVmCfgSetVmdbBool(ctx, path, ops->getBool(ops->context, defaultValue, key));
}

VmdbResult VmdbVmCfgReadLong(VmdbCtx *ctx, const char *path, const VmdbVmCfgOps *ops,
                             const char *key, int32_t defaultValue) {
  return VmdbVmCfgSetVmdbLong(ctx, path, ops->getLong(ops->context, defaultValue, key));
}

VmdbResult VmdbVmCfgReadEnum(VmdbCtx *ctx, const char *path, const VmdbVmCfgOps *ops,
                             const char *key, const char *defaultValue,
                             const VmdbVmCfgEnumMap *table) {
  char *text = ops->getString(ops->context, defaultValue, key);
  const char *value = VmdbVmCfgEnumToVmdb(table, text);
  if (value == nullptr && text != nullptr) {
    // A table without a fallback row: the node keeps what it holds.
    Log_Printf("VmdbVmCfg: unknown value \"%s\" of %s ignored\n", text, key);
  }
  free(text);
  if (value == nullptr) return VMDB_S_OK;
  return VmdbVmCfgSetVmdbString(ctx, path, value);
}

VmdbResult VmdbVmCfgWriteString(VmdbCtx *ctx, const char *path, const VmdbVmCfgOps *ops,
                                const char *key, const char *defaultValue, uint8_t *changed) {
  char *value = nullptr;
  VmdbResult ret = Vmdb_GetAlloc(ctx, nullptr, path, &value);
  if (ret < 0) return ret;
  VmdbVmCfgSetCfgString(ops, key, defaultValue, value, changed);
  free(value);
  return ret;
}

VmdbResult VmdbVmCfgWriteBool(VmdbCtx *ctx, const char *path, const VmdbVmCfgOps *ops,
                              const char *key, uint8_t defaultValue, uint8_t *changed) {
  uint8_t value = 0;
  VmdbResult ret = Vmdb_GetBool(ctx, path, &value);
  if (ret < 0) return ret;
  VmdbVmCfgSetCfgBool(ops, key, defaultValue, value, changed);
  return ret;
}

VmdbResult VmdbVmCfgWriteLong(VmdbCtx *ctx, const char *path, const VmdbVmCfgOps *ops,
                              const char *key, int32_t defaultValue, uint8_t *changed) {
  int32_t value = 0;
  VmdbResult ret = Vmdb_GetInt(ctx, path, &value);
  if (ret < 0) return ret;
  VmdbVmCfgSetCfgLong(ops, key, defaultValue, value, changed);
  return ret;
}

VmdbResult VmdbVmCfgWriteEnum(VmdbCtx *ctx, const char *path, const VmdbVmCfgOps *ops,
                              const char *key, const char *defaultValue,
                              const VmdbVmCfgEnumMap *table, uint8_t *changed) {
  char *value = nullptr;
  VmdbResult ret = Vmdb_GetAlloc(ctx, nullptr, path, &value);
  if (ret < 0) return ret;
  // A node without a value (one the readers never filled) says nothing
  // about the key, like a string node without a value.
  if (value == nullptr || *value == '\0') {
    free(value);
    return VMDB_S_OK;
  }
  ret = VmdbVmCfgSetCfgEnum(ops, key, defaultValue, table, value, changed);
  free(value);
  return ret;
}

VmdbResult VmdbVmCfgSetCfgEnum(const VmdbVmCfgOps *ops, const char *key, const char *defaultValue,
                               const VmdbVmCfgEnumMap *table, const char *vmdbValue,
                               uint8_t *changed) {
  const VmdbVmCfgEnumMap *row = VmdbVmCfgEnumFindVmdb(table, vmdbValue);
  if (row == nullptr) return VMDB_E_NOT_FOUND;
  // The key keeps its text while it reads as the node's value: through the
  // table, in any case and spelling, the fallback row included (an absent
  // key too); a text that no row holds in a table without a fallback reads
  // as the default does. A value that only the fallback row names has no
  // text of its own and is never written.
  return VmdbVmCfgSetCfgReading(
      ops, key, defaultValue, row->cfgValue,
      [&](const char *current) {
        const char *reading = VmdbVmCfgEnumToVmdb(table, current);
        if (reading == nullptr) reading = VmdbVmCfgEnumToVmdb(table, defaultValue);
        return reading != nullptr && strcmp(reading, vmdbValue) == 0;
      },
      changed);
}

/*
 * Device finder.
 */

namespace {

// What the finder reads of one element of dev/#, each read with its result.
struct DeviceEntry {
  std::string path;
  VmdbResult presentRc = 0;
  uint8_t present = 0;
  VmdbResult classRc = 0;
  std::string cls;
  VmdbResult ixRc = VMDB_S_FALSE;  // not read
  int32_t ix = 0;
  VmdbResult ctlrRc = VMDB_S_FALSE;
  int32_t ctlrIx = 0;
};

// Reads an element; its indices only when wanted is null (all of them) or
// names its class.
void ReadEntry(VmdbCtx *ctx, const std::string &path, const char *wanted, DeviceEntry *e) {
  e->path = path;
  e->presentRc = Vmdb_GetBool(ctx, (path + "present").c_str(), &e->present);
  char *value = nullptr;
  e->classRc = Vmdb_GetAlloc(ctx, nullptr, (path + "class").c_str(), &value);
  e->cls = value != nullptr ? value : "";
  free(value);
  if (e->classRc < 0 || e->cls.empty() || (wanted != nullptr && e->cls != wanted)) return;
  std::string classPath = path + "class/" + e->cls + "/";
  e->ixRc = Vmdb_GetInt(ctx, (classPath + "ix").c_str(), &e->ix);
  e->ctlrRc = Vmdb_GetInt(ctx, (classPath + "ctlrIx").c_str(), &e->ctlrIx);
}

// 1 the element holds the device, 0 not, or the failing read's result.
VmdbResult Matches(const DeviceEntry &e, const char *cls, const int32_t *ctlrIx,
                   const int32_t *ix) {
  if (e.presentRc < 0) return e.presentRc;
  if (e.classRc < 0) return e.classRc;
  if (e.cls != cls) return 0;
  if (ix == nullptr) return 1;
  if (e.ixRc < 0) return e.ixRc;
  if (e.ix != *ix) return 0;
  if (ctlrIx == nullptr) return 1;
  if (e.ctlrRc < 0) return e.ctlrRc;
  return e.ctlrIx == *ctlrIx ? 1 : 0;
}

// The first present match in walk order, else the last match.
struct Finder {
  std::string remembered;
  // True when the search is over (found, or *ret negative).
  bool Offer(const DeviceEntry &e, const char *cls, const int32_t *ctlrIx, const int32_t *ix,
             char *path, VmdbResult *ret) {
    VmdbResult m = Matches(e, cls, ctlrIx, ix);
    if (m < 0) {
      *ret = m;
      return true;
    }
    if (m == 0) return false;
    if (e.present != 0) {
      strcpy(path, e.path.c_str());
      *ret = VMDB_S_OK;
      return true;
    }
    remembered = e.path;
    return false;
  }
  VmdbResult End(char *path) {
    if (remembered.empty()) return VMDB_S_FALSE;
    strcpy(path, remembered.c_str());
    return VMDB_S_OK;
  }
};

struct DeviceIndexData {
  VmdbCtx *ctx;
  std::vector<DeviceEntry> entries;
};

thread_local DeviceIndexData *gDeviceIndex = nullptr;

}  // namespace

struct VmdbVmCfgDeviceIndex::Data : DeviceIndexData {};

VmdbVmCfgDeviceIndex::VmdbVmCfgDeviceIndex(VmdbCtx *ctx) {
  if (gDeviceIndex != nullptr) return;  // an outer one serves
  auto data = std::make_unique<Data>();
  data->ctx = ctx;
  char walk[VMDB_PATH_BUF_SIZE] = "dev/#";
  for (;;) {
    // A failing walk leaves the finder to walk, and to report the failure.
    VmdbResult ret = Vmdb_ChildNext(ctx, walk, walk);
    if (ret < 0) return;
    if (ret == VMDB_S_FALSE) break;
    data->entries.emplace_back();
    ReadEntry(ctx, walk, nullptr, &data->entries.back());
  }
  data_ = std::move(data);
  gDeviceIndex = data_.get();
}

VmdbVmCfgDeviceIndex::~VmdbVmCfgDeviceIndex() {
  if (data_ != nullptr && gDeviceIndex == data_.get()) gDeviceIndex = nullptr;
}

VmdbResult VmdbVmCfgFindDevice(VmdbCtx *ctx, const char *cls, const int32_t *ctlrIx,
                               const int32_t *ix, char *path) {
  Finder finder;
  VmdbResult ret = VMDB_S_OK;
  if (gDeviceIndex != nullptr && gDeviceIndex->ctx == ctx) {
    for (const DeviceEntry &e : gDeviceIndex->entries) {
      if (finder.Offer(e, cls, ctlrIx, ix, path, &ret)) return ret;
    }
    return finder.End(path);
  }
  char walk[VMDB_PATH_BUF_SIZE] = "dev/#";
  for (;;) {
    ret = Vmdb_ChildNext(ctx, walk, walk);
    if (ret < 0) return ret;
    if (ret == VMDB_S_FALSE) break;
    DeviceEntry e;
    ReadEntry(ctx, walk, cls, &e);
    if (finder.Offer(e, cls, ctlrIx, ix, path, &ret)) return ret;
  }
  return finder.End(path);
}
