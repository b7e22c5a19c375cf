// The system-call sandbox interface. Callers describe what a sandbox would
// have to allow (the files they open, stat, rename, ...) in a permission
// set, and then start the sandbox with it through sandbox_init.
//
// No sandbox is implemented on this platform: the set is only recorded
// (so that it can be inspected), and sandbox_init says so in the log and
// enforces nothing.
//
// Ownership: a set belongs to whoever made it (sandbox_cfg_new, or the
// first allow call on an empty slot) and is freed with sandbox_cfg_free.
// The allow calls copy the names they are given; the caller keeps its
// strings. Main thread only, during start-up.
#pragma once

#include <cstddef>

struct sandbox_cfg_t;

// The kinds of access a set can allow.
enum sandbox_access_t {
  SANDBOX_ACCESS_OPEN = 0,     // open(2) of a file
  SANDBOX_ACCESS_OPENAT = 1,   // openat(2) relative to its directory
  SANDBOX_ACCESS_OPENDIR = 2,  // listing a directory
  SANDBOX_ACCESS_STAT = 3,
  SANDBOX_ACCESS_CHOWN = 4,
  SANDBOX_ACCESS_CHMOD = 5,
  SANDBOX_ACCESS_RENAME = 6,  // rename of a first name to a second
};

// A new, empty permission set.
sandbox_cfg_t *sandbox_cfg_new(void);
void sandbox_cfg_free_(sandbox_cfg_t *cfg);  // accepts null
inline void sandbox_cfg_free(sandbox_cfg_t *&cfg) {
  sandbox_cfg_free_(cfg);
  cfg = nullptr;
}

// Starts the sandbox described by CFG (borrowed; may be null). There is
// none here: warns that sandboxing is not available and returns 0.
int sandbox_init(sandbox_cfg_t *cfg);
// 1 when a sandbox is running: always 0 here.
int sandbox_is_active(void);

// Add one allowed access to *CFG; an empty slot (*CFG null) gets a new set
// first. The names are copied. 0, or -1 for a null name. A null CFG (no
// slot to record into) records nothing and returns 0.
int sandbox_cfg_allow_open_filename(sandbox_cfg_t **cfg, const char *file);
int sandbox_cfg_allow_openat_filename(sandbox_cfg_t **cfg, const char *file);
int sandbox_cfg_allow_opendir_dirname(sandbox_cfg_t **cfg, const char *dir);
int sandbox_cfg_allow_stat_filename(sandbox_cfg_t **cfg, const char *file);
int sandbox_cfg_allow_chown_filename(sandbox_cfg_t **cfg, const char *file);
int sandbox_cfg_allow_chmod_filename(sandbox_cfg_t **cfg, const char *file);
// Allows renaming FILE1 to FILE2.
int sandbox_cfg_allow_rename(sandbox_cfg_t **cfg, const char *file1,
                             const char *file2);

// Inspection of a set (CFG may be null: the empty set).
// The number of allowed accesses recorded, duplicates included.
size_t sandbox_cfg_size(const sandbox_cfg_t *cfg);
// Whether CFG allows KIND on PATH; for SANDBOX_ACCESS_RENAME, renaming
// PATH to PATH2 (PATH2 is ignored for the other kinds).
bool sandbox_cfg_allows(const sandbox_cfg_t *cfg, sandbox_access_t kind,
                        const char *path, const char *path2 = nullptr);
