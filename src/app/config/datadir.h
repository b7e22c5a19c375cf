// Paths inside the data, cache and key directories, data subdirectories,
// the keys directory, and authentication cookie files.
//
// Path builders return new strings (free with vek_free). Everything else
// logs its failures and returns -1. Main thread only (reads the installed
// options).
#pragma once

#include <cstddef>
#include <cstdint>

struct or_options_t;

// Which directory a path is built in.
enum directory_root_t {
  DIRROOT_DATADIR = 0,   // DataDirectory_
  DIRROOT_CACHEDIR = 1,  // CacheDirectory_
  DIRROOT_KEYDIR = 2,    // KeyDirectory_
};

// "<root>/<sub1>/<sub2><suffix>", "<root>/<sub1><suffix>" (no SUB2) or
// "<root><suffix>" (no SUB1; SUB2 must then be null too). A null SUFFIX is
// empty. Programming errors (no options, bad root, root unset) are fatal.
char *options_get_dir_fname2_suffix(const or_options_t *options,
                                    directory_root_t root, const char *sub1,
                                    const char *sub2, const char *suffix);

// The convenience forms, on the installed options.
char *get_datadir_fname2_suffix(const char *sub1, const char *sub2,
                                const char *suffix);
inline char *get_datadir_fname(const char *sub1) {
  return get_datadir_fname2_suffix(sub1, nullptr, nullptr);
}
inline char *get_datadir_fname_suffix(const char *sub1, const char *suffix) {
  return get_datadir_fname2_suffix(sub1, nullptr, suffix);
}
char *get_cachedir_fname_suffix(const char *sub1, const char *suffix);
inline char *get_cachedir_fname(const char *sub1) {
  return get_cachedir_fname_suffix(sub1, nullptr);
}
char *get_keydir_fname_suffix(const char *sub1, const char *suffix);
inline char *get_keydir_fname(const char *sub1) {
  return get_keydir_fname_suffix(sub1, nullptr);
}

// Checks the data subdirectory SUBDIR as a private directory owned by
// User, creating it when missing.
int check_or_create_data_subdir(const char *subdir);
// Writes STR atomically to <data>/<SUBDIR>/<FNAME>; DESCR (or FNAME) names
// it in the failure message.
int write_to_data_subdir(const char *subdir, const char *fname,
                         const char *str, const char *descr);
// Checks and creates DataDirectory_ (group-readable when
// DataDirectoryGroupReadable is set) and KeyDirectory_.
int create_keys_directory(const or_options_t *options);

// Writes an authentication cookie file: HEADER (HEADER_LEN bytes, may be
// empty) then COOKIE_LEN fresh strong random bytes, mode 0600 (0640 with
// GROUP_READABLE). The cookie is kept in *COOKIE_OUT (new, owned by the
// caller's module) and *COOKIE_IS_SET is set; when it already is set,
// nothing is done.
int init_cookie_authentication(const char *fname, const char *header,
                               size_t header_len, size_t cookie_len,
                               int group_readable, uint8_t **cookie_out,
                               bool *cookie_is_set);
