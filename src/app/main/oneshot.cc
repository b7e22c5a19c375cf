// The one-shot commands. Results for the user go to standard output;
// complaints about the command line go to standard error; everything else
// goes through the log, whose default the command's quiet level chose.
//
// The relay key store (identity, signing and family keys) is not part of
// this build yet: the commands that need it check their arguments, then
// fail the way a key loader failure makes them fail.
#include "app/main/oneshot.h"

#include <cstdio>
#include <cstring>

#include "app/config/config.h"
#include "app/config/config_log.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_s2k.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/resolve.h"

namespace {

// Salt (8 bytes) and count byte of an RFC 2440 specifier, then the key.
constexpr size_t kSaltLen = 8;
constexpr size_t kKeyLen = 20;
constexpr char kCountByte = char(0x60);  // 65536 bytes hashed

// What the missing key store makes every key command end with.
void log_no_relay_keys() {
  log_err(LD_GENERAL, "Relay keys are not available in this build.");
}

}  // namespace

int do_list_fingerprint(const or_options_t *options) {
  sandbox_disable_getaddrinfo_cache();
  const char *arg = options->command_arg;
  if (arg && *arg && strcmp(arg, "rsa") != 0 && strcmp(arg, "ed25519") != 0) {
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
  log_no_relay_keys();
  log_err(LD_GENERAL, "Error initializing keys; exiting.");
  return -1;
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

int do_keygen(const or_options_t *) {
  log_no_relay_keys();
  return 1;
}

int do_keygen_family(const or_options_t *options) {
  const char *fname_base = options->command_arg;
  if (BUG(!fname_base))
    return -1;
  log_no_relay_keys();
  return -1;
}

int do_key_expiration(const or_options_t *options) {
  const char *arg = options->command_arg;
  if (!arg || strcmp(arg, "sign") != 0) {
    fprintf(stderr, "No valid argument to --key-expiration found!\n");
    fprintf(stderr, "Currently recognised arguments are: 'sign'\n");
    return -1;
  }
  log_no_relay_keys();
  return 1;
}
