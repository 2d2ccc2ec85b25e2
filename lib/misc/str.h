// Bounded string formatting and copying into callers' fixed buffers, error
// texts, and the allocating helpers. Every bounded operation either fits or
// ends the process; only the "try" and "allocating" forms report failure.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "misc/fatal.h"

int Str_TryFormatV(char *buf, size_t size, const char *fmt, va_list args)
    __attribute__((format(printf, 3, 0)));
int Str_TryFormat(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The bounded forms take the caller's source-file id and line for the
// "Buffer too small" text; use the macros below.
int StrBoundedFormat(int fileId, int line, const void *caller, char *buf, size_t size,
                     const char *fmt, ...) __attribute__((format(printf, 6, 7)));
char *StrBoundedCopy(int fileId, int line, const void *caller, char *dst, const char *src,
                     size_t size);
char *StrBoundedAppend(int fileId, int line, const void *caller, char *dst, const char *src,
                       size_t size);
char *StrBoundedAppendN(int fileId, int line, const void *caller, char *dst, size_t size,
                        const char *src, size_t n);

#define Str_BoundedFormat(buf, size, ...) \
  StrBoundedFormat(SOURCE_FILE_ID, __LINE__, __builtin_return_address(0), (buf), (size), __VA_ARGS__)
#define Str_BoundedCopy(dst, src, size) \
  StrBoundedCopy(SOURCE_FILE_ID, __LINE__, __builtin_return_address(0), (dst), (src), (size))
#define Str_BoundedAppend(dst, src, size) \
  StrBoundedAppend(SOURCE_FILE_ID, __LINE__, __builtin_return_address(0), (dst), (src), (size))
#define Str_BoundedAppendN(dst, size, src, n) \
  StrBoundedAppendN(SOURCE_FILE_ID, __LINE__, __builtin_return_address(0), (dst), (size), (src), (n))

// Newly allocated formatted text (caller frees with free()), or null; the
// out-length, when given, receives its length only on success.
char *Str_AllocFormat(size_t *outLength, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
char *Str_AllocFormatV(size_t *outLength, const char *fmt, va_list args)
    __attribute__((format(printf, 2, 0)));

// A copy (free()d by the caller) of str, null for null; fatal when memory runs out.
char *Util_StrdupOrDie(int bugNr, const char *str, const char *fileIdText, int line);
#define UTIL_SAFE_STRDUP(s) Util_StrdupOrDie(-1, (s), SourceFileId_Text(SOURCE_FILE_ID), __LINE__)

const char *Err_Text(int errorNumber);
const char *Err_LastText();
int Err_Last();
