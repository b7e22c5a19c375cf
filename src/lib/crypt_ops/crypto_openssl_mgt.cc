// Library set-up, version reporting and error draining for OpenSSL.
#include "lib/crypt_ops/crypto_openssl_mgt.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>

#include <cstring>

#include "lib/crypt_ops/crypto_openssl_engine.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Both strings are filled by their getters on first use, and early set-up calls both getters for
// the version comparison.
char *crypto_openssl_version_str = nullptr;
char *crypto_openssl_header_version_str = nullptr;

// The error string functions return null when no text is known for a code, and null must not reach
// a %s.
const char *or_null(const char *s) { return s ? s : "(null)"; }

}  // namespace

void crypto_openssl_log_errors(int severity, const char *doing) {
  if (BUG(doing == nullptr))
    doing = "(null)";
  unsigned long err;
  // ERR_get_error removes the oldest entry and returns it, so the loop runs until the queue is
  // empty. Entries left behind would be reported later, under the description of some unrelated
  // operation.
  while ((err = ERR_get_error()) != 0) {
    const char *msg = ERR_reason_error_string(err);
    const char *lib = ERR_lib_error_string(err);
    const char *func = ERR_func_error_string(err);
    log_fn(severity, LD_CRYPTO, "crypto error while %s: %s (in %s:%s)", doing,
           or_null(msg), or_null(lib), or_null(func));
  }
}

char *crypto_openssl_short_version(const char *raw) {
  static constexpr char kPrefix[] = "OpenSSL ";
  constexpr size_t prefix_len = sizeof(kPrefix) - 1;
  // "OpenSSL 3.0.19 " followed by more text gives "3.0.19". Plain "OpenSSL 3.0.19" has no second
  // space, so it falls through and is copied whole. Either way the caller owns a new string.
  if (strncmp(raw, kPrefix, prefix_len) == 0) {
    const char *start = raw + prefix_len;
    if (const char *space = strchr(start, ' '))
      return vek_strndup(start, size_t(space - start));
  }
  return vek_strdup(raw);
}

const char *crypto_openssl_get_version_str(void) {
  if (!crypto_openssl_version_str)
    crypto_openssl_version_str =
        crypto_openssl_short_version(OpenSSL_version(OPENSSL_VERSION));
  return crypto_openssl_version_str;
}

const char *crypto_openssl_get_header_version_str(void) {
  if (!crypto_openssl_header_version_str)
    crypto_openssl_header_version_str =
        crypto_openssl_short_version(OPENSSL_VERSION_TEXT);
  return crypto_openssl_header_version_str;
}

void crypto_openssl_log_version_match(unsigned long header_num,
                                      const char *header_text,
                                      const char *header_short,
                                      unsigned long run_num,
                                      const char *run_short) {
  // Both number and short text must agree. Equal numbers with different texts land in the next
  // case, since their upper halves are equal too.
  if (header_num == run_num && strcmp(header_short, run_short) == 0) {
    log_info(LD_CRYPTO, "OpenSSL version matches version from headers "
             "(%lx: %s).", header_num, run_short);
  } else if ((header_num & 0xffff0000ul) == (run_num & 0xffff0000ul)) {
    // The mask keeps the major and minor version of an OpenSSL 3 number. 0x30000130 (3.0.19) and
    // 0x30000020 (3.0.2) both give 0x30000000 and count as compatible, while 0x30200000 (3.2.0)
    // does not match them and gets the warning below.
    log_notice(LD_CRYPTO, "We compiled with OpenSSL %lx: %s and we are "
               "running with OpenSSL %lx: %s. These two versions should be "
               "binary compatible.", header_num, header_text, run_num,
               run_short);
  } else {
    log_warn(LD_CRYPTO, "OpenSSL version from headers does not match the "
             "version we're running with. If you get weird crashes, that "
             "might be why. (Compiled with %lx: %s; running with %lx: %s).",
             header_num, header_text, run_num, run_short);
  }
}

void crypto_openssl_early_init(void) {
  // Crypto and SSL error strings, all ciphers, all digests.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS |
                       OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                       OPENSSL_INIT_ADD_ALL_CIPHERS |
                       OPENSSL_INIT_ADD_ALL_DIGESTS,
                   nullptr);
  // A mismatch is only logged; set-up goes on whatever the comparison finds.
  crypto_openssl_log_version_match(
      OPENSSL_VERSION_NUMBER, OPENSSL_VERSION_TEXT,
      crypto_openssl_get_header_version_str(), OpenSSL_version_num(),
      crypto_openssl_get_version_str());
  (void)crypto_force_rand_ssleay();
}

int crypto_openssl_late_init(int useAccel, const char *accelName,
                             const char *accelDir) {
  // 3.0.0 is numbered 0x30000000, so this catches everything below it. It warns and carries on.
  if (OpenSSL_version_num() <= 0x2ffffffful) {
    log_warn(LD_CRYPTO, "Running with OpenSSL version \"%s\", which is no "
             "longer maintained by the OpenSSL project. We recommend that "
             "you upgrade to OpenSSL 3.0 or later. OpenSSL >=3.5 would be "
             "ideal.", OpenSSL_version(OPENSSL_VERSION));
  }
  // accelName and accelDir are ignored unless useAccel is positive. A named engine that fails to
  // load stops set-up only when its name starts with "!".
  if (useAccel > 0) {
    if (crypto_openssl_init_engines(accelName, accelDir) < 0)
      return -1;
  } else {
    log_info(LD_CRYPTO, "NOT using OpenSSL engine support.");
  }
  // An engine may have replaced the random method; put ours back and
  // reseed if so.
  if (crypto_force_rand_ssleay() && crypto_seed_rng() < 0)
    return -1;
  return 0;
}

void crypto_openssl_thread_cleanup(void) {}

// Pointers handed out by the two version getters are invalid after this. The argument 1 asks for
// the built-in configuration modules to be unloaded as well as those loaded dynamically.
void crypto_openssl_global_cleanup(void) {
  CONF_modules_unload(1);
  vek_free(crypto_openssl_version_str);
  vek_free(crypto_openssl_header_version_str);
}
