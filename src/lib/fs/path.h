// Path strings: "~" expansion, quoting, parents, absolute paths, and glob
// expansion for configuration includes. Returned strings and lists are new
// and owned by the caller. Main thread only (user lookups are cached).
#pragma once

struct smartlist_t;

// Expands a leading "~" or "~user". NULL when the user's home directory
// cannot be found.
char *expand_filename(const char *filename);
// Strips one level of double quotes; inside them only an escaped quote
// (backslash, quote) may appear. NULL for badly quoted input.
char *get_unquoted_path(const char *path);
// 1 unless path starts with "/" (a NULL path counts as relative).
int path_is_relative(const char *path);
// Nothing needs cleaning on this platform; kept for callers that stat().
void clean_fname_for_stat(char *name);
// Cuts fname in place to its parent directory. 0, or -1 when fname has no
// "/" before its last component.
int get_parent_directory(char *fname);
// The current directory joined to a relative fname; a copy otherwise.
char *make_path_absolute(const char *fname);

// True when pattern holds "*" or "?" not preceded by a backslash.
bool has_glob(const char *pattern);
// Every path matching pattern (one trailing "/" removed; a pattern ending
// in "/" keeps directories only). An empty list for no match; NULL with
// errno set on a glob error (the directory's errno when reading one failed,
// e.g. EPERM under a sandbox).
smartlist_t *vek_glob(const char *pattern);
// The directories that expanding pattern opens, so that they can be
// allowed before a sandbox closes. NULL on a glob error.
smartlist_t *get_glob_opened_files(const char *pattern);
