// The "none" wrapper: no archive is ever found, so the start-up takes its
// script from the command line or runs the interactive loop.
#include "toolbox/prowrap.h"

bool Pro_WrapLookup(const char *, std::string *, bool *hasScript, std::string *, bool *hasArgs) {
  *hasScript = false;
  *hasArgs = false;
  return false;
}

int Pro_WrapInit(Tcl_Interp *) { return TCL_OK; }
