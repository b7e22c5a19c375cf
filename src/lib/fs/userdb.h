// User-database lookups that keep working after the process has switched
// user or lost access to the database: the last successful name lookup is
// kept in a process-wide cache. Main thread only; the system's entries are
// overwritten by later lookups.
#pragma once

#include <pwd.h>
#include <sys/types.h>

// The entry for name, or the cached one when the system lookup fails and
// the cached name matches. A NULL name frees the cache and returns NULL.
const struct passwd *vek_getpwnam(const char *name);
// The entry for uid, falling back to the cache when its uid matches.
const struct passwd *vek_getpwuid(uid_t uid);
// A new copy of the user's home directory, or NULL (logged) when unknown.
char *get_user_homedir(const char *username);
