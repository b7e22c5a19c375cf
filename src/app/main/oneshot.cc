// The one-shot commands. Results for the user go to standard output;
// complaints about the command line go to standard error; everything else
// goes through the log, whose default the command's quiet level chose.
#include "app/main/oneshot.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/config/config.h"
#include "app/config/config_log.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/crypto_s2k.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/resolve.h"
#include "lib/string/printf.h"

namespace {

// Salt (8 bytes) and count byte of an RFC 2440 specifier, then the key.
constexpr size_t kSaltLen = 8;
constexpr size_t kKeyLen = 20;
constexpr char kCountByte = char(0x60);  // 65536 bytes hashed

// Prints the relay's fingerprints of the selected kinds. Both identity
// keys must exist whatever was selected. 0, or -1 (logged).
int print_fingerprints(const char *nickname, bool rsa, bool ed25519) {
  crypto_pk_t *rsa_key = get_server_identity_key();
  if (!rsa_key) {
    log_err(LD_GENERAL, "Error: missing RSA identity key.");
    return -1;
  }
  char fingerprint[FINGERPRINT_LEN + 1];
  if (crypto_pk_get_fingerprint(rsa_key, fingerprint, 1) < 0) {
    log_err(LD_BUG, "Error computing RSA fingerprint");
    return -1;
  }
  const ed25519_public_key_t *ed_key = get_master_identity_key();
  if (!ed_key) {
    log_err(LD_GENERAL, "Error: missing ed25519 identity key.");
    return -1;
  }
  if (rsa)
    printf("%s %s\n", nickname, fingerprint);
  if (ed25519) {
    char ed_b64[ED25519_BASE64_LEN + 1];
    ed25519_public_to_base64(ed_b64, ed_key);
    printf("%s %s\n", nickname, ed_b64);
  }
  return 0;
}

}  // namespace

int do_list_fingerprint(const or_options_t *options) {
  sandbox_disable_getaddrinfo_cache();
  const char *arg = options->command_arg ? options->command_arg : "";
  const bool rsa = !*arg || !strcmp(arg, "rsa");
  const bool ed25519 = !strcmp(arg, "ed25519");
  if (!rsa && !ed25519) {
    log_err(LD_GENERAL, "If you give a key type, you must specify 'rsa' or "
                        "'ed25519'. Exiting.");
    return -1;
  }
  if (!server_mode(options)) {
    log_err(LD_GENERAL,
            "Clients don't have long-term identity keys. Exiting.");
    return -1;
  }
  // Validation gives every relay a nickname; should it ever not, report
  // the bug and fail the command rather than stop the process.
  if (BUG(!options->Nickname))
    return -1;
  if (init_keys(options) < 0) {
    log_err(LD_GENERAL, "Error initializing keys; exiting.");
    return -1;
  }
  return print_fingerprints(options->Nickname, rsa, ed25519);
}

int do_hash_password(const or_options_t *options) {
  char spec_and_key[kSaltLen + 1 + kKeyLen];
  crypto_rand(spec_and_key, kSaltLen);
  spec_and_key[kSaltLen] = kCountByte;
  const char *password = options->command_arg ? options->command_arg : "";
  secret_to_key_rfc2440(spec_and_key + kSaltLen + 1, kKeyLen, password,
                        strlen(password), spec_and_key);
  char hex[2 * sizeof(spec_and_key) + 1];
  base16_encode(hex, sizeof(hex), spec_and_key, sizeof(spec_and_key));
  printf("16:%s\n", hex);
  memwipe(spec_and_key, 0, sizeof(spec_and_key));
  memwipe(hex, 0, sizeof(hex));
  return 0;
}

int do_verify_config(const or_options_t *) {
  if (get_quiet_level() == 0)
    puts("Configuration was valid");
  return 0;
}

int do_dump_config(const or_options_t *options) {
  const char *arg = options->command_arg ? options->command_arg : "";
  int how;
  if (strcmp(arg, "short") == 0) {
    how = OPTIONS_DUMP_MINIMAL;
  } else if (strcmp(arg, "non-builtin") == 0) {
    fprintf(stderr, "'non-builtin' is deprecated; use 'short' instead.\n");
    how = OPTIONS_DUMP_MINIMAL;
  } else if (strcmp(arg, "full") == 0) {
    how = OPTIONS_DUMP_ALL;
  } else {
    fprintf(stderr, "No valid argument to --dump-config found!\n");
    fprintf(stderr, "Please select 'short' or 'full'.\n");
    return -1;
  }
  char *text = options_dump(options, how);
  if (!text)
    return -1;
  printf("%s", text);
  vek_free(text);
  return 0;
}

int do_keygen(const or_options_t *options) {
  return load_ed_keys(options, time(nullptr)) < 0 ? 1 : 0;
}

// Writes the family's public id to PUBLIC_FNAME and tells the user. 0, or
// -1 when the file cannot be written.
int publish_family_id(const char *secret_fname, const char *public_fname,
                      const ed25519_public_key_t *pk) {
  char b64[ED25519_BASE64_LEN + 1];
  ed25519_public_to_base64(b64, pk);
  char *line = nullptr;
  vek_asprintf(&line, "%s\n", b64);
  const int r = write_str_to_file(public_fname, line, 0);
  vek_free(line);
  if (r < 0)
    return -1;
  printf("# Generated %s\n", secret_fname);
  printf("FamilyId %s\n", b64);
  return 0;
}

int do_keygen_family(const or_options_t *options) {
  const char *fname_base = options->command_arg;
  if (BUG(!fname_base))
    return -1;
  char *secret_fname = nullptr, *public_fname = nullptr;
  vek_asprintf(&secret_fname, "%s.secret_family_key", fname_base);
  vek_asprintf(&public_fname, "%s.public_family_id", fname_base);
  ed25519_public_key_t pk;
  int r = create_family_id_key(secret_fname, &pk);
  if (r >= 0)
    r = publish_family_id(secret_fname, public_fname, &pk);
  vek_free(secret_fname);
  vek_free(public_fname);
  return r < 0 ? -1 : 0;
}

int do_key_expiration(const or_options_t *options) {
  init_keys(options);  // what is missing, log_cert_expiration reports
  return log_cert_expiration(options);
}
