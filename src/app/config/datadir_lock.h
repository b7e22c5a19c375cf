// The data directory's lock: the "lock" file, held with flock for the
// life of the process so that two daemons never share a data directory.
// Main thread only.
#pragma once

struct or_options_t;

// Takes the lock of OPTIONS' data directory (0 when already held). When
// another process holds it and ERR_IF_LOCKED is set, warns, waits 5
// seconds and tries again before giving up. 0 or -1.
int try_locking(const or_options_t *options, int err_if_locked);
// Whether OPTIONS' data directory already has its lock file (left by this
// or another daemon; only an existing file can be held by another).
bool lockfile_exists(const or_options_t *options);
bool have_lockfile(void);
// Whether the last try_locking with ERR_IF_LOCKED gave up because another
// process held the lock (it logged why).
bool lockfile_held_elsewhere(void);
// Unlocks and forgets the lock (exit).
void release_lockfile(void);
