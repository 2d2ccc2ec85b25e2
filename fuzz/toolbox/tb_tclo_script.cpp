// The host's TCLO command texts as the toolbox's scripts take them: each
// line of the input is one command text handed to the TCLO object's command
// table, in order, then
// every deferred reset and queued to-do command runs. The text may name a
// procedure that is not in the table or hold substitutions; none of them
// may ever run.
#include <tcl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "toolbox/FreeBSD/etloader.h"

namespace {

const char kSetUp[] =
    "source rpcTcl.tcl\n"
    "proc canary {args} {set ::canaryRan 1}\n"
    "proc Set_Option {name value} {return $value}\n"
    "proc onReset {name} {}\n"
    "proc onError {name status} {}\n"
    "set ::RpcIn::tcloProcs {Set_Option}\n"
    "RpcIn in toolbox-ui 1000 onReset onError\n";

const char kRun[] =
    "set ::RpcIn::builtins(in) {reset ::RpcIn::Reset todo ::RpcIn::Todo}\n"
    "set ::RpcIn::todo_list(in) {}\n"
    "set ::RpcIn::deferring(in) 0\n"
    "foreach line [split $::fuzzText \\n] {catch {::RpcIn::Execute in $line}}\n";

Tcl_Interp *Interp() {
  static Tcl_Interp *interp = [] {
    Tcl_Interp *i = Tcl_CreateInterp();
    EtLoaderInstall(i);
    if (Tcl_Eval(i, kSetUp) != TCL_OK) abort();
    return i;
  }();
  return interp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Tcl_Interp *interp = Interp();
  Tcl_SetVar2Ex(interp, "::fuzzText", nullptr,
                Tcl_NewStringObj(reinterpret_cast<const char *>(data), static_cast<int>(size)),
                TCL_GLOBAL_ONLY);
  Tcl_Eval(interp, kRun);
  // The deferred reset and the passes it schedules (which fail at once:
  // the object has no channel).
  for (int i = 0; i < 100 && Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT); i++) {
  }
  Tcl_Eval(interp, "foreach id [after info] {after cancel $id}");
  if (Tcl_GetVar2(interp, "::canaryRan", nullptr, TCL_GLOBAL_ONLY) != nullptr) abort();
  return 0;
}
