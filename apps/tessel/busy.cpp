#include "tessel/busy.h"

#include <cstdint>
#include <cstring>

#include "ipc/orkfer.h"
#include "runtime/hostinfo.h"
#include "tessel/db.h"
#include "tessel/leastform.h"
#include "tessel/state.h"

namespace {
TesselBusyOp &Busy() { return TesselStateGet().busy; }
}  // namespace

void TesselWaitPump(uint32_t *remainingMs) {
  if (*remainingMs == UINT32_MAX) {
    ORKfer_Dispatch(false);
    return;
  }
  int64_t start = Hostinfo_MonotonicUs();
  ORKfer_Dispatch(false);
  int64_t elapsedMs = (Hostinfo_MonotonicUs() - start) / 1000;
  *remainingMs = elapsedMs >= *remainingMs ? 0 : *remainingMs - static_cast<uint32_t>(elapsedMs);
}

void TesselUpdateCallback(void *, void *cookie, VmdbStatement *changes) {
  reinterpret_cast<TesselWatchFn>(cookie)(changes);
}

void Tessel_ChangeStateCallback(int, int32_t, int32_t, void *) {
  TesselLeastForm("Tessel_ChangeStateCallback");
}

void Tessel_EndCurrentExecReq() { TesselLeastForm("Tessel_EndCurrentExecReq"); }

void TesselRestartCmdWait() { TesselLeastForm("TesselRestartCmdWait"); }

int TesselEndBusyOp(const char *, int, bool) {
  TesselLeastForm("TesselEndBusyOp");
  return 1;
}

int TesselBusyType() { return Busy().type; }
const char *TesselBusyPath() { return Busy().path.c_str(); }
const char *TesselBusyErrorText() { return Busy().errorText.c_str(); }

void TesselBusyNoteError(const char *text) {
  if (Busy().type == TESSEL_BUSY_NONE) return;
  Busy().errorText.assign(text, strnlen(text, TESSEL_BUSY_ERROR_MAX - 1));
}
