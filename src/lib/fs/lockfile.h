// Advisory lock files (flock) that keep two processes off one data
// directory. The lock lasts until vek_lockfile_unlock or process exit.
// Main thread only.
#pragma once

// Opaque: the locked path and its open descriptor.
struct vek_lockfile_t;

// Creates or truncates filename (mode 0600) and takes an exclusive flock on
// it, waiting when blocking is set. Returns the lock, or NULL; when another
// holder has the lock (non-blocking only) *locked_out is 1 and nothing is
// logged. locked_out must not be null.
vek_lockfile_t *vek_lockfile_lock(const char *filename, int blocking,
                                  int *locked_out);
// Releases the lock, closes the descriptor and frees the record.
void vek_lockfile_unlock(vek_lockfile_t *lockfile);
