// Test helper: the process's TLS contexts (server and client) made from a
// fresh RSA identity key for the helper's lifetime, then released with the
// key. Needs the crypto library up (tls_test::global_setup). Header-only;
// link vek_tls and vek_crypt_ops.
#pragma once

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/tls/tls_context.h"

class fresh_tls_contexts {
 public:
  // KEY_LIFETIME: seconds the link certificates are valid.
  explicit fresh_tls_contexts(unsigned key_lifetime = 86400)
      : identity_(crypto_pk_new()) {
    ok_ = crypto_pk_generate_key(identity_) == 0 &&
          crypto_pk_get_digest(identity_, digest_) == 0 &&
          vek_tls_context_init(0, identity_, identity_, key_lifetime) == 0;
  }
  ~fresh_tls_contexts() {
    vek_tls_free_all();
    crypto_pk_free(identity_);
  }
  fresh_tls_contexts(const fresh_tls_contexts &) = delete;
  fresh_tls_contexts &operator=(const fresh_tls_contexts &) = delete;

  bool ok() const { return ok_; }
  // The identity key (borrowed) and its SHA-1 digest (20 bytes).
  crypto_pk_t *identity_key() const { return identity_; }
  const char *identity_digest() const { return digest_; }

 private:
  crypto_pk_t *identity_;
  char digest_[DIGEST_LEN] = {};
  bool ok_ = false;
};
