// Fatal checks: what must never happen locally ends the process through the
// panic path with a fixed text naming the source file by number and the line.
// Outside input never reaches these: it gets a clear error from its caller.
#pragma once

#include <cstddef>

// Every source file has a fixed number, derived from its base name so that
// no central table has to be kept in step.
constexpr int SourceFileIdOf(const char *path) {
  const char *base = path;
  for (const char *p = path; *p; ++p) {
    if (*p == '/') base = p + 1;
  }
  unsigned h = 2166136261u;
  for (const char *p = base; *p; ++p) {
    h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
  }
  return static_cast<int>(h % 100000u);
}

#define SOURCE_FILE_ID (SourceFileIdOf(__FILE__))

// The "F(n)" text of a source-file id, in a per-thread buffer.
const char *SourceFileId_Text(int id);

[[noreturn]] void Fatal_NotImplemented(int fileId, int line, int bugNr);
[[noreturn]] void Fatal_NotReached(int fileId, int line, int bugNr);
[[noreturn]] void Fatal_Assert(int fileId, int line, int bugNr);
[[noreturn]] void Fatal_Panic(int fileId, int line);
[[noreturn]] void Fatal_MemAllocShort(int fileId, int line);
[[noreturn]] void Fatal_MemAlloc(int fileId, int line, int bugNr);
[[noreturn]] void Fatal_BufferTooSmall(int fileId, int line, const void *caller);

#define NOT_IMPLEMENTED() Fatal_NotImplemented(SOURCE_FILE_ID, __LINE__, -1)
#define NOT_IMPLEMENTED_BUG(bug) Fatal_NotImplemented(SOURCE_FILE_ID, __LINE__, (bug))
#define NOT_REACHED() Fatal_NotReached(SOURCE_FILE_ID, __LINE__, 0)
#define NOT_REACHED_BUG(bug) Fatal_NotReached(SOURCE_FILE_ID, __LINE__, (bug))
#define PANIC() Fatal_Panic(SOURCE_FILE_ID, __LINE__)

#define ASSERT(cond)                                             \
  do {                                                           \
    if (__builtin_expect(!(cond), 0)) {                          \
      Fatal_Assert(SOURCE_FILE_ID, __LINE__, 0);                 \
    }                                                            \
  } while (0)
#define ASSERT_BUG(bug, cond)                                    \
  do {                                                           \
    if (__builtin_expect(!(cond), 0)) {                          \
      Fatal_Assert(SOURCE_FILE_ID, __LINE__, (bug));             \
    }                                                            \
  } while (0)
#define ASSERT_NOT_IMPLEMENTED(cond)                             \
  do {                                                           \
    if (__builtin_expect(!(cond), 0)) {                          \
      Fatal_NotImplemented(SOURCE_FILE_ID, __LINE__, -1);        \
    }                                                            \
  } while (0)
// Short allocation check ("MEM_ALLOC %s:%d").
#define ASSERT_MEM_ALLOC(ptr)                                    \
  do {                                                           \
    if (__builtin_expect((ptr) == nullptr, 0)) {                 \
      Fatal_MemAllocShort(SOURCE_FILE_ID, __LINE__);             \
    }                                                            \
  } while (0)
// Long allocation check ("Unrecoverable memory allocation failure at %s:%d").
#define VERIFY_MEM_ALLOC(ptr)                                    \
  do {                                                           \
    if (__builtin_expect((ptr) == nullptr, 0)) {                 \
      Fatal_MemAlloc(SOURCE_FILE_ID, __LINE__, -1);              \
    }                                                            \
  } while (0)
