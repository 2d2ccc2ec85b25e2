// Device connection: the watches that serve the connection-state requests
// of the virtual machine's removable and USB devices, the list of the
// host's USB devices under ork/usbDev/, and the removable devices a
// configuration request connects or disconnects around its change, and the
// lookup of a removable device by its key. Registered by the watch table and
// called by the configuration state and the handlers of the peer's device
// reports; it trusts no id, name or count the peer sends.
#pragma once

#include "vmdb/vmdb.h"

// ork/remDev/#/connectState/new and ork/usbDev/#/connectState/new.
void TesselCbVmOrkRemDevConnectState(VmdbStatement *changes);
void TesselCbVmOrkUsbDevConnectState(VmdbStatement *changes);
// Rebuilds ork/usbDev/# from the peer's list.
VmdbResult TesselLoadUsbDevices();
// Sends Device_Connect for each device a configuration request (reqPath,
// absolute) lists whose recorded state differs from the wanted one: the
// listed state, or disconnected for all when disconnectAll is set.
VmdbResult TesselEditRemDevices(const char *reqPath, bool disconnectAll);
// 0 when the ork/remDev/# element with this key is connected, 1 when it is
// not or no element has the key, negative on a database error.
int TesselRemDevIsConnected(const char *key);
// 0 with ctx on the removable device whose key equals key ignoring case;
// 1 when there is none; a negative VmdbResult on a database error.
int TesselFindRemDev(VmdbCtx *ctx, const char *key);
