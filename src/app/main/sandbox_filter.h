// The sandbox permission set of the normal run: every file the daemon may
// open, stat or rename (and every Unix socket it may chmod or chown) for
// the roles its options give, as a sandbox_cfg_t of lib/sandbox. Built
// only when Sandbox is set and the command is the normal run. Main thread
// only (reads the installed options for the cookie file's name).
#pragma once

struct or_options_t;
struct sandbox_cfg_t;

// The permission set for OPTIONS (the installed options). A new set, owned
// by the caller (sandbox_cfg_free).
sandbox_cfg_t *sandbox_init_filter(const or_options_t *options);
