/*
 * Formats a diagnostic text once, then sends it to standard error and, when a path is set, to the
 * end of that file behind a tick stamp. The file is opened and closed again for each text.
 */
#include "toolbox/debug.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/fileio.h"
#include "runtime/log.h"
#include "runtime/panic.h"
#include "toolbox/clock.h"

namespace {
bool gEnabled = false;
const char *gFile = nullptr;
}  // namespace

void Debug_SetEnabled(bool enabled) { gEnabled = enabled; }

void Debug_SetFile(const char *path) {
  gFile = path;
  gEnabled = true;
}

bool Debug_IsEnabled() { return gEnabled; }

void Debug_Printf(const char *fmt, ...) {
  if (!gEnabled) {
    return;
  }
  va_list args;
  va_start(args, fmt);
  char *text = nullptr;
  int n = vasprintf(&text, fmt, args);
  va_end(args);
  if (n < 0) {
    Panic_Exit("NOT_IMPLEMENTED %s:%d\n", "F(6003)", __LINE__);
  }
  fputs(text, stderr);
  fflush(stderr);
  if (gFile) {
    Debug_AppendToFile(text);
  }
  free(text);
}

void Debug_AppendToFile(const char *text) {
  if (!gFile) {
    return;
  }
  FileIODescriptor fd;
  FileIO_Reset(&fd);
  if (FileIO_OpenPath(&fd, gFile, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE) != FILEIO_SUCCESS) {
    Log_Warn("---Error opening file '%s'.\n", gFile);
    // Dropping the path means one failed open is not retried for each later text; the log stays on
    // for standard error, and Debug_SetFile can set a path again.
    gFile = nullptr;
    return;
  }
  // Go to the end first, so that stamp and text follow earlier entries.
  FileIO_SetPosition(&fd, 0, FILEIO_SEEK_END);
  char stamp[40];
  int n = snprintf(stamp, sizeof stamp, "(%" PRIu64 ") ", Clock_GetTicks());
  FileIO_WriteAll(&fd, stamp, static_cast<size_t>(n), nullptr);
  if (FileIO_WriteAll(&fd, text, strlen(text), nullptr) != FILEIO_SUCCESS) {
    Log_Warn("---Error writing to file '%s'.\n", gFile);
  }
  FileIO_CloseFile(&fd);
}
