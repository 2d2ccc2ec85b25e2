#include "misc/random.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool Random_Crypto(size_t count, void *buffer) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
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
      close(fd);
      return false;
    }
  }
  return close(fd) == 0;
}
