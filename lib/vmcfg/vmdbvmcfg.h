// The configuration mapping's engine: the accessor record through which
// every mapper reads and writes flat configuration keys (with its instance
// over a Dictionary), the enumeration translation tables, the leaf
// operations that move one value between a key and a database node, and
// the finder of a device class's element in dev/#. Called by the VM
// configuration drivers and their sections, the host settings mappers,
// the file front ends and the bridge's IPC-backed accessor. It runs on the
// caller's thread inside the caller's database context, works relative to
// that context's current path, never moves it for good, and never writes a
// node or a key whose value would not change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/dictionary.h"
#include "vmdb/vmdb.h"

struct Dictionary;

// The configuration accessor: nine words, in this order. Every operation
// takes context as its first argument. Keys are plain strings.
typedef char *(*VmdbVmCfgGetStringFn)(void *context, const char *defaultValue, const char *key);
typedef void (*VmdbVmCfgSetStringFn)(void *context, const char *value, const char *key);
typedef int32_t (*VmdbVmCfgGetLongFn)(void *context, int32_t defaultValue, const char *key);
typedef void (*VmdbVmCfgSetLongFn)(void *context, int32_t value, const char *key);
typedef uint8_t (*VmdbVmCfgGetBoolFn)(void *context, uint8_t defaultValue, const char *key);
typedef void (*VmdbVmCfgSetBoolFn)(void *context, uint8_t value, const char *key);
typedef void (*VmdbVmCfgSetRawFn)(void *context, const char *value, const char *key);
typedef void (*VmdbVmCfgForEachCb)(const char *key, const char *value, int index, void *data);
typedef int (*VmdbVmCfgForEachFn)(void *context, VmdbVmCfgForEachCb fn, void *data,
                                  uint8_t includeDefaults);

struct VmdbVmCfgOps {
  void *context;
  // The key's text as a new string (free()), the default copied when the
  // key is missing, null when missing without a default.
  VmdbVmCfgGetStringFn getString;
  VmdbVmCfgSetStringFn setString;
  VmdbVmCfgGetLongFn getLong;
  VmdbVmCfgSetLongFn setLong;
  VmdbVmCfgGetBoolFn getBool;
  VmdbVmCfgSetBoolFn setBool;
  // Untyped text as it would stand in the file; may be null.
  VmdbVmCfgSetRawFn setRaw;
  // May be null; returns the number of calls.
  VmdbVmCfgForEachFn forEach;
};

// Fills ops over the dictionary (which must outlive ops).
void VmdbVmCfg_DictOpsInit(VmdbVmCfgOps *ops, Dictionary *dict);

// One row of an enumeration translation table. A row without a database
// value ends the table; a row without a configuration value is the
// fallback row.
struct VmdbVmCfgEnumMap {
  const char *cfgValue;
  const char *vmdbValue;
};

extern const VmdbVmCfgEnumMap VmdbVmCfgAutostopMap[];
extern const VmdbVmCfgEnumMap VmdbVmCfgAutostartMap[];
extern const VmdbVmCfgEnumMap VmdbVmCfgPipeEndPointMap[];
extern const VmdbVmCfgEnumMap VmdbVmCfgPriorityMap[];
extern const VmdbVmCfgEnumMap VmdbVmCfgExpirationMap[];
extern const VmdbVmCfgEnumMap VmdbVmCfgDiskModeMap[];
extern const VmdbVmCfgEnumMap VmdbVmCfgUndopointActionMap[];
extern const VmdbVmCfgEnumMap VmdbVmCfgMouseTypeMap[];
extern const VmdbVmCfgEnumMap VmdbVmCfgPowerTypeMap[];
extern const VmdbVmCfgEnumMap VmdbVmCfgHotkeyMap[];

// The database value a configuration text reads as (the fallback row's for
// a text no row holds, null when there is neither); case is ignored.
const char *VmdbVmCfgEnumToVmdb(const VmdbVmCfgEnumMap *table, const char *cfgValue);
// The first row holding the database value exactly; null when none.
const VmdbVmCfgEnumMap *VmdbVmCfgEnumFindVmdb(const VmdbVmCfgEnumMap *table,
                                             const char *vmdbValue);

// 0 found (the element's path, relative to the current path, in path),
// 1 no element of the class, or a negative database result. ctlrIx and ix
// may be null. path: VMDB_PATH_BUF_SIZE bytes.
VmdbResult VmdbVmCfgFindDevice(VmdbCtx *ctx, const char *cls, const int32_t *ctlrIx,
                               const int32_t *ix, char *path);

// While one lives, the finder answers for ctx from one walk of dev/# made
// when it was built, instead of walking per device (a write looks up every
// possible device). Only for runs that change no element's present, class
// or indices; an outer one serves nested ones.
class VmdbVmCfgDeviceIndex {
 public:
  explicit VmdbVmCfgDeviceIndex(VmdbCtx *ctx);
  ~VmdbVmCfgDeviceIndex();
  VmdbVmCfgDeviceIndex(const VmdbVmCfgDeviceIndex &) = delete;
  VmdbVmCfgDeviceIndex &operator=(const VmdbVmCfgDeviceIndex &) = delete;

 private:
  struct Data;
  std::unique_ptr<Data> data_;
};

// Configuration to database.
VmdbResult VmdbVmCfgReadString(VmdbCtx *ctx, const char *path, const VmdbVmCfgOps *ops,
                               const char *key, const char *defaultValue);
VmdbResult VmdbVmCfgReadBool(VmdbCtx *ctx, const char *path, const VmdbVmCfgOps *ops,
                             const char *key, uint8_t defaultValue);
VmdbResult VmdbVmCfgReadLong(VmdbCtx *ctx, const char *path, const VmdbVmCfgOps *ops,
                             const char *key, int32_t defaultValue);
VmdbResult VmdbVmCfgReadEnum(VmdbCtx *ctx, const char *path, const VmdbVmCfgOps *ops,
                             const char *key, const char *defaultValue,
                             const VmdbVmCfgEnumMap *table);

// Database to configuration; changed is raised (never lowered) when a key
// is set.
VmdbResult VmdbVmCfgWriteString(VmdbCtx *ctx, const char *path, const VmdbVmCfgOps *ops,
                                const char *key, const char *defaultValue, uint8_t *changed);
VmdbResult VmdbVmCfgWriteBool(VmdbCtx *ctx, const char *path, const VmdbVmCfgOps *ops,
                              const char *key, uint8_t defaultValue, uint8_t *changed);
VmdbResult VmdbVmCfgWriteLong(VmdbCtx *ctx, const char *path, const VmdbVmCfgOps *ops,
                              const char *key, int32_t defaultValue, uint8_t *changed);
VmdbResult VmdbVmCfgWriteEnum(VmdbCtx *ctx, const char *path, const VmdbVmCfgOps *ops,
                              const char *key, const char *defaultValue,
                              const VmdbVmCfgEnumMap *table, uint8_t *changed);

// Set-only-when-different primitives.
int VmdbVmCfgStrEqual(const char *a, const char *b);
VmdbResult VmdbVmCfgSetVmdbString(VmdbCtx *ctx, const char *path, const char *value);
VmdbResult VmdbVmCfgSetVmdbLong(VmdbCtx *ctx, const char *path, int32_t value);
VmdbResult VmdbVmCfgSetVmdbBool(VmdbCtx *ctx, const char *path, uint8_t value);
VmdbResult VmdbVmCfgSetCfgString(const VmdbVmCfgOps *ops, const char *key,
                                 const char *defaultValue, const char *value, uint8_t *changed);
// Sets the key to value (never null) unless what the key holds now (read
// with the default) reads, as the mapping reads it, as the same tree value:
// readsAsValue(current) says so. A key is thus rewritten only when the tree
// value behind it changed, and keeps its text otherwise.
VmdbResult VmdbVmCfgSetCfgReading(const VmdbVmCfgOps *ops, const char *key,
                                  const char *defaultValue, const char *value,
                                  const std::function<bool(const char *current)> &readsAsValue,
                                  uint8_t *changed);
// The same for a key read as one of choices without case (a text that names
// none reads as the default does).
VmdbResult VmdbVmCfgSetCfgChoice(const VmdbVmCfgOps *ops, const char *key,
                                 const char *defaultValue, const char *value,
                                 const char *const *choices, uint8_t *changed);
VmdbResult VmdbVmCfgSetCfgBool(const VmdbVmCfgOps *ops, const char *key, uint8_t defaultValue,
                               uint8_t value, uint8_t *changed);
VmdbResult VmdbVmCfgSetCfgLong(const VmdbVmCfgOps *ops, const char *key, int32_t defaultValue,
                               int32_t value, uint8_t *changed);

// The choice (in its own spelling) that a text names, compared without
// case; null for null, and for a text no choice holds, which logs one line
// naming what (a key or a node). The Match form logs nothing.
const char *VmdbVmCfgChoiceOf(const char *text, const char *const *choices, const char *what);
const char *VmdbVmCfgChoiceMatch(const char *text, const char *const *choices);

// The configuration value of the first row holding vmdbValue into the key
// (-2 when no row holds it), unless the key's text already reads as
// vmdbValue through the table (an absent key as the default or the
// fallback row); a value that only the fallback row names writes nothing.
VmdbResult VmdbVmCfgSetCfgEnum(const VmdbVmCfgOps *ops, const char *key, const char *defaultValue,
                               const VmdbVmCfgEnumMap *table, const char *vmdbValue,
                               uint8_t *changed);

// A text read into an enumeration or one-of node: matched against the
// node's choices without case and stored in the choice's own spelling; a
// text no choice holds (or none) sets nothing, and only a text logs one
// line. Returns the set's result or 0.
VmdbResult VmdbVmCfgSetVmdbChoice(VmdbCtx *ctx, const char *path, const char *text,
                                  const char *const *choices);
