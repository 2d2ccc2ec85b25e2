// %q makes any text safe inside a double-quoted Tcl word: evaluating
// set v "<escaped>" must give back exactly the text's bytes and run nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <tcl.h>

#include "toolbox/etformat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Tcl_Interp *interp = [] {
    Tcl_Interp *i = Tcl_CreateInterp();
    // A command substitution that got through would call this.
    Tcl_CreateObjCommand(
        i, "ran", [](ClientData, Tcl_Interp *, int, Tcl_Obj *const[]) -> int { abort(); },
        nullptr, nullptr);
    return i;
  }();
  // The text stops at a NUL, as the conversion's argument does.
  std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
  text = "[ran]$x" + text;
  if (Et_EvalFormat(interp, "set v \"%q\"", text.c_str()) != TCL_OK) abort();
  int length = 0;
  const unsigned char *bytes = Tcl_GetByteArrayFromObj(Tcl_GetObjResult(interp), &length);
  if (static_cast<size_t>(length) != text.size() || memcmp(bytes, text.data(), text.size()) != 0) {
    abort();
  }
  return 0;
}
