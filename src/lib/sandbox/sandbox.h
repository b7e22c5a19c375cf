// The system-call sandbox interface. Callers describe what a sandbox would
// have to allow (the files they open, stat, rename, ...) and then start it
// with sandbox_init. No sandbox is implemented on this platform: the
// description is always empty (NULL), every "allow" call accepts and
// ignores its arguments (they are borrowed, never kept), and sandbox_init
// only says so in the log. Main thread, during start-up.
#pragma once

struct sandbox_cfg_t;

// A new, empty description: NULL here.
sandbox_cfg_t *sandbox_cfg_new(void);
// Starts the sandbox described by CFG. Warns that sandboxing is not
// available and returns 0.
int sandbox_init(sandbox_cfg_t *cfg);
// 1 when a sandbox is running: always 0 here.
int sandbox_is_active(void);

// Describe an allowed operation; 0 (nothing to fail). CFG may be NULL.
int sandbox_cfg_allow_open_filename(sandbox_cfg_t **cfg, const char *file);
int sandbox_cfg_allow_openat_filename(sandbox_cfg_t **cfg, const char *file);
int sandbox_cfg_allow_opendir_dirname(sandbox_cfg_t **cfg, const char *dir);
int sandbox_cfg_allow_stat_filename(sandbox_cfg_t **cfg, const char *file);
int sandbox_cfg_allow_chown_filename(sandbox_cfg_t **cfg, const char *file);
int sandbox_cfg_allow_chmod_filename(sandbox_cfg_t **cfg, const char *file);
int sandbox_cfg_allow_rename(sandbox_cfg_t **cfg, const char *file1,
                             const char *file2);
