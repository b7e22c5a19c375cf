// The fingerprint files of the data directory, one "<nickname> <value>"
// line each, for operators and their scripts.
#include <string>

#include "app/config/config.h"
#include "app/config/datadir.h"
#include "app/config/or_options_st.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// The value of the requested kind into VALUE. 0 or -1 (logged).
int compute_fingerprint(int hashed, int ed25519, std::string *value) {
  // Sized for the sum of both formats, so whichever branch runs has room.
  char buf[FINGERPRINT_LEN + ED25519_BASE64_LEN + 1] = {0};
  // Ed25519 wins when both flags are set, the same precedence router_write_fingerprint uses to
  // pick the file name. The two must agree, or a value would land in the wrong file. On failure
  // *value stays as it was.
  if (ed25519) {
    const ed25519_public_key_t *key = get_master_identity_key();
    if (!key) {
      log_err(LD_GENERAL, "Error computing fingerprint");
      return -1;
    }
    ed25519_public_to_base64(buf, key);
  } else if (hashed) {
    if (crypto_pk_get_hashed_fingerprint(get_server_identity_key(), buf) < 0) {
      log_err(LD_GENERAL, "Error computing hashed fingerprint");
      return -1;
    }
  } else if (crypto_pk_get_fingerprint(get_server_identity_key(), buf, 0) <
             0) {
    log_err(LD_GENERAL, "Error computing fingerprint");
    return -1;
  }
  *value = buf;
  return 0;
}

}  // namespace

int router_write_fingerprint(int hashed, int ed25519) {
  const or_options_t *options = get_options();
  // Validation names every relay; the key-expiration command may run
  // without an ORPort and so without a nickname.
  const char *nickname = options->Nickname ? options->Nickname : "Unnamed";
  // One file for each kind, so writing one fingerprint never replaces another.
  const char *file = ed25519  ? "fingerprint-ed25519"
                     : hashed ? "hashed-fingerprint"
                              : "fingerprint";
  const char *hashed_word = hashed ? "hashed " : "";
  char *fname = get_datadir_fname(file);
  log_info(LD_GENERAL, "Dumping %s%s to \"%s\"...", hashed_word,
           ed25519 ? "ed25519 identity" : "fingerprint", fname);
  std::string value;
  int r = compute_fingerprint(hashed, ed25519, &value);
  if (r == 0) {
    // For a relay without a nickname the line reads "Unnamed", a space, the value and a newline.
    const std::string line = std::string(nickname) + " " + value + "\n";
    r = write_str_to_file_if_not_equal(fname, line.c_str());
    if (r < 0)
      log_err(LD_FS, "Error writing %s%s line to file", hashed_word,
              ed25519 ? "ed25519 identity" : "fingerprint");
  }
  // Freed before the result is checked, so this one call serves success and both kinds of failure.
  vek_free(fname);
  if (r < 0)
    return -1;
  // Reached only when the file holds the line, so the operator is never shown a fingerprint that
  // could not be stored.
  log_notice(LD_GENERAL, "Your Vek %s identity key %sfingerprint is '%s %s'",
             hashed ? "bridge's hashed" : "server's", ed25519 ? "ed25519 " : "",
             nickname, value.c_str());
  return 0;
}
