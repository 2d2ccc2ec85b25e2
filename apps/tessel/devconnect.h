// Device connection: the watches that serve the connection-state requests
// of the virtual machine's removable and USB devices. Registered by the
// command framework's table.
#pragma once

#include "vmdb/vmdb.h"

// ork/remDev/#/connectState/new and ork/usbDev/#/connectState/new.
void TesselCbVmOrkRemDevConnectState(VmdbStatement *changes);
void TesselCbVmOrkUsbDevConnectState(VmdbStatement *changes);
