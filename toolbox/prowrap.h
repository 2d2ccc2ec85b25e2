// ProWrap: the wrapper runtime's three calls that the start-up makes: look
// up the wrapped start-up script and arguments of the executable, put the
// wrapped arguments in front of the command line's, and hook the wrapped
// files up to the interpreter. Two wrappers, one linked into each program
// by the build: "none" (toolbox/wrap/none.cpp: nothing wrapped, plain Tk
// start-up from a script file argument or the interactive loop) and
// "builtin" (toolbox/wrap/builtin.cpp: the scripts compiled into the
// executable, served by the built-in loader's file system).
// Callers: ToolboxMainLoop.
// Never: change the arguments when the lookup found none.
#pragma once

#include <tcl.h>

#include <string>
#include <vector>

// True when the executable carries wrapped script information; then the
// script name and the arguments text (a Tcl list) are given where present.
bool Pro_WrapLookup(const char *executable, std::string *script, bool *hasScript,
                    std::string *args, bool *hasArgs);
// argv[0], then the wrapped arguments, then argv[1..]. Empty on a malformed
// list. Shared by both wrappers.
std::vector<std::string> Pro_WrapPrependArgs(Tcl_Interp *interp, const std::string &args,
                                             int argc, char **argv);
// Makes the wrapped files visible to Tcl's file commands.
int Pro_WrapInit(Tcl_Interp *interp);
