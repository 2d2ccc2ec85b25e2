// Byte escaping helpers shared by the configuration-file format and the
// guest toolbox: escape a set of bytes as an escape byte plus two upper-case
// hexadecimal digits and back, CRLF folding and shell quoting. Every result
// is a new NUL-terminated heap text (free()); these never abort on memory
// exhaustion, they return null instead.
#pragma once

#include <cstddef>

// bytesToEsc: 256 entries indexed by byte value, non-zero meaning "escape".
char *Escape_Do(char escByte, const int *bytesToEsc, const void *text, size_t length,
                size_t *outLength);
// '|'+two hex digits (either case) back into the byte; an escape byte not
// followed by two hex digits stays, and the characters examined after it
// are taken literally.
char *Escape_Undo(char escByte, const void *text, size_t length, size_t *outLength);
char *Escape_CRLFToLF(const void *text, size_t length, size_t *outLength);
char *Escape_ShellQuote(const void *text, size_t length, size_t *outLength);
