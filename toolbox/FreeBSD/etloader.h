// EtLoader: the start-up of the toolbox build that carries its scripts
// inside the executable. It creates the interpreter, makes the built-in
// files visible to Tcl's file commands (a Tcl file system that claims
// exactly the built-in names, and a read-only channel type "builtin"),
// replaces `source` so that built-in scripts are evaluated from memory,
// initialises Tcl and Tk, runs the toolbox's application init and sources
// the built-in toolbox.tcl.
// Callers: the loader program's main; tests (EtLoaderInstall on a plain
// interpreter).
// Never: write to a built-in file, or let a built-in name reach the disk.
// Tcl's and Tk's own library scripts stay on disk in their installed
// directories; `source` of a name that is not built in goes to Tcl's own.
#pragma once

#include <tcl.h>

// Sets TCL_LIBRARY and TK_LIBRARY and runs Et_RunInterp; 0.
int Et_StartApplication(int argc, char **argv);

// Creates and sets up the interpreter and runs the event loop; returns only
// if the final script ends.
void Et_RunInterp(int argc, char **argv);

// The whole set-up of an interpreter; a failure has been reported through
// Et_Bgerror.
int Et_SetupInterp(Tcl_Interp *interp);

// The interpreter set up last.
Tcl_Interp *Et_Interp();

// The library directories fixed at build time.
const char *Et_TclLibraryDir();
const char *Et_TkLibraryDir();

// Steps of the set-up that need no display: the file system (once per
// process), the index of built-in files, the commands Et_NewBuiltinFile and
// `source`, and the remembered interpreter.
void EtLoaderInstall(Tcl_Interp *interp);
