/*
 * Describes the crypto option block to the configuration code and checks its contents. A table
 * ties each option name to a field, a type and a default, and the format joins that table with the
 * magic number and a validation callback. The callback receives an untyped block and hands it to
 * the typed check, which asserts the magic before reading the options.
 */
#include "lib/crypt_ops/crypto_options.h"

#include <cstddef>

#include "lib/confmgt/config_format.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

int crypto_options_validate(const crypto_options_t *opts, char **msg_out) {
  vek_assert(opts && opts->magic == CRYPTO_OPTIONS_MAGIC);
  vek_assert(msg_out);
  // The directory only says where to find a named engine. HardwareAccel plays no part in this
  // check.
  if (opts->AccelDir && !opts->AccelName) {
    *msg_out = vek_strdup(
        "Can't use hardware crypto accelerator dir without engine name.");
    return -1;
  }
  return 0;
}

namespace {

// The immutable flag matches crypto_set_options, which applies only the first block it is given.
const config_var_t crypto_options_vars[] = {
    config_var_row("HardwareAccel", CONFIG_TYPE_BOOL,
                   offsetof(crypto_options_t, HardwareAccel), "0",
                   CFLG_IMMUTABLE),
    config_var_row("AccelName", CONFIG_TYPE_STRING,
                   offsetof(crypto_options_t, AccelName), nullptr,
                   CFLG_IMMUTABLE),
    config_var_row("AccelDir", CONFIG_TYPE_FILENAME,
                   offsetof(crypto_options_t, AccelDir), nullptr,
                   CFLG_IMMUTABLE),
    config_var_end(),
};

int crypto_options_validate_cb(const void *value, char **msg_out) {
  return crypto_options_validate(static_cast<const crypto_options_t *>(value),
                                 msg_out);
}

constexpr config_format_t crypto_options_format() {
  config_format_t fmt = config_block_format<crypto_options_t>(
      "crypto_options_t", CRYPTO_OPTIONS_MAGIC, crypto_options_vars);
  fmt.validate_fn = crypto_options_validate_cb;
  return fmt;
}

}  // namespace

const config_format_t crypto_options_fmt = crypto_options_format();
