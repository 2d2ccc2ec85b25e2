#include "misc/textline.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "misc/growbuf.h"

namespace {

int TextLineFinish(GrowBuf *buf, char **line, size_t *length) {
  static const char nul = '\0';
  if (!GrowBuf_Append(buf, &nul, 1) || !GrowBuf_Trim(buf)) {
    GrowBuf_Destroy(buf);
    errno = ENOMEM;
    return FILE_READLINE_ERROR;
  }
  *line = GrowBuf_Data(buf);
  if (length != nullptr) {
    *length = GrowBuf_Size(buf) - 1;
  }
  return FILE_READLINE_LINE;
}

}  // namespace

int File_ReadTextLine(FILE *stream, char **line, size_t *length) {
  GrowBuf buf;
  GrowBuf_Init(&buf);

  for (;;) {
    uint32_t size = GrowBuf_Size(&buf);
    if (GrowBuf_Capacity(&buf) - size < 2 && !GrowBuf_Grow(&buf, size + 2)) {
      GrowBuf_Destroy(&buf);
      errno = ENOMEM;
      return FILE_READLINE_ERROR;
    }
    uint32_t room = GrowBuf_Capacity(&buf) - size;
    if (room > INT_MAX) {
      room = INT_MAX;
    }
    char *piece = GrowBuf_Data(&buf) + size;
    // Filled with 0xFF, the room's last NUL is the one fgets wrote, so NUL
    // bytes inside the line are kept as part of it.
    memset(piece, 0xFF, room);

    if (fgets(piece, static_cast<int>(room), stream) == nullptr) {
      // Tell end of file from an error by the stream's own flags: errno may
      // hold anything from an earlier call.
      if (ferror(stream)) {
        int err = errno != 0 ? errno : EIO;
        GrowBuf_Destroy(&buf);
        errno = err;
        return FILE_READLINE_ERROR;
      }
      if (size == 0) {
        GrowBuf_Destroy(&buf);
        return FILE_READLINE_EOF;
      }
      return TextLineFinish(&buf, line, length);
    }

    uint32_t n = room - 1;
    while (piece[n] != '\0') {
      n--;
    }
    size += n;
    GrowBuf_SetSize(&buf, size);

    char *data = GrowBuf_Data(&buf);
    if (size > 0 && data[size - 1] == '\n') {
      size--;
      if (size > 0 && data[size - 1] == '\r') {
        size--;
      }
      GrowBuf_SetSize(&buf, size);
      return TextLineFinish(&buf, line, length);
    }
  }
}
