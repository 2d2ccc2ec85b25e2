// Process utilities shared by many modules: file-name expansion, home
// directories, canonical paths, directory creation with user messages, thread
// ids, backtraces, tokens, checksums and small predicates. User-visible
// failures go to the pending message text; nothing here posts on its own
// except where noted, and nothing here ever changes the current directory.
#pragma once

#include <sys/select.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// A new text (caller frees) with a leading "~" or "~user" and "$NAME"
// variables expanded, or null with the reason in the pending message text.
char *Util_ExpandVars(const char *text);

// The home directory of a user ("" for the current one, from $HOME) as a new
// text, or null with the reason in the pending message text.
char *Util_GetHomeDir(const char *userName);

// The canonical absolute path as a new text, or null (logged).
char *Util_CanonicalPath(const char *path);

// Expands the path, creates the directory when absent and checks read, write
// and search access; false with the reason in the pending message text.
bool Util_MakeSureDirExists(const char *path, mode_t mode);

// The kernel's id of the calling thread (the process id once gettid failed).
pid_t Util_CurrentTid();

// Logs the caller's chain of frames, headed by the bug number when non-zero.
void Util_LogBacktrace(int bugNr);

// Copies text into out (outSize bytes, always NUL-terminated), replacing each
// "$Name: value $" keyword by its value.
void Util_StripRcsKeyword(const char *text, char *out, size_t outSize);

// The next token of text from *index on, as a new text, or null at the end;
// *index is left on the delimiter that ended the token.
char *Util_NextToken(int *index, const char *text, const char *delimiters);
// The next token as an integer (strtol, base 0); *ok tells whether the whole
// token was a number.
int Util_NextTokenInt(bool *ok, int *index, const char *text, const char *delimiters);

// The whole text as an integer in base 0 (decimal, 0x-hexadecimal, 0-octal);
// *ok is true when the text was a number with nothing after it that fits an int.
int Util_StrToInt(bool *ok, const char *text);

// CRC-32 (reflected polynomial 0xEDB88320, as zlib computes it).
uint32_t Util_Crc32(const void *data, size_t length);

struct UtilChecksumPiece {
  const void *data;
  size_t length;
};
// Exclusive-or checksum of 32-bit little-endian words (and the bytes left).
uint32_t Util_XorChecksum(const void *data, size_t length);
uint32_t Util_XorChecksumV(const UtilChecksumPiece *pieces, int count);

// Writes text into out (size bytes), or "..." and the text's end when it
// would not fit.
void Util_ShortenText(char *out, const char *text, size_t size);
// Writes " %02X" for each byte that fits into out (size bytes), NUL-ended.
void Util_HexBytes(char *out, size_t size, const void *data, size_t length);

// Whether the n-th occurrence of an event deserves a log line.
bool Util_IsReportableCount(uint64_t n);
// The first odd prime at or above n (n with its lowest bit set).
uint32_t Util_NextOddPrime(uint32_t n);
bool Util_IsAbsolutePath(const char *path);
bool Util_IsRoot();
// A read-only descriptor of /proc/self/exe, opened as root; -1 on failure.
int Util_OpenSelfExe();
// select(), except that an interrupted zero-time-out poll yields 0.
int Util_Select(int count, fd_set *readSet, fd_set *writeSet, fd_set *errorSet,
                struct timeval *timeout);

[[noreturn]] void Util_Exit(int status);
[[noreturn]] void Util_ExitProcess(int status);
