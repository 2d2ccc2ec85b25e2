/*
 * Carries the console's requests to connect or disconnect removable and USB devices to the peer,
 * and mirrors the peer's USB device list into the database under ork/usbDev. The two watch
 * callbacks only queue requests; the serve functions then compare the state a request wants with
 * the stored one, send a message when they differ, and end the request with its result. For USB,
 * the new state is not written from the request: after the peer accepts, the list is loaded again
 * and rewritten in one transaction. The remaining functions look removable devices up by key, for
 * a bulk edit and for other modules.
 */
#include "tessel/devconnect.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "runtime/log.h"
#include "runtime/msg.h"
#include "tessel/busy.h"
#include "tessel/db.h"
#include "tessel/ipcnames.h"
#include "tessel/ipcsend.h"
#include "tessel/owned.h"
#include "vmdb/vmdbpath.h"

namespace {

constexpr int kMsgUsbEnumerateDevices = TesselMsgNumber("Usb_EnumerateDevices");
constexpr int kMsgUsbConnectDevice = TesselMsgNumber("Usb_ConnectDevice");
constexpr int kMsgDeviceConnect = TesselMsgNumber("Device_Connect");

constexpr size_t kStateSize = 64;
constexpr size_t kKeySize = 256;

// Usb_ConnectDevice's results with a text of their own.
constexpr int32_t kUsbNoPassthru = 2;
constexpr int32_t kUsbDeviceBusy = 9;
// Hint answers that let the connection go ahead: OK, and hidden by the
// user's settings.
constexpr int kHintOk = 0;
constexpr int kHintCancel = 1;

constexpr const char *kCompany = "Pellor, Inc.";

// The buffer is emptied before the read, so that callers can pass it to strcmp even when the read
// stored nothing.
VmdbResult GetText(VmdbCtx *ctx, const char *path, char *buf, size_t size) {
  buf[0] = '\0';
  return Vmdb_Get(ctx, path, buf, size);
}

// Serves one request below a removable device's connectState/req. Paths are relative to the
// request element, so "../../val" is the device's current state, "val" the wanted one and
// "../../../key" the device's key. The stored state is not changed here.
void ServeRemDev(VmdbStatement *one) {
  char reqPath[VMDB_PATH_BUF_SIZE];
  TesselOwnedCtx ctx = TesselBeginRequest(one, reqPath);
  if (ctx == nullptr) return;
  char current[kStateSize], wanted[kStateSize], key[kStateSize];
  VmdbResult rc = GetText(ctx, "../../val", current, sizeof current);
  if (rc >= 0) rc = GetText(ctx, "val", wanted, sizeof wanted);
  // When the device is already in the wanted state nothing is sent, and the request still ends as
  // done. The same happens for a wanted state that is neither "connected" nor "disconnected".
  if (rc >= 0 && strcmp(current, wanted) != 0) {
    rc = GetText(ctx, "../../../key", key, sizeof key);
    if (rc >= 0 && strcmp(wanted, "disconnected") == 0) TesselSend(kMsgDeviceConnect, key, 0);
    if (rc >= 0 && strcmp(wanted, "connected") == 0) TesselSend(kMsgDeviceConnect, key, 1);
  }
  if (rc < 0) {
    Log_Printf("TesselCbVmOrkRemDevConnectState Failed: %s\n", Vmdb_ErrorText(rc));
  }
  // Once TesselBeginRequest has given a context, every way through the function must come here,
  // failures included, since this is what ends the request.
  TesselEndBusyOp(reqPath, rc, rc >= 0);
}

// Tells the user why the peer refused a USB connection.
void PostUsbRefusal(int32_t result, const char *name) {
  if (result == kUsbNoPassthru) {
    Msg_PostF(MSG_ERROR,
              "@&!*@*@(msg.usb.nopassthru)It is unsafe to connect \"%s\" to this virtual machine. "
              "In general, USB mice and keyboards appear as PS/2 devices and should not be "
              "connected as USB peripherals. Please consult the documentation for more "
              "information.\n",
              name);
  } else if (result == kUsbDeviceBusy) {
    Msg_PostF(MSG_ERROR,
              "@&!*@*@(msg.usb.generic.devicebusy)The host is currently using the device \"%s\". "
              "Close applications which might be accessing the device, then try connecting it "
              "again.\n",
              name);
  } else {
    Msg_PostF(MSG_ERROR,
              "@&!*@*@(msg.usb.cantConnect)Unable to connect USB device \"%s\" to the virtual "
              "machine (error code %d). Please contact %s technical support for assistance.\n",
              name, result, kCompany);
  }
}

// The device id an element of ork/usbDev/# is named by: its index in
// lower-case hexadecimal (reqPath is one of its connect requests).
VmdbResult IdOfElement(const char *reqPath, int64_t *id) {
  char element[VMDB_PATH_BUF_SIZE];
  char leaf[VMDB_PATH_BUF_SIZE];
  VmdbResult ret = VmdbPath_Join(reqPath, "../../..", element);
  if (ret >= 0) ret = VmdbPath_Leaf(element, leaf);
  if (ret < 0) return ret;
  // A leaf without the leading '#' becomes the empty string, which the length check below turns
  // into an invalid argument.
  const char *hex = leaf[0] == '#' ? leaf + 1 : "";
  size_t n = strlen(hex);
  // Sixteen hex digits fill 64 bits exactly, so the conversion cannot overflow. The strspn check
  // also keeps out what strtoull would accept by itself: leading spaces, a sign, a "0x" prefix,
  // upper-case digits. For example "#1a" gives 26, the reverse of the name WriteListed forms.
  if (n == 0 || n > 16 || strspn(hex, "0123456789abcdef") != n) return VMDB_E_INVALID_ARG;
  *id = static_cast<int64_t>(strtoull(hex, nullptr, 16));
  return VMDB_S_OK;
}

// Serves one connect request of a USB device. It runs in stages chained by rc and act: read both
// states, decide whether there is anything to do, collect id, name and port, ask the user, then
// send. A failed stage skips the later ones but still reaches the end of the request.
void ServeUsb(VmdbStatement *one) {
  char reqPath[VMDB_PATH_BUF_SIZE];
  TesselOwnedCtx ctx = TesselBeginRequest(one, reqPath);
  if (ctx == nullptr) return;
  VmdbResult rc =
      TesselPeerOffers(TesselPeerFeature::UsbDevices) ? VMDB_S_OK : VMDB_E_NOT_IMPLEMENTED;
  // Both start empty because the comparisons below run even when the reads were skipped.
  char current[kStateSize] = "", wanted[kStateSize] = "";
  if (rc >= 0) rc = GetText(ctx, "../../val", current, sizeof current);
  if (rc >= 0) rc = GetText(ctx, "val", wanted, sizeof wanted);
  bool connected = strcmp(wanted, "connected") == 0;
  bool move = false;
  // Two equal "connected" states can still differ in port. Stored port 1 and wanted port 2 make a
  // move, which is sent as a plain connect to port 2 with no disconnect before it. A changed port
  // below 1 fails the request.
  if (rc >= 0 && strcmp(current, wanted) == 0 && connected) {
    int32_t currentPort = 0, wantedPort = 0;
    rc = Vmdb_GetInt(ctx, "../../val/connected/port", &currentPort);
    if (rc >= 0) rc = Vmdb_GetInt(ctx, "val/connected/port", &wantedPort);
    if (rc >= 0 && currentPort != wantedPort) {
      if (wantedPort < 1) rc = VMDB_E_INVALID_ARG;
      move = true;
    }
  }
  bool act = rc >= 0 && (strcmp(current, wanted) != 0 || move);

  int64_t id = 0;
  char *rawName = nullptr;
  int32_t port = 0;
  if (act) {
    rc = Vmdb_GetInt64(ctx, "../../../id", &id);
    // A device the list does not hold yet has no id node: its element's
    // index names it.
    if (rc >= 0 && Vmdb_TestExists(ctx, "../../../id") != VMDB_S_OK) {
      rc = IdOfElement(reqPath, &id);
    }
    if (rc >= 0) rc = Vmdb_GetAlloc(ctx, nullptr, "../../../name", &rawName);
    if (connected && rc >= 0) rc = Vmdb_GetInt(ctx, "val/connected/port", &port);
  }
  TesselOwnedText name(rawName);
  const char *shownName = name != nullptr ? name.get() : "";
  // The port stays 0 unless the wanted state is "connected", so a disconnect request arrives here
  // with 0 and skips the hint.
  bool connect = port != 0;
  if (act && rc >= 0 && connect) {
    int answer = Msg_HintF(true, MSG_HINT_OK_CANCEL,
                           "@&!*@*@(msg.usb.generic.stopDevice)A USB device is about to be "
                           "unplugged from the host and connected to this virtual machine. It "
                           "will first be stopped to enable safe removal. With some devices, the "
                           "host may display the message \"The device can now safely be "
                           "removed\".\n");
    // Only OK and a hint the settings hide go ahead: Cancel ends the request
    // as done, a hint that could not be asked as failed.
    if (answer != kHintOk && answer != MSG_HINT_NOT_SHOWN) {
      act = false;
      if (answer != kHintCancel) rc = VMDB_E_FAIL;
    }
  }
  if (act && rc >= 0) {
    // Starts as a failure, so that a send which brings no answer back is treated as a refusal and
    // not as success.
    int32_t result = VMDB_E_FAIL;
    TesselSend(kMsgUsbConnectDevice, connect ? 1 : 0, id, port, &result);
    if (result == 0) {
      TesselLoadUsbDevices();
    } else {
      // A refusal is told to the user but leaves rc alone, so the request itself still ends as
      // done.
      PostUsbRefusal(result, shownName);
    }
  }
  if (rc < 0) {
    Log_Printf("TesselCbVmOrkUsbDevConnectState Failed: %s\n", Vmdb_ErrorText(rc));
  }
  TesselEndBusyOp(reqPath, rc, rc >= 0);
}

// The peer's USB list, its arrays owned here; the three counts may differ,
// so only the devices all three arrays hold are listed.
struct UsbList {
  int64_t *ids = nullptr;
  char **names = nullptr;
  int32_t *ports = nullptr;
  int32_t idCount = 0, nameCount = 0, portCount = 0;
  ~UsbList() {
    // Goes by nameCount and not by size(): names beyond the shortest array are not listed but must
    // be freed too, and before the array that holds them.
    for (int32_t i = 0; names != nullptr && i < nameCount; i++) free(names[i]);
    free(ids);
    free(names);
    free(ports);
  }
  size_t size() const {
    // Counts of 3, 3 and 2 list two devices; a zero or negative count lists none.
    int32_t n = std::min({idCount, nameCount, portCount});
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  bool Has(int64_t id) const {
    for (size_t i = 0; i < size(); i++) {
      if (ids[i] == id) return true;
    }
    return false;
  }
};

// Pass 1: elements of devices the peer no longer lists go, or only lose
// present while requests of theirs exist.
VmdbResult DropVanished(VmdbCtx *ctx, const UsbList &list, bool *changed) {
  char element[VMDB_PATH_BUF_SIZE] = "ork/usbDev/#";
  VmdbResult ret;
  // The element serves as both cursor and result: each call continues from the path the last one
  // stored. VMDB_S_OK means another child was found, a negative value an error, and any other
  // value the end of the walk.
  while ((ret = Vmdb_ChildNext(ctx, element, element)) == VMDB_S_OK) {
    int64_t id = 0;
    std::string el = element;
    ret = Vmdb_GetInt64(ctx, (el + "id").c_str(), &id);
    if (ret < 0) return ret;
    if (list.Has(id)) continue;
    *changed = true;
    char req[VMDB_PATH_BUF_SIZE];
    std::string reqs = el + "connectState/req/#";
    // One child is enough to know that requests exist. They lie below the element, so unsetting it
    // would take them away while they may still be served.
    if (Vmdb_ChildNext(ctx, reqs.c_str(), req) == VMDB_S_OK) {
      ret = Vmdb_SetBool(ctx, (el + "present").c_str(), 0);
    } else {
      ret = Vmdb_Unset(ctx, element);
    }
    if (ret < 0) return ret;
  }
  return ret < 0 ? ret : VMDB_S_OK;
}

// Pass 2: each listed device in its element, named by its id in lower-case
// hexadecimal.
VmdbResult WriteListed(VmdbCtx *ctx, const UsbList &list, bool *changed) {
  for (size_t i = 0; i < list.size(); i++) {
    char el[VMDB_PATH_BUF_SIZE];
    // The cast makes the name the id's plain 64-bit pattern: 26 becomes "ork/usbDev/#1a/", and -1
    // becomes sixteen f digits.
    snprintf(el, sizeof el, "ork/usbDev/#%" PRIx64 "/", static_cast<uint64_t>(list.ids[i]));
    std::string e = el;
    int64_t id = 0;
    uint8_t present = 0;
    int32_t port = 0;
    char state[kStateSize];
    VmdbResult rc = Vmdb_GetInt64(ctx, (e + "id").c_str(), &id);
    if (rc >= 0) rc = Vmdb_GetBool(ctx, (e + "present").c_str(), &present);
    if (rc >= 0) rc = GetText(ctx, (e + "connectState/val").c_str(), state, sizeof state);
    if (rc >= 0 && strcmp(state, "connected") == 0) {
      rc = Vmdb_GetInt(ctx, (e + "connectState/val/connected/port").c_str(), &port);
    }
    if (rc < 0) return rc;
    int32_t listedPort = list.ports[i];
    // Since port stays 0 for a device not stored as connected, and a listed port of 0 means
    // disconnected, comparing the ports covers the state as well. Stored as connected on port 2
    // but listed with 0, the device is written again; unchanged devices cause no write.
    if (id == list.ids[i] && port == listedPort && present != 0) continue;
    *changed = true;
    const char *name = list.names[i] != nullptr ? list.names[i] : "";
    rc = Vmdb_SetInt64(ctx, (e + "id").c_str(), list.ids[i]);
    if (rc >= 0) rc = Vmdb_SetBool(ctx, (e + "present").c_str(), 1);
    if (rc >= 0) rc = Vmdb_Set(ctx, (e + "name").c_str(), name);
    if (rc >= 0) {
      rc = Vmdb_Set(ctx, (e + "connectState/val").c_str(),
                    listedPort != 0 ? "connected" : "disconnected");
    }
    // The port lies below the "connected" value, so that value is set first, and a disconnected
    // device gets no port.
    if (rc >= 0 && listedPort != 0) {
      rc = Vmdb_SetInt(ctx, (e + "connectState/val/connected/port").c_str(), listedPort);
    }
    if (rc < 0) return rc;
  }
  return VMDB_S_OK;
}

// Looks the removable device with this key up among ork/remDev/#: 1 when
// it is connected, 0 when not, negative on a database error; *known tells
// whether an element holds the key.
int RemDevState(const char *key, bool *known) {
  *known = false;
  // Uses a context of its own, because a caller's may sit on another path; in VM mode this one
  // starts at the VM path, which "ork/remDev/#" is relative to.
  TesselOwnedCtx ctx;
  VmdbResult ret = ctx.Open();
  if (ret < 0) return ret;
  char element[VMDB_PATH_BUF_SIZE] = "ork/remDev/#";
  while ((ret = Vmdb_ChildNext(ctx, element, element)) == VMDB_S_OK) {
    std::string el = element;
    char *found = nullptr;
    ret = Vmdb_GetAlloc(ctx, nullptr, (el + "key").c_str(), &found);
    TesselOwnedText elementKey(found);
    if (ret < 0) return ret;
    // Keys are compared exactly, case included, and the first element that matches decides the
    // answer.
    if (elementKey == nullptr || strcmp(elementKey.get(), key) != 0) continue;
    *known = true;
    ret = Vmdb_TestEqual(ctx, (el + "connectState/val").c_str(), "connected");
    return ret < 0 ? ret : (ret == VMDB_S_OK ? 1 : 0);
  }
  return ret < 0 ? ret : 0;
}

}  // namespace

void TesselCbVmOrkRemDevConnectState(VmdbStatement *changes) {
  TesselBusyQueueRequests(changes, ServeRemDev);
}

void TesselCbVmOrkUsbDevConnectState(VmdbStatement *changes) {
  TesselBusyQueueRequests(changes, ServeUsb);
}

// Brings ork/usbDev in line with the peer's list. Without the peer's USB feature, rc starts
// negative and every step is skipped. If the list stays empty, every element is dropped or marked
// as not present.
VmdbResult TesselLoadUsbDevices() {
  VmdbResult rc =
      TesselPeerOffers(TesselPeerFeature::UsbDevices) ? VMDB_S_OK : VMDB_E_NOT_IMPLEMENTED;
  TesselOwnedCtx ctx;
  if (rc >= 0) rc = ctx.Open();
  if (rc >= 0) rc = Vmdb_TxBegin(ctx);
  UsbList list;
  if (rc >= 0) {
    TesselSend(kMsgUsbEnumerateDevices, &list.ids, &list.idCount, &list.names, &list.nameCount,
               &list.ports, &list.portCount);
  }
  bool changed = false;
  if (rc >= 0) rc = DropVanished(ctx, list, &changed);
  if (rc >= 0) rc = WriteListed(ctx, list, &changed);
  if (rc >= 0 && changed) {
    Log_Warn("TesselLoadUsbDevices: New set of %d USB devices\n", static_cast<int>(list.size()));
  }
  // Reached only when both passes succeeded, so that readers do not get a half-updated list.
  if (rc >= 0) rc = Vmdb_TxEnd(ctx, 1);
  if (rc < 0) Log_Printf("TesselLoadUsbDevices failed: ret = %s\n", Vmdb_ErrorText(rc));
  return rc;
}

// Applies the device list in a request's parameters to the devices it names. With disconnectAll
// each one is to be disconnected, whatever its own "connected" flag says; devices that the list
// leaves out are not touched.
VmdbResult TesselEditRemDevices(const char *reqPath, bool disconnectAll) {
  TesselOwnedCtx ctx;
  VmdbResult rc = ctx.Open();
  if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, reqPath);
  if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, "param");
  char element[VMDB_PATH_BUF_SIZE] = "remDev/#";
  while (rc >= 0) {
    // Kept apart from rc, so that the value marking the end of the children is not returned as the
    // function's result.
    VmdbResult next = Vmdb_ChildNext(ctx, element, element);
    if (next != VMDB_S_OK) {
      if (next < 0) rc = next;
      break;
    }
    char abs[VMDB_PATH_BUF_SIZE];
    char key[kKeySize];
    uint8_t connected = 0;
    rc = Vmdb_ResolvePath(ctx, element, abs);
    if (rc >= 0) rc = GetText(ctx, (std::string(abs) + "key").c_str(), key, sizeof key);
    if (rc >= 0) rc = Vmdb_GetBool(ctx, (std::string(abs) + "connected").c_str(), &connected);
    bool wanted = !disconnectAll && connected != 0;
    bool known = false;
    int state = rc >= 0 ? RemDevState(key, &known) : VMDB_S_OK;
    // A lookup error moves into rc, which skips the send and ends the loop; devices handled
    // earlier keep what was sent for them.
    if (state < 0) rc = state;
    // The key is the console's: only a device the peer registered is
    // connected or disconnected for it.
    if (rc >= 0 && !known) {
      Log_Printf("TesselEditRemDevices: no removable device \"%s\"; not changed\n", key);
    } else if (rc >= 0 && (state == 1) != wanted) {
      // Sent only on a difference: a device wanted connected with state 0 gets a 1, while one
      // already connected gets no message.
      TesselSend(kMsgDeviceConnect, key, wanted ? 1 : 0);
    }
  }
  if (rc < 0) Log_Printf("TesselEditRemDevices failed: %s\n", Vmdb_ErrorText(rc));
  return rc;
}

// Turns RemDevState's answer round: 0 means connected, 1 means not connected or unknown, and a
// negative value is a database error. Callers must not read it as a boolean.
int TesselRemDevIsConnected(const char *key) {
  bool known = false;
  int connected = RemDevState(key, &known);
  return connected < 0 ? connected : (known && connected == 1 ? 0 : 1);
}

// Finds a removable device by key, ignoring case, and on success (0) leaves ctx with the device's
// element as its current path. When no key matches it returns 1 with ctx on the VM path; errors
// are negative. Either way the caller's former current path is gone.
int TesselFindRemDev(VmdbCtx *ctx, const char *key) {
  VmdbResult rc = Vmdb_SetCurrentPath(ctx, TesselVmPath());
  char child[VMDB_PATH_BUF_SIZE] = "ork/remDev/#";
  char path[VMDB_PATH_BUF_SIZE];
  while (rc >= 0 && (rc = Vmdb_ChildNext(ctx, child, child)) == VMDB_S_OK) {
    std::string keyPath = std::string(child) + "key";
    // A key of any length: the peer chooses them.
    char *value = nullptr;
    rc = Vmdb_GetAlloc(ctx, nullptr, keyPath.c_str(), &value);
    bool same = rc >= 0 && strcasecmp(value != nullptr ? value : "", key) == 0;
    free(value);
    if (same) {
      // The child path is relative to the VM path, so it is made absolute before it becomes the
      // current path.
      rc = Vmdb_ResolvePath(ctx, child, path);
      if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, path);
      return rc < 0 ? rc : 0;
    }
  }
  return rc < 0 ? rc : 1;
}
