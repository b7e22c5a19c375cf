// Positioning, and whole-buffer reads and writes on a descriptor.
#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include "lib/fdio/fdio.h"

int vek_fd_setpos(int fd, off_t pos) {
  return lseek(fd, pos, SEEK_SET) < 0 ? -1 : 0;
}

ssize_t write_all_to_fd(int fd, const char *buf, size_t count) {
  if (write_all_to_fd_minimal(fd, buf, count) < 0)
    return -1;
  return static_cast<ssize_t>(count);
}

ssize_t read_all_from_fd(int fd, char *buf, size_t count) {
  if (count > SSIZE_MAX - 16) {
    errno = EINVAL;
    return -1;
  }
  size_t numread = 0;
  while (numread < count) {
    ssize_t r = read(fd, buf + numread, count - numread);
    if (r < 0)
      return -1;
    if (r == 0)
      break;
    numread += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(numread);
}
