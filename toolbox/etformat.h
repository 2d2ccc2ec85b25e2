// The loader's printf-style formatting engine: the usual integer, real,
// string and character conversions plus a few of its own (%q escapes text
// for a double-quoted Tcl word, %z frees its string after use, %r writes an
// ordinal, %b binary, %' a literal format character, "=" centres), and the
// wrappers that format into new memory, a Tcl dynamic string, an
// interpreter's result or a script that is evaluated at once.
// Called by the built-in script loader and the toolbox's own commands; it
// owns no state beyond the evaluation trace flag, and it never reads past the
// arguments the format names (a letter it does not know consumes nothing).
#pragma once

#include <cstdarg>

#include <tcl.h>

// Receives each piece of output; it must append the bytes.
typedef void (*Et_Sink)(void *data, const char *bytes, int length);

// Formats into the sink; the number of characters produced, or -1 when the
// format ends with a lone "%" (which is output).
int Et_FormatCore(Et_Sink sink, void *sinkData, const char *format, va_list args);

// The next decimal digit of a real being printed: the integer part of *value
// is the digit and *value becomes the rest times ten; after 16 digits every
// further digit is '0'. *counter counts the digits produced.
char Et_FloatDigit(double *value, int *counter);

// New text from Tcl's allocator (free with Tcl_Free); nullptr when memory ran
// out before anything could be returned.
char *Et_FormatAlloc(const char *format, ...);
char *Et_FormatAllocV(const char *format, va_list args);

// Appends the formatted text to the dynamic string; returns its text.
char *Et_DStringFormat(Tcl_DString *string, const char *format, ...);

// Formats a script and evaluates it (at the current or the global level);
// the Tcl completion code. With Et_EvalTrace set, the script and then the
// code and the result are printed on standard output.
int Et_EvalFormat(Tcl_Interp *interp, const char *format, ...);
int Et_GlobalEvalFormat(Tcl_Interp *interp, const char *format, ...);

// Sets the interpreter's result to the formatted text.
void Et_SetResultFormat(Tcl_Interp *interp, const char *format, ...);

// Appends the formatted text to an unshared Tcl value.
void Et_AppendResultFormat(Tcl_Obj *value, const char *format, ...);

// Non-zero: the evaluating wrappers echo their scripts and results.
extern int Et_EvalTrace;
