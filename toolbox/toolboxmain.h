// ToolboxMain: the entry of pellor-toolbox and its interpreter. main refuses
// to start without an X display; ToolboxMainLoop builds the interpreter,
// runs ToolboxAppInit (Tcl, Tk, the 35 commands, the virtual-machine check,
// the six exit signals), then the start-up script or the interactive loop,
// then Tk's event loop for the rest of the process's life.
// Callers: main (and the test build's main, which first picks the call
// port's backend).
// Never: do more in a signal handler than write one byte to the self-pipe.
#pragma once

#include <X11/Xlib.h>
#include <tcl.h>

// main's body: the display rule, then ToolboxMainLoop.
int Toolbox_Main(int argc, char **argv);
[[noreturn]] void ToolboxMainLoop(int argc, char **argv, Tcl_AppInitProc *appInit);
int ToolboxAppInit(Tcl_Interp *interp);
// Tk_Init for the toolbox: Tk's help option is left to the script (which
// answers it with the toolbox's usage), and Tk's `send` is removed before
// any script runs, so no other X client can reach the interpreter.
int Toolbox_TkInit(Tcl_Interp *interp);
// ToolboxAppInit from the commands on, for a loader that has initialised Tcl
// and Tk and declared the static package itself.
int ToolboxAppInitAfterTk(Tcl_Interp *interp);

// The display and root window kept by ToolboxAppInit for the pointer
// commands (none before it ran).
Display *Toolbox_XDisplay();
Window Toolbox_XRoot();
void Toolbox_SetXDisplay(Display *display, Window root);
