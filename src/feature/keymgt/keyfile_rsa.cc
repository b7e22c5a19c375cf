// A key file is only ever written when it was missing or empty, so a
// corrupt or unreadable key is refused rather than silently replaced: the
// relay's identity must not change behind its operator's back.
#include "feature/keymgt/keyfile_rsa.h"

#include "app/config/config.h"
#include "app/config/datadir_lock.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/err/util_bug.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"

namespace {

// True when this process holds the data directory's lock or takes it now.
bool may_write_keys(void) {
  return have_lockfile() || try_locking(get_options(), 0) == 0;
}

// Generates a key into PRKEY and writes it to FNAME. 0 or -1 (logged).
int generate_key_file(crypto_pk_t *prkey, const char *fname, int severity) {
  if (!may_write_keys()) {
    log_fn(severity, LD_FS,
           "Another Vek process has locked \"%s\". Not writing any new keys.",
           fname);
    return -1;
  }
  log_info(LD_GENERAL, "No key found in \"%s\"; generating fresh key.", fname);
  if (crypto_pk_generate_key(prkey) < 0) {
    log_fn(severity, LD_GENERAL, "Error generating onion key");
    return -1;
  }
  if (!crypto_pk_is_valid_private_key(prkey)) {
    log_fn(severity, LD_GENERAL, "Generated key seems invalid");
    return -1;
  }
  log_info(LD_GENERAL, "Generated key seems valid");
  if (crypto_pk_write_private_key_to_filename(prkey, fname) < 0) {
    log_fn(severity, LD_FS, "Couldn't write generated key to \"%s\".", fname);
    return -1;
  }
  return 0;
}

}  // namespace

crypto_pk_t *init_key_from_file(const char *fname, int generate, int severity,
                                int *created_out) {
  if (created_out)
    *created_out = 0;
  crypto_pk_t *prkey = crypto_pk_new();
  if (!prkey) {
    log_fn(severity, LD_GENERAL, "Error constructing key");
    return nullptr;
  }
  const file_status_t st = file_status(fname);
  switch (st) {
    case FILE_STATUS_MISSING:
    case FILE_STATUS_EMPTY:
      if (!generate) {
        log_fn(severity, LD_GENERAL, "No key found in \"%s\"", fname);
        break;
      }
      if (generate_key_file(prkey, fname, severity) < 0)
        break;
      if (created_out)
        *created_out = 1;
      return prkey;
    case FILE_STATUS_FILE:
      if (crypto_pk_read_private_key_from_filename(prkey, fname) < 0) {
        log_fn(severity, LD_GENERAL, "Error loading private key.");
        break;
      }
      return prkey;
    case FILE_STATUS_DIR:
    case FILE_STATUS_ERROR:
      log_fn(severity, LD_FS, "Can't read key from \"%s\"", fname);
      break;
    default:
      vek_assert_unreached();
  }
  crypto_pk_free(prkey);
  return nullptr;
}
