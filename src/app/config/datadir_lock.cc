#include "app/config/datadir_lock.h"

#include <unistd.h>

#include "app/config/datadir.h"
#include "app/config/or_options_st.h"
#include "lib/fs/lockfile.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

vek_lockfile_t *lockfile = nullptr;

// One attempt without waiting; *ALREADY_LOCKED tells that another process
// holds the lock.
bool lock_once(const char *fname, int *already_locked) {
  *already_locked = 0;
  lockfile = vek_lockfile_lock(fname, 0, already_locked);
  return lockfile != nullptr;
}

}  // namespace

int try_locking(const or_options_t *options, int err_if_locked) {
  if (lockfile)
    return 0;
  char *fname = options_get_dir_fname2_suffix(options, DIRROOT_DATADIR,
                                              "lock", nullptr, nullptr);
  int already_locked = 0;
  int r = 0;
  if (!lock_once(fname, &already_locked)) {
    r = -1;
    if (err_if_locked && already_locked) {
      log_warn(LD_GENERAL,
               "It looks like another Vek process is running with the same "
               "data directory.  Waiting 5 seconds to see if it goes away.");
      sleep(5);
      if (lock_once(fname, &already_locked)) {
        r = 0;
      } else {
        log_err(LD_GENERAL, "No, it's still there.  Exiting.");
      }
    }
  }
  vek_free(fname);
  return r;
}

bool have_lockfile(void) { return lockfile != nullptr; }

void release_lockfile(void) {
  if (lockfile) {
    vek_lockfile_unlock(lockfile);
    lockfile = nullptr;
  }
}
