// The "builtin" wrapper: the toolbox's scripts are compiled into the
// executable (the generated table of built-in files). The start-up script is
// the built-in toolbox.tcl, with no wrapped arguments, and the built-in
// files reach Tcl through the built-in loader's file system and `source`.
#include "toolbox/FreeBSD/etloader.h"
#include "toolbox/builtinfile.h"
#include "toolbox/prowrap.h"

namespace {
const char kStartupScript[] = "toolbox.tcl";
}  // namespace

bool Pro_WrapLookup(const char *, std::string *script, bool *hasScript, std::string *,
                    bool *hasArgs) {
  Et_IndexBuiltinFiles();
  *hasArgs = false;
  *hasScript = Et_FindBuiltinFile(kStartupScript, 0, nullptr) != nullptr;
  if (*hasScript) *script = kStartupScript;
  return *hasScript;
}

int Pro_WrapInit(Tcl_Interp *interp) {
  EtLoaderInstall(interp);
  if (Et_ConsoleScriptSize > 0) {
    Et_AddBuiltinFile("builtin:/console.tcl", Et_ConsoleScript, Et_ConsoleScriptSize);
  }
  return TCL_OK;
}
