/*
 * Moves host settings, raw configuration entries, user preferences and hint switches between a
 * configuration and the nodes of a database context. Plain keys are rows of constant tables that
 * ReadRow and WriteRow interpret; selectors, lists, raw entries and hints have code of their own,
 * in pairs of a reader and a writer. Node paths are relative to the context's current path, and
 * functions that enter a subtree come back to where they started. The writers share one changed
 * flag, raised when a key gets a new value. A host settings write first compares generation
 * numbers and stops before touching a key when they differ.
 */
#include "vmcfg/vmdbvmcfghost.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <cstring>
#include <string>
#include <vector>

#include "misc/fatal.h"
#include "runtime/log.h"
#include "vmcfg/vmdbvmcfgdrv.h"
#include "vmcfg/vmdbvmcfggeneral.h"
#include "vmdb/vmdbpath.h"

namespace {

// Keeps the context's current path and puts it back when it goes out of
// scope. The path is taken before anything is mapped; failing to take it
// is a fault of the caller's context.
class SavedPath {
 public:
  explicit SavedPath(VmdbCtx *ctx) : ctx_(ctx) {
    if (Vmdb_GetCurrentPath(ctx, path_) < 0) NOT_IMPLEMENTED();
  }
  // Runs on each return, early ones included, after the function's result is already fixed, so
  // putting the path back cannot alter what the caller is told.
  ~SavedPath() { Vmdb_SetCurrentPath(ctx_, path_); }
  // A copy would put the path back a second time, at a moment the owner does not control.
  SavedPath(const SavedPath &) = delete;
  SavedPath &operator=(const SavedPath &) = delete;
  const char *path() const { return path_; }

 private:
  VmdbCtx *ctx_;
  char path_[VMDB_PATH_BUF_SIZE];
};

// The kind decides which helper pair handles a row and which of its last two pointers is used:
// Enum needs map, Choice needs choices, and the other three leave both null.
enum class Kind { String, Bool, Long, Enum, Choice };

// One key of a settings table: the node (relative to the table's root),
// the key read and the key written (null: the same), its kind, the
// defaults of the reader and of the writer (texts; booleans and integers
// as numbers; null: none), and the enumeration table or the node's
// choices.
struct Row {
  const char *node;
  // Null only in the rows List builds; the loops over kVmui test it to tell a list from a plain
  // key.
  const char *key;
  const char *writeKey;
  Kind kind;
  // The two defaults are kept apart because a String or Choice row may give different ones; Bool,
  // Long and Enum rows take a single text for both, so a key left out by the writer reads back as
  // the value it stood for.
  const char *readDefault;
  const char *writeDefault;
  const VmdbVmCfgEnumMap *map;
  // Ends in a null pointer, as no count is passed along with the list.
  const char *const *choices;
};

// Without the last two arguments neither side has a default, which is how "pref.currentVM" is
// declared.
constexpr Row Str(const char *node, const char *key, const char *rd = nullptr,
                  const char *wd = nullptr) {
  return {node, key, nullptr, Kind::String, rd, wd, nullptr, nullptr};
}
// The default is a number in text form: "0" is false and a text that Number turns into anything
// else is true.
constexpr Row Bool(const char *node, const char *key, const char *d,
                   const char *writeKey = nullptr) {
  return {node, key, writeKey, Kind::Bool, d, d, nullptr, nullptr};
}
constexpr Row Long(const char *node, const char *key, const char *d) {
  return {node, key, nullptr, Kind::Long, d, d, nullptr, nullptr};
}
constexpr Row Enum(const char *node, const char *key, const VmdbVmCfgEnumMap *map, const char *d) {
  return {node, key, nullptr, Kind::Enum, d, d, map, nullptr};
}
constexpr Row Choice(const char *node, const char *key, const char *const *choices, const char *rd,
                     const char *wd) {
  return {node, key, nullptr, Kind::Choice, rd, wd, nullptr, choices};
}
// Marks the place of a list in a table.
constexpr Row List(const char *name) {
  // The String kind is only a filler here. Such a row must not reach ReadRow or WriteRow, which
  // would use its null key.
  return {name, nullptr, nullptr, Kind::String, nullptr, nullptr, nullptr, nullptr};
}

// A null text and a text that does not start with a number both give 0, so a Bool or Long row
// without a default means false or 0.
int32_t Number(const char *text) { return text != nullptr ? static_cast<int32_t>(atol(text)) : 0; }

VmdbResult ReadRow(VmdbCtx *ctx, const VmdbVmCfgOps *ops, const std::string &base, const Row &row) {
  // The two parts are joined as plain text, so a base that is not empty must bring its own slash:
  // "mks/" and "hotkey/alt" give "mks/hotkey/alt".
  std::string path = base + row.node;
  switch (row.kind) {
    case Kind::String:
      return VmdbVmCfgReadString(ctx, path.c_str(), ops, row.key, row.readDefault);
    case Kind::Bool:
      return VmdbVmCfgReadBool(ctx, path.c_str(), ops, row.key,
                               static_cast<uint8_t>(Number(row.readDefault) != 0));
    case Kind::Long:
      return VmdbVmCfgReadLong(ctx, path.c_str(), ops, row.key, Number(row.readDefault));
    case Kind::Enum:
      return VmdbVmCfgReadEnum(ctx, path.c_str(), ops, row.key, row.readDefault, row.map);
    case Kind::Choice: {
      // A text that names no choice leaves the node as it is instead of
      // failing the whole read.
      VmdbVmCfgText text = VmdbVmCfgGetString(ops, row.readDefault, row.key);
      // The default text goes through the same matching as a text from the configuration, so a
      // row's readDefault has to be one of its choices to have an effect.
      return VmdbVmCfgSetVmdbChoice(ctx, path.c_str(), text.c_str(), row.choices);
    }
  }
  return VMDB_S_OK;
}

VmdbResult WriteRow(VmdbCtx *ctx, const VmdbVmCfgOps *ops, const std::string &base, const Row &row,
                    uint8_t *changed) {
  std::string path = base + row.node;
  // Among the tables only the row for continuing when the tools run has a write key of its own; it
  // differs from the read key in the case of one letter.
  const char *key = row.writeKey != nullptr ? row.writeKey : row.key;
  switch (row.kind) {
    case Kind::String:
      return VmdbVmCfgWriteString(ctx, path.c_str(), ops, key, row.writeDefault, changed);
    case Kind::Choice: {
      // The get hands over an allocated copy that must be freed here. It stays null for a node
      // without a value, which free accepts.
      char *value = nullptr;
      VmdbResult ret = Vmdb_GetAlloc(ctx, nullptr, path.c_str(), &value);
      if (ret < 0) return ret;
      VmdbVmCfgSetCfgChoice(ops, key, row.writeDefault, value, row.choices, changed);
      free(value);
      // The setter reports nothing, so the result of the get is passed on; the callers test it
      // only for being negative.
      return ret;
    }
    case Kind::Bool:
      return VmdbVmCfgWriteBool(ctx, path.c_str(), ops, key,
                                static_cast<uint8_t>(Number(row.writeDefault) != 0), changed);
    case Kind::Long:
      return VmdbVmCfgWriteLong(ctx, path.c_str(), ops, key, Number(row.writeDefault), changed);
    case Kind::Enum:
      return VmdbVmCfgWriteEnum(ctx, path.c_str(), ops, key, row.writeDefault, row.map, changed);
  }
  return VMDB_S_OK;
}

/*
 * Host settings.
 */

// The memory limit selector is mapped by hand before these rows.
const Row kHostSettings[] = {
    Long("minVmMemPct", "prefork.minVmMemPct", "50"),
    Str("linuxWebBrowser", "webBrowser", "netscape", "netscape"),
    Bool("lockoutEnabled", "lockout.enabled", "0"),
    Bool("lockoutCreateVM", "lockout.createVM", "0"),
    Bool("lockoutEditVM", "lockout.editVM", "0"),
    Bool("lockoutManageNetworks", "lockout.manageNetworks", "0"),
    // Kept in a node without any access bit: it goes back into the file
    // as it came, and the console can at most replace it.
    Str("lockoutPassword", "lockout.password", "", ""),
    Bool("autoStartEnabled", "autoStart.enabled", "1"),
    Long("autoStartDefaultStartDelay", "autoStart.defaultStartDelay", "180"),
    Long("autoStartDefaultStopDelay", "autoStart.defaultStopDelay", "180"),
    Bool("autoStartDefaultContinueWhenToolsRun", "autoStart.DefaultContinueWhenToolsRun", "1",
         "autoStart.defaultContinueWhenToolsRun"),
    Str("defaultVMPath", "defaultVMPath"),
};

// This node is a selector and a parent at once: it holds "useDefault" or "sizeMb", and in the
// second case the number is in the child of that name. The configuration has no selector, only a
// boolean and a number.
constexpr const char *kMemLimit = "allVMMemoryLimit";
constexpr const char *kMemSize = "allVMMemoryLimit/sizeMb";
constexpr const char *kUseRecommended = "prefork.useRecommendedLockedMemSize";
constexpr const char *kMemLimitKey = "prefork.allVMMemoryLimit";

/*
 * Preferences.
 */

const char *const kNavBarTypes[] = {"favorites", "registered", nullptr};
const char *const kCnxTypes[] = {"local", "remote", nullptr};
const char *const kCheckPeriods[] = {"monthly", "weekly", "daily", "custom", "manual", nullptr};

// grabOnKeyPress is compared with its reader's default when written: with
// a different one a true value would leave the key absent and read back
// as false.
const Row kMks[] = {
    Enum("hotkey/ctrl", "pref.hotkey.control", VmdbVmCfgHotkeyMap, "true"),
    Enum("hotkey/alt", "pref.hotkey.alt", VmdbVmCfgHotkeyMap, "true"),
    Enum("hotkey/shift", "pref.hotkey.shift", VmdbVmCfgHotkeyMap, "false"),
    Bool("grabOnKeyPress", "pref.grabOnKeyPress", "0"),
    Bool("grabOnMouseClick", "pref.grabOnMouseClick", "1"),
    Bool("grabOnMouseEnter", "pref.motionGrab", "1"),
    Bool("ungrabOnMouseLeave", "pref.motionUngrab", "1"),
    Bool("hideCursorOnUngrab", "pref.hideCursorOnUngrab", "1"),
    Bool("enableCopyPaste", "pref.exchangeSelections", "1"),
    Bool("forceRemoteMks", "pref.forceRemoteMks", "0"),
};

// Rows are handled from top to bottom, and the first failure ends the pass, so the order decides
// what has been done by then. List rows hold the places where the special functions are called.
const Row kVmui[] = {
    Bool("quillsteadMode", "gui.quillsteadMode", "0"),
    List("defaultVMPath"),
    Bool("autoFitWindowToGuest", "pref.autoFit", "1"),
    Bool("autoFitGuestToKVM", "pref.experimental.autoFitGuestToKVM", "0"),
    Bool("autoFitGuestToWindow", "pref.experimental.autoFitGuestToWindow", "0"),
    Bool("noChrome", "pref.noChrome", "0"),
    Bool("kvm", "pref.kvm", "0"),
    Bool("view/statusBar", "pref.view.statusBar", "1"),
    Bool("view/navBar", "pref.view.navBar", "1"),
    Choice("view/navBar/type", "pref.view.navBar.type", kNavBarTypes, "favorites", "favorites"),
    Long("view/navBar/width", "pref.view.navBar.width", "200"),
    Bool("view/tabs", "pref.view.tabs", "1"),
    Bool("view/toolbars", "pref.view.toolbars", "1"),
    Bool("view/toolbars/text", "pref.view.toolbars.text", "1"),
    Bool("view/homepage", "pref.view.homepage", "1"),
    List("mru"),
    Bool("saveOpenedVMs", "pref.saveOpenedVMs", "1"),
    Str("currentVM", "pref.currentVM"),
    List("openedVM"),
    Choice("cnxType", "pref.cnxType", kCnxTypes, "local", "local"),
    Bool("saveDest", "pref.saveDest", "1"),
    Bool("saveDestUser", "pref.saveDestUser", "1"),
    List("mruDest"),
    Long("placement/left", "pref.placement.left", "0"),
    Long("placement/top", "pref.placement.top", "0"),
    Long("placement/right", "pref.placement.right", "0"),
    Long("placement/bottom", "pref.placement.bottom", "0"),
    Bool("tip/startup", "pref.tip.startup", "0"),
    Long("tip/index", "pref.tip.index", "0"),
    Bool("warnOnClose", "pref.warnOnClose", "1"),
    Str("webUpdate/checkLast", "webUpdate.checkLast"),
    Choice("webUpdate/checkPeriod", "webUpdate.checkPeriod", kCheckPeriods, "manual", "manual"),
    Long("webUpdate/checkValue", "webUpdate.checkValue", "1"),
};

constexpr const char *kDefaultVMPathKey = "prefork.defaultVMPath";

// The node becomes a selector: "default" when the key is absent or empty, else "path" with the
// text in the child "path". In the first case the child is not touched.
VmdbResult ReadDefaultVMPath(VmdbCtx *ctx, const VmdbVmCfgOps *ops, const std::string &base) {
  VmdbVmCfgText text = VmdbVmCfgGetString(ops, "", kDefaultVMPathKey);
  if (text.text.empty())
    return VmdbVmCfgSetVmdbString(ctx, (base + "defaultVMPath").c_str(), "default");
  VmdbResult ret = VmdbVmCfgSetVmdbString(ctx, (base + "defaultVMPath").c_str(), "path");
  if (ret < 0) return ret;
  return VmdbVmCfgSetVmdbString(ctx, (base + "defaultVMPath/path").c_str(), text.text.c_str());
}

VmdbResult WriteDefaultVMPath(VmdbCtx *ctx, const VmdbVmCfgOps *ops, const std::string &base,
                              uint8_t *changed) {
  // The comparison has three outcomes: negative is an error, 0 means equal, and a positive result
  // means the selector holds something else.
  VmdbResult ret = Vmdb_TestEqual(ctx, (base + "defaultVMPath").c_str(), "path");
  if (ret < 0) return ret;
  if (ret == 0) {
    return VmdbVmCfgWriteString(ctx, (base + "defaultVMPath/path").c_str(), ops, kDefaultVMPathKey,
                                "", changed);
  }
  // Each selector other than "path" ends here. The empty text is the key's default and is what the
  // reader turns back into "default"; a text still left in the child "path" is ignored.
  return VmdbVmCfgSetCfgString(ops, kDefaultVMPathKey, "", "", changed);
}

// Unsets a subtree that may hold nothing yet. A node that holds no value of
// its own may still hold elements below it.
VmdbResult Remove(VmdbCtx *ctx, const char *path) {
  // The existence test answers for the node's own value only, so a list node, which has just
  // elements, needs the second question about its first child.
  VmdbResult ret = Vmdb_TestExists(ctx, path);
  if (ret < 0) return ret;
  if (ret != VMDB_S_OK) {
    char child[VMDB_PATH_BUF_SIZE];
    ret = Vmdb_ChildFirst(ctx, path, child);
    // With neither a value nor a child there is nothing to unset, and that counts as success; only
    // a negative result is an error to pass on.
    if (ret != VMDB_S_OK) return ret < 0 ? ret : VMDB_S_OK;
  }
  return Vmdb_Unset(ctx, path);
}

// Hands back the result it was given, so that a caller can log and return in one statement.
VmdbResult ListFailed(const char *name, VmdbResult ret) {
  Log_Printf("%s failed ret = %s\n", name, Vmdb_ErrorText(ret));
  return ret;
}

// The MRU pieces of "prefork.mru.config": each up to a colon, at most max
// of them; a trailing colon ends the list.
std::vector<std::string> MruPieces(const std::string &text, int32_t max) {
  // With a max of 8, "a:b:" gives "a" and "b": after the second colon the position equals the size
  // and the loop ends. "a::b" gives three pieces, the middle one empty, and empty pieces count
  // towards max. A max of zero or less gives no pieces.
  std::vector<std::string> pieces;
  size_t at = 0;
  while (at < text.size() && static_cast<int32_t>(pieces.size()) < max) {
    size_t colon = text.find(':', at);
    size_t end = colon == std::string::npos ? text.size() : colon;
    // A longer piece is cut to 4095 characters. The rest of it is skipped, not taken for the next
    // piece, because the position moves on from the colon.
    pieces.push_back(text.substr(at, std::min<size_t>(end - at, 4095)));
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return pieces;
}

}  // namespace

/*
 * Host settings.
 */

VmdbResult VmdbVmCfgReadHostSettings(VmdbCtx *ctx, const VmdbVmCfgOps *ops) {
  VmdbResult ret;
  // The default passed is 1, so a configuration without this key selects the recommended size and
  // the number in the other key is not looked at.
  if (ops->getBool(ops->context, 1, kUseRecommended) != 0) {
    ret = VmdbVmCfgSetVmdbString(ctx, kMemLimit, "useDefault");
  } else {
    ret = VmdbVmCfgSetVmdbString(ctx, kMemLimit, "sizeMb");
    if (ret >= 0) ret = VmdbVmCfgReadLong(ctx, kMemSize, ops, kMemLimitKey, 32);
  }
  for (const Row &row : kHostSettings) {
    // Tested at the top of the loop so that the result of the selector code above is covered too;
    // the result of the last row is tested after the loop.
    if (ret < 0) return ret;
    ret = ReadRow(ctx, ops, "", row);
  }
  if (ret < 0) return ret;
  int32_t generation = 0;
  ret = Vmdb_GetInt(ctx, "generationNo", &generation);
  if (ret < 0) return ret;
  // Comes last, so a read that failed on the way leaves the number as it was.
  return Vmdb_SetInt(ctx, "generationNo", generation + 1);
}

VmdbResult VmdbVmCfgWriteHostSettings(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  int32_t generation = 0;
  VmdbResult ret = Vmdb_GetInt(ctx, "generationNo", &generation);
  if (ret < 0) return ret;
  char here[VMDB_PATH_BUF_SIZE];
  char host[VMDB_PATH_BUF_SIZE];
  char published[VMDB_PATH_BUF_SIZE];
  if (Vmdb_GetCurrentPath(ctx, here) < 0) NOT_IMPLEMENTED();
  // Cuts the host's own element off the front of the current path, so the published number is
  // looked up under the same host. A current path outside "/host2/#/" fails here, before any key
  // is written.
  ret = VmdbPath_MatchPrefix(here, "/host2/#/", host);
  if (ret < 0) return ret;
  ret = VmdbPath_Join(host, "settingsState/val/generationNo", published);
  if (ret < 0) return ret;
  int32_t current = 0;
  ret = Vmdb_GetInt(ctx, published, &current);
  if (ret < 0) return ret;
  // The tree to be written has to carry the same number as the published settings. The test stands
  // before the first setter, so a refused write leaves the configuration and the flag untouched.
  if (current != generation) return VMDB_E_STALE_DATA;

  // A tree whose selector was never set (one no read filled) stands for
  // the key's default, the recommended size.
  std::string limit;
  ret = VmdbVmCfgGetText(ctx, kMemLimit, &limit);
  if (ret < 0) return ret;
  bool recommended = limit.empty() || limit == "useDefault";
  // In the recommended case only this boolean is written; the size key keeps its number and comes
  // into use again once the boolean is false.
  VmdbVmCfgSetCfgBool(ops, kUseRecommended, 1, recommended ? 1 : 0, changed);
  if (!recommended) {
    ret = VmdbVmCfgWriteLong(ctx, kMemSize, ops, kMemLimitKey, 32, changed);
    if (ret < 0) return ret;
  }
  for (const Row &row : kHostSettings) {
    ret = WriteRow(ctx, ops, "", row, changed);
    if (ret < 0) return ret;
  }
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfg_HostSettingsRead(VmdbCtx *ctx, const VmdbVmCfgOps *ops) {
  SavedPath saved(ctx);
  VmdbResult ret = VmdbVmCfgReadHostSettings(ctx, ops);
  // Entered only after the rows, whose nodes are relative to the host settings root; the priority
  // pair works at whatever path is current. SavedPath undoes the step on success and on failure.
  if (ret >= 0) ret = Vmdb_SetCurrentPath(ctx, "ork");
  if (ret >= 0) ret = VmdbVmCfgReadPriority(ctx, ops);
  return ret;
}

VmdbResult VmdbVmCfg_HostSettingsWrite(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  SavedPath saved(ctx);
  VmdbResult ret = VmdbVmCfgWriteHostSettings(ctx, ops, changed);
  // The generation test in the call above guards this part as well: a stale result skips the
  // priority keys.
  if (ret >= 0) ret = Vmdb_SetCurrentPath(ctx, "ork");
  if (ret >= 0) ret = VmdbVmCfgWritePriority(ctx, ops, changed);
  return ret;
}

/*
 * Raw tree.
 */

void VmdbVmCfgRawEntryCb(const char *key, const char *value, int, void *data) {
  // Elements are created relative to the current path, so the caller has to be at the parent of
  // the array; VmdbVmCfgReadRawEntries goes to "all" first.
  VmdbCtx *ctx = static_cast<VmdbCtx *>(data);
  // The key becomes one path component; a key that cannot (too long for a
  // path, or holding what the path syntax takes apart) is left out.
  char here[VMDB_PATH_BUF_SIZE];
  char joined[VMDB_PATH_BUF_SIZE];
  std::string element = std::string("#_") + key + "/";
  // The tests run from left to right and stop at the first that fails, so the key node is set only
  // once the path is known to fit. The join uses "value", the longer of the two child names, so
  // "key" fits whenever it does. A key "a.b" gives "#_a.b/key" and "#_a.b/value".
  if (element.size() > VMDB_PATH_MAX || strchr(key, '/') != nullptr ||
      Vmdb_GetCurrentPath(ctx, here) < 0 ||
      VmdbPath_Join(here, (element + "value").c_str(), joined) < 0 ||
      Vmdb_Set(ctx, (element + "key").c_str(), key) < 0) {
    Log_Printf("VmdbVmCfgRawEntryCb: key left out of the raw tree\n");
    return;
  }
  Vmdb_Set(ctx, (element + "value").c_str(), value);
}

VmdbResult VmdbVmCfgReadRawEntries(VmdbCtx *ctx, const VmdbVmCfgOps *ops) {
  if (ops->forEach == nullptr) return VMDB_E_NOT_IMPLEMENTED;
  SavedPath saved(ctx);
  VmdbResult ret = Vmdb_SetCurrentPath(ctx, "all");
  if (ret < 0) return ret;
  // One entry is two sets: in one transaction of their own (when the
  // caller has none open) they are committed together, not one by one.
  bool ownTx = Vmdb_TxIsClosed(ctx) != 0 && Vmdb_TxBegin(ctx) >= 0;
  ops->forEach(ops->context, VmdbVmCfgRawEntryCb, ctx, 0);
  if (ownTx) ret = Vmdb_TxEnd(ctx, 1);
  return ret;
}

VmdbResult VmdbVmCfgWriteRawEntries(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  // Both calls are needed: forEach supplies the present texts to compare with, setRaw stores the
  // new ones.
  if (ops->setRaw == nullptr || ops->forEach == nullptr) return VMDB_E_NOT_IMPLEMENTED;
  SavedPath saved(ctx);
  std::vector<std::string> elements;
  VmdbResult ret = VmdbVmCfgElements(ctx, "all/#", &elements);
  if (ret < 0) return ret;
  // The texts as the raw read gave them (keys without case), taken without
  // a typed get, which could change an entry's text form.
  struct NoCase {
    // Makes "Foo" and "foo" one entry of the map. When the walk gives both, the later text
    // replaces the earlier one.
    bool operator()(const std::string &a, const std::string &b) const {
      return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
  };
  std::map<std::string, std::string, NoCase> texts;
  // The lambda captures nothing, so it can be passed as a plain function pointer; the map reaches
  // it through the data argument. A null text is held as an empty one, to be comparable with the
  // texts from the tree.
  ops->forEach(
      ops->context,
      [](const char *key, const char *value, int, void *data) {
        (*static_cast<std::map<std::string, std::string, NoCase> *>(data))[key] =
            value != nullptr ? value : "";
      },
      &texts, 0);
  for (const std::string &el : elements) {
    std::string key;
    std::string value;
    char *k = nullptr;
    ret = Vmdb_GetAlloc(ctx, nullptr, (el + "key").c_str(), &k);
    if (ret < 0) return ret;
    if (k == nullptr) continue;  // an element without a key names nothing
    key = k;
    free(k);
    ret = VmdbVmCfgGetText(ctx, el + "value", &value);
    if (ret < 0) return ret;
    // Only a text that differs is set: every other key keeps its line.
    auto current = texts.find(key);
    // A key that the configuration does not have yet is set even when its text is empty, since
    // only an entry that was found can be skipped.
    if (current != texts.end() && current->second == value) continue;
    ops->setRaw(ops->context, value.c_str(), key.c_str());
    // Keeps the map in step with what was just set, so a second element with the same key is
    // compared with the new text. With "Foo" changed to "2", a later "foo" holding "2" is skipped.
    texts[key] = value;
    *changed = 1;
  }
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfg_CfgReadRaw(VmdbCtx *ctx, const VmdbVmCfgOps *ops) {
  VmdbResult ret = VmdbVmCfgReadRawEntries(ctx, ops);
  if (ret < 0) Log_Printf("VmdbVmCfg_CfgReadRaw failed ret = %s\n", Vmdb_ErrorText(ret));
  return ret;
}

VmdbResult VmdbVmCfg_CfgWriteRaw(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  VmdbResult ret = VmdbVmCfgWriteRawEntries(ctx, ops, changed);
  if (ret < 0) Log_Printf("VmdbVmCfg_CfgWriteRaw failed ret = %s\n", Vmdb_ErrorText(ret));
  return ret;
}

/*
 * Preferences.
 */

VmdbResult VmdbVmCfgReadMksPrefs(VmdbCtx *ctx, const VmdbVmCfgOps *ops) {
  // The base "mks/" takes the place of a change of path, so there is nothing to put back here.
  for (const Row &row : kMks) {
    VmdbResult ret = ReadRow(ctx, ops, "mks/", row);
    if (ret < 0) return ret;
  }
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfgWriteMksPrefs(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  for (const Row &row : kMks) {
    VmdbResult ret = WriteRow(ctx, ops, "mks/", row, changed);
    if (ret < 0) return ret;
  }
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfgReadVmuiPrefs(VmdbCtx *ctx, const VmdbVmCfgOps *ops) {
  SavedPath saved(ctx);
  // The list functions called below use paths such as "mru/item" and depend on "vmui" being
  // current. A failure of this step is caught by the test at the top of the loop.
  VmdbResult ret = Vmdb_SetCurrentPath(ctx, "vmui");
  for (const Row &row : kVmui) {
    if (ret < 0) return ret;
    if (row.key != nullptr) {
      ret = ReadRow(ctx, ops, "", row);
    } else if (strcmp(row.node, "defaultVMPath") == 0) {
      ret = ReadDefaultVMPath(ctx, ops, "");
    } else if (strcmp(row.node, "mru") == 0) {
      ret = VmdbVmCfgReadMruList(ctx, ops);
    } else if (strcmp(row.node, "openedVM") == 0) {
      ret = VmdbVmCfgReadOpenedVMs(ctx, ops);
    } else {
      // Takes each list name not tested above, which is "mruDest" in the present table. A new List
      // row needs a branch of its own before this one, here and in the writer.
      ret = VmdbVmCfgReadMruDest(ctx, ops);
    }
  }
  return ret;
}

VmdbResult VmdbVmCfgWriteVmuiPrefs(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  SavedPath saved(ctx);
  VmdbResult ret = Vmdb_SetCurrentPath(ctx, "vmui");
  // Walks the same table as the reader, so a plain row added there is both read and written
  // without further code.
  for (const Row &row : kVmui) {
    if (ret < 0) return ret;
    if (row.key != nullptr) {
      ret = WriteRow(ctx, ops, "", row, changed);
    } else if (strcmp(row.node, "defaultVMPath") == 0) {
      ret = WriteDefaultVMPath(ctx, ops, "", changed);
    } else if (strcmp(row.node, "mru") == 0) {
      ret = VmdbVmCfgWriteMruList(ctx, ops, changed);
    } else if (strcmp(row.node, "openedVM") == 0) {
      ret = VmdbVmCfgWriteOpenedVMs(ctx, ops, changed);
    } else {
      ret = VmdbVmCfgWriteMruDest(ctx, ops, changed);
    }
  }
  return ret;
}

VmdbResult VmdbVmCfgReadPrefs(VmdbCtx *ctx, const VmdbVmCfgOps *ops) {
  VmdbResult ret = VmdbVmCfgReadMksPrefs(ctx, ops);
  if (ret >= 0) ret = VmdbVmCfgReadVmuiPrefs(ctx, ops);
  return ret;
}

VmdbResult VmdbVmCfgWritePrefs(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  VmdbResult ret = VmdbVmCfgWriteMksPrefs(ctx, ops, changed);
  if (ret >= 0) ret = VmdbVmCfgWriteVmuiPrefs(ctx, ops, changed);
  return ret;
}

/*
 * The lists.
 */

VmdbResult VmdbVmCfgReadMruList(VmdbCtx *ctx, const VmdbVmCfgOps *ops) {
  // This number is stored as it is read, without clamping. It cannot make the loop below run long,
  // since the loop ends with the pieces found in the text.
  int32_t max = ops->getLong(ops->context, 8, "pref.guiNbUsedVmList");
  VmdbResult ret = VmdbVmCfgSetVmdbLong(ctx, "mru/maxItems", max);
  // The old items go first; otherwise a shorter list would leave the former tail behind the new
  // elements.
  if (ret >= 0) ret = Remove(ctx, "mru/item");
  if (ret < 0) return ret;
  VmdbVmCfgText text = VmdbVmCfgGetString(ops, "", "prefork.mru.config");
  std::vector<std::string> pieces = MruPieces(text.text, max);
  for (size_t n = 0; n < pieces.size(); ++n) {
    // Eight hexadecimal digits keep text order and number order the same: n = 10 gives
    // "#0000000a", after "#00000009". The writer takes the elements in the order the database
    // gives them and does not sort.
    std::string path = VMDB_VMCFG_PATH("mru/item/#%.8x/filePath", static_cast<unsigned>(n));
    ret = VmdbVmCfgSetVmdbString(ctx, path.c_str(), pieces[n].c_str());
    if (ret < 0) return ret;
  }
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfgWriteMruList(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  VmdbResult ret = VmdbVmCfgWriteLong(ctx, "mru/maxItems", ops, "pref.guiNbUsedVmList", 8, changed);
  if (ret < 0) return ret;
  int32_t max = 0;
  // The limit comes from the tree, not the configuration, so a changed maxItems applies to the
  // list written by the same call.
  ret = Vmdb_GetInt(ctx, "mru/maxItems", &max);
  if (ret < 0) return ret;
  std::vector<std::string> elements;
  ret = VmdbVmCfgElements(ctx, "mru/item/#", &elements);
  if (ret < 0) return ret;
  std::string joined;
  int32_t taken = 0;
  for (const std::string &el : elements) {
    if (taken >= max) break;
    // Counted before the present test, so an element that is not present uses up a place. With max
    // 2 and the elements absent, "a", "b", the text becomes "a:" and "b" is left out.
    ++taken;
    uint8_t present = 0;
    ret = Vmdb_GetBool(ctx, (el + "present").c_str(), &present);
    if (ret < 0) return ret;
    if (present == 0) continue;
    std::string filePath;
    ret = VmdbVmCfgGetText(ctx, el + "filePath", &filePath);
    if (ret < 0) return ret;
    joined += filePath;
    joined += ':';
  }
  // The key keeps its text while it reads as the same items (an empty
  // piece makes no item).
  auto items = [max](const std::string &text) {
    std::vector<std::string> pieces = MruPieces(text, max);
    pieces.erase(std::remove(pieces.begin(), pieces.end(), std::string()), pieces.end());
    return pieces;
  };
  return VmdbVmCfgSetCfgReading(
      ops, "prefork.mru.config", "", joined.c_str(),
      [&](const char *current) { return items(current != nullptr ? current : "") == items(joined); },
      changed);
}

VmdbResult VmdbVmCfgReadOpenedVMs(VmdbCtx *ctx, const VmdbVmCfgOps *ops) {
  static const char *const kFields[] = {"path", "file", "name", "dest", "user"};
  VmdbResult ret = Remove(ctx, "openedVM");
  if (ret < 0) return ListFailed("VmdbVmCfgReadOpenedVMs", ret);
  // Clamping bounds the loop whatever number the configuration holds; zero or a negative count
  // leaves the list empty.
  int32_t count = VmdbVmCfgClampCount(ops->getLong(ops->context, 0, "pref.openedVM.maxNum"),
                                      "pref.openedVM.maxNum");
  for (int32_t n = 0; n < count; ++n) {
    if (ops->getBool(ops->context, 0, VMDB_VMCFG_KEY("pref.openedVM%d.present", n).c_str()) == 0) {
      continue;
    }
    // The index is hexadecimal while the keys count in decimal: n = 10 is the element
    // "openedVM/#a/" and the keys "pref.openedVM10.path" and so on. Entries that are not present
    // leave gaps, and the others keep their numbers.
    std::string el = VMDB_VMCFG_PATH("openedVM/#%x/", static_cast<unsigned>(n));
    // The element stands for the open machine even when no text of it is
    // known.
    ret = VmdbVmCfgSetVmdbBool(ctx, (el + "present").c_str(), 1);
    if (ret < 0) return ListFailed("VmdbVmCfgReadOpenedVMs", ret);
    for (const char *field : kFields) {
      ret = VmdbVmCfgReadString(ctx, (el + field).c_str(), ops,
                                VMDB_VMCFG_KEY("pref.openedVM%d.%s", n, field).c_str(), nullptr);
      if (ret < 0) return ListFailed("VmdbVmCfgReadOpenedVMs", ret);
    }
  }
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfgWriteOpenedVMs(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  // Has to name the same fields as the list in the reader; a name found in only one of them would
  // be read and not written, or the reverse.
  static const char *const kFields[] = {"path", "file", "name", "dest", "user"};
  // The number given to the lambdas normally comes from the element's index, read as hexadecimal,
  // so "#a" goes back to the keys of entry 10 that it was read from.
  return VmdbVmCfgWriteNumberedList(
      ctx, ops, "openedVM/#", "pref.openedVM.maxNum",
      [](int32_t n) { return VMDB_VMCFG_KEY("pref.openedVM%d.present", n); },
      [&](const std::string &el, int32_t n) {
        VmdbResult ret =
            VmdbVmCfgWriteBool(ctx, (el + "present").c_str(), ops,
                               VMDB_VMCFG_KEY("pref.openedVM%d.present", n).c_str(), 0, changed);
        // The test at the top of the loop also covers the present key written before it, and the
        // last field's result is returned after the loop.
        for (const char *field : kFields) {
          if (ret < 0) return ret;
          ret = VmdbVmCfgWriteString(ctx, (el + field).c_str(), ops,
                                     VMDB_VMCFG_KEY("pref.openedVM%d.%s", n, field).c_str(),
                                     nullptr, changed);
        }
        return ret;
      },
      changed);
}

VmdbResult VmdbVmCfgReadMruDest(VmdbCtx *ctx, const VmdbVmCfgOps *ops) {
  // Only the items are removed; maxItems beside them is simply set again below.
  VmdbResult ret = Remove(ctx, "mruDest/item");
  if (ret < 0) return ListFailed("VmdbVmCfgReadMruDest", ret);
  // The one number is both the limit shown in the tree and the count of entries looked at. It is
  // stored after clamping, so 1000 in the configuration becomes 256 in the tree.
  int32_t max = VmdbVmCfgClampCount(ops->getLong(ops->context, 8, "pref.mruDest.maxItems"),
                                    "pref.mruDest.maxItems");
  ret = VmdbVmCfgSetVmdbLong(ctx, "mruDest/maxItems", max);
  if (ret < 0) return ListFailed("VmdbVmCfgReadMruDest", ret);
  for (int32_t n = 0; n < max; ++n) {
    if (ops->getBool(ops->context, 0, VMDB_VMCFG_KEY("pref.mruDest%d.present", n).c_str()) == 0) {
      continue;
    }
    std::string el = VMDB_VMCFG_PATH("mruDest/item/#%x/", static_cast<unsigned>(n));
    ret = VmdbVmCfgSetVmdbBool(ctx, (el + "present").c_str(), 1);
    // The writer takes the entry number from this value and not from the element's name, unlike
    // the opened machines, whose numbers come from their names.
    if (ret >= 0) ret = VmdbVmCfgSetVmdbLong(ctx, (el + "index").c_str(), n);
    if (ret >= 0) {
      ret = VmdbVmCfgReadString(ctx, (el + "destString").c_str(), ops,
                                VMDB_VMCFG_KEY("pref.mruDest%d.destString", n).c_str(), nullptr);
    }
    if (ret >= 0) {
      ret = VmdbVmCfgReadString(ctx, (el + "user").c_str(), ops,
                                VMDB_VMCFG_KEY("pref.mruDest%d.user", n).c_str(), nullptr);
    }
    if (ret < 0) return ListFailed("VmdbVmCfgReadMruDest", ret);
  }
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfgWriteMruDest(VmdbCtx *ctx, const VmdbVmCfgOps *ops, uint8_t *changed) {
  struct Item {
    std::string el;
    int32_t index;
  };
  std::vector<std::string> elements;
  VmdbResult ret = VmdbVmCfgElements(ctx, "mruDest/item/#", &elements);
  if (ret < 0) return ret;
  // Collected before any key is written: clearing the old entries needs the full set of numbers in
  // use, and a failed get here leaves the configuration untouched.
  std::vector<Item> present;
  for (const std::string &el : elements) {
    uint8_t isPresent = 0;
    ret = Vmdb_GetBool(ctx, (el + "present").c_str(), &isPresent);
    if (ret < 0) return ret;
    if (isPresent == 0) continue;
    int32_t index = 0;
    ret = Vmdb_GetInt(ctx, (el + "index").c_str(), &index);
    if (ret < 0) return ret;
    present.push_back({el, index});
  }
  // An old entry that no present item writes again is no longer present
  // (its other keys stay as they are); the flag goes up only when that
  // changes a key, so an unchanged list is not saved.
  int32_t before = VmdbVmCfgClampCount(ops->getLong(ops->context, 8, "pref.mruDest.maxItems"),
                                       "pref.mruDest.maxItems");
  for (int32_t n = 0; n < before; ++n) {
    bool kept = false;
    // With an old count of 3 and present items numbered 0 and 2, only entry 1 is cleared. Leaving
    // the kept ones alone avoids setting a key to false and then back to true, which would raise
    // the flag for an unchanged list.
    for (const Item &item : present) kept = kept || item.index == n;
    if (kept) continue;
    VmdbVmCfgSetCfgBool(ops, VMDB_VMCFG_KEY("pref.mruDest%d.present", n).c_str(), 0, 0, changed);
  }
  ret = VmdbVmCfgWriteLong(ctx, "mruDest/maxItems", ops, "pref.mruDest.maxItems", 8, changed);
  if (ret < 0) return ret;
  for (const Item &item : present) {
    VmdbVmCfgSetCfgBool(ops, VMDB_VMCFG_KEY("pref.mruDest%d.present", item.index).c_str(), 0, 1,
                        changed);
    ret = VmdbVmCfgWriteString(ctx, (item.el + "destString").c_str(), ops,
                               VMDB_VMCFG_KEY("pref.mruDest%d.destString", item.index).c_str(),
                               nullptr, changed);
    if (ret >= 0) {
      ret = VmdbVmCfgWriteString(ctx, (item.el + "user").c_str(), ops,
                                 VMDB_VMCFG_KEY("pref.mruDest%d.user", item.index).c_str(), nullptr,
                                 changed);
    }
    if (ret < 0) return ret;
  }
  return VMDB_S_OK;
}

/*
 * Hints.
 */

namespace {

// What a hint's text reads as: enabled only when it says true, in any case.
bool HintEnabled(const char *text) { return text != nullptr && strcasecmp(text, "true") == 0; }

// Set as text: an entry is never converted, so a text that is no boolean is
// replaced without a complaint.
void SetHint(Dictionary *dict, const std::string &name, bool enabled) {
  Dictionary_SetText(dict, enabled ? "TRUE" : "FALSE", name.c_str());
}

}  // namespace

void VmdbVmCfgHintEntryCb(const char *key, const char *value, int, void *data) {
  VmdbVmCfgHintData *hint = static_cast<VmdbVmCfgHintData *>(data);
  // The callback returns nothing and so cannot end the walk; after a failure it ignores the
  // remaining entries and keeps the first error. The dot is part of the prefix, which keeps
  // "hints.hideAll" out of the list.
  if (hint->result < 0 || strncasecmp(key, "hint.", 5) != 0) return;
  char element[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = Vmdb_NewArrayIndex(hint->ctx, "hint/#", element);
  if (ret >= 0) ret = Vmdb_SetCurrentPath(hint->ctx, element);
  if (ret < 0) {
    hint->result = ret;
    return;
  }
  // The id is what follows the five characters of the prefix, "foo" for "hint.foo". If it cannot
  // be set, enabled is skipped, but ret still holds the success of the path change, so the walk
  // goes on with the next entry.
  if (Vmdb_Set(hint->ctx, "id", key + 5) >= 0) {
    ret = Vmdb_SetBool(hint->ctx, "enabled", HintEnabled(value) ? 1 : 0);
  }
  // Climbs out of the element and out of "hint", also after a failed set, so that the next entry
  // starts from the same place. An earlier error takes precedence over the result of this step.
  VmdbResult up = Vmdb_SetCurrentPath(hint->ctx, "../..");
  hint->result = ret < 0 ? ret : up;
}

VmdbResult VmdbVmCfgReadHints(VmdbCtx *ctx, Dictionary *dict) {
  VmdbVmCfgOps ops;
  // Wraps the dictionary in the ops table so that the boolean helper used for other configurations
  // works here too.
  VmdbVmCfg_DictOpsInit(&ops, dict);
  VmdbResult ret = VmdbVmCfgReadBool(ctx, "hideAll", &ops, "hints.hideAll", 0);
  // The callback adds a new element for each entry, so without this a second read would append the
  // hints again.
  if (ret >= 0) ret = Remove(ctx, "hint");
  if (ret < 0) return ret;
  VmdbVmCfgHintData data{ctx, VMDB_S_OK};
  // The walk reports through data.result, which starts as success and therefore stays so when the
  // dictionary has no hints.
  Dictionary_ForEach(dict, VmdbVmCfgHintEntryCb, &data, false);
  return data.result;
}

VmdbResult VmdbVmCfgWriteHints(VmdbCtx *ctx, Dictionary *dict, uint8_t *changed) {
  VmdbVmCfgOps ops;
  VmdbVmCfg_DictOpsInit(&ops, dict);
  VmdbResult ret = VmdbVmCfgWriteBool(ctx, "hideAll", &ops, "hints.hideAll", 0, changed);
  if (ret < 0) return ret;
  std::vector<std::string> elements;
  ret = VmdbVmCfgElements(ctx, "hint/#", &elements);
  if (ret < 0) return ret;
  // Only hints that have an element in the tree are visited; other hint entries of the dictionary
  // keep their text.
  for (const std::string &el : elements) {
    std::string id;
    uint8_t enabled = 0;
    ret = VmdbVmCfgGetText(ctx, el + "id", &id);
    if (ret >= 0) ret = Vmdb_GetBool(ctx, (el + "enabled").c_str(), &enabled);
    if (ret < 0) return ret;
    std::string name = "hint." + id;
    // The first test is needed because a missing entry would read as disabled and look equal to a
    // disabled hint, which would then not be stored. The second compares meanings, so "true" is
    // not rewritten as "TRUE".
    if (Dictionary_IsDefined(dict, name.c_str()) &&
        HintEnabled(Dictionary_GetText(dict, name.c_str())) == (enabled != 0)) {
      continue;
    }
    *changed = 1;
    SetHint(dict, name, enabled != 0);
  }
  return VMDB_S_OK;
}

bool VmdbVmCfgResetHints(Dictionary *dict) {
  // Names and texts are copied out first and set in a second loop, so the dictionary is not
  // changed while it is being walked.
  std::vector<std::pair<std::string, std::string>> hints;
  Dictionary_ForEach(
      dict,
      [](const char *name, const char *text, int, void *data) {
        if (strncasecmp(name, "hint.", 5) == 0) {
          static_cast<std::vector<std::pair<std::string, std::string>> *>(data)->emplace_back(
              name, text != nullptr ? text : "");
        }
      },
      &hints, false);
  bool set = false;
  for (const auto &hint : hints) {
    // Hints already enabled keep their spelling. All other texts, an empty one or "no" for
    // example, are replaced by "TRUE", and the result tells the caller whether that happened at
    // least once.
    if (HintEnabled(hint.second.c_str())) continue;
    SetHint(dict, hint.first, true);
    set = true;
  }
  return set;
}
