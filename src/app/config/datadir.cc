// Paths inside the daemon's directories, data subdirectories, the keys
// directory and cookie files.
#include "app/config/datadir.h"

#include <sys/stat.h>

#include <cstring>

#include "app/config/config.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/fs/dir.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"

// Picks the root, then the format by which parts are given. With DIRROOT_KEYDIR, KeyDirectory_
// "/v/keys", SUB1 "id" and suffix ".tmp" the result is "/v/keys/id.tmp"; the suffix is joined on
// without a dot or slash of its own.
char *options_get_dir_fname2_suffix(const or_options_t *options,
                                    directory_root_t root, const char *sub1,
                                    const char *sub2, const char *suffix) {
  vek_assert(options);
  const char *rootdir = nullptr;
  switch (root) {
    case DIRROOT_DATADIR:
      rootdir = options->DataDirectory_;
      break;
    case DIRROOT_CACHEDIR:
      rootdir = options->CacheDirectory_;
      break;
    case DIRROOT_KEYDIR:
      rootdir = options->KeyDirectory_;
      break;
    default:
      vek_assert_unreached();
  }
  // A null root means OPTIONS has not had this directory worked out; stopping here keeps a null
  // pointer out of the %s below.
  vek_assert(rootdir);
  if (!suffix)
    suffix = "";
  char *fname = nullptr;
  if (sub1 && sub2) {
    vek_asprintf(&fname, "%s/%s/%s%s", rootdir, sub1, sub2, suffix);
  } else if (sub1) {
    vek_asprintf(&fname, "%s/%s%s", rootdir, sub1, suffix);
  } else {
    // Without this check a lone SUB2 would be dropped silently and the path would name the root
    // itself.
    vek_assert(!sub2);
    vek_asprintf(&fname, "%s%s", rootdir, suffix);
  }
  return fname;
}

char *get_datadir_fname2_suffix(const char *sub1, const char *sub2,
                                const char *suffix) {
  return options_get_dir_fname2_suffix(get_options(), DIRROOT_DATADIR, sub1,
                                       sub2, suffix);
}

char *get_cachedir_fname_suffix(const char *sub1, const char *suffix) {
  return options_get_dir_fname2_suffix(get_options(), DIRROOT_CACHEDIR, sub1,
                                       nullptr, suffix);
}

char *get_keydir_fname_suffix(const char *sub1, const char *suffix) {
  return options_get_dir_fname2_suffix(get_options(), DIRROOT_KEYDIR, sub1,
                                       nullptr, suffix);
}

int check_or_create_data_subdir(const char *subdir) {
  char *path = get_datadir_fname(subdir);
  const int r = check_private_dir(path, PRIVDIR_CREATE, get_options()->User);
  vek_free(path);
  if (r < 0) {
    log_warn(LD_HIST, "Unable to create %s/ directory!", subdir);
    return -1;
  }
  return 0;
}

// Nothing here creates SUBDIR; check_or_create_data_subdir does that and has to run first on a
// fresh data directory.
int write_to_data_subdir(const char *subdir, const char *fname,
                         const char *str, const char *descr) {
  char *path = get_datadir_fname2_suffix(subdir, fname, nullptr);
  const int r = write_str_to_file(path, str, 0);
  vek_free(path);
  if (r < 0) {
    log_warn(LD_HIST, "Unable to write %s to disk!", descr ? descr : fname);
    return -1;
  }
  return 0;
}

int create_keys_directory(const or_options_t *options) {
  unsigned flags = PRIVDIR_CREATE;
  if (options->DataDirectoryGroupReadable)
    flags |= PRIVDIR_GROUP_READABLE;
  // The data directory goes first so that a key directory placed inside it finds its parent.
  if (check_private_dir(options->DataDirectory_, flags, options->User) < 0) {
    log_err(LD_OR, "Can't create/check datadirectory %s",
            options->DataDirectory_);
    return -1;
  }
  // The group-readable flag is not passed on: the key directory is checked as private even when
  // the data directory is opened to the group.
  if (check_private_dir(options->KeyDirectory_, PRIVDIR_CREATE,
                        options->User) < 0)
    return -1;
  return 0;
}

int init_cookie_authentication(const char *fname, const char *header,
                               size_t header_len, size_t cookie_len,
                               int group_readable, uint8_t **cookie_out,
                               bool *cookie_is_set) {
  // A repeated call keeps the existing cookie, so controllers that have already read the file can
  // go on using it.
  if (*cookie_is_set)
    return 0;
  // A buffer may be left from a failed write or from a cookie whose flag the caller cleared.
  vek_free(*cookie_out);
  *cookie_out = static_cast<uint8_t *>(vek_malloc(cookie_len));
  crypto_strongest_rand(*cookie_out, cookie_len);

  // The file holds the secret too: wipe our copy however the write went.
  const size_t len = header_len + cookie_len;
  char *content = static_cast<char *>(vek_malloc(len));
  // HEADER may be null when its length is 0, and memcpy must not be given a null pointer.
  if (header_len)
    memcpy(content, header, header_len);
  memcpy(content + header_len, *cookie_out, cookie_len);
  const int r = write_bytes_to_file(fname, content, len, 1);
  memwipe(content, 0, len);
  vek_free(content);
  // On failure the new bytes stay in *cookie_out but the flag stays false, so the next call starts
  // over with fresh ones.
  if (r < 0) {
    log_warn(LD_FS, "Error writing auth cookie to %s.", escaped(fname));
    return -1;
  }
  // A failed chmod only warns: the cookie is already written and the call still succeeds.
  if (group_readable && chmod(fname, 0640) < 0) {
    log_warn(LD_FS, "Unable to make %s group-readable.", escaped(fname));
  }
  log_info(LD_GENERAL, "Generated auth cookie file in '%s'.", escaped(fname));
  *cookie_is_set = true;
  return 0;
}
