/*
 * Binds database paths to the functions that serve them: a constant table pairs the two, and
 * Tessel_RegisterCallbacks walks it in order. Watch paths are relative, so the walk moves the
 * context's current path between the virtual machine's element and the host's as the rows require,
 * and ends on the virtual machine's. The users poll is the one row without a path. The first
 * failure stops the walk and goes to Panic_Exit.
 */
#include "tessel/watchtable.h"

#include <cstdint>

#include "runtime/panic.h"
#include "runtime/poll.h"
#include "tessel/cfgstate.h"
#include "tessel/cmd.h"
#include "tessel/db.h"
#include "tessel/devconnect.h"
#include "tessel/diskcmds.h"
#include "tessel/filecmds.h"
#include "tessel/power.h"
#include "tessel/watches.h"

namespace {

// Watch flags: changes kept and held while a busy operation holds the main
// context; the same and below the path too; changes kept, never held.
constexpr int kHeld = VMDB_CB_KEEP_CHANGES | VMDB_CB_NOT_WHILE_HOLDING;
// Unlike the other two sets, this one leaves out VMDB_CB_KEEP_CHANGES; its one user,
// TesselCbVmOrkPriority, ignores the statement it is given.
constexpr int kHeldBelow = VMDB_CB_BELOW | VMDB_CB_NOT_WHILE_HOLDING;
constexpr int kNeverHeld = VMDB_CB_KEEP_CHANGES;
constexpr int32_t kUsersPollUs = 10000000;

// One row of the registration table.
enum class TesselRegKind { Watch, Command, Timer };
// The values index element[] in Tessel_RegisterCallbacks (Vm 0, Host 1), so both must keep the
// same order.
enum class TesselRegWhere { Vm, Host };
// Only the function pointer that matches kind is set, the other two are null; building rows
// through the three helpers below keeps that true.
struct TesselRegRow {
  TesselRegWhere where;
  TesselRegKind kind;
  const char *path;  // relative to the element; none for the timer
  int flags;         // watches
  void (*watch)(VmdbStatement *changes);
  TesselCmdHandler command;
  void (*timer)(void *clientData);
};

using W = TesselRegWhere;
using K = TesselRegKind;

constexpr TesselRegRow Watch(W where, const char *path, int flags, void (*fn)(VmdbStatement *)) {
  return {where, K::Watch, path, flags, fn, nullptr, nullptr};
}
constexpr TesselRegRow Command(W where, const char *path, TesselCmdHandler fn) {
  return {where, K::Command, path, kHeld, nullptr, fn, nullptr};
}
// Vm is only a filler here: the walk tests the kind first, so a timer row never moves the current
// path.
constexpr TesselRegRow Timer(void (*fn)(void *)) {
  return {W::Vm, K::Timer, nullptr, 0, nullptr, nullptr, fn};
}

// The bridge's watches and commands, in registration order.
constexpr TesselRegRow kTable[] = {
    Watch(W::Vm, "ork/execState/new", kHeld, TesselCbVmOrkExecState),
    Watch(W::Vm, "ork/guestTools/installState/new", kHeld, TesselCbVmOrkGuestToolsInstallState),
    Watch(W::Vm, "ork/cfgState/new", kHeld, TesselCbVmOrkCfgState),
    Watch(W::Vm, "ork/remDev/#/connectState/new", kHeld, TesselCbVmOrkRemDevConnectState),
    Watch(W::Vm, "ork/usbDev/#/connectState/new", kHeld, TesselCbVmOrkUsbDevConnectState),
    Watch(W::Vm, "ork/cfgState/val/priority", kHeldBelow, TesselCbVmOrkPriority),
    Watch(W::Vm, "ork/cfgState/val/opt/disableAcceleration", kHeld, TesselCbVmOrkDisableAccel),
    Command(W::Vm, "cmd/##/op/powerOn", TesselCmdPower),
    Command(W::Vm, "cmd/##/op/powerOff", TesselCmdPower),
    Command(W::Vm, "cmd/##/op/reset", TesselCmdPower),
    Command(W::Vm, "cmd/##/op/suspend", TesselCmdPower),
    Command(W::Vm, "cmd/##/op/resume", TesselCmdPower),
    Command(W::Vm, "cmd/##/op/setCfgState", TesselCmdSetCfgState),
    Watch(W::Vm, "ork/execState/req/#/status", kNeverHeld, TesselCbReqStatus),
    Watch(W::Vm, "ork/cfgState/req/#/status", kNeverHeld, TesselCbReqStatus),
    Command(W::Host, "util/disk/cmd/##/op/getDiskInfo", TesselCmdGetDiskInfo),
    Command(W::Host, "util/disk/cmd/##/op/createDisk", TesselCmdCreateDisk),
    Command(W::Host, "util/disk/cmd/##/op/getDiskPartitions", TesselCmdGetDiskPartitions),
    Command(W::Host, "util/disk/cmd/##/op/defragmentDisk", TesselCmdDefragmentDisk),
    Command(W::Host, "util/disk/cmd/##/op/reparentDisk", TesselCmdNotImplemented),
    Command(W::Host, "util/vm/cmd/##/op/createVMCfg", TesselCmdNotImplemented),
    Command(W::Host, "util/floppy/cmd/##/op/createFloppy", TesselCmdCreateFloppy),
    Command(W::Host, "util/cdrom/cmd/##/op/getRawSupport", TesselCmdNotImplemented),
    Command(W::Host, "util/tip/cmd/##/op/getNextTip", TesselCmdNotImplemented),
    Command(W::Host, "util/memory/cmd/##/op/getVmMaxMb", TesselCmdGetVmMaxMb),
    Command(W::Host, "util/file/cmd/##/op/ls", TesselCmdLs),
    Command(W::Host, "util/file/cmd/##/op/mkdir", TesselCmdMkdir),
    Command(W::Host, "cmd/##/op/setHostSettings", TesselCmdSetHostSettings),
    Watch(W::Host, "settingsState/new", kHeld, TesselCbVmOrkCfgState),
    Timer(TesselPollConnectedUsers),
};

}  // namespace

VmdbResult Tessel_RegisterCallbacks(VmdbCtx *ctx) {
  const char *element[] = {TesselVmPath(), TesselHostPath()};
  VmdbResult rc = Vmdb_SetCurrentPath(ctx, TesselVmPath());
  // Mirrors the path set just above; if the two disagreed, the first rows would be registered
  // under the wrong element.
  W at = W::Vm;
  for (const TesselRegRow &r : kTable) {
    // A break inside the switch leaves only the switch, so a failed registration ends the walk
    // here, before the next row.
    if (rc < 0) break;
    // The table groups its rows by element, so the path changes once, at getDiskInfo.
    if (r.kind != K::Timer && r.where != at) {
      at = r.where;
      rc = Vmdb_SetCurrentPath(ctx, element[static_cast<int>(at)]);
      if (rc < 0) break;
    }
    switch (r.kind) {
      case K::Watch:
        // The cast drops the function's type; the typed watch field is what lets the compiler
        // check the signature.
        rc = Vmdb_RegisterCallback(ctx, r.path, r.flags, reinterpret_cast<void *>(r.watch));
        break;
      case K::Command:
        rc = TesselCmd_Register(r.path, r.command);
        break;
      case K::Timer:
        Poll_AddCallback(PollClassSetOf(0), POLL_FLAG_PERIODIC, r.timer, nullptr, POLL_REALTIME,
                         kUsersPollUs, nullptr);
        break;
    }
  }
  // The last watch row leaves the path on the host's element, so it is set back for the caller.
  if (rc >= 0) rc = Vmdb_SetCurrentPath(ctx, TesselVmPath());
  if (rc < 0) Panic_Exit("Tessel_RegisterCallbacks failed: ret = %s\n", Vmdb_ErrorText(rc));
  return rc;
}
