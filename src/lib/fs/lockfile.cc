// Lock files: an exclusive flock on an open descriptor.
#include "lib/fs/lockfile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "lib/err/util_bug.h"
#include "lib/fs/files.h"
#include "lib/fs/scoped_fd.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

// Holds an exclusive flock for as long as the record's descriptor stays open. Locking opens the
// file first, which empties it even if another holder has the lock, then calls flock and builds
// the record only once the lock is taken. The record takes over the descriptor, since closing it
// would drop the lock. Unlocking consumes the record and leaves the file on disk.
struct vek_lockfile_t {
  char *filename;  // owned
  int fd;          // owned
};

vek_lockfile_t *vek_lockfile_lock(const char *filename, int blocking,
                                  int *locked_out) {
  vek_assert(filename);
  vek_assert(locked_out);
  *locked_out = 0;
  log_info(LD_FS, "Locking \"%s\"", filename);
  scoped_fd fd(vek_open_cloexec(filename, O_RDWR | O_CREAT | O_TRUNC, 0600));
  if (!fd.ok()) {
    log_warn(LD_FS, "Couldn't open \"%s\" for locking: %s", filename,
             strerror(errno));
    return nullptr;
  }
  // LOCK_NB turns the wait into an immediate EWOULDBLOCK, the one failure reported through
  // locked_out instead of the log.
  if (flock(fd.get(), LOCK_EX | (blocking ? 0 : LOCK_NB)) < 0) {
    if (errno == EWOULDBLOCK)
      *locked_out = 1;
    else
      log_warn(LD_FS, "Couldn't lock \"%s\": %s", filename, strerror(errno));
    return nullptr;
  }
  auto *result =
      static_cast<vek_lockfile_t *>(vek_malloc(sizeof(vek_lockfile_t)));
  result->filename = vek_strdup(filename);
  result->fd = fd.release();
  return result;
}

void vek_lockfile_unlock(vek_lockfile_t *lockfile) {
  vek_assert(lockfile);
  log_info(LD_FS, "Unlocking \"%s\"", lockfile->filename);
  if (flock(lockfile->fd, LOCK_UN) < 0)
    log_warn(LD_FS, "Error unlocking \"%s\": %s", lockfile->filename,
             strerror(errno));
  close(lockfile->fd);
  vek_free(lockfile->filename);
  vek_free(lockfile);
}
