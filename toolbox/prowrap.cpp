// The part of the wrapper calls that both wrappers share.
#include "toolbox/prowrap.h"

std::vector<std::string> Pro_WrapPrependArgs(Tcl_Interp *interp, const std::string &args,
                                             int argc, char **argv) {
  std::vector<std::string> out;
  int count = 0;
  const char **items = nullptr;
  if (Tcl_SplitList(interp, args.c_str(), &count, &items) != TCL_OK) {
    return out;
  }
  // An argv of length zero still yields an empty first element, so the wrapped arguments start at
  // index 1 either way.
  out.push_back(argc > 0 ? argv[0] : "");
  for (int i = 0; i < count; ++i) {
    out.push_back(items[i]);
  }
  for (int i = 1; i < argc; ++i) {
    out.push_back(argv[i]);
  }
  // Tcl_SplitList returns the array and its strings as one block, so a single free releases both.
  Tcl_Free(reinterpret_cast<char *>(items));
  return out;
}
