// File_ReadTextLine: reads one line of any length from a standard I/O stream
// (configuration files, /proc files, the toolbox's options file). It never
// closes or seeks the stream.
#pragma once

#include <cstddef>
#include <cstdio>

enum {
  FILE_READLINE_ERROR = 0,  // errno tells why
  FILE_READLINE_EOF = 1,    // end of file, nothing read
  FILE_READLINE_LINE = 2,   // a line (the last one may lack its "\n")
};

// Reads the next line into a new NUL-ended text (caller frees) without its
// "\n" or "\r\n"; *length (when given) excludes the NUL.
int File_ReadTextLine(FILE *stream, char **line, size_t *length);
