/*
 * Takes the peer's one-way reports and mirrors them into the VM database, or passes them on to the
 * modules that wait for them. Handlers read their arguments by position; those that write the
 * database open a context for the one call, run each step while rc is not negative, and put a
 * failure in the log instead of telling the peer. LED and status entries live at paths computed
 * from the peer's id, so add, update and remove meet at the same entry with no table kept here.
 * What stays in memory here between calls is the flag behind TesselPathsReceived.
 */
#include "tessel/peerstate.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/ipcthread.h"
#include "ipc/marshal.h"
#include "runtime/appstate.h"
#include "runtime/log.h"
#include "tessel/cfgstate.h"
#include "tessel/cmd.h"
#include "tessel/db.h"
#include "tessel/devconnect.h"
#include "tessel/diskcmds.h"
#include "tessel/filecmds.h"
#include "tessel/hostdata.h"
#include "tessel/ipcsend.h"
#include "tessel/owned.h"
#include "tessel/power.h"

namespace {

// Whether Gui_UpdatePaths named a first path: the access checks wait for it.
bool gPathsReceived = false;

// Writes value at path (relative to the VM element) in its own context;
// logs failText with the error's name on failure.
void SetOne(const char *path, const char *value, const char *failText) {
  TesselOwnedCtx ctx;
  VmdbResult rc = ctx.Open();
  if (rc >= 0) rc = Vmdb_Set(ctx, path, value);
  // failText is itself the format string, so it must hold exactly one %s, which takes the error's
  // name.
  if (rc < 0) Log_Printf(failText, Vmdb_ErrorText(rc));
}

// The position in the table is the peer's type number, so the order must stay: 7 gives "nic".
// Numbers outside 0 to 9 read as "generic".
const char *LedType(int32_t type) {
  static const char *const kTypes[] = {"generic", "floppy", "disk",     "cdrom", "scsi",
                                       "serial",  "parallel", "nic", "usb",   "ssl"};
  return type >= 0 && type < 10 ? kTypes[type] : "generic";
}

// The id is written as unsigned hex: 26 with "key" gives "led/dev/#1a/key", and -1 gives
// "#ffffffff". An empty leaf leaves a path that ends in the slash and names the whole entry.
std::string LedPath(int32_t id, const char *leaf) {
  char buf[64];
  snprintf(buf, sizeof buf, "led/dev/#%x/%s", static_cast<uint32_t>(id), leaf);
  return buf;
}

// A host device class: the class node's value and its subclass, if any.
struct DevClass {
  // Null marks a number that has a row but no class; HostDevClass turns it into a null result.
  const char *cls;
  // Null for classes without a subclass; subclass is then null too and must not be written.
  const char *subclassNode;
  const char *subclass;
};

// Rows are indexed by the peer's number, so they cannot be reordered: 5 is an IDE cdrom, 7 a
// floppy. Null comes back for numbers outside 0 to 11 and for the empty rows 0 and 6, and callers
// must check for it.
const DevClass *HostDevClass(int32_t value) {
  static const DevClass kClasses[] = {
      {nullptr, nullptr, nullptr},
      {"scsiDev", "class/scsiDev/subclass", "disk"},
      {"scsiDev", "class/scsiDev/subclass", "cdrom"},
      {"scsiDev", "class/scsiDev/subclass", "generic"},
      {"ideDev", "class/ideDev/subclass", "disk"},
      {"ideDev", "class/ideDev/subclass", "cdrom"},
      {nullptr, nullptr, nullptr},
      {"floppy", nullptr, nullptr},
      {"nic", nullptr, nullptr},
      {"serial", nullptr, nullptr},
      {"parallel", nullptr, nullptr},
      {"audio", nullptr, nullptr},
  };
  if (value < 0 || value >= static_cast<int32_t>(sizeof kClasses / sizeof kClasses[0])) {
    return nullptr;
  }
  return kClasses[value].cls != nullptr ? &kClasses[value] : nullptr;
}

// Adding and replacing are the same write: one id leads to one path, so a second text for it
// overwrites the first. A null text is stored as an empty one.
void StatusMessage(const char *text, int32_t id) {
  char path[VMDB_PATH_BUF_SIZE];
  TesselStatusMsgPath(id, path);
  std::string textPath = std::string(path) + "/text";
  SetOne(textPath.c_str(), text != nullptr ? text : "", "Gui_AddStatusMessage failed: ret = %s\n");
}

void MemoryInfo(int32_t sizeMb) {
  TesselOwnedCtx ctx;
  VmdbResult rc = ctx.Open();
  // Open may leave the VM element as current path; the memory size belongs to the host, so the
  // path is moved before the relative write.
  if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, TesselHostPath());
  if (rc >= 0) rc = Vmdb_SetInt(ctx, "info/memory/sizeMb", sizeMb);
  if (rc < 0) Log_Warn("GuiHost_SetMemoryInfo failed: %s\n", Vmdb_ErrorText(rc));
}

// The place in the list is the processor's number, written in hex in the path: entry 10 goes to
// "led/cpu/#a/". The first error ends the loop, and an empty list writes nothing.
void Mhz(const std::vector<int32_t> &mhz) {
  TesselOwnedCtx ctx;
  VmdbResult rc = ctx.Open();
  for (size_t i = 0; i < mhz.size() && rc >= 0; ++i) {
    char element[64];
    snprintf(element, sizeof element, "led/cpu/#%zx/", i);
    std::string id = std::string(element) + "id", value = std::string(element) + "mhz";
    rc = Vmdb_TestExists(ctx, id.c_str());
    // VMDB_S_FALSE is a success code meaning the entry is absent, so it has to be tested before
    // the general rc >= 0 branch. A new entry gets its id and speed in one transaction; a known
    // one needs just the speed.
    if (rc == VMDB_S_FALSE) {
      rc = Vmdb_TxBegin(ctx);
      if (rc >= 0) rc = Vmdb_SetInt(ctx, id.c_str(), static_cast<int32_t>(i));
      if (rc >= 0) rc = Vmdb_SetInt(ctx, value.c_str(), mhz[i]);
      if (rc >= 0) {
        rc = Vmdb_TxEnd(ctx, 1);
      } else {
        // The result is dropped on purpose here: rc must keep the error that stopped the writes,
        // for the log line after the loop.
        Vmdb_TxEnd(ctx, 0);
      }
    } else if (rc >= 0) {
      rc = Vmdb_SetInt(ctx, value.c_str(), mhz[i]);
    }
  }
  if (rc < 0) Log_Printf("GuiHost_UpdateMHz2 failed: ret = %s\n", Vmdb_ErrorText(rc));
}

void FileBrowseDone(IPCCall &call, bool dirs) {
  // The vector owns the pointer array handed on below, so that array is gone once this function
  // returns.
  std::vector<const char *> names = call.StringArray(1);
  TesselFileBrowseDone(call.Int(0) != 0, names.data(), static_cast<int32_t>(names.size()), dirs);
}

}  // namespace

bool TesselPathsReceived() { return gPathsReceived; }

// Subtracts the id from 2^31: id 1 gives "msg/status/#7fffffff", id 2 gives "#7ffffffe", and id -1
// wraps to "#80000001". Eight padded digits keep text order and number order alike. buf must have
// room for VMDB_PATH_BUF_SIZE bytes.
void TesselStatusMsgPath(int32_t id, char *buf) {
  // Larger ids get smaller indexes; the arithmetic wraps like the peer's.
  uint32_t index = 2147473648u - static_cast<uint32_t>(id);
  snprintf(buf, VMDB_PATH_BUF_SIZE, "msg/status/#%.8x", index);
}

void TesselPeerState_Reset() { gPathsReceived = false; }

// Application state.

void TesselOnGuiAppStateChangeStateCallback(IPCCall &call) {
  // Checks the variable number against the four slots (logged and ignored).
  AppState_SetValueFromPeer(call.Int(0), call.Int(1));
}

// A zero flag still registers the callback, with 0 in place of the suspended-to-disk value.
void TesselOnGuiSetResumedSession(IPCCall &call) {
  AppState_RegisterCallback(1, call.Int(0) != 0 ? TESSEL_APPSTATE_SUSPENDED_DISK : 0,
                            Tessel_ChangeStateCallback, nullptr);
}

void TesselOnGuiHostUpdateSessionState(IPCCall &) {
  Log_Warn("Update session state\n");
  // Starts from the known generation, so if the send leaves the variable unwritten, the stored
  // number does not change. The reload below happens whether or not the number moved.
  int32_t generation = TesselCfgGeneration();
  TesselSend(TESSEL_MSG_ORK_GET_CONFIG_GENERATION, &generation);
  TesselSetCfgGeneration(generation);
  TesselLoadConfig();
}

void TesselOnGuiHostChangeGeneration(IPCCall &call) {
  int32_t generation = call.Int(0);
  Log_Warn("GuiHost_ChangeGeneration: newgeneration = %d\n", generation);
  // An unchanged generation means the loaded configuration is current, so the reload is skipped.
  // When it does run, the stored number is still the old one until the load returns.
  if (generation != TesselCfgGeneration()) {
    Log_Warn("GuiHost_ChangeGeneration: Reloading config\n");
    TesselLoadConfig();
  }
  TesselSetCfgGeneration(generation);
}

// The flag follows the latest message: one with a null first path sets it back to false.
void TesselOnGuiUpdatePaths(IPCCall &call) {
  // Only whether a first path came matters: the paths themselves are not kept.
  gPathsReceived = call.Str(0) != nullptr;
}

void TesselOnGuiFarewell(IPCCall &) {
  // The farewell is noted on the thread that IPC names as the current caller, not on the one
  // TesselGetPeer returns.
  IPCThread *caller = IPC_CurrentCaller();
  if (caller != nullptr) IPC_NoteFarewell(caller);
}

// Removable devices.

void TesselOnGuiHostRegisterConfigurableDevice(IPCCall &call) {
  const char *key = call.Str(0);
  if (key == nullptr) {
    Log_Printf("GuiHost_RegisterConfigurableDevice: no key; ignored\n");
    return;
  }
  TesselOwnedCtx ctx;
  VmdbResult rc = ctx.Open();
  if (rc >= 0) rc = TesselFindRemDev(ctx, key);
  // Tests for VMDB_S_OK exactly, since "not found" is also a success code (VMDB_S_FALSE) and must
  // go on to create the entry. A real error skips the writes and is logged at the end.
  if (rc == VMDB_S_OK) {
    Log_Printf("RegisterConfigurableDevice(%s): Device already registered!\n", key);
    return;
  }
  char element[VMDB_PATH_BUF_SIZE], keyPath[VMDB_PATH_BUF_SIZE];
  // Picks a free index and returns the new element's path in element; the key is then stored
  // beneath it, where later lookups by key can find it.
  if (rc >= 0) rc = Vmdb_NewArrayIndex(ctx, "ork/remDev/#", element);
  if (rc >= 0) rc = VmdbPath_Join(element, "key", keyPath);
  if (rc >= 0) rc = Vmdb_Set(ctx, keyPath, key);
  if (rc < 0) {
    Log_Printf("GuiHost_RegisterConfigurableDevice(%s) FAIL: %s\n", key, Vmdb_ErrorText(rc));
  }
}

void TesselOnGuiHostConnect(IPCCall &call) {
  const char *key = call.Str(0);
  if (key == nullptr) {
    Log_Printf("GuiHost_Connect: no key; ignored\n");
    return;
  }
  TesselOwnedCtx ctx;
  VmdbResult rc = ctx.Open();
  if (rc >= 0) rc = TesselFindRemDev(ctx, key);
  // "Not found" would pass the rc >= 0 test below, so it is turned into a failure. The write that
  // follows uses a relative path and depends on TesselFindRemDev having moved the context to the
  // device.
  if (rc == VMDB_S_FALSE) {
    Log_Printf("GuiHost_Connect: device not found!\n");
    rc = VMDB_E_FAIL;
  }
  // A null state text means disconnected.
  if (rc >= 0) {
    rc = Vmdb_Set(ctx, "connectState/val", call.Str(1) != nullptr ? "connected" : "disconnected");
  }
  if (rc < 0) Log_Printf("GuiHost_Connect failed: ret = %s\n", Vmdb_ErrorText(rc));
}

// Guest tools.

void TesselOnGuiSetToolsRunningState(IPCCall &call) {
  int32_t state = call.Int(0);
  static const char *const kStates[] = {"notRunning", "running", "scriptExecuting"};
  TesselOwnedCtx ctx;
  VmdbResult rc = ctx.Open();
  if (rc >= 0) {
    rc = Vmdb_Set(ctx, "ork/guestTools/runningStatus",
                  state >= 0 && state <= 2 ? kStates[state] : "unknown");
  }
  // Running tools also count as up to date, so state 1 overwrites the versionStatus that
  // TesselOnGuiSetToolsVersionState writes. State 2, "scriptExecuting", leaves it alone.
  if (rc >= 0 && state == 1) rc = Vmdb_Set(ctx, "ork/guestTools/versionStatus", "ok");
  if (rc < 0) Log_Printf("Gui_SetToolsRunningState failed. ret = %s\n", Vmdb_ErrorText(rc));
}

void TesselOnGuiSetToolsStateChangesSupported(IPCCall &call) {
  SetOne("ork/caps/softExecStateChange", call.Int(0) != 0 ? "1" : "0",
         "Gui_SetToolsStateChangesSupported failed. ret = %s\n");
}

void TesselOnGuiSetToolsVersionState(IPCCall &call) {
  int32_t state = call.Int(0);
  static const char *const kStates[] = {"noTools", "oldTools", "ok"};
  // The running-state handler writes this node too, so the message that arrives last decides its
  // value.
  SetOne("ork/guestTools/versionStatus", state >= 0 && state <= 2 ? kStates[state] : "unknown",
         "Gui_SetToolsVersionState failed. ret = %s\n");
}

void TesselOnGuiHostToolInstallCallback(IPCCall &call) {
  SetOne("ork/guestTools/installState/val", call.Int(0) != 0 ? "initiated" : "none",
         "GuiHost_ToolInstallCallback failed. ret = %s\n");
}

// Status-bar messages, LEDs and processor speed.

void TesselOnGuiAddStatusMessageWithId(IPCCall &call) { StatusMessage(call.Str(0), call.Int(1)); }

// Here the id comes first and the text second, the reverse of the add message.
void TesselOnGuiReplaceStatusMessage2(IPCCall &call) { StatusMessage(call.Str(1), call.Int(0)); }

void TesselOnGuiRemoveStatusMessage2(IPCCall &call) {
  char path[VMDB_PATH_BUF_SIZE];
  TesselStatusMsgPath(call.Int(0), path);
  TesselOwnedCtx ctx;
  VmdbResult rc = ctx.Open();
  // Unsets the element itself and not its "text" leaf, so the whole message entry goes.
  if (rc >= 0) rc = Vmdb_Unset(ctx, path);
  if (rc < 0) Log_Printf("Gui_RemoveStatusMessage failed: ret = %s\n", Vmdb_ErrorText(rc));
}

void TesselOnGuiHostAddLED(IPCCall &call) {
  int32_t id = call.Int(0), type = call.Int(2);
  const char *key = call.Str(1);
  if (key == nullptr) {
    Log_Printf("GuiHost_AddLED: no key; ignored\n");
    return;
  }
  TesselOwnedCtx ctx;
  VmdbResult rc = ctx.Open();
  if (rc >= 0) rc = Vmdb_TxBegin(ctx);
  if (rc >= 0) rc = Vmdb_Set(ctx, LedPath(id, "key").c_str(), key);
  if (rc >= 0) rc = Vmdb_Set(ctx, LedPath(id, "type").c_str(), LedType(type));
  // Type 7 is "nic" in LedType. A key such as "ethernet0" is stored again as "Ethernet0",
  // replacing the first write inside the same transaction; other keys keep the peer's spelling.
  if (rc >= 0 && type == 7 && key[0] == 'e') {
    std::string upper = key;
    upper[0] = 'E';
    rc = Vmdb_Set(ctx, LedPath(id, "key").c_str(), upper.c_str());
  }
  if (rc >= 0) rc = Vmdb_TxEnd(ctx, 1);
  if (rc < 0) Log_Printf("GuiHost_AddLED failed. ret = %s\n", Vmdb_ErrorText(rc));
}

void TesselOnGuiHostUpdateLED(IPCCall &call) {
  static const char *const kStates[] = {"off", "on", "disconnected"};
  int32_t state = call.Int(1);
  // An unknown state is dropped without a log line and the LED keeps its last one; there is no
  // fallback name as there is for types.
  if (state < 0 || state > 2) return;
  SetOne(LedPath(call.Int(0), "state").c_str(), kStates[state],
         "GuiHost_UpdateLED failed. ret = %s\n");
}

void TesselOnGuiHostRemoveLED(IPCCall &call) {
  TesselOwnedCtx ctx;
  VmdbResult rc = ctx.Open();
  // The empty leaf makes this the path of the whole entry, so key, type and state go together.
  if (rc >= 0) rc = Vmdb_Unset(ctx, LedPath(call.Int(0), "").c_str());
  if (rc < 0) Log_Printf("GuiHost_RemoveLED failed. ret = %s\n", Vmdb_ErrorText(rc));
}

// A single speed is a list of one, so it lands on processor 0.
void TesselOnGuiHostUpdateMHz(IPCCall &call) { Mhz({call.Int(0)}); }

void TesselOnGuiHostUpdateMHz2(IPCCall &call) { Mhz(call.IntArray(0)); }

// Host devices and memory.

void TesselOnGuiFileBrowseDeviceDone(IPCCall &call) {
  if (call.Int(0) == 0) {
    Log_Warn("Gui_FileBrowseDeviceDone failed: %s\n", Vmdb_ErrorText(VMDB_E_FAIL));
    return;
  }
  const DevClass *cls = HostDevClass(call.Int(1));
  // 1 and 4 are the disk rows of HostDevClass; the two places must change together.
  bool disk = call.Int(1) == 1 || call.Int(1) == 4;
  std::vector<const char *> names = call.StringArray(2);
  TesselOwnedCtx ctx;
  VmdbResult rc = ctx.Open();
  if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, TesselHostPath());
  for (const char *name : names) {
    if (rc < 0) break;
    // The skip comes before the current path is moved, so the next name still starts from the
    // host's path.
    if (name == nullptr) {
      Log_Printf("Gui_FileBrowseDeviceDone: a device without a name; skipped\n");
      continue;
    }
    char element[VMDB_PATH_BUF_SIZE];
    rc = Vmdb_NewArrayIndex(ctx, "dev/#", element);
    if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, element);
    // On a Windows host a disk's path gets the device prefix: "PhysicalDrive0" becomes
    // "\\.\PhysicalDrive0". The "name" node keeps the bare name, and cdroms and other classes get
    // no prefix.
    std::string devPath = disk && TesselHostPlatform() == TESSEL_HOST_WINDOWS
                              ? std::string("\\\\.\\") + name
                              : std::string(name);
    if (rc >= 0) rc = Vmdb_Set(ctx, "name", name);
    // A number without a class still gets its device entry, with name and path but no class node.
    if (rc >= 0 && cls != nullptr) rc = Vmdb_Set(ctx, "class", cls->cls);
    if (rc >= 0 && cls != nullptr && cls->subclassNode != nullptr) {
      rc = Vmdb_Set(ctx, cls->subclassNode, cls->subclass);
    }
    if (rc >= 0) rc = Vmdb_Set(ctx, "path", devPath.c_str());
    // Climbs the two levels of "dev/#<index>" back to the host's path; otherwise the next device
    // would be created beneath this one.
    if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, "../..");
  }
  if (rc < 0) Log_Warn("Gui_FileBrowseDeviceDone failed: %s\n", Vmdb_ErrorText(rc));
}

void TesselOnGuiGetMemoryInfoDone(IPCCall &call) { MemoryInfo(call.Int(0)); }
void TesselOnGuiHostSetMemoryInfo(IPCCall &call) { MemoryInfo(call.Int(0)); }

// Completions of the utility commands.

void TesselOnGuiHostFileBrowseDirDone(IPCCall &call) { FileBrowseDone(call, true); }
void TesselOnGuiHostFileBrowseFileDone(IPCCall &call) { FileBrowseDone(call, false); }

void TesselOnGuiSetFreeSpace(IPCCall &call) {
  // The casts read the signed arguments as unsigned, so an amount of 2^31 or more, which arrives
  // negative, regains its value: -2147483648 becomes 2147483648.
  TesselFreeSpaceDone(static_cast<uint32_t>(call.Int(1)), static_cast<uint32_t>(call.Int(2)));
}

void TesselOnGuiGetDiskInfoDone(IPCCall &call) {
  // Passes a fixed "ide" and 0 where TesselOnGuiGetDiskInfoDone2 takes arguments 5 and 9 from the
  // message.
  TesselDiskInfoDone(call.Int(1) != 0, static_cast<uint32_t>(call.Int(2)), call.Int(3), "ide", 0);
}

void TesselOnGuiGetDiskInfoDone2(IPCCall &call) {
  TesselDiskInfoDone(call.Int(1) != 0, static_cast<uint32_t>(call.Int(2)), call.Int(3), call.Str(5),
                     static_cast<uint32_t>(call.Int(9)));
}

void TesselOnGuiHostGetDiskInfoDone(IPCCall &call) {
  TesselDiskInfoDone(call.Int(1) != 0, static_cast<uint32_t>(call.Int(2)), call.Int(3), "", 0);
}

// This handler and the similar ones below pass on success or failure alone, without saying which
// command ended; TesselCmdCompleted has to know that from its own state.
void TesselOnGuiCreateDirDone(IPCCall &call) { TesselCmdCompleted(call.Int(0) != 0); }
void TesselOnGuiFloppyImageCreateDone(IPCCall &call) { TesselCmdCompleted(call.Int(0) != 0); }
void TesselOnGuiHostFloppyImageCreateDone(IPCCall &call) { TesselCmdCompleted(call.Int(0) != 0); }
void TesselOnGuiDiskCOWCreateDone(IPCCall &call) { TesselCmdCompleted(call.Int(0) != 0); }
void TesselOnGuiHostDiskCOWCreateDone(IPCCall &call) { TesselCmdCompleted(call.Int(0) != 0); }
void TesselOnGuiDiskPlainCreateDone(IPCCall &call) { TesselCmdCompleted(call.Int(0) != 0); }
void TesselOnGuiHostDiskPlainCreateDone(IPCCall &call) { TesselCmdCompleted(call.Int(0) != 0); }
void TesselOnGuiHostDiskDefragDone(IPCCall &call) { TesselCmdCompleted(call.Int(0) != 0); }

void TesselOnGuiGetDiskVersionDone(IPCCall &) {}
