// Descriptor helpers that neither log nor allocate.
#include "lib/fdio/fdio.h"

#include <cerrno>
#include <climits>

#include <unistd.h>

#include "lib/err/vekerr.h"

off_t vek_fd_getpos(int fd) { return lseek(fd, 0, SEEK_CUR); }

int vek_fd_seekend(int fd) { return lseek(fd, 0, SEEK_END) < 0 ? -1 : 0; }

int vek_ftruncate(int fd) {
  if (lseek(fd, 0, SEEK_SET) < 0)
    return -1;
  return ftruncate(fd, 0) < 0 ? -1 : 0;
}

// An interrupted write is retried: a signal must not count as a failure,
// or a log destination would be given up for good.
int write_all_to_fd_minimal(int fd, const char *buf, size_t count) {
  raw_assert(count < SSIZE_MAX);
  size_t written = 0;
  while (written < count) {
    ssize_t r = write(fd, buf + written, count - written);
    if (r < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    written += static_cast<size_t>(r);
  }
  return 0;
}
