#include "misc/random.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

const char kSource[] = "/dev/urandom";
const char *gSource = kSource;

}  // namespace

bool Random_Crypto(size_t count, void *buffer) {
  int fd = open(gSource, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char *p = static_cast<char *>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t n = read(fd, p + done, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A source that ends sets no errno: say so, or the caller reads the
      // failure as "Success". The reason outlives the close.
      int why = n == 0 ? ENODATA : errno;
      close(fd);
      errno = why;
      return false;
    }
  }
  return close(fd) == 0;
}

void RandomSetSourceForTest(const char *path) { gSource = path != nullptr ? path : kSource; }
