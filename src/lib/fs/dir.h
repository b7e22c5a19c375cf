// Private directories (data, key, onion-service and socket directories):
// checking, creating and repairing them; listing directory entries.
// Main thread only (the user lookups share a process-wide cache).
#pragma once

struct smartlist_t;

// Flags of check_private_dir (a bit set; 0 checks only and requires the
// directory to exist).
inline constexpr unsigned PRIVDIR_CREATE = 1;         // create when missing
inline constexpr unsigned PRIVDIR_ALLOW_MISSING = 2;  // missing is accepted
// Group members may use the directory: its group must match, and group
// read/execute bits are allowed.
inline constexpr unsigned PRIVDIR_GROUP_SHARED = 4;
// As PRIVDIR_GROUP_SHARED; created or repaired directories get mode 0750.
inline constexpr unsigned PRIVDIR_GROUP_READABLE = 8;
inline constexpr unsigned PRIVDIR_NO_FIX = 16;   // report, don't repair
inline constexpr unsigned PRIVDIR_RELAXED = 32;  // only group/other write
                                                 // bits are too permissive

// Checks that dirname is a directory owned by effective_user (NULL: this
// process's real user) without unwanted permission bits, creating or
// repairing it as flags say. Never follows a symbolic link and never
// changes ownership. 0 or -1 (after a log line).
int check_private_dir(const char *dirname, unsigned flags,
                      const char *effective_user);

// A new list of new strings: every entry name except "." and "..", in
// directory order. NULL when the directory cannot be opened.
smartlist_t *vek_listdir(const char *dirname);
