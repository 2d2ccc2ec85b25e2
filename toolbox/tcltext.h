// TclText: the one boundary between host bytes and Tcl strings. Host and
// guest texts are bytes; Tcl keeps UTF-8. Bytes cross as ISO-8859-1 both
// ways, so every byte value 1..255 round-trips unchanged.
// Callers: every Tcl command that hands host or file bytes to a script or
// takes a script's text to the host.
// Never: pass host bytes to Tcl without this, or fail on any input.
#pragma once

#include <tcl.h>

#include <cstddef>
#include <string>

// Host bytes (up to the count; a NUL byte ends the text) to Tcl's UTF-8.
std::string TclText_FromHost(const char *bytes, size_t count);
std::string TclText_FromHost(const char *text);

// A Tcl string back to bytes: characters up to U+00FF become that byte;
// others (which no host text can hold) become '?'; malformed UTF-8 bytes
// pass through unchanged; a NUL character ends the text.
std::string TclText_ToHost(const char *utf8);

// Sets the interpreter's result to host bytes.
void TclText_SetResult(Tcl_Interp *interp, const char *bytes, size_t count);
void TclText_SetResult(Tcl_Interp *interp, const std::string &bytes);
