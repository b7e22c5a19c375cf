// Opening with close-on-exec, classifying paths, renaming.
#include "lib/fs/files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "lib/log/log.h"

// Wraps the POSIX open, fopen, pipe, stat and rename calls for code that needs close-on-exec
// descriptors or a quick verdict on a path. Where the flag is set by a separate fcntl call, a
// failure closes the file again and the caller sees an ordinary open failure. The functions share
// no state and may be called in any order.
int vek_open_cloexec(const char *path, int flags, unsigned mode) {
  int fd = open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd >= 0 || errno != EINVAL)
    return fd;
  // EINVAL: a kernel that does not know O_CLOEXEC. Set the flag by hand.
  log_debug(LD_FS, "Opening %s with flags %x", path, flags);
  fd = open(path, flags, static_cast<mode_t>(mode));
  if (fd >= 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
    log_warn(LD_FS, "Couldn't set FD_CLOEXEC: %s", strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

FILE *vek_fopen_cloexec(const char *path, const char *mode) {
  FILE *result = fopen(path, mode);
  if (result && fcntl(fileno(result), F_SETFD, FD_CLOEXEC) == -1) {
    log_warn(LD_FS, "Couldn't set FD_CLOEXEC: %s", strerror(errno));
    fclose(result);
    return nullptr;
  }
  return result;
}

int vek_pipe_cloexec(int fds[2]) {
  return pipe2(fds, O_CLOEXEC);
}

file_status_t file_status(const char *path) {
  if (!path || !*path)
    return FILE_STATUS_ERROR;
  log_debug(LD_FS, "stat()ing %s", path);
  struct stat st;
  // stat follows links, so a dangling link also ends in ENOENT and counts as missing, while a path
  // that can't be searched is an error.
  if (stat(path, &st) != 0)
    return errno == ENOENT ? FILE_STATUS_MISSING : FILE_STATUS_ERROR;
  if (S_ISDIR(st.st_mode))
    return FILE_STATUS_DIR;
  if (S_ISREG(st.st_mode)) {
    if (st.st_size > 0)
      return FILE_STATUS_FILE;
    return st.st_size == 0 ? FILE_STATUS_EMPTY : FILE_STATUS_ERROR;
  }
  // Tested by type alone, since the size of a FIFO says nothing about the data waiting in it.
  if (S_ISFIFO(st.st_mode))
    return FILE_STATUS_FILE;
  return FILE_STATUS_ERROR;
}

int vek_rename(const char *from, const char *to) {
  log_debug(LD_FS, "Renaming %s to %s", from, to);
  return rename(from, to);
}

int replace_file(const char *from, const char *to) {
  return vek_rename(from, to);
}

int vek_unlink(const char *path) {
  return unlink(path);
}

int touch_file(const char *path) {
  return utimensat(AT_FDCWD, path, nullptr, 0) == 0 ? 0 : -1;
}
