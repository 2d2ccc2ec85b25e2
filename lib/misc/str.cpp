// Bounded strings, error texts and the fatal-check texts.
#include "misc/str.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/panic.h"

// The text lives in one buffer per thread, so the next call on the same thread overwrites it. A
// message can therefore carry only one such id at a time.
const char *SourceFileId_Text(int id) {
  static thread_local char text[24];
  snprintf(text, sizeof text, "F(%d)", id);
  return text;
}

// A negative bugNr selects the text without a number. The code relies on Panic_Exit not returning,
// or the second message would follow the first.
void Fatal_NotImplemented(int fileId, int line, int bugNr) {
  if (bugNr < 0) {
    Panic_Exit("NOT_IMPLEMENTED %s:%d\n", SourceFileId_Text(fileId), line);
  }
  Panic_Exit("NOT_IMPLEMENTED %s:%d bugNr=%d\n", SourceFileId_Text(fileId), line, bugNr);
}

void Fatal_NotReached(int fileId, int line, int bugNr) {
  Panic_Exit("NOT_REACHED %s:%d bugNr=%d\n", SourceFileId_Text(fileId), line, bugNr);
}

void Fatal_Assert(int fileId, int line, int bugNr) {
  Panic_Exit("ASSERT %s:%d bugNr=%d\n", SourceFileId_Text(fileId), line, bugNr);
}

void Fatal_Panic(int fileId, int line) {
  Panic_Exit("PANIC %s:%d\n", SourceFileId_Text(fileId), line);
}

void Fatal_MemAllocShort(int fileId, int line) {
  Panic_Exit("MEM_ALLOC %s:%d\n", SourceFileId_Text(fileId), line);
}

void Fatal_MemAlloc(int fileId, int line, int bugNr) {
  if (bugNr < 0) {
    Panic_Exit("Unrecoverable memory allocation failure at %s:%d\n", SourceFileId_Text(fileId), line);
  }
  Panic_Exit("Unrecoverable memory allocation failure at %s:%d.  Bug number: %d\n",
             SourceFileId_Text(fileId), line, bugNr);
}

void Fatal_BufferTooSmall(int fileId, int line, const void *caller) {
  // The caller's code address is printed in full: it does not fit 32 bits here.
  Panic_Exit("%s:%d Buffer too small 0x%lx\n", SourceFileId_Text(fileId), line,
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(caller)));
}

// Returns the length written, or -1 when the text was cut or could not be formatted. The buffer is
// NUL-ended in each case except size 0, where it is not touched.
int Str_TryFormatV(char *buf, size_t size, const char *fmt, va_list args) {
  if (size == 0) {
    return -1;
  }
  int n = vsnprintf(buf, size, fmt, args);
  if (n < 0) {
    buf[0] = '\0';
    return -1;
  }
  // n is the length the whole text needs without its NUL, so n equal to size is already too long:
  // "abcd" into 4 bytes leaves "abc" and gives -1.
  if (static_cast<size_t>(n) >= size) {
    return -1;  // vsnprintf already left the text cut to size - 1 characters
  }
  return n;
}

int Str_TryFormat(char *buf, size_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = Str_TryFormatV(buf, size, fmt, args);
  va_end(args);
  return n;
}

// Shares the formatting with the "try" form but turns its -1 into a fatal exit, so callers need
// not test the result.
int StrBoundedFormat(int fileId, int line, const void *caller, char *buf, size_t size,
                     const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = Str_TryFormatV(buf, size, fmt, args);
  va_end(args);
  if (n < 0) {
    Fatal_BufferTooSmall(fileId, line, caller);
  }
  return n;
}

char *StrBoundedCopy(int fileId, int line, const void *caller, char *dst, const char *src,
                     size_t size) {
  size_t len = strlen(src);
  // A length equal to size is refused as well, because the NUL needs a byte of its own: "abc"
  // needs a size of 4.
  if (len >= size) {
    Fatal_BufferTooSmall(fileId, line, caller);
  }
  memcpy(dst, src, len + 1);
  return dst;
}

// The size is that of the whole destination, not of the room left, and dst must already be
// NUL-ended. Appending "de" to "abc" needs a size of 6.
char *StrBoundedAppend(int fileId, int line, const void *caller, char *dst, const char *src,
                       size_t size) {
  size_t cur = strlen(dst);
  size_t len = strlen(src);
  size_t total;
  if (__builtin_add_overflow(cur, len, &total) || total >= size) {
    Fatal_BufferTooSmall(fileId, line, caller);
  }
  memcpy(dst + cur, src, len + 1);
  return dst;
}

// Appends at most n characters of src, which needs no NUL within those n because strnlen stops
// there. The result is always NUL-ended.
char *StrBoundedAppendN(int fileId, int line, const void *caller, char *dst, size_t size,
                        const char *src, size_t n) {
  size_t cur = strlen(dst);
  size_t srcLen = strnlen(src, n);
  size_t withN, withSrc;
  // A large n is no reason to fail when the text itself is short: "cd" with n 100 still goes after
  // "ab" in an 8-byte buffer, as only 5 bytes are used.
  bool fitsN = !__builtin_add_overflow(cur, n, &withN) && withN < size;
  bool fitsSrc = !__builtin_add_overflow(cur, srcLen, &withSrc) && withSrc < size;
  if (!fitsN && !fitsSrc) {
    Fatal_BufferTooSmall(fileId, line, caller);
  }
  memcpy(dst + cur, src, srcLen);
  dst[cur + srcLen] = '\0';
  return dst;
}

char *Str_AllocFormatV(size_t *outLength, const char *fmt, va_list args) {
  char *result = nullptr;
  int n = vasprintf(&result, fmt, args);
  // After a failure vasprintf leaves the pointer's value unspecified, so null is returned
  // explicitly instead of result.
  if (n < 0) {
    return nullptr;
  }
  if (outLength != nullptr) {
    *outLength = static_cast<size_t>(n);
  }
  return result;
}

char *Str_AllocFormat(size_t *outLength, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char *s = Str_AllocFormatV(outLength, fmt, args);
  va_end(args);
  return s;
}

// Only a bugNr of exactly -1 leaves out the bug number here, whereas Fatal_MemAlloc does so for
// any negative one.
char *Util_StrdupOrDie(int bugNr, const char *str, const char *fileIdText, int line) {
  if (str == nullptr) {
    return nullptr;
  }
  char *copy = strdup(str);
  if (copy == nullptr) {
    if (bugNr == -1) {
      Panic_Exit("Unrecoverable memory allocation failure at %s:%d\n", fileIdText, line);
    }
    Panic_Exit("Unrecoverable memory allocation failure at %s:%d.  Bug number: %d\n",
               fileIdText, line, bugNr);
  }
  return copy;
}

// The text belongs to the C library and a later strerror call may overwrite it, so use or copy it
// at once.
const char *Err_Text(int errorNumber) {
  return strerror(errorNumber);
}

const char *Err_LastText() {
  return Err_Text(errno);
}

int Err_Last() {
  return errno;
}
