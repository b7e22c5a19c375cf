/*
 * Guards the data directory with one process-wide lock handle. try_locking stores the handle,
 * have_lockfile reports it and release_lockfile drops it; a second flag remembers that the last
 * waiting attempt lost to another process. lockfile_exists looks only at the file on disk, so it
 * can be true while no lock is held.
 */
#include "app/config/datadir_lock.h"

#include <unistd.h>

#include "app/config/datadir.h"
#include "app/config/or_options_st.h"
#include "lib/fs/files.h"
#include "lib/fs/lockfile.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

vek_lockfile_t *lockfile = nullptr;
// Set when the last try_locking gave up because another process held the
// lock.
bool held_elsewhere = false;

// One attempt without waiting; *ALREADY_LOCKED tells that another process
// holds the lock.
bool lock_once(const char *fname, int *already_locked) {
  *already_locked = 0;
  lockfile = vek_lockfile_lock(fname, 0, already_locked);
  return lockfile != nullptr;
}

char *lock_fname(const or_options_t *options) {
  return options_get_dir_fname2_suffix(options, DIRROOT_DATADIR, "lock",
                                       nullptr, nullptr);
}

}  // namespace

int try_locking(const or_options_t *options, int err_if_locked) {
  // A lock already held ends the call here, before OPTIONS or held_elsewhere is touched.
  if (lockfile)
    return 0;
  char *fname = lock_fname(options);
  int already_locked = 0;
  int r = 0;
  held_elsewhere = false;
  if (!lock_once(fname, &already_locked)) {
    r = -1;
    if (err_if_locked && already_locked) {
      log_warn(LD_GENERAL,
               "It looks like another Vek process is running with the same "
               "data directory.  Waiting 5 seconds to see if it goes away.");
      // This blocks the calling thread for the whole wait, even if the lock is freed earlier.
      sleep(5);
      if (lock_once(fname, &already_locked)) {
        r = 0;
      } else {
        // The operator's own mistake, said once with what to look for.
        log_err(LD_GENERAL,
                "No, it's still there: another process holds the lock \"%s\" "
                "of the data directory \"%s\".  Exiting.",
                fname, options->DataDirectory_);
        // lock_once resets already_locked, so this reports the second try: it stays false when
        // that try failed for a reason other than a holder.
        held_elsewhere = already_locked != 0;
      }
    }
  }
  vek_free(fname);
  return r;
}

bool lockfile_exists(const or_options_t *options) {
  char *fname = lock_fname(options);
  const bool exists = is_file(file_status(fname));
  vek_free(fname);
  return exists;
}

bool have_lockfile(void) { return lockfile != nullptr; }

bool lockfile_held_elsewhere(void) { return held_elsewhere; }

void release_lockfile(void) {
  if (lockfile) {
    vek_lockfile_unlock(lockfile);
    lockfile = nullptr;
  }
  held_elsewhere = false;
}
