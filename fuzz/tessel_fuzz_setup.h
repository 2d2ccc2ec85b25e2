// The bridge in process for the fuzz targets: VM mode, its log silenced,
// its database published on a socketpair, its message callbacks installed;
// a context at the VM element to read and write with. The pipe's other end
// stays silent unless the target takes it (consoleFd) to play the console.
#pragma once

#include <string>
#include <sys/socket.h>

#include "runtime/log.h"
#include "runtime/panic.h"
#include "runtime/poll.h"
#include "tessel/db.h"
#include "tessel/entry.h"

inline void TesselFuzzQuiet(const char *, void *) {}

inline bool TesselFuzzBridge(VmdbCtx **ctx, int *consoleFd = nullptr) {
  Log_SetCaptureSink(TesselFuzzQuiet, nullptr);
  // A fatal check ends the run with its text, which the fuzzer records as a
  // crash; a posted report would wait for a console nobody plays here.
  Panic_SetPostReport(false);
  Poll_Setup(0);
  TesselInitIpc();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
  if (consoleFd != nullptr) *consoleFd = sv[1];
  std::string args = "vm=0123456789abcdef;hostUUID=fuzz;vmdbPipeHandle=" + std::to_string(sv[0]);
  if (!TesselInitVmdb(args.c_str(), nullptr)) return false;
  TesselMsg();
  return TesselNewCtx(nullptr, nullptr, ctx) >= 0;
}
