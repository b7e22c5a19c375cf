// Positioning, and whole-buffer reads and writes on a descriptor.
#include <unistd.h>

#include "lib/fdio/fdio.h"
#include "lib/fdio/read_all.h"

// Positions a descriptor and moves whole buffers through it: write_all_to_fd turns the minimal
// writer's success into the byte count, and read_all_from_fd supplies read(2) to the shared loop.
int vek_fd_setpos(int fd, off_t pos) {
  return lseek(fd, pos, SEEK_SET) < 0 ? -1 : 0;
}

ssize_t write_all_to_fd(int fd, const char *buf, size_t count) {
  if (write_all_to_fd_minimal(fd, buf, count) < 0)
    return -1;
  return static_cast<ssize_t>(count);
}

ssize_t read_all_from_fd(int fd, char *buf, size_t count) {
  return read_all_with(buf, count, [fd](char *dst, size_t room) {
    return read(fd, dst, room);
  });
}
