// Start-up and shutdown of the cryptography subsystem, and its row in the
// subsystem table.
#include "lib/crypt_ops/crypto_init.h"

#include <cstdint>

#include "ext/siphash/siphash.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_dh.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_openssl_mgt.h"
#include "lib/crypt_ops/crypto_options.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_sys.h"
#include "lib/crypt_ops/polyval.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Set on entry to crypto_early_init and cleared only by crypto_global_cleanup; it records that
// set-up was started, not that it succeeded.
bool crypto_early_initialized = false;
bool crypto_global_initialized = false;

// Marks global set-up done and runs the parts that need the options.
int crypto_late_init(int useAccel, const char *accelName,
                     const char *accelDir) {
  // Set before the steps below, so a failing engine set-up is not tried again: later calls of
  // crypto_global_init and crypto_set_options see the flag and return 0.
  crypto_global_initialized = true;
  crypto_dh_init();
  return crypto_openssl_late_init(useAccel, accelName, accelDir);
}

}  // namespace

int crypto_init_siphash_key(void) {
  // Whoever installed the key first (a test may install a fixed one)
  // keeps it: a second installation would end the process.
  if (siphash_global_key_is_set())
    return 0;
  uint8_t key[16];
  crypto_rand(reinterpret_cast<char *>(key), sizeof(key));
  sipkey sk = sipkey_from_bytes(key);
  siphash_set_global_key(&sk);
  // The raw bytes and the sipkey built from them both hold the secret, so both stack objects are
  // wiped.
  memwipe(key, 0, sizeof(key));
  memwipe(&sk, 0, sizeof(sk));
  return 0;
}

int crypto_early_init(void) {
  if (crypto_early_initialized)
    return 0;
  crypto_early_initialized = true;
  // The order matters. The library comes first, because its set-up also selects the random method
  // that seeding relies on. Seeding comes before the SipHash key, which is drawn with crypto_rand.
  crypto_openssl_early_init();
  polyval_detect_implementation();
  if (crypto_seed_rng() < 0)
    return -1;
  crypto_init_siphash_key();
  crypto_rand_fast_init();
  curve25519_init();
  ed25519_init();
  return 0;
}

int crypto_global_init(int useAccel, const char *accelName,
                       const char *accelDir) {
  if (crypto_global_initialized)
    return 0;
  if (crypto_early_init() < 0)
    return -1;
  // Folds any negative result into -1 and any other into 0.
  return crypto_late_init(useAccel, accelName, accelDir) < 0 ? -1 : 0;
}

int crypto_set_options(const crypto_options_t *opts) {
  // Normally subsys_crypto_initialize has already done the early half, so the crypto_early_init
  // call below returns at once and only the late half runs here.
  if (crypto_global_initialized)
    return 0;
  if (crypto_early_init() < 0) {
    log_err(LD_BUG, "Unable to initialize the crypto subsystem. Exiting.");
    return -1;
  }
  // Naming an engine is enough to turn acceleration on: HardwareAccel 0 with an AccelName gives 1.
  // HardwareAccel 1 without a name also gives 1, and then only the built-in engines are loaded.
  const int useAccel = (opts->HardwareAccel || opts->AccelName) ? 1 : 0;
  if (crypto_late_init(useAccel, opts->AccelName, opts->AccelDir) < 0) {
    log_err(LD_BUG, "Unable to initialize the crypto subsystem. Exiting.");
    return -1;
  }
  return 0;
}

void crypto_thread_cleanup(void) {
  crypto_openssl_thread_cleanup();
  destroy_thread_fast_rng();
}

// A fork copies the calling thread's memory, so a generator left in place would exist with the
// same state in parent and child.
void crypto_prefork(void) { destroy_thread_fast_rng(); }

void crypto_postfork(void) {}

void crypto_global_cleanup(void) {
  crypto_dh_free_all();
  crypto_openssl_global_cleanup();
  crypto_rand_fast_shutdown();
  crypto_early_initialized = false;
  crypto_global_initialized = false;
  // Without this, crypto_init_siphash_key would find the old key on the next set-up and keep it.
  siphash_unset_global_key();
}

const char *crypto_get_library_name(void) { return "OpenSSL"; }

const char *crypto_get_library_version_string(void) {
  return crypto_openssl_get_version_str();
}

const char *crypto_get_header_version_string(void) {
  return crypto_openssl_get_header_version_str();
}

int vek_is_using_nss(void) { return 0; }

namespace {

int subsys_crypto_initialize(void) {
  if (crypto_early_init() < 0)
    return -1;
  // crypto_late_init calls this again once the options arrive, so crypto_dh_init has to tolerate
  // being run twice.
  crypto_dh_init();
  return 0;
}

int subsys_crypto_set_options(void *block) {
  return crypto_set_options(static_cast<const crypto_options_t *>(block));
}

}  // namespace

// Set-up is split over two hooks: initialize does what needs no options, and set_options does the
// engine choice once they are known.
const subsys_fns_t sys_crypto = {
    .name = "crypto",
    .location = "src/lib/crypt_ops/crypto_init.cc",
    .supported = true,
    .level = -60,
    .initialize = subsys_crypto_initialize,
    .prefork = crypto_prefork,
    .postfork = crypto_postfork,
    .thread_cleanup = crypto_thread_cleanup,
    .shutdown = crypto_global_cleanup,
    .options_format = &crypto_options_fmt,
    .set_options = subsys_crypto_set_options,
};
