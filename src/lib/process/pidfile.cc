/*
 * Writes the process id as a line of text and reports a failure of any step.
 */
#include "lib/process/pidfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/fdio/fdio.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/string/printf.h"

int write_pidfile(const char *filename) {
  const int fd = vek_open_cloexec(
      filename, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    log_warn(LD_FS, "Unable to open \"%s\" for writing: %s", filename,
             strerror(errno));
    return -1;
  }
  char buf[32];
  const int n = vek_snprintf(buf, sizeof(buf), "%d\n", int(getpid()));
  int result = 0;
  // A short write counts as failure, but the descriptor is still closed below.
  if (n < 0 || write_all_to_fd(fd, buf, size_t(n)) != n)
    result = -1;
  // Some file systems report a delayed write error only at close, so its result counts too.
  if (close(fd) < 0)
    result = -1;
  return result;
}
